#!/usr/bin/env python3
"""A one-off measurement: the gateway's resident size with many tunnels whose inspector history
is full. Fake tunnel clients (the protocol's REGISTER and DATA lines, a canned answer echoing the
body's size) register TUNNELS tunnels; visitors send each REQUESTS POSTs with a BODY-byte body.
Prints the load average, the gateway's RSS after registration and after the requests, what the
inspector says it keeps (its metric), and the difference per kept request.

    bench/inspect_memory.py GATEWAY [TUNNELS [REQUESTS [BODY]]] [-- GATEWAY OPTIONS...]

Everything runs on loopback with ports the system picks, and is stopped on every exit path.
"""

import asyncio
import os
import re
import subprocess
import sys
import tempfile
import time

args = sys.argv[1:]
extra = []
if "--" in args:
    extra = args[args.index("--") + 1:]
    args = args[:args.index("--")]
gateway_binary = args[0]
tunnels = int(args[1]) if len(args) > 1 else 1000
requests = int(args[2]) if len(args) > 2 else 100
body_size = int(args[3]) if len(args) > 3 else 1024


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


async def read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = re.search(rb"Content-Length: (\d+)", head, re.I)
    body = await reader.readexactly(int(length.group(1))) if length else b""
    return head, body


async def serve_stream(control_port, stream_id):
    reader, writer = await asyncio.open_connection("127.0.0.1", control_port)
    writer.write(f"DATA {stream_id}\n".encode())
    try:
        _, body = await read_head(reader)
        answer = b"%d bytes" % len(body) + b"." * body_size
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                     % len(answer) + answer)
        await writer.drain()
    finally:
        writer.close()


async def fake_client(control_port, name, registered):
    reader, writer = await asyncio.open_connection("127.0.0.1", control_port)
    writer.write(f"REGISTER {name}\n".encode())
    line = await reader.readline()
    if not line.startswith(b"SUCCESS"):
        raise SystemExit(f"{name}: {line!r}")
    registered.set()
    while True:
        line = await reader.readline()
        if not line:
            return
        if line.startswith(b"OPEN "):
            asyncio.ensure_future(serve_stream(control_port, line[5:].strip().decode()))


async def visit(public_port, name, count):
    body = b"x" * body_size
    for _ in range(count):
        reader, writer = await asyncio.open_connection("127.0.0.1", public_port)
        writer.write(f"POST /hook HTTP/1.1\r\nHost: {name}.localhost\r\nContent-Type: text/plain\r\n"
                     f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
        await writer.drain()
        await reader.read()
        writer.close()


async def main():
    work = tempfile.mkdtemp(prefix="inspect-memory.")
    log_path = os.path.join(work, "gateway.log")
    admin = "127.0.0.1:0"
    gateway = subprocess.Popen(
        [gateway_binary, "-listen", "127.0.0.1:0", "-public", "127.0.0.1:0", "-web",
         "127.0.0.1:0", "-admin", admin, "-inspect-listen", "off", "-ready-streams", "0",
         "-max-tunnels", str(tunnels), "-max-tunnels-per-address", str(tunnels),
         "-max-public", "512", "-max-public-per-address", "512", *extra],
        stdout=subprocess.DEVNULL, stderr=open(log_path, "w"))
    try:
        for _ in range(200):
            text = open(log_path).read()
            m = re.search(r"listening: control 127.0.0.1:(\d+) public 127.0.0.1:(\d+).* admin "
                          r"127.0.0.1:(\d+)", text)
            if m:
                break
            await asyncio.sleep(0.05)
        else:
            raise SystemExit("no listening line:\n" + text)
        control, public, admin_port = (int(p) for p in m.groups())
        clients = []
        for i in range(tunnels):
            registered = asyncio.Event()
            clients.append(asyncio.ensure_future(fake_client(control, f"t{i}", registered)))
            await registered.wait()
        before = rss_kib(gateway.pid)
        started = time.monotonic()
        for start in range(0, tunnels, 200):  # 200 visitors at once
            await asyncio.gather(*(visit(public, f"t{i}", requests)
                                   for i in range(start, min(start + 200, tunnels))))
        took = time.monotonic() - started
        await asyncio.sleep(1)
        after = rss_kib(gateway.pid)
        reader, writer = await asyncio.open_connection("127.0.0.1", admin_port)
        writer.write(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        metrics = (await reader.read()).decode()
        writer.close()
        kept = int(float(re.search(r"^ombrelian_gateway_inspector_bytes (\S+)", metrics,
                                   re.M).group(1)))
        total = tunnels * requests
        print(f"load average {os.getloadavg()[0]:.2f}; {tunnels} tunnels x {requests} requests, "
              f"{body_size}-byte bodies each way, options {' '.join(extra) or '(defaults)'}")
        print(f"{total} requests in {took:.1f} s; gateway RSS {before / 1024:.1f} MiB after "
              f"registration, {after / 1024:.1f} MiB after the requests "
              f"(+{(after - before) / 1024:.1f} MiB); the inspector keeps {kept / 2**20:.1f} MiB")
        for task in asyncio.all_tasks():  # the fake clients and their streams
            if task is not asyncio.current_task():
                task.cancel()
    finally:
        gateway.kill()
        gateway.wait()


asyncio.run(main())
