#!/usr/bin/env python3
"""Registers a tunnel NAME on the gateway's control port as a client does, asks for / through
its public port, and prints the stream id of the OPEN line that the gateway sends for it: an id
exactly as a node announces it, which any client of that node sees.
   usage: announced_id.py CONTROL_PORT PUBLIC_PORT NAME"""
import socket
import sys

control_port, public_port, name = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
control = socket.create_connection(("127.0.0.1", control_port), timeout=10)
control.sendall(f"REGISTER {name}\n".encode())
lines = control.makefile("r", encoding="utf-8", newline="\n")
line = lines.readline()
if not line.startswith("SUCCESS "):
    sys.exit(f"registration refused: {line!r}")
visitor = socket.create_connection(("127.0.0.1", public_port), timeout=10)
visitor.sendall(f"GET / HTTP/1.1\r\nHost: {name}.localhost\r\n\r\n".encode())
while line := lines.readline():
    if line.startswith("OPEN "):
        print(line[len("OPEN "):].strip())
        break
visitor.close()
control.close()
