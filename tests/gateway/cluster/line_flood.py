#!/usr/bin/env python3
"""Opens COUNT connections to 127.0.0.1:PORT, sends LINE (and a line feed) on each, or nothing
when LINE is "-", and keeps them open, noting which the other side ends. Writes "sent N" to STATE_FILE once every line is
out, then "ended E" (how many the other side ended) every 0.1 s; on SIGUSR1 it closes them all,
writes "closed" and exits. Each connection sends its line before the next is opened, as many
clients would.
   usage: line_flood.py PORT LINE COUNT STATE_FILE"""
import selectors
import signal
import socket
import sys
import time

port, line, count, state_file = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
leave = False


def stop(*_):
    global leave
    leave = True


signal.signal(signal.SIGUSR1, stop)


def note(text):
    with open(state_file, "a") as f:
        f.write(text + "\n")


watch = selectors.DefaultSelector()
conns = []
for _ in range(count):
    c = socket.create_connection(("127.0.0.1", port))
    if line != "-":
        c.sendall(line.encode() + b"\n")
    c.setblocking(False)
    conns.append(c)
    watch.register(c, selectors.EVENT_READ)
note(f"sent {count}")
ended = 0
last = 0.0
while not leave:
    for key, _ in watch.select(timeout=0.05):
        try:
            data = key.fileobj.recv(4096)
        except OSError:
            data = b""
        if not data:
            watch.unregister(key.fileobj)
            ended += 1
    if time.monotonic() - last >= 0.1:
        note(f"ended {ended}")
        last = time.monotonic()
for c in conns:
    c.close()
note("closed")
