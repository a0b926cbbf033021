"""Holds COUNT slow connections to 127.0.0.1:PORT for SECONDS: a third send a
request head a byte at a time, a third a body (bogus token) a byte at a time,
a third nothing. 50 per source address (127.0.1.x), under the per-client cap.

usage: hold_slow.py PORT COUNT SECONDS"""
import resource
import socket
import sys
import time

port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 100)), hard))
held = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.1.{1 + i // 50}", 0), timeout=5)
    if i % 3 == 0:
        s.sendall(b"GET /healthz HTTP/1.1\r\nhost: x\r\nx-slow: a")
    elif i % 3 == 1:
        s.sendall(b"POST /v1/upload HTTP/1.1\r\nhost: x\r\nauthorization: Bearer bogus\r\n"
                  b"content-type: image/png\r\nx-image-width: 1\r\nx-image-height: 1\r\ncontent-length: 1000000\r\n\r\n")
    held.append(s)
print(f"holding {len(held)} connections", flush=True)
end = time.monotonic() + seconds
alive = len(held)
while time.monotonic() < end:
    alive = 0
    for i, s in enumerate(held):
        if i % 3 == 2:
            alive += 1
            continue
        try:
            s.send(b"a")
            alive += 1
        except OSError:
            pass
    time.sleep(1)
print(f"still open at the end: {alive}", flush=True)
