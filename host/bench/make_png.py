"""Writes an uncompressed RGB PNG of WIDTH x HEIGHT (about 3*W*H bytes)."""
import struct
import sys
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


width, height, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
raw = b"".join(b"\x00" + bytes((x * 7 + y * 13 + c) & 0xFF for x in range(width) for c in range(3))
               for y in range(height))
with open(path, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b""))
