#!/usr/bin/env python3
"""Writes a C++ source that carries files inside the program.

usage: embed.py OUT.cpp NAMESPACE [--brotli] ROOT FILE...
Each file becomes an entry {path relative to ROOT with a leading "/", bytes};
with --brotli the bytes are Brotli-compressed (by the brotli tool) first.
"""
import pathlib
import subprocess
import sys


def main() -> int:
    out, namespace, *rest = sys.argv[1:]
    compress = False
    if rest and rest[0] == "--brotli":
        compress = True
        rest = rest[1:]
    root = pathlib.Path(rest[0])
    files = [pathlib.Path(f) for f in rest[1:]]
    lines = [
        "// Generated at build time. Do not edit.",
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <span>",
        "#include <string_view>",
        "#include \"support/embedded.hpp\"",
        f"namespace {namespace} {{",
        "namespace {",
    ]
    entries = []
    for i, f in enumerate(sorted(files)):
        data = f.read_bytes()
        original = len(data)
        if compress:
            data = subprocess.run(["brotli", "-c", "-q", "11", str(f)], check=True,
                                  capture_output=True).stdout
        rel = "/" + f.resolve().relative_to(root.resolve()).as_posix()
        body = ",".join(str(b) for b in data)
        lines.append(f"const std::uint8_t file_{i}[] = {{{body}{',' if data else ''}0}};")
        entries.append(f'    {{"{rel}", {{file_{i}, {len(data)}}}, {original}}},')
    lines.append("const vorel::EmbeddedFile entries[] = {")
    lines.extend(entries)
    lines.append("};")
    lines.append("}  // namespace")
    lines.append("std::span<const vorel::EmbeddedFile> files() { return entries; }")
    lines.append(f"}}  // namespace {namespace}")
    pathlib.Path(out).write_text("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
