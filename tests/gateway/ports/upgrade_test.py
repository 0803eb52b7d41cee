#!/usr/bin/env python3
"""An upgrade in place through the built gateway and real clients, on loopback: the running
gateway (-handover) starts the binary that asks it (-upgrade) and hands it its listeners and
tunnels, and no tunnel is dropped; every failure leaves the running gateway serving everything.
    usage: upgrade_test.py <ombrelian-gateway> <ombrelian-tunnel> <case>
cases: survive (three tunnels live on and serve, twice over), in_flight (a slow download that
started before ends whole), upload_across (a slow upload that started before three
upgrades in a row reaches the local server whole), drain_bound (one still running at -drain-wait is cut, and the log
says so), announced (a data connection for a stream announced before comes
after), head_across (requests whose heads the old gateway is reading as the tunnels move are
answered), head_across_twice (so with two upgrades in a row), ready_handed (paired ready
streams go with their tunnels), failures (bad options, a new process that cannot listen, one killed mid-way, a second
upgrade while one runs), stranger (another user is refused), browser (a tunnel waiting for the
browser is authorized on the new gateway's page)."""
import atexit
import hashlib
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

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import tunnel_processes as tp  # noqa: E402

gateway_binary, client_binary, case = sys.argv[1:4]
SLOW_BODY = 300_000
NAMES = ["alpha", "beta", "gamma"]

successors = []  # processes the gateway started, not children of this test


def _stop_successors():
    for pid in successors:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


atexit.register(_stop_successors)


class Site(http.server.BaseHTTPRequestHandler):
    """The local server: "/slow" sends its body in pieces over about three seconds."""
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", str(SLOW_BODY))
            self.end_headers()
            piece = SLOW_BODY // 30
            for i in range(30):
                self.wfile.write(bytes([ord("a") + i % 26]) * piece)
                self.wfile.flush()
                time.sleep(0.1)
            return
        body = f"{self.server.name} {self.path}".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        """Reads the counted body as it comes and answers "<length> <sha256>"."""
        left = int(self.headers.get("Content-Length", "0"))
        digest, received = hashlib.sha256(), 0
        while left > 0:
            piece = self.rfile.read1(min(left, 65536))
            if not piece:
                return  # the visitor's side ended: nothing to answer
            digest.update(piece)
            received += len(piece)
            left -= len(piece)
        body = f"{received} {digest.hexdigest()}".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def local_server(name):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
    server.name = name
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def slow_expected():
    piece = SLOW_BODY // 30
    return b"".join(bytes([ord("a") + i % 26]) * piece for i in range(30))


# Apart from tp.work, whose every file a failure prints.
run = tempfile.mkdtemp(prefix="upgrade-run.")
atexit.register(shutil.rmtree, run, True)
handover = os.path.join(run, "handover.sock")
BASE = ["-listen", "127.0.0.1:0", "-public", "127.0.0.1:0", "-web", "127.0.0.1:0",
        "-handover", handover, "-drain-wait", "20s"]


def start_gateway(label="gateway", extra=(), prefix=()):
    process = tp.start(label, [*prefix, gateway_binary, *BASE, *extra])
    line = tp.wait_for(10, "the listening line", lambda: re.search(
        r"listening: control 127.0.0.1:(\d+) public 127.0.0.1:(\d+)", tp.log_of(label)))
    return process, int(line.group(1)), int(line.group(2))


def upgrade(*options, expect_ok=True):
    done = subprocess.run([gateway_binary, "-upgrade", handover, *options], capture_output=True,
                          text=True, timeout=60)
    said = (done.stdout + done.stderr).strip()
    if expect_ok:
        found = re.fullmatch(r"upgraded to pid (\d+)", done.stdout.strip())
        if done.returncode != 0 or not found:
            tp.fail(f"the upgrade failed ({done.returncode}): {said}")
        successors.append(int(found.group(1)))
        return int(found.group(1))
    if done.returncode == 0:
        tp.fail(f"the upgrade should have failed: {said}")
    return said


def start_tunnels(control):
    clients = []
    for name in NAMES:
        port = local_server(name)
        tp.start_client(client_binary, name, control, port, name)
        clients.append(tp._started[-1])
    return clients


def check_serving(public, clients, path):
    for name, client in zip(NAMES, clients):
        status, body = tp.visit(public, name, path=path)
        if (status, body) != (200, f"{name} {path}"):
            tp.fail(f"{name}{path}: {status} {body!r}")
        if client.poll() is not None:
            tp.fail(f"the client of {name} exited ({client.returncode})")
        tp.wait_for(5, f"{name}'s row for {path}", lambda: path in tp._read(
            os.path.join(tp.work, name + ".out")))


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def case_survive():
    old, control, public = start_gateway()
    clients = start_tunnels(control)
    check_serving(public, clients, "/before")
    # A visitor's kept-alive connection, idle between requests, goes to the new gateway with
    # the rest, so that its next request is served there and the drain ends well before its
    # bound.
    kept = http.client.HTTPConnection("127.0.0.1", public, timeout=10)

    def kept_request(path):
        kept.request("GET", path, headers={"Host": "alpha.localhost"})
        answer = kept.getresponse()
        if (answer.status, answer.read()) != (200, f"alpha {path}".encode()):
            tp.fail(f"the kept-alive connection's answer to {path}")
    kept_request("/kept")
    socket_before = kept.sock
    first = upgrade(*BASE)
    tp.wait_for(10, "the old gateway's exit after its drain", lambda: old.poll() is not None)
    if not alive(first):
        tp.fail("the new gateway is not running")
    kept_request("/kept-after")  # only the new gateway is left to answer it
    if "upgrade: 1 visitor connections between requests handed over, 0 closed" not in \
            tp.log_of("gateway"):
        tp.fail("the old gateway did not say that it handed the kept-alive connection over")
    check_serving(public, clients, "/after")
    # The new process can hand over in turn: the handover socket went with the rest.
    second = upgrade(*BASE)
    tp.wait_for(10, "the second gateway's exit", lambda: not alive(first) or
                "drained" in tp.log_of("gateway").split("upgrade: pid " + str(second))[-1])
    check_serving(public, clients, "/again")
    kept_request("/kept-again")
    if kept.sock is not socket_before:
        tp.fail("the kept-alive connection was opened again")
    log = tp.log_of("gateway")
    for name in NAMES:
        if f"tunnel {name} taken over from the previous gateway for 127.0.0.1:" not in log:
            tp.fail(f"no log line of {name}'s take-over")
    if "closed:" in log:
        tp.fail("a tunnel was closed across the upgrades")


def case_in_flight():
    old, control, public = start_gateway()
    clients = start_tunnels(control)
    got = {}

    def download():
        connection = http.client.HTTPConnection("127.0.0.1", public, timeout=30)
        connection.request("GET", "/slow", headers={"Host": "alpha.localhost"})
        answer = connection.getresponse()
        got["status"], got["body"] = answer.status, answer.read()
        connection.close()

    downloading = threading.Thread(target=download)
    downloading.start()
    time.sleep(0.5)  # the download is under way at the old gateway
    upgrade(*BASE)
    check_serving(public, clients, "/meanwhile")  # the new one serves while the old drains
    downloading.join(30)
    if got.get("status") != 200 or got.get("body") != slow_expected():
        tp.fail(f"the download across the upgrade: {got.get('status')}, "
                f"{len(got.get('body', b''))} bytes")
    tp.wait_for(10, "the old gateway's exit once the download ended",
                lambda: old.poll() is not None)
    if "drained: every request in flight ended" not in tp.log_of("gateway"):
        tp.fail("the old gateway did not say it drained")


def case_drain_bound():
    short = [*BASE, "-drain-wait", "1s"]  # the last -drain-wait counts
    process = tp.start("gateway", [gateway_binary, *short])
    line = tp.wait_for(10, "the listening line", lambda: re.search(
        r"listening: control 127.0.0.1:(\d+) public 127.0.0.1:(\d+)", tp.log_of("gateway")))
    control, public = int(line.group(1)), int(line.group(2))
    start_tunnels(control)
    got = {}

    def download():
        connection = http.client.HTTPConnection("127.0.0.1", public, timeout=30)
        connection.request("GET", "/slow", headers={"Host": "alpha.localhost"})
        answer = connection.getresponse()
        try:
            got["body"] = answer.read()
        except http.client.IncompleteRead as cut:
            got["body"] = cut.partial
        connection.close()

    downloading = threading.Thread(target=download)
    downloading.start()
    time.sleep(0.5)
    started = time.monotonic()
    upgrade(*short)
    tp.wait_for(10, "the old gateway's exit at its drain bound",
                lambda: process.poll() is not None)
    waited = time.monotonic() - started
    downloading.join(10)
    if downloading.is_alive():
        tp.fail("the download's connection stayed open after the old gateway cut it")
    if len(got.get("body", b"")) >= SLOW_BODY:
        tp.fail("the download outlived the drain bound")
    if waited < 0.8:
        tp.fail(f"the old gateway exited {waited:.1f} s after the upgrade, before its 1 s bound")
    if "drain wait over: exiting, 1 public connections cut" not in tp.log_of("gateway"):
        tp.fail("the cut was not logged")


def case_announced():
    process = tp.start("gateway", [gateway_binary, *BASE, "-ready-streams", "0"])
    line = tp.wait_for(10, "the listening line", lambda: re.search(
        r"listening: control 127.0.0.1:(\d+) public 127.0.0.1:(\d+)", tp.log_of("gateway")))
    control, public = int(line.group(1)), int(line.group(2))
    proxy = tp.HoldingProxy(control, held=1, hold=2.0)
    port = local_server("alpha")
    tp.start_client(client_binary, "alpha", proxy.port, port, "alpha")
    client = tp._started[-1]
    got = {}

    def visit():
        got["answer"] = tp.visit(public, "alpha", path="/held")

    visiting = threading.Thread(target=visit)
    visiting.start()
    tp.wait_for(5, "the held data connection", lambda: proxy.data_connections >= 1)
    upgrade(*BASE, "-ready-streams", "0")  # within the hold: the stream was announced before
    visiting.join(20)
    if got.get("answer") != (200, "alpha /held"):
        tp.fail(f"the request whose data connection came after the upgrade: {got.get('answer')}")
    tp.wait_for(10, "the old gateway's exit", lambda: process.poll() is not None)
    if client.poll() is not None:
        tp.fail("the client exited")
    status, body = tp.visit(public, "alpha", path="/later")
    if status != 200:
        tp.fail(f"after the upgrade: {status} {body!r}")


def case_upload_across():
    """A counted body that the visitor sends in pieces while the gateway upgrades three times in
    a row: the gateway that read its head carries it to the end, every byte in order."""
    old, control, public = start_gateway()
    clients = start_tunnels(control)
    pieces = [bytes([i % 251]) * (7_000 + i) for i in range(60)]  # each piece its own length
    body = b"".join(pieces)
    visitor = socket.create_connection(("127.0.0.1", public), timeout=30)
    visitor.sendall(f"POST /upload HTTP/1.1\r\nHost: alpha.localhost\r\nContent-Length: "
                    f"{len(body)}\r\nConnection: close\r\n\r\n".encode())
    failed, last_sent = [], []

    def send_body():
        try:
            for piece in pieces:
                visitor.sendall(piece)
                time.sleep(0.05)
            last_sent.append(time.monotonic())
        except OSError as error:
            failed.append(repr(error))

    sending = threading.Thread(target=send_body)
    sending.start()
    time.sleep(0.5)  # part of the body has passed the old gateway
    for _ in range(3):
        upgrade(*BASE)
    upgraded = time.monotonic()
    sending.join(30)
    if failed:
        tp.fail(f"the body could not be sent across the upgrades: {failed[0]}")
    if last_sent[0] < upgraded:
        tp.fail("the body was sent before the upgrades ended: the test measured too little")
    answer = b""
    while True:
        piece = visitor.recv(4096)
        if not piece:
            break
        answer += piece
    visitor.close()
    expected = f"{len(body)} {hashlib.sha256(body).hexdigest()}".encode()
    if not answer.startswith(b"HTTP/1.1 200 ") or not answer.endswith(b"\r\n\r\n" + expected):
        tp.fail(f"the upload across three upgrades: {answer[:300]!r}")
    tp.wait_for(10, "the old gateway's exit once the upload ended",
                lambda: old.poll() is not None)
    if "drained: every request in flight ended" not in tp.log_of("gateway"):
        tp.fail("the old gateway did not say it drained")
    tp.wait_for(10, "the exit of those between", lambda: sum(map(alive, successors)) == 1)
    check_serving(public, clients, "/after")


def case_head_across(upgrades=1):
    """Requests whose heads the old gateway is reading when the tunnels move: each visitor's
    new connection sends part of its head before the upgrade (or `upgrades` in a row) and drips
    the rest after, and every one is answered, its stream announced by the newest gateway for
    the old one, its data connection passed back through those between."""
    old, control, public = start_gateway()
    clients = start_tunnels(control)
    check_serving(public, clients, "/before")
    heads = [f"GET /across-{i} HTTP/1.1\r\nHost: {NAMES[i % 3]}.localhost\r\n"
             f"Connection: close\r\n\r\n".encode() for i in range(6)]
    splits = [1, 5, 17, 20, len(heads[4]) - 3, len(heads[5]) - 1]  # in the line, a name, the end
    visitors = []
    for head, at in zip(heads, splits):
        visitor = socket.create_connection(("127.0.0.1", public), timeout=20)
        visitor.sendall(head[:at])
        visitors.append(visitor)
    time.sleep(0.3)  # the old gateway has read what came
    for _ in range(upgrades):
        upgrade(*BASE)
    for n, (visitor, head, at) in enumerate(zip(visitors, heads, splits)):
        try:
            for i in range(at, len(head)):
                visitor.sendall(head[i:i + 1])
                time.sleep(0.002)
        except OSError as error:
            tp.fail(f"request {n}: its connection ended before its head was sent: {error!r}")
    for i, visitor in enumerate(visitors):
        answer = b""
        while True:
            try:
                piece = visitor.recv(4096)
            except ConnectionResetError:
                tp.fail(f"request {i}: its connection was reset after {answer[:60]!r}")
            if not piece:
                break
            answer += piece
        visitor.close()
        expected = f"{NAMES[i % 3]} /across-{i}".encode()
        if not answer.startswith(b"HTTP/1.1 200 ") or not answer.endswith(b"\r\n\r\n" + expected):
            tp.fail(f"request {i} across the upgrade: {answer[:200]!r}")
    tp.wait_for(10, "the old gateway's exit", lambda: old.poll() is not None)
    tp.wait_for(10, "the exit of those between", lambda: sum(map(alive, successors)) == 1)
    for client in clients:
        if client.poll() is not None:
            tp.fail(f"a client exited ({client.returncode})")
    check_serving(public, clients, "/after")


def ready_streams(admin):
    """What the gateway at the admin port says of its ready streams."""
    connection = http.client.HTTPConnection("127.0.0.1", admin, timeout=5)
    connection.request("GET", "/metrics", headers={"Host": f"127.0.0.1:{admin}"})
    text = connection.getresponse().read().decode()
    connection.close()
    found = re.search(r"^ombrelian_gateway_ready_streams (\d+)$", text, re.M)
    if not found:
        tp.fail(f"no ready streams gauge in the metrics: {text[:300]!r}")
    return int(found.group(1))


def case_ready_handed():
    """Ready streams whose data connections are up go with their tunnels: the new gateway holds
    them before any request of its own, and the first request after the upgrade is answered."""
    options = [*BASE, "-admin", "127.0.0.1:0", "-ready-age", "60s"]
    old = tp.start("gateway", [gateway_binary, *options])
    line = tp.wait_for(10, "the listening line", lambda: re.search(
        r"listening: control 127.0.0.1:(\d+) public 127.0.0.1:(\d+).* admin 127.0.0.1:(\d+)",
        tp.log_of("gateway")))
    control, public, admin = (int(g) for g in line.groups())
    clients = start_tunnels(control)
    check_serving(public, clients, "/warm")  # each tunnel in use gets ready streams
    tp.wait_for(10, "ready streams paired at the old gateway", lambda: ready_streams(admin) >= 3)
    time.sleep(0.5)  # their data connections are up
    before = ready_streams(admin)
    upgrade(*options)
    tp.wait_for(10, "the old gateway's exit", lambda: old.poll() is not None)
    handed = ready_streams(admin)  # the admin listener went with the rest
    if handed < 3:
        tp.fail(f"the new gateway holds {handed} ready streams after the upgrade "
                f"(the old held {before})")
    check_serving(public, clients, "/first-after")
    if "names no waiting stream" in tp.log_of("gateway"):
        tp.fail("a handed ready stream's data connection was refused")


def case_failures():
    old, control, public = start_gateway()
    clients = start_tunnels(control)
    # Connections that say nothing hold the handover socket's few places; one more is closed.
    silent = []
    for _ in range(4):
        silent.append(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
        silent[-1].connect(handover)
    said = upgrade(*BASE, expect_ok=False)
    if "closed the connection without an answer" not in said:
        tp.fail(f"an upgrade past the bound of connections: {said}")
    for connection in silent:
        connection.close()
    if "4 connections of the handover socket are served already" not in tp.log_of("gateway"):
        tp.fail("the bound of the handover socket's connections was not logged")
    said = upgrade(*BASE, "-authorize", "sometimes", expect_ok=False)
    if "-authorize must be never, browser or token" not in said:
        tp.fail(f"bad options were not relayed: {said}")
    check_serving(public, clients, "/after-bad-options")

    # A new process that cannot listen where it is told, and so exits.
    taken = socket.create_server(("127.0.0.1", 0))
    busy = f"127.0.0.1:{taken.getsockname()[1]}"
    said = upgrade(*BASE, "-admin", busy, expect_ok=False)
    if "could not start: cannot listen for the admin listener" not in said:
        tp.fail(f"the new process's failure was not relayed: {said}")
    check_serving(public, clients, "/after-no-listener")

    # One that hangs reading its tokens file is killed mid-way; meanwhile a second upgrade is
    # refused.
    fifo = os.path.join(run, "tokens.fifo")
    os.mkfifo(fifo)
    results = {}
    before = len(re.findall(r"upgrade: started", tp.log_of("gateway")))
    hanging = threading.Thread(target=lambda: results.update(
        first=upgrade(*BASE, "-tokens-file", fifo, expect_ok=False)))
    hanging.start()
    started = tp.wait_for(5, "the new process's start", lambda: re.findall(
        r"upgrade: started .* as pid (\d+)", tp.log_of("gateway"))[before:])
    pid = int(started[-1])
    successors.append(pid)
    said = upgrade(*BASE, expect_ok=False)
    if "already under way" not in said:
        tp.fail(f"a second upgrade was not refused: {said}")
    os.kill(pid, signal.SIGKILL)
    hanging.join(30)
    if "ended before it took over" not in results.get("first", "") or \
            "killed by signal 9" not in results["first"]:
        tp.fail(f"the killed new process: {results.get('first')}")
    check_serving(public, clients, "/after-killed")
    if old.poll() is not None:
        tp.fail("the old gateway exited")
    log = tp.log_of("gateway")
    if log.count("this gateway goes on serving") != 3:
        tp.fail("each failure should be logged once")
    # After all that, an upgrade still goes through.
    upgrade(*BASE)
    check_serving(public, clients, "/after-all")


def case_browser():
    options = ["-authorize", "browser", "-browser-wait", "1m"]
    old, control, public = start_gateway(extra=options)
    web = int(re.search(r" web 127.0.0.1:(\d+)", tp.log_of("gateway")).group(1))
    port = local_server("alpha")
    tp.start("alpha", [client_binary, "-gateway", f"127.0.0.1:{control}", "-subdomain", "alpha",
                       str(port)])
    client = tp._started[-1]
    link = tp.wait_for(10, "the authorization link", lambda: re.search(
        r"developer-tunnels/auth\?session=([0-9a-f]{32})", tp._read(
            os.path.join(tp.work, "alpha.out"))))
    session = link.group(1)
    upgrade(*BASE, *options)
    tp.wait_for(10, "the old gateway's exit", lambda: old.poll() is not None)
    page = http.client.HTTPConnection("127.0.0.1", web, timeout=10)
    page.request("GET", f"/developer-tunnels/auth?session={session}")
    answer = page.getresponse()
    text = answer.read().decode()
    form = re.search(r'name="form" value="([0-9a-f]{32})"', text)
    if answer.status != 200 or not form:
        tp.fail(f"the new gateway's page for the waiting tunnel: {answer.status} {text[:200]}")
    page.request("POST", "/developer-tunnels/auth",
                 body=f"session={session}&form={form.group(1)}&action=authorize",
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    if page.getresponse().status != 200:
        tp.fail("authorizing on the new gateway's page")
    page.close()
    tp.wait_for(10, "the client's status screen", lambda: "Online" in tp._read(
        os.path.join(tp.work, "alpha.out")))
    status, body = tp.visit(public, "alpha", path="/authorized")
    if (status, body) != (200, "alpha /authorized") or client.poll() is not None:
        tp.fail(f"the tunnel authorized after the upgrade: {status} {body!r}")
    if "tunnel alpha taken over from the previous gateway for 127.0.0.1:" not in \
            tp.log_of("gateway"):
        tp.fail("no log line of the waiting tunnel's take-over")


def case_stranger():
    # The gateway runs as nobody, so that this test (root) is the stranger at its socket: the
    # socket's mode would keep out a stranger without root's privileges before the gateway
    # could check.
    os.chmod(tp.work, 0o755)
    os.chmod(run, 0o777)
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    old, control, public = start_gateway(prefix=nobody)
    clients = start_tunnels(control)
    said = upgrade(*BASE, expect_ok=False)
    if "upgrade failed: not this gateway's user" not in said:
        tp.fail(f"the stranger's upgrade: {said}")
    mode = os.stat(handover).st_mode & 0o777
    if mode != 0o600:
        tp.fail(f"the handover socket's mode is {mode:o}")
    log = tp.log_of("gateway")
    if not re.search(r"upgrade request refused: it comes from uid 0 \(pid \d+\), not this "
                     r"gateway's user", log):
        tp.fail("the stranger's refusal was not logged")
    if "upgrade: started" in log:
        tp.fail("a stranger's upgrade started something")
    check_serving(public, clients, "/after-stranger")


{"survive": case_survive, "in_flight": case_in_flight,
 "upload_across": case_upload_across, "drain_bound": case_drain_bound,
 "announced": case_announced, "head_across": case_head_across,
 "head_across_twice": lambda: case_head_across(2), "ready_handed": case_ready_handed,
 "failures": case_failures, "stranger": case_stranger, "browser": case_browser}[case]()
print(f"upgrade {case}: passed")
