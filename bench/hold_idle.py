#!/usr/bin/env python3
"""Holds idle connections to a loopback port: opens COUNT connections to 127.0.0.1:PORT,
prints "open N" once they are up, keeps them without sending anything for at most SECONDS
(or until stdin closes), then prints "still open M" (how many the server had not closed)
and closes them all.

  bench/hold_idle.py PORT COUNT SECONDS
"""
import resource
import select
import socket
import sys
import time

port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = count + 64
if soft != resource.RLIM_INFINITY and soft < want:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

socks = []
for _ in range(count):
    try:
        socks.append(socket.create_connection(("127.0.0.1", port), timeout=2))
    except OSError as e:
        print(f"connect failed after {len(socks)}: {e}", file=sys.stderr)
        break
print(f"open {len(socks)}", flush=True)

deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    ready, _, _ = select.select([sys.stdin], [], [], min(0.5, max(0.0, deadline - time.monotonic())))
    if ready and not sys.stdin.readline():
        break

still = 0
for s in socks:
    try:
        s.setblocking(False)
        if s.recv(1, socket.MSG_PEEK) != b"":
            still += 1
    except BlockingIOError:
        still += 1  # nothing to read and not closed
    except OSError:
        pass
print(f"still open {still}", flush=True)
for s in socks:
    s.close()
