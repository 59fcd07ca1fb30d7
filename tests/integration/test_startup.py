"""Start-up of the real binary: title line, exits, switch lines, process log."""
import os
import pathlib
import subprocess

import pytest

BIN = os.environ.get("SORVEL_BIN", str(pathlib.Path(__file__).resolve().parents[2] / "build" / "SorvelDesk"))


def run(args, env_extra=None, tmp=None, timeout=30):
    env = {k: v for k, v in os.environ.items() if not k.startswith("SORVEL_")}
    env.pop("DISPLAY", None)
    if tmp is not None:
        env["TMPDIR"] = str(tmp)
        env["XDG_CONFIG_HOME"] = str(tmp / "config")
        env.pop("ProgramData", None)
    env.update(env_extra or {})
    return subprocess.run([BIN, *args], env=env, capture_output=True, text=True, timeout=timeout)


def test_headless_without_session_ends_at_once(tmp_path):
    p = run(["--headless", "--code", "123456"], tmp=tmp_path)
    lines = p.stdout.splitlines()
    assert p.returncode == 0
    assert lines[0] == "SorvelDesk v1.0.0"
    # A --code value is not used by the headless run.
    assert "headless: 接続するセッション番号がありません" in lines
    assert not any(l.startswith("headless: セッション") for l in lines)


@pytest.mark.parametrize("flag", ["--desk-agent", "--desk-service"])
def test_windows_only_modes(flag, tmp_path):
    p = run([flag, "--headless"], tmp=tmp_path)
    assert p.returncode == 0
    assert p.stdout.splitlines() == ["SorvelDesk v1.0.0", f"{flag} is Windows only"]


def test_switch_lines_in_start_up_order(tmp_path):
    p = run(["--headless"], tmp=tmp_path, env_extra={
        "SORVEL_RELAY_HOST": " 127.0.0.1:9 ",
        "SORVEL_CAPTURE_CURSOR": "1",
        "SORVEL_FORCE_CODEC": "H264",
        "SORVEL_STALE_FRAME_MS": "off",
        "SORVEL_PREVENT_SLEEP": "sometimes",
        "SORVEL_REBOOT_RESUME": "yes",
    })
    assert p.returncode == 0
    lines = p.stdout.splitlines()
    expected = [
        "SorvelDesk v1.0.0",
        "SORVEL_CAPTURE_CURSOR: embedded cursor mode enabled (macOS)",
        "cursor mode declared to operator: embedded",
        "接続先: 127.0.0.1:9 [CUSTOM] (SORVEL_RELAY_HOST で上書き)",
        'SORVEL_FORCE_CODEC の値が不正なため無視します: "H264"',
        "stale frame guard disabled: SORVEL_STALE_FRAME_MS=0/off",
        'SORVEL_PREVENT_SLEEP の値が不正なため無視します: "sometimes"',
        "SORVEL_REBOOT_RESUME=1: 再起動後の再接続を有効化（実験的・server 側 resume token 契約が前提。実機検証専用）",
    ]
    positions = []
    for want in expected:
        assert want in lines, f"missing line {want!r} in {lines}"
        positions.append(lines.index(want))
    assert positions == sorted(positions)


def test_elevated_output_goes_to_process_log(tmp_path):
    p = run(["--elevated", "--headless"], tmp=tmp_path)
    assert p.returncode == 0
    assert p.stdout.splitlines() == ["SorvelDesk v1.0.0"]  # the rest went to the log
    log = (tmp_path / "SorvelDesk" / "elevated.log").read_text()
    assert log.startswith("\n==== elevated ")
    assert "headless: 接続するセッション番号がありません" in log
