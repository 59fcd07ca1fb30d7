"""The resume entry (--resume) of the real binary with a temporary XDG_CONFIG_HOME."""

import json
import os
import stat

import pytest

from conftest import SAVED

GATE_OFF_LINE = ("resume: SORVEL_REBOOT_RESUME 未設定のため復帰しません（実験機能）。"
                 "残存する自動起動・保存情報を掃除します")


def autostart(c):
    return c.config / "autostart" / "com.sorveldesk.resume.desktop"


def make_autostart(c):
    path = autostart(c)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("[Desktop Entry]\nType=Application\n")
    return path


def test_gate_off_without_saved_state_cleans_up_and_ends(client, svc):
    c = client()
    entry = make_autostart(c)
    assert c.run() == 0
    lines = c.lines()
    assert GATE_OFF_LINE in lines
    assert not any(l.startswith("resume: 自動起動の解除に失敗") or l.startswith("resume: 保存情報の削除に失敗")
                   for l in lines)
    assert not entry.exists()
    assert not [e for e in svc.events() if e["kind"] == "open"]


def test_saved_state_is_consumed_once(client, svc):
    c = client(saved=SAVED)
    entry = make_autostart(c)
    c.start()
    c.wait_line("resume: 保存された gate ON を honor します（env 未設定・再起動をまたいだ復帰）")
    c.wait_line("resume: 保存されたセッションへ復帰します（保存先=user）")
    c.wait_line("headless: セッション 123456 へ接続します")
    c.wait_line('ID: "client-1"')
    join = svc.wait_text(lambda j: j.get("type") == "Client")["json"]
    assert join["code"] == "123456"
    assert not entry.exists()
    assert json.loads(c.saved_path.read_text()) == {"code": "123456", "resume": False, "gate_on": True}
    assert stat.S_IMODE(os.stat(c.saved_path).st_mode) == 0o600
    c.signal()
    assert c.wait() == 0

    # The same file a second time, with the gate switched on: nothing left to resume.
    again = client(env_extra={"SORVEL_REBOOT_RESUME": "1"})
    again.write_saved(c.saved_path.read_text())
    assert again.run() == 0
    lines = again.lines()
    i = lines.index("resume: 復帰対象なし（保存先=user）")
    assert lines[i + 1] == "resume: 何もせず終了します"
    assert len([e for e in svc.events() if e["kind"] == "open"]) == 1

    # Without the gate the consumed file only counts for the cleanup.
    third = client()
    third.write_saved(c.saved_path.read_text())
    assert third.run() == 0
    assert GATE_OFF_LINE in third.lines()
    assert not third.saved_path.exists()


@pytest.mark.parametrize("gate,expected", [
    ({}, GATE_OFF_LINE),
    ({"SORVEL_REBOOT_RESUME": "1"}, "resume: 復帰対象なし（保存先=user）"),
])
def test_saved_file_without_code_counts_as_none(client, svc, gate, expected):
    c = client(saved={"resume": True, "gate_on": True}, env_extra=gate)
    assert c.run() == 0
    assert expected in c.lines()
    assert not [e for e in svc.events() if e["kind"] == "open"]


@pytest.mark.parametrize("content", ["{not json", '{"code": 123456, "resume": true, "gate_on": true}', "[]", ""])
def test_unreadable_saved_file_counts_as_none(client, svc, content):
    c = client(saved=content, env_extra={"SORVEL_REBOOT_RESUME": "1"})
    assert c.run() == 0
    lines = c.lines()
    assert "resume: 復帰対象なし（保存先=user）" in lines
    assert "resume: 何もせず終了します" in lines


def test_handed_over_code_resumes_and_reports_the_machine_scope(client, svc):
    svc.plans([{"send": {"type": "Err", "num": 404}}])
    c = client(args=["--resume", "--headless", "--code", "654321"], env_extra={"SORVEL_REBOOT_RESUME": "1"})
    assert c.run() == 0
    lines = c.lines()
    assert "resume: サービスから引き継いだセッションへ復帰します" in lines
    assert svc.wait_text(lambda j: j.get("type") == "Client")["json"]["code"] == "654321"
    assert "reboot-survive: 保存情報の削除に失敗: persist: machine scope is Windows only" in lines
    assert "resume: 1度きりの自走再接続を終了します" in lines


def test_reboot_window_from_the_server_is_the_join_limit(client, svc):
    # The server hands out a 2 s reboot window and then refuses every later join silently:
    # the supervisor gives up once 2 s pass without a join.
    svc.plans([{"send": {"type": "Sys", "id": "client-1", "resume_token": "tok-1", "reboot_window_ms": 2000}},
               {"sleep": 0.2}, {"drop": True}])
    svc.default([{"silent": True}, {"sleep": 0.3}, {"drop": True}])
    c = client(saved=SAVED)
    assert c.run(timeout=60) == 0
    lines = c.lines()
    assert "reconnect: 2s 以内に join できなかったため諦めます" in lines
    # Later joins carry the token the server gave.
    joins = [t for t in svc.texts() if t.get("type") == "Client"]
    assert joins[0] == {"type": "Client", "code": "123456", "resume_capable": True}
    assert all(j == {"type": "Client", "code": "123456", "resume_token": "tok-1", "resume_capable": True}
               for j in joins[1:]) and len(joins) >= 2
