#!/usr/bin/env python3
"""A one-off measurement: the gateway's resident size with many TLS downloads whose visitors
stopped reading. A local server answers every request with a 1 GiB body as fast as it is taken;
each visitor (4 KiB receive buffer, set before it connects) makes the TLS handshake, sends a GET,
reads the answer's head and then reads nothing more. Prints the load average, the gateway's RSS
before the visitors and once they have all stalled, and the difference per visitor.

    bench/stalled_tls.py GATEWAY CLIENT [VISITORS] [-- GATEWAY OPTIONS...]

With DOWNLOAD=path/to/bench-download in the environment, it first times three whole downloads
of the 1 GiB answer, one at a time, and prints their MB/s. With AFTER=seconds, it waits that
long once the visitors have stalled (give the gateway a shorter -answer-idle) and prints the RSS
again and how many of the visitors' connections the gateway has ended.

Everything runs on loopback with ports the system picks, and is stopped on every exit path.
"""

import asyncio
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tls_paths import make_certificate  # noqa: E402

BODY = 1 << 30
SUBDOMAIN = "stall"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def wait_for(what, test, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = test()
        if found:
            return found
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


async def answer(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            if not head:
                return
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % BODY)
            piece = bytes(1 << 20)
            for _ in range(BODY // len(piece)):
                writer.write(piece)
                await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        pass
    finally:
        writer.close()


def serve_origin(ready):
    async def main():
        server = await asyncio.start_server(answer, "127.0.0.1", 0)
        ready.append(server.sockets[0].getsockname()[1])
        await server.serve_forever()
    asyncio.run(main())


def stalled_visitor(port, context):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(10)
    raw.connect(("127.0.0.1", port))
    tls = context.wrap_socket(raw, server_hostname=f"{SUBDOMAIN}.localhost")
    tls.sendall(f"GET /big HTTP/1.1\r\nHost: {SUBDOMAIN}.localhost\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        piece = tls.recv(1024)
        if not piece:
            raise RuntimeError("the answer ended before its head")
        got += piece
    return tls  # kept open, never read again


def main():
    args = sys.argv[1:]
    extra = []
    if "--" in args:
        extra = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    gateway_path, client_path = args[0], args[1]
    visitors = int(args[2]) if len(args) > 2 else 200
    procs = []
    work = tempfile.mkdtemp(prefix="stalled-tls-")
    try:
        ready = []
        threading.Thread(target=serve_origin, args=(ready,), daemon=True).start()
        origin_port = wait_for("the local server", lambda: ready and ready[0])
        cert, key = make_certificate(work)
        log_path = os.path.join(work, "gateway.log")
        log = open(log_path, "w")
        gateway = subprocess.Popen(
            [gateway_path, "-listen", "127.0.0.1:0", "-public", "127.0.0.1:0", "-web",
             "127.0.0.1:0", "-public-tls", "127.0.0.1:0", "-tls-cert", cert, "-tls-key", key,
             "-max-public", "512", "-max-public-per-address", "512", "-ready-streams", "0",
             *extra], stdout=log, stderr=subprocess.STDOUT)
        procs.append(gateway)

        def listening():
            with open(log_path) as f:
                return next((line for line in f if "listening:" in line), None)
        words = wait_for("the gateway", listening).split()
        control = words[words.index("control") + 1]
        tls_port = int(words[words.index("public-tls") + 1].rsplit(":", 1)[1])
        client = subprocess.Popen(
            [client_path, "-gateway", control, "-subdomain", SUBDOMAIN, str(origin_port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(client)

        def registered():
            with open(log_path) as f:
                return f"tunnel {SUBDOMAIN} registered" in f.read()
        wait_for("the tunnel", registered)
        time.sleep(1)
        if os.environ.get("DOWNLOAD"):
            for _ in range(3):
                done = subprocess.run(
                    [os.environ["DOWNLOAD"], "https", "127.0.0.1", str(tls_port),
                     f"{SUBDOMAIN}.localhost", "/big"], capture_output=True, text=True, timeout=120)
                status, size, seconds = done.stdout.split()
                print(f"download: {status}, {int(size) / float(seconds) / 1e6:.0f} MB/s")
        before = rss_kib(gateway.pid)
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        held = [stalled_visitor(tls_port, context) for _ in range(visitors)]
        # The copies fill the sockets' buffers and stop; the size settles within a few seconds.
        samples = [rss_kib(gateway.pid)]
        while len(samples) < 60 and (len(samples) < 4 or len(set(samples[-4:])) > 1):
            time.sleep(0.5)
            samples.append(rss_kib(gateway.pid))
        stalled = samples[-1]
        load = os.getloadavg()
        print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
        print(f"gateway RSS before: {before / 1024:.1f} MB (MiB)")
        print(f"gateway RSS with {len(held)} stalled TLS downloads: {stalled / 1024:.1f} MB (MiB)")
        print(f"per stalled download: {(stalled - before) / len(held):.0f} KiB")
        if os.environ.get("AFTER"):
            time.sleep(float(os.environ["AFTER"]))
            ended = 0
            for tls in held:
                tls.settimeout(1)
                try:
                    while tls.recv(1 << 20):
                        pass
                    ended += 1
                except (ConnectionError, ssl.SSLError):
                    ended += 1
                except socket.timeout:
                    pass
            print(f"after {os.environ['AFTER']} s: gateway RSS {rss_kib(gateway.pid) / 1024:.1f} MB"
                  f" (MiB), {ended} of {len(held)} visitors' connections ended")
        for tls in held:
            tls.close()
    finally:
        for proc in reversed(procs):
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()


if __name__ == "__main__":
    main()
