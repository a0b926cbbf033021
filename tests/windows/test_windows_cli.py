"""vorel-uploader.exe under Wine, driven as a user's shell would, against the
loopback image host: the token comes from the Credential Manager, the API
base URL from settings.json in roaming AppData."""
import glob
import json
import os
import shutil
import struct
import subprocess
import sys
import uuid
import zlib

import pytest

sys.path.insert(0, os.path.join(os.environ.get("VOREL_SOURCE_DIR", "."), "tests", "e2e"))
from conftest import VERSION  # noqa: E402
from image_host import ImageHost  # noqa: E402
from x_screen import windows_path, wine  # noqa: E402

EXE = os.environ.get("VOREL_WINDOWS_BIN")
TOOL = os.environ.get("VOREL_CREDENTIAL_TOOL")
CLIPBOARD_READER = os.environ.get("VOREL_CLIPBOARD_READER")
APP_ID = "app.vorel.ScreenshotUploader"

pytestmark = pytest.mark.skipif(not EXE or not os.environ.get("WINEPREFIX"),
                                reason="needs VOREL_WINDOWS_BIN and a WINEPREFIX")


def roaming_app_data() -> str:
    found = [p for p in glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*", "AppData",
                                               "Roaming")) if "/Public/" not in p]
    assert len(found) == 1, found
    return found[0]


def png_file(width, height) -> bytes:
    """A PNG of our own making, with every byte value that text mode would touch."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes((x * 13 + y * 10 + c) % 256 for x in range(width) for c in range(4))
                    for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def bmp_file(width, height):
    """A 24-bit BMP and the RGBA pixels a viewer shows for it."""
    row_size = (width * 3 + 3) & ~3
    rows, rgba = [], [b""] * height
    for y in range(height):  # bottom-up, B, G, R
        row = b""
        for x in range(width):
            r, g, b = (x * 20) % 256, (y * 30) % 256, (x * 7 + y * 3) % 256
            row += bytes((b, g, r))
            rgba[height - 1 - y] += bytes((r, g, b, 255))
        rows.append(row + b"\0" * (row_size - len(row)))
    pixels = b"".join(rows)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels, b"".join(rgba)


def png_pixels(data: bytes):
    """Width, height and RGBA rows of an 8-bit RGBA PNG (any filter)."""
    assert data.startswith(b"\x89PNG\r\n\x1a\n")
    at, idat, ihdr = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour = ihdr[:4]
    assert (depth, colour) == (8, 6)
    raw, stride, out, prev = zlib.decompress(idat), width * 4, bytearray(), bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b, c = prev[i], prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line
        prev = line
    return width, height, bytes(out)


@pytest.fixture
def token():
    value = f"tok-{uuid.uuid4().hex}"
    r = wine(TOOL, "set", value)
    assert r.returncode == 0, r.stderr
    yield value
    wine(TOOL, "delete")


@pytest.fixture
def host():
    made = ImageHost()
    yield made
    made.close()


@pytest.fixture
def settings(host):
    folder = os.path.join(roaming_app_data(), APP_ID)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "settings.json")
    base = host.url.replace("127.0.0.1", "localhost")

    def write(default_copy_format="url"):
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"apiBaseUrl": base, "publicBaseUrl": base, "shortcut": "Ctrl+Shift+4",
                       "defaultCopyFormat": default_copy_format}, f)
    write()
    yield write
    os.remove(path)


def read_clipboard() -> str:
    # Another process, as a user's paste would be: Wine hands its clipboard to X.
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"],
                       capture_output=True, timeout=10)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode("utf-8")


def test_png_goes_up_byte_for_byte_and_its_link_is_printed(tmp_path, token, host, settings):
    png = png_file(37, 21)
    shot = tmp_path / "截图 ü.png"
    shot.write_bytes(png)

    r = wine(EXE, "--upload", windows_path(shot))

    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    [request] = host.requests
    url = host.items["shot-1.png"]["url"]
    assert r.stdout.decode() == url + "\n"
    assert (request.method, request.target, request.version) == ("POST", "/v1/upload", "HTTP/1.1")
    assert request.body == png
    assert request.header("authorization") == f"Bearer {token}"
    assert request.header("content-type") == "image/png"
    assert (request.header("x-image-width"), request.header("x-image-height")) == ("37", "21")
    assert request.header("accept") == "*/*"
    assert request.header("user-agent") is None
    assert request.header("host").startswith("localhost:")


def test_link_is_on_the_clipboard_for_other_windows_programs(tmp_path, token, host, settings):
    shot = tmp_path / "shot.png"
    shot.write_bytes(png_file(8, 8))

    r = wine(EXE, "--upload", "--copy", "markdown", windows_path(shot))

    assert r.returncode == 0, r.stderr
    pasted = wine(CLIPBOARD_READER)
    assert pasted.returncode == 0
    assert pasted.stdout.decode() == r.stdout.decode().rstrip("\n") == "![截图 shot-1.png]({})".format(
        host.items["shot-1.png"]["url"])


@pytest.mark.skipif(not os.environ.get("DISPLAY") or not shutil.which("xclip"),
                    reason="needs an X server (scripts/desktop-session) and xclip")
def test_link_is_on_the_clipboard_for_other_programs(tmp_path, token, host, settings):
    shot = tmp_path / "shot.png"
    shot.write_bytes(png_file(8, 8))
    subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=b"held by another program", check=True,
                   timeout=10)

    r = wine(EXE, "--upload", "--copy", "markdown", windows_path(shot))

    assert r.returncode == 0, r.stderr
    markdown = r.stdout.decode().rstrip("\n")
    assert markdown.startswith("![")
    assert read_clipboard() == markdown


def test_markdown_from_the_option_or_the_settings(tmp_path, token, host, settings):
    shot = tmp_path / "a.png"
    shot.write_bytes(png_file(4, 4))
    settings("markdown")

    by_setting = wine(EXE, "--upload", windows_path(shot))
    by_option = wine(EXE, "--upload", "--copy=url", windows_path(shot))

    assert by_setting.returncode == 0, by_setting.stderr
    assert by_setting.stdout.decode() == host.items["shot-1.png"]["url"].join(["![截图 shot-1.png](", ")\n"])
    assert by_option.stdout.decode() == host.items["shot-2.png"]["url"] + "\n"


def test_other_formats_go_up_as_png_of_the_same_pixels(tmp_path, token, host, settings):
    bmp, rgba = bmp_file(9, 5)
    picture = tmp_path / "picture.bmp"
    picture.write_bytes(bmp)

    r = wine(EXE, "--upload", windows_path(picture))

    assert r.returncode == 0, r.stderr
    [request] = host.requests
    assert png_pixels(request.body) == (9, 5, rgba)
    assert (request.header("x-image-width"), request.header("x-image-height")) == ("9", "5")


def test_without_a_token_nothing_is_sent(tmp_path, host, settings):
    wine(TOOL, "delete")
    shot = tmp_path / "a.png"
    shot.write_bytes(png_file(4, 4))

    r = wine(EXE, "--upload", windows_path(shot))

    assert r.returncode == 1
    assert r.stderr.decode() == ("vorel-uploader: Unable to read API token: "
                                 "No matching entry found in secure storage\n")
    assert r.stdout == b""
    assert host.requests == []


def test_bad_files_are_named_and_the_good_one_still_goes_up(tmp_path, token, host, settings):
    good = tmp_path / "good.png"
    good.write_bytes(png_file(4, 4))
    text = tmp_path / "notes.txt"
    text.write_text("not a picture")
    missing = tmp_path / "missing.png"

    r = wine(EXE, "--upload", windows_path(missing), windows_path(text), windows_path(good))

    assert r.returncode == 1
    lines = r.stderr.decode().splitlines()
    assert lines[0].startswith(f"vorel-uploader: {windows_path(missing)}: Unable to read file: ")
    assert lines[1] == f"vorel-uploader: {windows_path(text)}: File is not an image in a supported format."
    assert len(lines) == 2
    assert r.stdout.decode() == host.items["shot-1.png"]["url"] + "\n"
    assert len(host.requests) == 1


@pytest.mark.parametrize("args, status, out, err", [
    (["--version"], 0, f"Vorel Screenshot Uploader {VERSION}\n", ""),
    (["--upload"], 2, "", "vorel-uploader: Option --upload needs at least one file.\n"
                          "Run 'vorel-uploader --help' to see a full list of available command line options.\n"),
    (["--copy", "html", "--upload", "x.png"], 2, "",
     "vorel-uploader: Option --copy takes url or markdown, not \"html\".\n"
     "Run 'vorel-uploader --help' to see a full list of available command line options.\n"),
    (["--frobnicate"], 2, "", "vorel-uploader: Unknown option --frobnicate\n"
                              "Run 'vorel-uploader --help' to see a full list of available command line options.\n"),
])
def test_options(args, status, out, err):
    r = wine(EXE, *args)
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (status, out, err)


def test_help_lists_the_options_without_a_window():
    r = wine(EXE, "--help")
    assert r.returncode == 0
    for option in ("--upload", "--copy=url|markdown", "--version", "--help"):
        assert option in r.stdout.decode()
