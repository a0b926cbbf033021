"""The command line of the real program: one running copy per session that
every later start talks to, --capture and --settings handed to it, and
--upload against a loopback image host, with the link read from the
clipboard by another process and a notification service on the private bus."""
import json
import os
import signal
import subprocess
import threading
import time

import gi
import pytest

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # Debian: python3-gi, gir1.2-gdkpixbuf-2.0

from conftest import PROGRAM, TITLE, VERSION, run, store_token, visible_windows, wait_until
from image_host import PNG_SIGNATURE
from test_hosting import clipboard_held_elsewhere  # noqa: F401 (fixture)

OVERLAY = "Capture Overlay"
APP_ID = "app.vorel.ScreenshotUploader"


# --- helpers ----------------------------------------------------------------------


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def our_processes():
    """Processes of this program in this session (its display), zombies left out. A running
    program's own idle child (the keeper that serves its clipboard once it quits) is part of that
    program and is not counted; a keeper whose program has ended is."""
    # The launcher becomes the program it runs (program/ beside it in the build tree).
    launcher = os.path.realpath(PROGRAM)
    exes = {launcher, os.path.join(os.path.dirname(launcher), "program", os.path.basename(launcher))}
    mine = f"DISPLAY={os.environ['DISPLAY']}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") not in exes:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if mine in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    parents = {}
    for pid in found:
        try:
            parents[pid] = parent_of(pid)
        except OSError:
            parents[pid] = 0
    return sorted(pid for pid in found if parents[pid] not in found)


@pytest.fixture(autouse=True)
def no_process_left():
    yield
    for pid in our_processes():
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    wait_until(lambda: not our_processes(), timeout=10)


def cli(tmp_path, *args, timeout=60, extra_env=None):
    env = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "config"), **(extra_env or {}))
    return subprocess.run([PROGRAM, *args], env=env, capture_output=True, timeout=timeout)


def name_owner_pid():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    owner = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetNameOwner", GLib.Variant("(s)", (APP_ID,)), None, Gio.DBusCallFlags.NONE,
                          5000, None).unpack()[0]
    return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", GLib.Variant("(s)", (owner,)), None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]


def read_clipboard() -> str:
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"],
                       capture_output=True, timeout=10)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode("utf-8")


def pattern(width, height, channels):
    """Colours that change in every direction, so that swapped channels, rows
    or strides show."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            px = [(x * 7 + y) % 256, (y * 11) % 256, (x * 5 + y * 3) % 256]
            if channels == 4:
                px.append((x * 9 + y * 13) % 256)
            out += bytes(px)
    return bytes(out)


def write_image(path, fmt, width, height, alpha):
    channels = 4 if alpha else 3
    pixbuf = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(pattern(width, height, channels)),
                                             GdkPixbuf.Colorspace.RGB, alpha, 8, width, height,
                                             width * channels)
    pixbuf.savev(str(path), fmt, [], [])
    return path


def rgba(pixbuf):
    if not pixbuf.get_has_alpha():
        pixbuf = pixbuf.add_alpha(False, 0, 0, 0)
    w, h, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    data = pixbuf.get_pixels()
    return w, h, b"".join(data[y * stride:y * stride + w * 4] for y in range(h))


def decode(data: bytes):
    loader = GdkPixbuf.PixbufLoader.new()
    loader.write(data)
    loader.close()
    return rgba(loader.get_pixbuf())


# --- the image host and the settings that point at it ------------------------------------


@pytest.fixture
def token(token):
    """Stored in the keyring, where the command line reads it."""
    store_token(token)
    return token


def point_at(tmp_path, host, default_copy_format="url"):
    folder = tmp_path / "config" / APP_ID
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "settings.json").write_text(json.dumps({
        "apiBaseUrl": host.url, "publicBaseUrl": host.public_base, "shortcut": "Ctrl+Shift+4",
        "defaultCopyFormat": default_copy_format}))


@pytest.fixture
def configured(tmp_path, host):
    point_at(tmp_path, host)
    return host


# --- a notification service on the private bus ----------------------------------------------

NOTIFICATIONS_XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
</interface></node>"""


class NotificationService:
    """org.freedesktop.Notifications as a desktop runs it, on its own thread."""

    def __init__(self, answers=True):
        self.answers = answers  # False: a service that takes every call and never answers
        self.held = []
        self.received = []  # (app_name, summary, body, hints)
        self._changed = threading.Condition()
        self._owned = threading.Event()
        self._context = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._context, False)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        assert self._owned.wait(10), "could not own org.freedesktop.Notifications"

    def _run(self):
        self._context.push_thread_default()
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        node = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML)
        connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], self._method, None, None)
        owner = Gio.bus_own_name_on_connection(connection, "org.freedesktop.Notifications",
                                               Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                               lambda *a: self._owned.set(), None)
        self._loop.run()
        Gio.bus_unown_name(owner)
        connection.close_sync(None)
        self._context.pop_thread_default()

    def _method(self, connection, sender, path, interface, method, parameters, invocation):
        if not self.answers:
            self.held.append(method)
            return
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
            return
        app_name, _, _, summary, body, _, hints, _ = parameters.unpack()
        with self._changed:
            self.received.append((app_name, summary, body, hints))
            self._changed.notify_all()
        invocation.return_value(GLib.Variant("(u)", (len(self.received),)))

    def wait(self, count=1, timeout=20):
        with self._changed:
            self._changed.wait_for(lambda: len(self.received) >= count, timeout)
            return list(self.received)

    def stop(self):
        self._context.invoke_full(GLib.PRIORITY_DEFAULT, lambda: self._loop.quit())
        self._thread.join(10)


@pytest.fixture
def notifications():
    service = NotificationService()
    yield service
    service.stop()


# --- one program per session ------------------------------------------------------------------


def test_second_start_shows_the_first_ones_window_and_ends(start, tmp_path):
    store_token("t")
    first = start()
    first.page("main")
    assert visible_windows(TITLE) == []

    second = cli(tmp_path)

    assert second.returncode == 0, second.stderr
    assert wait_until(lambda: visible_windows(TITLE))
    assert our_processes() == [first.proc.pid]
    assert name_owner_pid() == first.proc.pid


def test_capture_from_another_process_opens_the_running_programs_overlay(start, tmp_path):
    store_token("t")
    first = start()
    overlay = first.page("capture")
    overlay.run("window.__starts = 0; await window.__VOREL__.listen('capture://started',"
                " () => { window.__starts += 1; }); return true;")

    second = cli(tmp_path, "--capture", extra_env={"LD_DEBUG": "files", "LD_DEBUG_OUTPUT": str(tmp_path / "ld")})

    assert second.returncode == 0, second.stderr
    overlay.wait_for("window.__starts === 1")
    assert wait_until(lambda: visible_windows(OVERLAY))
    assert our_processes() == [first.proc.pid]
    # A desktop shortcut runs this on every press: it is handed over without
    # loading the web engine, which alone takes a good part of a second.
    loaded = "".join(path.read_text(errors="replace") for path in tmp_path.glob("ld.*"))
    assert "libgio-2.0" in loaded
    assert "libwebkit2gtk" not in loaded


def test_capture_with_none_running_starts_the_program(tmp_path):
    store_token("t")
    env = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "config"))
    program = subprocess.Popen([PROGRAM, "--capture"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    try:
        assert wait_until(lambda: visible_windows(OVERLAY), timeout=60), program.stderr
        assert program.poll() is None  # it is the program now, and stays
        assert visible_windows(TITLE) == []

        settings = cli(tmp_path, "--settings")
        assert settings.returncode == 0, settings.stderr
        assert wait_until(lambda: visible_windows(TITLE))
        assert our_processes() == [program.pid]
    finally:
        program.terminate()
        program.wait(timeout=20)


# --- --upload -------------------------------------------------------------------------------


def test_png_goes_up_unchanged_and_its_link_stays_on_the_clipboard(tmp_path, configured, token,
                                                                   clipboard_held_elsewhere):
    # libpng's own output, not ours: re-encoding would change these bytes.
    shot = write_image(tmp_path / "shot.png", "png", 29, 17, alpha=True)

    started = time.monotonic()
    result = cli(tmp_path, "--upload", str(shot))

    assert result.returncode == 0, result.stderr
    # No notification service runs: nothing is shown, nothing waits, nothing fails.
    assert time.monotonic() - started < 10
    assert result.stderr == b""
    [sent] = configured.requests
    assert (sent.method, sent.target) == ("POST", "/v1/upload")
    assert sent.body == shot.read_bytes()
    ours = ["authorization", "content-type", "x-image-width", "x-image-height"]
    assert [n for n, _ in sent.headers if n.lower() in ours] == ours
    assert sent.header("authorization") == f"Bearer {token}"
    assert sent.header("content-type") == "image/png"
    assert (sent.header("x-image-width"), sent.header("x-image-height")) == ("29", "17")
    assert (sent.header("accept"), sent.header("user-agent"), sent.header("expect")) == ("*/*", None, None)
    url = f"{configured.public_base}/shot-1.png"
    assert result.stdout.decode() == url + "\n"

    # The command has ended; the link is still there for a paste.
    assert read_clipboard() == url
    [keeper] = our_processes()
    # Until another program copies something.
    other = subprocess.Popen(["xclip", "-quiet", "-i", "-selection", "clipboard"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    other.stdin.write(b"next")
    other.stdin.close()
    try:
        assert wait_until(lambda: not our_processes(), timeout=10)
        assert read_clipboard() == "next"
    finally:
        other.kill()
        other.wait()


@pytest.mark.parametrize("args, default_format, field", [
    ([], "url", "url"),
    ([], "markdown", "markdown"),
    (["--copy", "markdown"], "url", "markdown"),
    (["--copy", "url"], "markdown", "url"),
])
def test_jpeg_arrives_as_png_of_the_same_pixels(tmp_path, host, args, default_format, field):
    point_at(tmp_path, host, default_format)
    photo = write_image(tmp_path / "photo.jpg", "jpeg", 37, 23, alpha=False)

    result = cli(tmp_path, "--upload", str(photo), *args)

    assert result.returncode == 0, result.stderr
    [sent] = host.requests
    assert sent.body.startswith(PNG_SIGNATURE)
    assert sent.header("content-type") == "image/png"
    assert (sent.header("x-image-width"), sent.header("x-image-height")) == ("37", "23")
    assert decode(sent.body) == rgba(GdkPixbuf.Pixbuf.new_from_file(str(photo)))
    key = "shot-1.png"
    url = f"{host.public_base}/{key}"
    expected = {"url": url, "markdown": f"![截图 {key}]({url})"}[field]
    assert result.stdout.decode() == expected + "\n"
    assert read_clipboard() == expected


def missing(tmp_path):
    return tmp_path / "nowhere.png"


def text_file(tmp_path):
    path = tmp_path / "notes.png"  # the name does not make it an image
    path.write_text("just some words\n")
    return path


def empty_file(tmp_path):
    path = tmp_path / "empty.png"
    path.write_bytes(b"")
    return path


def cut_short(tmp_path):
    whole = write_image(tmp_path / "whole.png", "png", 40, 40, alpha=True).read_bytes()
    path = tmp_path / "cut.png"
    path.write_bytes(whole[:len(whole) // 2])
    return path


def folder(tmp_path):
    path = tmp_path / "pictures"
    path.mkdir()
    return path


@pytest.mark.parametrize("make, message", [
    (missing, "Unable to read file: No such file or directory"),
    (text_file, "File is not an image in a supported format."),
    (empty_file, "File is empty."),
    (cut_short, "File is not an image in a supported format."),
    (folder, "Unable to read file: Is a directory"),
])
def test_bad_file_is_named_and_nothing_is_sent(tmp_path, configured, clipboard_held_elsewhere, make, message):
    bad = make(tmp_path)

    result = cli(tmp_path, "--upload", str(bad))

    assert result.returncode == 1
    assert result.stderr.decode() == f"vorel-uploader: {bad}: {message}\n"
    assert result.stdout == b""
    assert configured.requests == []
    assert read_clipboard() == "held by another program"


def test_one_bad_file_among_two_leaves_the_other_uploaded(tmp_path, configured, notifications):
    bad = text_file(tmp_path)
    good = write_image(tmp_path / "good.png", "png", 8, 6, alpha=True)

    result = cli(tmp_path, "--upload", str(bad), str(good))

    assert result.returncode == 1
    url = f"{configured.public_base}/shot-1.png"
    assert result.stdout.decode() == url + "\n"
    assert result.stderr.decode() == f"vorel-uploader: {bad}: File is not an image in a supported format.\n"
    assert [r.body for r in configured.requests] == [good.read_bytes()]
    assert read_clipboard() == url
    [(app, summary, body, hints)] = notifications.wait()
    assert (app, summary) == ("Vorel Screenshot Uploader", "上传失败")
    assert body == f"{bad}: File is not an image in a supported format.\n{url}"
    assert hints["desktop-entry"] == APP_ID


def test_a_notification_service_that_never_answers_holds_up_the_command_once(tmp_path, configured):
    service = NotificationService(answers=False)
    try:
        bad = text_file(tmp_path)
        good = write_image(tmp_path / "good.png", "png", 8, 6, alpha=True)
        started = time.monotonic()
        result = cli(tmp_path, "--upload", str(bad), str(good))
        # One time limit (5 s) for the service's first answer, not one for every call after it.
        assert time.monotonic() - started < 8
        assert result.returncode == 1
        assert result.stdout.decode() == f"{configured.public_base}/shot-1.png\n"
        assert service.held == ["GetCapabilities"]
    finally:
        service.stop()


def test_host_failure_and_missing_token_are_reported(tmp_path, configured):
    shot = write_image(tmp_path / "shot.png", "png", 4, 4, alpha=True)
    subprocess.run(["secret-tool", "store", "--label=wrong", "service", "Vorel-screenshot", "username",
                    "api-token"], input="wrong", text=True, check=True, timeout=30)
    refused = cli(tmp_path, "--upload", str(shot))
    assert refused.returncode == 1
    assert refused.stderr.decode() == f"vorel-uploader: {shot}: Upload failed: missing or wrong bearer token\n"

    run("secret-tool", "clear", "service", "Vorel-screenshot", "username", "api-token")
    no_token = cli(tmp_path, "--upload", str(shot), str(shot))
    assert no_token.returncode == 1
    assert no_token.stderr.decode().startswith("vorel-uploader: Unable to read API token: ")
    assert no_token.stderr.decode().count("\n") == 1
    assert len(configured.requests) == 1  # only the refused one


def test_upload_beside_a_running_program_hands_it_the_link(start, tmp_path, configured, notifications):
    store_token(configured.token)
    first = start()
    first.page("main")
    shot = write_image(tmp_path / "shot.png", "png", 5, 5, alpha=True)

    result = cli(tmp_path, "--upload", str(shot), "--copy", "markdown")

    assert result.returncode == 0, result.stderr
    url = f"{configured.public_base}/shot-1.png"
    markdown = f"![截图 shot-1.png]({url})"
    assert result.stdout.decode() == markdown + "\n"
    # The running program holds the clipboard: no process of the command stays behind.
    assert read_clipboard() == markdown
    assert our_processes() == [first.proc.pid]
    [(app, summary, body, _)] = notifications.wait()
    assert (summary, body) == ("上传成功，Markdown 已复制。", markdown)

    # With the main window on screen there is nothing to tell.
    assert cli(tmp_path, "--settings").returncode == 0
    assert wait_until(lambda: visible_windows(TITLE))
    assert cli(tmp_path, "--upload", str(shot)).returncode == 0
    assert read_clipboard() == f"{configured.public_base}/shot-2.png"
    time.sleep(1)
    assert len(notifications.received) == 1


# --- options --------------------------------------------------------------------------------


def test_help_and_version(tmp_path):
    helped = cli(tmp_path, "--help")
    assert helped.returncode == 0
    text = helped.stdout.decode()
    # "…" or "?", as the locale can show it.
    assert text.startswith("Usage:\n  vorel-uploader [OPTION") and "[FILE" in text.splitlines()[1]
    for option in ["--capture", "--settings", "--upload", "--copy=url|markdown", "--version"]:
        assert option in text

    version = cli(tmp_path, "--version")
    assert (version.returncode, version.stdout, version.stderr) == (0, f"Vorel Screenshot Uploader {VERSION}\n".encode(), b"")
    assert our_processes() == []


@pytest.mark.parametrize("args, message", [
    (["--frobnicate"], "Unknown option --frobnicate"),
    (["--copy"], "Missing argument for --copy"),
    (["--upload"], "Option --upload needs at least one file."),
    (["--copy", "url"], "Option --copy is only valid with --upload."),
    (["--upload", "a.png", "--copy", "html"], 'Option --copy takes url or markdown, not "html".'),
    (["--capture", "--settings"], "Options --capture and --settings cannot be used together."),
    (["--upload", "a.png", "--capture"], "Options --capture and --upload cannot be used together."),
    (["stray.png"], "Unexpected argument: stray.png"),
])
def test_wrong_command_lines_end_with_status_2(tmp_path, args, message):
    result = cli(tmp_path, *args)
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr.decode() == (f"vorel-uploader: {message}\n"
                                      "Run 'vorel-uploader --help' to see a full list of available command "
                                      "line options.\n")
    assert our_processes() == []
