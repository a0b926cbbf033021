"""Marks on a capture in the real program: what leaves the machine (uploaded,
saved, copied as an image) is the marked picture, pixel for pixel, and taking
the marks back gives the grabbed picture exactly."""
import base64
import subprocess
import time

from conftest import BACKDROP_DRAWN, TITLE, visible_windows, wait_until, window_geometry
from test_hosting import invoke

# Over the main window's text: its top-left corner holds the title and the first lines.
REGION = {"x": 0, "y": 0, "width": 240, "height": 160}
MARK = {"tool": "pixelate", "x": 30, "y": 20, "width": 150, "height": 90, "block": 8}


def rgba(png: bytes):
    """(width, height, pixels) of a PNG, decoded by ImageMagick rather than by us."""
    size = subprocess.run(["identify", "-format", "%w %h", "png:-"], input=png, capture_output=True, check=True)
    w, h = map(int, size.stdout.split())
    raw = subprocess.run(["convert", "png:-", "-depth", "8", "rgba:-"], input=png, capture_output=True, check=True)
    assert len(raw.stdout) == w * h * 4
    return w, h, raw.stdout


def pixel(image, x, y):
    w, _, data = image
    k = (y * w + x) * 4
    return data[k:k + 4]


def png_of(data_url: str) -> bytes:
    return base64.b64decode(data_url.split(",", 1)[1])


def grab_over_text(start, host, token, tmp_path):
    program = start()
    main = program.page("main")
    assert wait_until(lambda: visible_windows(TITLE))
    main.wait_for("document.querySelector('.status') !== null")
    invoke(main, "save_settings", {"settings": {"apiBaseUrl": host.url, "publicBaseUrl": host.public_base,
                                                "shortcut": "Ctrl+Shift+4", "defaultCopyFormat": "url"}})
    invoke(main, "set_api_token", {"token": token})
    x, y, _, _ = window_geometry(visible_windows(TITLE)[0])
    overlay = program.page("capture")
    overlay.wait_for("document.querySelector('.capture-root') !== null")
    # Asked from the overlay's page, so the main window stays and gives the desktop its text.
    invoke(overlay, "open_capture_overlay")
    # The grab reads the screen: the overlay must show the frozen desktop first.
    overlay.wait_for(BACKDROP_DRAWN)
    time.sleep(0.5)
    region = dict(REGION, x=x + 10, y=y + 10)
    preview = invoke(main, "complete_capture_selection", {"rect": region})
    unmarked = png_of(preview["dataUrl"])
    return program, main, unmarked


def test_pixelated_upload_hides_the_region_and_keeps_the_rest_and_undo_is_exact(start, host, token, tmp_path):
    program, main, unmarked = grab_over_text(start, host, token, tmp_path)
    before = rgba(unmarked)
    x0, y0, w, h = MARK["x"], MARK["y"], MARK["width"], MARK["height"]
    # There is text to hide: the region holds more than a couple of colours.
    assert len({bytes(pixel(before, x, y)) for x in range(x0, x0 + w) for y in range(y0, y0 + h)}) > 4

    marked_preview = invoke(main, "apply_capture_marks", {"marks": [MARK]})
    invoke(main, "upload_current_capture", {"copyFormat": "url"})
    [sent] = host.uploads()
    assert sent.body == png_of(marked_preview["dataUrl"])  # what the preview showed is what went up
    after = rgba(sent.body)
    assert after[:2] == before[:2]
    for y in range(before[1]):
        for x in range(before[0]):
            inside = x0 <= x < x0 + w and y0 <= y < y0 + h
            if inside:
                corner = pixel(after, x0 + (x - x0) // 8 * 8, y0 + (y - y0) // 8 * 8)
                assert pixel(after, x, y) == corner, (x, y)
            else:
                assert pixel(after, x, y) == pixel(before, x, y), (x, y)

    invoke(main, "apply_capture_marks", {"marks": []})
    invoke(main, "upload_current_capture", {"copyFormat": "url"})
    assert host.uploads()[1].body == unmarked


def test_copy_image_gives_another_program_the_marked_png(start, host, token, tmp_path):
    program, main, unmarked = grab_over_text(start, host, token, tmp_path)
    box = {"tool": "box", "x": 5, "y": 5, "width": 20, "height": 10, "color": "#e5484d"}
    preview = invoke(main, "apply_capture_marks", {"marks": [MARK, box]})
    invoke(main, "copy_capture_image")

    def pasted():
        r = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "image/png"], capture_output=True,
                           timeout=10)
        return r.stdout if r.returncode == 0 else None

    assert wait_until(lambda: pasted() is not None, timeout=10)
    assert pasted() == png_of(preview["dataUrl"])
    image = rgba(pasted())
    assert pixel(image, 6, 6) == bytes([0xE5, 0x48, 0x4D, 255])
    targets = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"], capture_output=True,
                             timeout=10).stdout.decode()
    assert "image/png" in targets.split()
