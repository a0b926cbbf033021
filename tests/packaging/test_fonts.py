#!/usr/bin/env python3
"""Every character the page and the tray can show must have a glyph in some
installed font, or the user sees empty boxes. WebKit and Pango fall back
through fontconfig to any installed font, so the union of what the installed
fonts cover is what counts.

usage: test_fonts.py SOURCE_DIR BUILD_DIR
"""
import glob
import json
import os
import re
import subprocess
import sys
import unicodedata


def shown_characters(text):
    # Format controls (zero-width joiners, BOMs) need no glyph of their own.
    return {c for c in text if ord(c) > 0x7E and unicodedata.category(c) not in ("Cc", "Cf")}


def unescape_js(text):
    # The bundler may write non-ASCII text as escapes; see through them.
    text = re.sub(r"\\u\{([0-9a-fA-F]+)\}", lambda m: chr(int(m.group(1), 16)), text)
    return re.sub(r"\\u([0-9a-fA-F]{4})", lambda m: chr(int(m.group(1), 16)), text)


def message_texts(table):
    for language, texts in table.items():
        if not isinstance(texts, dict):
            raise ValueError(f"messages.json: {language!r} is not a table of texts")
        yield from (text for text in texts.values() if isinstance(text, str))


def collect(source_dir, build_dir):
    """Returns {character: [where it was found, ...]}."""
    found = {}

    def add(text, where):
        for c in shown_characters(text):
            found.setdefault(c, []).append(where)

    def read(path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    messages = os.path.join(source_dir, "ui/src/messages.json")
    if os.path.exists(messages):
        for text in message_texts(json.loads(read(messages))):
            add(text, "ui/src/messages.json")
    else:
        # Before the one message table, the texts live in the page's sources
        # and in the tray's item table.
        sources = sorted(glob.glob(os.path.join(source_dir, "ui/src/*.ts")))
        sources += [os.path.join(source_dir, "ui/index.html")]
        sources += sorted(glob.glob(os.path.join(source_dir, "src/app/tray*.cpp")))
        for path in sources:
            add(read(path), os.path.relpath(path, source_dir))

    # The page as built: what the program actually carries. The stylesheet is
    # left out: font names in the font stack are never shown.
    dist = os.path.join(build_dir, "ui-dist")
    built = [os.path.join(dist, "index.html")] + sorted(glob.glob(os.path.join(dist, "assets/*.js")))
    if not os.path.exists(built[0]) or len(built) < 2:
        raise FileNotFoundError(f"no built page in {dist}: build the program first")
    for path in built:
        add(unescape_js(read(path)), "built page " + os.path.relpath(path, dist))
    return found


def parse_charset(ranges):
    """fontconfig's %{charset}: space-separated hex code points and ranges."""
    for item in ranges.split():
        low, _, high = item.partition("-")
        yield int(low, 16), int(high or low, 16)


def covered_code_points():
    out = subprocess.run(["fc-list", "--format", "%{charset}\n"], check=True,
                         capture_output=True, text=True).stdout
    ranges = [r for line in out.splitlines() for r in parse_charset(line)]
    return lambda cp: any(low <= cp <= high for low, high in ranges)


def main(source_dir, build_dir):
    found = collect(source_dir, build_dir)
    # The Chinese texts are always among them; finding none means the scan
    # looked in the wrong place, not that all is well.
    if not any(unicodedata.name(c, "").startswith("CJK UNIFIED IDEOGRAPH") for c in found):
        print(f"FAIL: found no Chinese text to check (looked in {source_dir} and {build_dir})")
        return 1
    is_covered = covered_code_points()
    missing = sorted(c for c in found if not is_covered(ord(c)))
    print(f"{len(found)} characters other than ASCII in the page and the tray; "
          f"{len(missing)} without a glyph in any installed font")
    for c in missing[:20]:
        print(f"  U+{ord(c):04X} {c} {unicodedata.name(c, '?')} (in {', '.join(sorted(set(found[c])))})")
    if len(missing) > 20:
        print("  and " + "".join(missing[20:]))
    if missing:
        print("FAIL: install a CJK font (fonts-wqy-microhei or fonts-noto-cjk)")
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
