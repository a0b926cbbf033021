"""The page in the real program on the desktop as users set it up: their language,
their font DPI or scale, a host that answers with a whole HTML error page.
Keys and mouse from xdotool, what the page shows read through the inspector."""
import http.server
import json
import threading
import time

import pytest

from conftest import TITLE, preview_against_backdrop, run, store_token, visible_windows, wait_until
from test_page import drag, open_by_shortcut

OVERLAY = "Capture Overlay"


def main_page(program):
    main = program.page("main")
    assert wait_until(lambda: visible_windows(TITLE))
    main.wait_for("document.querySelector('.settings-card') !== null")
    return main


@pytest.mark.parametrize("lang, heading, hint, notice", [
    ("zh_CN.UTF-8", "截图后直接发链接", "Linux 默认快捷键是 Ctrl+Shift+4。",
     "第一步：在下方填写 API Token 并保存设置，之后就可以截图上传、查看最近上传了。"),
    ("en_US.UTF-8", "Capture, then share the link", "The default shortcut on Linux is Ctrl+Shift+4.",
     "First step: enter your API token below and save the settings. "
     "Then you can capture, upload and see your recent uploads."),
])
def test_main_window_speaks_the_desktop_language_and_greets_a_newcomer(start, tmp_path, lang, heading, hint,
                                                                        notice):
    program = start(extra_env={"LANG": lang, "LC_ALL": lang, "LANGUAGE": ""})
    main = main_page(program)
    shown = main.evaluate("""(() => ({
        heading: document.querySelector('.hero h1').textContent,
        hint: document.querySelector('.field small').textContent,
        notice: document.querySelector('.status.notice') && document.querySelector('.status.notice').textContent,
        error: document.querySelector('.status.error') && document.querySelector('.status.error').textContent,
    }))()""")
    assert shown == {"heading": heading, "hint": hint, "notice": notice, "error": None}
    time.sleep(0.5)
    run("import", "-window", "root", str(tmp_path / f"main-{lang}.png"))


class HtmlErrorHost:
    """Answers every request with a 502 and a proxy's HTML error page of about 18 KB."""

    def __init__(self):
        body = ("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
                "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n"
                + "<!-- a padding to disable MSIE and Chrome friendly error page -->\r\n" * 280
                + "</body>\r\n</html>\r\n").encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                self.send_response(502, "Bad Gateway")
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_DELETE = _answer

        self.body_size = len(body)
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def close(self):
        self._server.shutdown()
        self._server.server_close()


@pytest.fixture
def html_error_host():
    host = HtmlErrorHost()
    yield host
    host.close()


ON_SCREEN = """(() => {
    const box = document.querySelector(%r).getBoundingClientRect();
    const controls = Array.from(document.querySelectorAll(%r)).map(b => b.getBoundingClientRect());
    return {
        text: document.querySelector(%r).textContent,
        height: box.height,
        controls: controls.length,
        offScreen: controls.filter(r => r.top < 0 || r.bottom > innerHeight || r.height === 0).length,
    };
})()"""


def test_an_html_error_page_keeps_every_control_on_screen(start, tmp_path, html_error_host):
    assert html_error_host.body_size > 18000
    store_token("t")
    settings = {"apiBaseUrl": html_error_host.url, "publicBaseUrl": "https://img.example.test",
                "shortcut": "Ctrl+Shift+4", "defaultCopyFormat": "url"}
    program = start(settings_text=json.dumps(settings))
    # With a token the main window starts hidden; its page lists the uploads all the same.
    main = program.page("main")
    main.wait_for("document.querySelector('.status.error') !== null", timeout=30)
    seen = main.evaluate(ON_SCREEN % (".status.error", ".hero-actions button", ".status.error"))
    assert "502 Bad Gateway" in seen["text"] and "<" not in seen["text"]
    assert seen["height"] < 220

    overlay = open_by_shortcut(program)
    drag(300, 200, 700, 500)
    overlay.wait_for("document.querySelector('#upload-url') !== null")
    assert overlay.evaluate("document.querySelector('.preview-title').textContent").endswith(" img.example.test")
    overlay.evaluate("document.getElementById('upload-url').click(), 0")
    overlay.wait_for("document.querySelector('.preview-status.error') !== null", timeout=30)
    time.sleep(0.3)
    run("import", "-window", "root", str(tmp_path / "overlay-html-error.png"))
    seen = overlay.evaluate(ON_SCREEN % (".preview-status", ".preview-actions button", ".preview-status"))
    assert seen["text"].startswith("上传没有完成：Upload failed")
    assert "502 Bad Gateway" in seen["text"] and "<" not in seen["text"]
    # Three uploads, save, copy image, retake, cancel.
    assert seen["controls"] == 7 and seen["offScreen"] == 0
    assert seen["height"] < 220
    run("xdotool", "key", "Escape")
    assert wait_until(lambda: not visible_windows(OVERLAY))


@pytest.fixture
def font_dpi():
    """Sets Xft.dpi for programs started afterwards; restores the resources after the test."""
    before = run("xrdb", "-query", check=False).stdout

    def _set(dpi):
        run("xrdb", "-merge", input=f"Xft.dpi: {dpi}\n")

    yield _set
    if before.strip():
        run("xrdb", "-load", input=before)
    else:
        run("xrdb", "-remove", check=False)


@pytest.fixture
def patterned_desktop():
    """A root window whose pixels differ from their neighbours', so that a region off by one
    pixel shows."""
    run("xsetroot", "-mod", "5", "7", "-fg", "#d04020", "-bg", "#204080")
    yield
    run("xsetroot", "-def", check=False)


# Physical pointer positions; the region grabbed must be exactly the pixels under both end
# points and everything between, whatever makes a CSS pixel bigger than a screen pixel.
@pytest.mark.parametrize("setting, env, dpi, start_at, end_at", [
    ("Xft.dpi 120", {}, 120, (401, 301), (803, 603)),
    ("GDK_DPI_SCALE 1.25", {"GDK_DPI_SCALE": "1.25"}, None, (400, 300), (800, 600)),
    ("GDK_DPI_SCALE 1.25, odd pixels", {"GDK_DPI_SCALE": "1.25"}, None, (401, 301), (803, 603)),
    ("GDK_SCALE 2", {"GDK_SCALE": "2"}, None, (400, 300), (802, 602)),
    ("GDK_SCALE 2, odd pixels", {"GDK_SCALE": "2"}, None, (401, 301), (803, 603)),
    ("GDK_SCALE 2 with GDK_DPI_SCALE 0.5", {"GDK_SCALE": "2", "GDK_DPI_SCALE": "0.5"}, None, (400, 300), (802, 602)),
    ("GDK_SCALE 2 with GDK_DPI_SCALE 0.5, odd pixels", {"GDK_SCALE": "2", "GDK_DPI_SCALE": "0.5"}, None,
     (401, 301), (803, 603)),
])
def test_a_drag_grabs_exactly_the_pixels_it_covered(start, font_dpi, patterned_desktop, setting, env, dpi,
                                                    start_at, end_at):
    if dpi:
        font_dpi(dpi)
    store_token("t")
    program = start(extra_env=env)
    overlay = open_by_shortcut(program)
    if env.get("GDK_SCALE") == "2" and start_at[0] % 2:
        # The pointer reaches the page in whole logical pixels of two screen pixels each: only the
        # core knows which of the two was pressed.
        known = overlay.run("try { await window.__VOREL__.invoke('get_drag_points'); return true; }"
                            " catch (e) { return false; }")
        if not known:
            pytest.skip("the core does not report the pointer's physical position yet (get_drag_points)")
    drag(start_at[0], start_at[1], end_at[0], end_at[1])
    overlay.wait_for("document.querySelector('.preview-shell img.preview-image') !== null", timeout=30)
    x, y = start_at
    w, h = end_at[0] - x + 1, end_at[1] - y + 1
    same = preview_against_backdrop(overlay, (x, y, w, h))
    assert same == [w, h, 0], setting
    run("xdotool", "key", "Escape")
    assert wait_until(lambda: not visible_windows(OVERLAY))
