#!/usr/bin/env python3
"""Stands where a node's -node-address points, in front of its real node-to-node listener:
relays every connection there and writes how many it took to COUNT_FILE after each. On SIGUSR1
it stops accepting for good, so that the node looks gone: the few connections that fit the
listen queue get no answer, and connects past them hang.
   usage: node_spy.py LISTEN_PORT TARGET_PORT COUNT_FILE"""
import signal
import socket
import sys
import threading

listen_port, target_port, count_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
server = socket.create_server(("127.0.0.1", listen_port), backlog=8)
server.settimeout(0.1)
held = threading.Event()
signal.signal(signal.SIGUSR1, lambda *_: held.set())


def pipe(source, sink):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass


taken = 0
with open(count_file, "w") as f:
    f.write("0\n")
while not held.is_set():
    try:
        visitor, _ = server.accept()
    except (socket.timeout, InterruptedError):
        continue
    taken += 1
    with open(count_file, "w") as f:
        f.write(f"{taken}\n")
    upstream = socket.create_connection(("127.0.0.1", target_port))
    threading.Thread(target=pipe, args=(visitor, upstream), daemon=True).start()
    threading.Thread(target=pipe, args=(upstream, visitor), daemon=True).start()
signal.pause()  # the listener stays, never accepted from again, until the test stops it
