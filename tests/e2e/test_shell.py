"""Start-up and the main window, in the real program."""
import signal
import subprocess
import time

import pytest

from conftest import TITLE, store_token, visible_windows, wait_until


@pytest.mark.parametrize("token, shown", [
    (None, True),          # first start: nothing stored
    ("secret-token", False),
    ("   ", True),         # blank counts as missing
    ("", True),
])
def test_main_window_shown_only_without_a_usable_token(start, token, shown):
    if token is not None:
        store_token(token)
    program = start()
    program.page("main")  # start-up has finished once the page is up
    if shown:
        assert wait_until(lambda: visible_windows(TITLE)), program.stderr()
    else:
        time.sleep(1.0)
        assert visible_windows(TITLE) == []
    assert program.proc.poll() is None


def test_unreachable_secret_service_counts_as_missing_token(start, tmp_path):
    program = start(extra_env={"DBUS_SESSION_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus"})
    assert wait_until(lambda: visible_windows(TITLE)), program.stderr()


def test_close_hides_and_the_page_keeps_its_state(start):
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        program = start()
        page = program.page("main")
        assert wait_until(lambda: visible_windows(TITLE))
        page.evaluate("window.__kept = 'still here'")
        subprocess.run(["wmctrl", "-c", TITLE], check=True, timeout=10)
        assert wait_until(lambda: not visible_windows(TITLE)), "window did not hide"
        time.sleep(0.5)
        assert program.proc.poll() is None
        assert page.evaluate("window.__kept") == "still here"
    finally:
        wm.terminate()
        wm.wait()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signals_end_the_program_with_status_zero(start, sig):
    program = start()
    program.page("main")
    program.proc.send_signal(sig)
    assert program.wait_exit() == 0


def test_commands_answer_through_the_real_bridge(start):
    program = start()
    page = program.page("main")
    assert page.run("return await window.__VOREL__.invoke('has_api_token')") is False
    assert page.run("return await window.__VOREL__.invoke('set_api_token', {token: ' t '})") is None
    assert page.run("return await window.__VOREL__.invoke('has_api_token')") is True
    refused = page.run("try { await window.__VOREL__.invoke('window|hide'); return 'allowed'; }"
                       " catch (e) { return e; }")
    assert refused == "Command window|hide not allowed by ACL"
