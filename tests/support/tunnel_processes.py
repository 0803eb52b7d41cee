"""Runs the built gateway and client as processes for the Python end-to-end tests, on loopback
ports the system picks, and stops every process it started on every exit of the test (a
failure, an exception, SIGTERM from CTest's limit). Also a local server that says hello, a
visitor's request, a TCP proxy that can hold a connection back, and a record of what the local
servers saw, in one order."""
import atexit
import http.client
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

_started = []
work = tempfile.mkdtemp(prefix="tunnel-py.")


def _stop_all():
    for process in _started:
        if process.poll() is None:
            process.kill()
    for process in _started:
        process.wait()
    shutil.rmtree(work, ignore_errors=True)


atexit.register(_stop_all)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # atexit runs: the processes stop


def fail(text):
    print(f"FAIL: {text}", file=sys.stderr)
    for name in sorted(os.listdir(work)):
        with open(os.path.join(work, name), errors="replace") as f:
            print(f"--- {name}\n{''.join(f.readlines()[-30:])}", file=sys.stderr)
    sys.exit(1)


def wait_for(seconds, what, done):
    limit = time.monotonic() + seconds
    while time.monotonic() < limit:
        found = done()
        if found:
            return found
        time.sleep(0.05)
    fail(f"timed out waiting for {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _read(path):
    with open(path, errors="replace") as f:
        return f.read()


def start(label, argv):
    """Starts a process whose stdout and stderr go to <label>.out and <label>.log in `work`."""
    out = open(os.path.join(work, label + ".out"), "w")
    log = open(os.path.join(work, label + ".log"), "w")
    process = subprocess.Popen(argv, stdout=out, stderr=log, stdin=subprocess.DEVNULL)
    _started.append(process)
    return process


def start_gateway(binary, label, *options):
    """A gateway on ports the system picks: its (control, public) ports."""
    start(label, [binary, "-listen", "127.0.0.1:0", "-public", "127.0.0.1:0", "-web",
                  "127.0.0.1:0", *options])
    line = wait_for(10, f"{label}'s listening line",
                    lambda: re.search(r"listening: control 127.0.0.1:(\d+) public 127.0.0.1:(\d+)",
                                      _read(os.path.join(work, label + ".log"))))
    return int(line.group(1)), int(line.group(2))


def log_of(label):
    return _read(os.path.join(work, label + ".log"))


def start_client(binary, label, gateway_port, local_port, subdomain):
    start(label, [binary, "-gateway", f"127.0.0.1:{gateway_port}", "-subdomain", subdomain,
                  str(local_port)])
    wait_for(10, f"{label}'s status screen",
             lambda: "Online" in _read(os.path.join(work, label + ".out")))


class _Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello from " + self.path.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def hello_server():
    """A local server on a thread of its own that answers every GET with "hello from <path>";
    its port."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Hello)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def visit(public_port, subdomain, method="GET", path="/", body=None):
    """One request on a connection of its own: (status, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", public_port, timeout=20)
    try:
        connection.request(method, path, body=body, headers={"Host": f"{subdomain}.localhost"})
        answer = connection.getresponse()
        return answer.status, answer.read().decode(errors="replace")
    finally:
        connection.close()


class Record:
    """What the local servers and visitors did, in the one order they did it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.events = []

    def note(self, *event):
        with self.lock:
            self.events.append(event)

    def snapshot(self):
        with self.lock:
            return list(self.events)

    def between(self, first, last):
        """The events after `first` and before `last`, or up to now when `last` has not happened;
        none when `first` has not."""
        events = self.snapshot()
        if first not in events:
            return []
        end = events.index(last) if last in events else len(events)
        return events[events.index(first) + 1:end]


def _pipe(source, sink):
    try:
        while True:
            chunk = source.recv(65536)
            if not chunk:
                break
            sink.sendall(chunk)
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class HoldingProxy:
    """A TCP proxy in front of the gateway's client port that passes every connection on at once,
    but for the data connection numbered `held` (counted from 1 in the order they come), which
    it passes on only `hold` seconds after it came, as a slow path would."""

    def __init__(self, upstream_port, held, hold):
        self.upstream_port, self.held, self.hold = upstream_port, held, hold
        self.data_connections = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            downstream, _ = self.listener.accept()
            threading.Thread(target=self._carry, args=(downstream,), daemon=True).start()

    def _carry(self, downstream):
        first = downstream.recv(65536)
        if first.startswith(b"DATA "):
            self.data_connections += 1
            if self.data_connections == self.held:
                time.sleep(self.hold)
        upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
        upstream.sendall(first)
        back = threading.Thread(target=_pipe, args=(upstream, downstream), daemon=True)
        back.start()
        _pipe(downstream, upstream)
        back.join()
        upstream.close()
        downstream.close()


def read_head(connection, idle=None):
    """A request's head from a local server's connection, and its body as far as Content-Length
    says; None when the connection ended, or sat `idle` seconds, before a whole head came."""
    connection.settimeout(idle)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(65536)
            if not chunk:
                return None
            data += chunk
            connection.settimeout(10)  # once a request has started, it comes whole
        head, _, body = data.partition(b"\r\n\r\n")
        length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        while length and len(body) < int(length.group(1)):
            chunk = connection.recv(65536)
            if not chunk:
                return None
            body += chunk
    except socket.timeout:
        return None
    return head.decode(errors="replace")


def answer(connection, status, body):
    data = body.encode()
    connection.sendall(f"HTTP/1.1 {status}\r\nContent-Length: {len(data)}\r\nConnection: close\r\n"
                       f"\r\n".encode() + data)
