#!/usr/bin/env python3
"""The built client, run with its defaults on a machine whose name server never answers.

A network namespace of its own stands for that machine: only its loopback is up, its
resolv.conf names a UDP server inside it that reads every query and answers none, and its hosts
file knows localhost only. The built-in gateway's name then hangs in lookup for half a minute.
Inside, a fake gateway listens on 127.0.0.1:8081 (the fallback) and a small local server
answers HTTP. The client must fall back and show the status screen within about 6.5 s, relay a
stream while the hung lookup still runs, and end at once when the gateway goes.

Usage: hung_lookup_netns_test.py CLIENT GATEWAY_HOST
Exit status 0 on success, 1 on failure, 77 (skipped) where no namespace can be made.
"""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

SKIP = 77
PREFIX = "tunnel-hung-lookup-"
DNS_ADDRESS = "198.18.0.53"  # exists only on the namespace's loopback
# glibc waits at most 30 s per try; one try, so the lookup hangs that long.
RESOLV_CONF = f"nameserver {DNS_ADDRESS}\noptions timeout:30 attempts:1\n"
HOSTS = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n"
SCREEN_LIMIT = 6.5  # 3 s for the hung attempt, then the fallback
HANG_BOUND = 20.0  # against a hung test only
INNER_LIMIT = 60.0


def die_with_parent():
    """Run in the child before exec: the kernel kills it when the test process dies."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(SKIP)


def run(*args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=30)


def remove_namespace(name):
    run("ip", "netns", "delete", name)
    shutil.rmtree(f"/etc/netns/{name}", ignore_errors=True)


def remove_stale_namespaces():
    """Namespaces left by a run that was killed before it could clean up."""
    listing = run("ip", "netns", "list").stdout
    for name in re.findall(rf"^({re.escape(PREFIX)}(\d+))", listing, re.M):
        try:
            os.kill(int(name[1]), 0)
        except ProcessLookupError:
            remove_namespace(name[0])
        except PermissionError:
            pass


def outer(client, gateway_host):
    if os.geteuid() != 0:
        skip("needs root to make a network namespace")
    if shutil.which("ip") is None:
        skip("needs the ip command (iproute2)")
    remove_stale_namespaces()
    name = f"{PREFIX}{os.getpid()}"
    inner_process = None

    def on_signal(number, _frame):
        raise SystemExit(128 + number)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        made = run("ip", "netns", "add", name)
        if made.returncode != 0:
            skip(f"cannot make a network namespace: {made.stdout.strip()}")
        os.makedirs(f"/etc/netns/{name}", exist_ok=True)
        with open(f"/etc/netns/{name}/resolv.conf", "w") as f:
            f.write(RESOLV_CONF)
        with open(f"/etc/netns/{name}/hosts", "w") as f:
            f.write(HOSTS)
        for step in (("link", "set", "lo", "up"), ("addr", "add", f"{DNS_ADDRESS}/32", "dev", "lo")):
            done = run("ip", "-n", name, *step)
            if done.returncode != 0:
                print(f"FAIL: ip {' '.join(step)}: {done.stdout.strip()}")
                return 1
        inner_process = subprocess.Popen(
            ["ip", "netns", "exec", name, sys.executable, os.path.abspath(__file__), "--inside",
             client, gateway_host], preexec_fn=die_with_parent)
        try:
            return inner_process.wait(timeout=INNER_LIMIT)
        except subprocess.TimeoutExpired:
            print(f"FAIL: the test inside the namespace took over {INNER_LIMIT} s")
            return 1
    finally:
        if inner_process is not None and inner_process.poll() is None:
            inner_process.terminate()  # it ends the client it started
            try:
                inner_process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                inner_process.kill()
                inner_process.wait()
        remove_namespace(name)


class Collector:
    """Everything a pipe delivers, gathered on a thread of its own."""

    def __init__(self, pipe):
        self.text = ""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        for chunk in iter(lambda: pipe.read1(4096), b""):
            with self.lock:
                self.text += chunk.decode("utf-8", "replace")

    def get(self):
        with self.lock:
            return self.text

    def wait_for(self, needle, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if needle in self.get():
                return True
            time.sleep(0.02)
        return needle in self.get()


class SilentNameServer:
    """Reads every query and answers none; remembers the names asked for."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((DNS_ADDRESS, 53))
        self.first_query = None
        self.names = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            query, _ = self.sock.recvfrom(4096)
            if self.first_query is None:
                self.first_query = time.monotonic()
            labels, i = [], 12  # the question's name follows the 12-byte header
            while i < len(query) and query[i] != 0:
                labels.append(query[i + 1:i + 1 + query[i]].decode("ascii", "replace"))
                i += 1 + query[i]
            self.names.append(".".join(labels))


def listen(port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(16)
    server.settimeout(HANG_BOUND)
    return server


def accept_from(server, process):
    """The client's next connection; fails at once when the client has ended instead."""
    deadline = time.monotonic() + HANG_BOUND
    server.settimeout(0.1)
    while time.monotonic() < deadline:
        try:
            conn, _ = server.accept()
            conn.settimeout(HANG_BOUND)
            return conn
        except socket.timeout:
            if process.poll() is not None:
                raise AssertionError(f"the client ended with status {process.returncode} "
                                     "before connecting")
    raise AssertionError(f"no connection from the client within {HANG_BOUND} s")


def read_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        byte = conn.recv(1)
        if not byte:
            break
        line += byte
    return line


def read_to_end(conn):
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk


def serve_local(server):
    """Answers every connection with a fixed page after reading the request head."""
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(HANG_BOUND)
            try:
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                if head:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                                 b"Connection: close\r\n\r\nhello")
            except OSError:
                pass


def inner(client, gateway_host):
    def on_signal(number, _frame):
        raise SystemExit(128 + number)

    signal.signal(signal.SIGTERM, on_signal)
    failures = []
    name_server = SilentNameServer()
    gateway = listen(8081)
    local = listen(0)
    threading.Thread(target=serve_local, args=(local,), daemon=True).start()

    started = time.monotonic()
    process = subprocess.Popen([client, str(local.getsockname()[1])], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=die_with_parent)
    out, err = Collector(process.stdout), Collector(process.stderr)
    try:
        control = accept_from(gateway, process)
        register = read_line(control)
        if register != b"REGISTER random\n":
            failures.append(f"the gateway read {register!r} instead of REGISTER random")
        control.sendall(b"SUCCESS hung\n")
        if not out.wait_for("Online", HANG_BOUND):
            raise AssertionError("no status screen")
        shown = time.monotonic() - started
        print(f"status screen after {shown:.2f} s")
        if shown > SCREEN_LIMIT:
            failures.append(f"the status screen took {shown:.2f} s, over {SCREEN_LIMIT} s")
        fallback = (f"Gateway {gateway_host}:8081 unreachable. Falling back to local gateway "
                    "localhost:8081...")
        if fallback not in out.get():
            failures.append("no fallback line")
        if not any(n == gateway_host for n in name_server.names):
            failures.append(f"the name server was never asked for {gateway_host} "
                            f"(asked: {name_server.names}); the lookup did not hang")

        control.sendall(b"OPEN s1\n")
        data = accept_from(gateway, process)
        if read_line(data) != b"DATA s1\n":
            failures.append("no DATA line")
        data.sendall(b"GET /through HTTP/1.1\r\nHost: hung.localhost\r\n\r\n")
        answer = read_to_end(data)
        relayed = time.monotonic()
        data.close()
        if not answer.startswith(b"HTTP/1.1 200 OK\r\n") or not answer.endswith(b"hello"):
            failures.append(f"the stream carried {answer!r}")
        if not out.wait_for("/through", HANG_BOUND):
            failures.append("no request row")

        # The gateway goes; the client ends at once although its first lookup still hangs.
        control.close()
        code = process.wait(timeout=HANG_BOUND)
        ended = time.monotonic()
        if code != 0:
            failures.append(f"the client ended with status {code}")
        # The reader thread may not have taken the last bytes from the pipe yet.
        if not err.wait_for("Disconnected from gateway", 5):
            failures.append("no disconnection line")
        # glibc gives the lookup up 30 s after its query at the earliest: whatever came before
        # that did not wait for it.
        still_hung = name_server.first_query is not None and ended < name_server.first_query + 30
        if not still_hung:
            failures.append("the run took as long as the hung lookup; nothing is shown by it")
        print(f"stream relayed after {relayed - started:.2f} s, client ended after "
              f"{ended - started:.2f} s")
    except (AssertionError, OSError, subprocess.TimeoutExpired) as e:
        failures.append(f"{type(e).__name__}: {e}")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        out.thread.join(timeout=5)
        err.thread.join(timeout=5)

    for failure in failures:
        print(f"FAIL: {failure}")
    if failures:
        print("--- client's standard output ---\n" + out.get())
        print("--- client's standard error ---\n" + err.get())
        return 1
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        sys.exit(inner(sys.argv[2], sys.argv[3]))
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    sys.exit(outer(os.path.abspath(sys.argv[1]), sys.argv[2]))


if __name__ == "__main__":
    main()
