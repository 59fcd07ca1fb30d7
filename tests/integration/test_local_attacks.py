"""Another local user's plants in the shared process-log folder and in the saved state, against
the real binary: nothing is written through a link, no pipe stalls the start, and what the
saved state may not carry is not used."""

import json
import os
import stat

import pytest

from conftest import SAVED

GATE_OFF_LINE = ("resume: SORVEL_REBOOT_RESUME 未設定のため復帰しません（実験機能）。"
                 "残存する自動起動・保存情報を掃除します")
NOTHING_TO_RESUME = "resume: 復帰対象なし（保存先=user）"
OTHER_UID = 65534
ONE_DAY_MS = 86_400_000


def plant_victim(tmp):
    """A folder of the victim with two files over 1 MiB, so that a truncation would show."""
    victim = tmp / "victim"
    victim.mkdir(parents=True)
    os.chmod(victim, 0o750)
    files = {}
    for name in ("resume.log", "elevated.log"):
        path = victim / name
        path.write_bytes(b"victim data\n" * 100_000)
        os.chmod(path, 0o640)
        files[path] = path.read_bytes()
    return victim, files


def assert_victim_untouched(victim, files):
    assert stat.S_IMODE(os.lstat(victim).st_mode) == 0o750
    assert sorted(p.name for p in victim.iterdir()) == sorted(p.name for p in files)
    for path, content in files.items():
        assert stat.S_IMODE(os.lstat(path).st_mode) == 0o640
        assert path.read_bytes() == content


def others_folder_with_links(tmp, victim):
    shared = tmp / "SorvelDesk"
    shared.mkdir()
    for name in ("resume.log", "elevated.log"):
        (shared / name).symlink_to(victim / name)
    os.chown(shared, OTHER_UID, OTHER_UID)
    os.chmod(shared, 0o777)


def linked_folder(tmp, victim):
    (tmp / "SorvelDesk").symlink_to(victim, target_is_directory=True)


@pytest.mark.parametrize("plant", [others_folder_with_links, linked_folder])
def test_planted_process_log_folder_is_left_for_a_per_user_one(client, svc, plant):
    if plant is others_folder_with_links and os.geteuid() != 0:
        pytest.skip("planting another user's folder needs root (chown)")
    c = client(args=["--elevated", "--resume", "--headless"])
    c.tmp.mkdir(parents=True)
    victim, files = plant_victim(c.tmp)
    plant(c.tmp, victim)
    own = c.tmp / f"SorvelDesk-{os.geteuid()}"
    c.log_path = own / "resume.log"

    assert c.run() == 0
    assert_victim_untouched(victim, files)
    folder = os.lstat(own)
    assert stat.S_ISDIR(folder.st_mode) and folder.st_uid == os.geteuid()
    assert stat.S_IMODE(folder.st_mode) == 0o700
    for name, label in (("elevated.log", "elevated"), ("resume.log", "resume")):
        st = os.lstat(own / name)
        assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
        assert f"==== {label} " in (own / name).read_text()
    assert GATE_OFF_LINE in c.lines()


def test_planted_per_user_folder_too_leaves_output_on_the_console(client, svc):
    if os.geteuid() != 0:
        pytest.skip("planting another user's folder needs root (chown)")
    c = client()
    c.tmp.mkdir(parents=True)
    victim, files = plant_victim(c.tmp)
    others_folder_with_links(c.tmp, victim)
    (c.tmp / f"SorvelDesk-{os.geteuid()}").symlink_to(victim, target_is_directory=True)

    assert c.run() == 0
    console = c.proc.stdout.read().splitlines()
    assert GATE_OFF_LINE in console
    assert_victim_untouched(victim, files)


@pytest.mark.parametrize("gate,expected", [
    ({}, [GATE_OFF_LINE]),
    ({"SORVEL_REBOOT_RESUME": "1"}, [NOTHING_TO_RESUME, "resume: 何もせず終了します"]),
])
def test_pipe_as_saved_state_does_not_stall_the_start(client, svc, gate, expected):
    c = client(env_extra=gate)
    c.saved_path.parent.mkdir(parents=True, mode=0o700)
    os.mkfifo(c.saved_path, 0o600)
    assert c.run() == 0
    lines = c.lines()
    assert lines[lines.index(expected[0]):][:len(expected)] == expected
    assert not [e for e in svc.events() if e["kind"] == "open"]


@pytest.mark.parametrize("code", ["12345", "1234567", "12345a", "１２３４５６", "123456\n==== resume"])
def test_saved_code_must_be_six_ascii_digits(client, svc, code):
    c = client(saved={**SAVED, "code": code}, env_extra={"SORVEL_REBOOT_RESUME": "1"})
    assert c.run() == 0
    lines = c.lines()
    i = lines.index(NOTHING_TO_RESUME)
    assert lines[i + 1] == "resume: 何もせず終了します"
    assert not [e for e in svc.events() if e["kind"] == "open"]


def test_saved_token_is_not_sent_and_saved_window_is_held_to_a_day(client, svc):
    c = client(saved={**SAVED, "token": "planted-token", "window_ms": 2**63 - 1})
    c.start()
    c.wait_line("resume: 保存されたセッションへ復帰します（保存先=user）")
    c.wait_line('ID: "client-1"')
    join = svc.wait_text(lambda j: j.get("type") == "Client")["json"]
    assert join == {"type": "Client", "code": "123456", "resume_capable": True}
    assert json.loads(c.saved_path.read_text()) == {
        "code": "123456", "resume": False, "window_ms": ONE_DAY_MS, "gate_on": True}
    c.signal()
    assert c.wait() == 0
