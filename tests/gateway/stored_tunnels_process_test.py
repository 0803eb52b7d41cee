#!/usr/bin/env python3
"""A crash that loses no tunnel, under a service manager's protocol as systemd speaks it (a
datagram socket named by NOTIFY_SOCKET; on the next start the stored descriptors as 3, 4, ...
named by LISTEN_FDNAMES). Real tunnel clients register with the built gateway, which stores
each control connection under a name that carries the tunnel's record and never its token, and
removes it when the tunnel ends. After a kill -9 the restarted gateway takes the stored tunnels
back: their clients never notice and their names serve again; a tunnel whose token went while
the gateway was down gets its ERROR line, is removed from the store, and its client exits; a stored descriptor that is no
TCP connection, or whose name is no tunnel's, is closed and removed from the store. After an
upgrade in place from a gateway that kept no tunnel (an older version), the new process keeps
them all once it is the main one, as systemd takes descriptors from the main process alone.
(tests/lab/systemd_test.sh does the same under a real systemd.)
    usage: stored_tunnels_process_test.py <ombrelian-gateway> <ombrelian-tunnel>"""
import array
import fcntl
import http.server
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import tunnel_processes as tp  # noqa: E402

gateway_binary, client_binary = sys.argv[1:3]
LIMIT = 10  # seconds for any one notice, line or answer
ALICE, BOB, CAROL = (f"tok-{who}-{os.getpid()}" for who in ("alice", "bob", "carol"))
tokens_file = os.path.join(tp.work, "tokens")


class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello from " + self.path.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


local = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
threading.Thread(target=local.serve_forever, daemon=True).start()
local_port = local.server_address[1]


class Manager:
    """The manager's end of the notification socket, with the store as systemd keeps it."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.name = f"\0ombrelian-manager-{os.getpid()}"
        self.sock.bind(self.name)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.store = {}  # name -> descriptors kept
        self.notices = []
        self.main = None  # as NotifyAccess=main: only this pid's notices count; None: any

    def receive(self, seconds):
        ready, _, _ = select.select([self.sock], [], [], seconds)
        if not ready:
            return None
        fds = array.array("i")
        data, ancillary, _, _ = self.sock.recvmsg(
            4096, socket.CMSG_SPACE(16 * fds.itemsize) + socket.CMSG_SPACE(12))
        sender = None
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                sender = array.array("i", payload[:12])[0]
        fields = dict(line.split("=", 1) for line in data.decode().split("\n") if "=" in line)
        if self.main is not None and sender != self.main:
            for fd in fds:  # what systemd does with a notice of another process
                os.close(fd)
            return fields
        if "MAINPID" in fields:
            self.main = int(fields["MAINPID"])
        if fields.get("FDSTORE") == "1":
            kept = self.store.setdefault(fields.get("FDNAME", "stored"), [])
            for fd in fds:  # a socket already kept is kept once
                if any(same_file(fd, other) for other in kept):
                    os.close(fd)
                else:
                    kept.append(fd)
        if fields.get("FDSTOREREMOVE") == "1":
            for fd in self.store.pop(fields.get("FDNAME"), []):
                os.close(fd)
        self.notices.append(fields)
        return fields

    def until(self, what, done):
        """Takes notices until done() holds; bounded by LIMIT."""
        limit = time.monotonic() + LIMIT
        while not done():
            left = limit - time.monotonic()
            if left <= 0 or self.receive(left) is None:
                tp.fail(f"no notice for {what}; store {sorted(self.store)}")

    def tunnel_names(self):
        return sorted(n for n in self.store if n.startswith("tunnel-"))


def same_file(a, b):
    sa, sb = os.fstat(a), os.fstat(b)
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


def start_gateway(manager, label, ports, passed, *more):
    """The gateway as systemd starts it, with `passed` [(name, fd)] as its stored descriptors."""
    high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 100) for _, fd in passed]
    moves = " ".join(f"{3 + i}<&{fd}" for i, fd in enumerate(high))
    closes = " ".join(f"{fd}<&-" for fd in high)
    script = f'LISTEN_PID=$$ exec "$0" "$@" {moves} {closes}' if passed else 'exec "$0" "$@"'
    env = dict(os.environ, NOTIFY_SOCKET="@" + manager.name[1:])
    if passed:
        env.update(LISTEN_FDS=str(len(passed)), LISTEN_FDNAMES=":".join(n for n, _ in passed))
    log = open(os.path.join(tp.work, label + ".log"), "w")
    process = subprocess.Popen(
        ["bash", "-c", script, gateway_binary, "-listen", f"127.0.0.1:{ports[0]}", "-public",
         f"127.0.0.1:{ports[1]}", "-web", "127.0.0.1:0", "-authorize", "token", "-tokens-file",
         tokens_file, *more], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
        pass_fds=high)
    for fd in high:
        os.close(fd)
    tp._started.append(process)
    return process


def client(label, token, subdomain):
    process = tp.start(label, [client_binary, "-gateway", f"127.0.0.1:{control_port}", "-token",
                               token, "-subdomain", subdomain, str(local_port)])
    tp.wait_for(LIMIT, f"{label}'s status screen",
                lambda: "Online" in open(os.path.join(tp.work, label + ".out")).read())
    return process


def serves(name):
    try:
        return tp.visit(public_port, name, path="/check") == (200, "hello from /check")
    except OSError:
        return False


def write_tokens(tokens):
    with open(tokens_file, "w") as f:
        f.write("".join(t + "\n" for t in tokens))


write_tokens([ALICE, BOB, CAROL])
control_port, public_port = tp.free_port(), tp.free_port()
manager = Manager()
first = start_gateway(manager, "gateway", (control_port, public_port), [])
manager.until("READY=1", lambda: any("READY" in n for n in manager.notices))

# Each registered tunnel is stored under its record; one that ends is removed.
alice = client("alice", ALICE, "alice-app")
bob = client("bob", BOB, "bob-app")
carol = client("carol", CAROL, "carol-app")
manager.until("three tunnels stored", lambda: len(manager.tunnel_names()) == 3)
names = manager.tunnel_names()
for name in names:
    if any(token in name for token in (ALICE, BOB, CAROL)):
        tp.fail(f"a token in clear in the store: {name}")
    if not re.fullmatch(r"tunnel-[a-z-]+,[0-9a-f]{64},127\.0\.0\.1_\d+,127\.0\.0\.1", name):
        tp.fail(f"not a tunnel's record: {name}")
carol.kill()
carol.wait()
manager.until("the ended tunnel removed",
              lambda: [n for n in manager.tunnel_names() if "carol-app" in n] == [])
if len(manager.tunnel_names()) != 2:
    tp.fail(f"the other tunnels stay stored: {manager.tunnel_names()}")

# The crash, and while the gateway is down Bob's token goes; the store also holds what must not
# be taken back: a pipe under a tunnel's name, and a TCP connection whose name is no tunnel's.
first.kill()
first.wait()
write_tokens([ALICE])
reader, writer = os.pipe()
manager.store["tunnel-pipe,-,127.0.0.1_1,127.0.0.1"] = [reader]
os.close(writer)
stray_listener = socket.create_server(("127.0.0.1", 0))
stray = socket.create_connection(stray_listener.getsockname())
stray_peer, _ = stray_listener.accept()
stray_listener.close()
manager.store["tunnel-not-a-record"] = [os.dup(stray_peer.fileno())]
stray_peer.close()
passed = [(name, fd) for name, fds in manager.store.items() for fd in fds]
notices_before = len(manager.notices)

restarted = time.monotonic()
second = start_gateway(manager, "gateway-again", (control_port, public_port), passed)
tp.wait_for(LIMIT, "alice-app serving again", lambda: serves("alice-app"))
print(f"figure: alice-app served again {time.monotonic() - restarted:.3f} s after the restart "
      f"began (load {os.getloadavg()[0]:.2f})", flush=True)

if alice.poll() is not None:
    tp.fail("alice's client ended across the crash")
try:
    bob_status = bob.wait(LIMIT)
except subprocess.TimeoutExpired:
    tp.fail("bob's client goes on although its token went")
# A registered client reads no line but OPEN: it only says that its gateway went.
if "Disconnected from gateway" not in tp.log_of("bob"):
    tp.fail(f"bob's client: exit {bob_status} without its disconnect line")
manager.until("the refused and stray ones removed", lambda: manager.tunnel_names() ==
              [n for n in names if "alice-app" in n])
removed = sorted(n.get("FDNAME") for n in manager.notices[notices_before:]
                 if n.get("FDSTOREREMOVE") == "1")
bob_name = [n for n in names if "bob-app" in n]
if removed != sorted(bob_name + ["tunnel-not-a-record", "tunnel-pipe,-,127.0.0.1_1,127.0.0.1"]):
    tp.fail(f"removed from the store: {removed}")
# Closed by the gateway and by the store: the stray connection's other end sees it end.
stray.settimeout(LIMIT)
try:
    if stray.recv(16) != b"":
        tp.fail("the stray connection got bytes")
except socket.timeout:
    tp.fail("the stray connection stays open")
except ConnectionResetError:
    pass
stray.close()
log = tp.log_of("gateway-again")
expected = [
    "tunnels taken back from the service manager: 2",
    "tunnel alice-app taken back from the service manager for 127.0.0.1:",
    "tunnel bob-app taken back from the service manager ended: its token is no longer accepted",
    "service manager: a kept tunnel's descriptor closed and removed: tunnel-",
]
for text in expected:
    if text not in log:
        tp.fail(f"no \"{text}\" in the restarted gateway's log")
if log.count("a kept tunnel's descriptor closed") != 1:
    tp.fail("the descriptors that are no tunnel's are not one refusal line")
if "registered for" in log:
    tp.fail("a tunnel registered anew instead of being taken back")

# A tunnel that registers after the restart is stored too; SIGTERM ends every tunnel, and the
# manager empties the store once the service stopped.
client("dave", ALICE, "dave-app")
manager.until("the new tunnel stored", lambda: len(manager.tunnel_names()) == 2)
second.send_signal(signal.SIGTERM)
if second.wait(LIMIT) != 0:
    tp.fail("the restarted gateway does not exit 0")
for fds in manager.store.values():
    for fd in fds:
        os.close(fd)
manager.store.clear()
try:
    alice.wait(LIMIT)
except subprocess.TimeoutExpired:
    tp.fail("alice's client goes on after the gateway stopped")

# An upgrade in place from a gateway whose tunnels the store does not hold (a version that kept
# none): the new process is not the main one while it takes over, and keeps them once it is.
handover = os.path.join(tp.work, "handover")
write_tokens([ALICE])
control_port, public_port = tp.free_port(), tp.free_port()
third = start_gateway(manager, "gateway-upgradable", (control_port, public_port), [], "-handover",
                      handover)
manager.main = third.pid
notices_before = len(manager.notices)
manager.until("READY=1", lambda: any("READY" in n for n in manager.notices[notices_before:]))
erin = client("erin", ALICE, "erin-app")
frank = client("frank", ALICE, "frank-app")
manager.until("the two tunnels stored", lambda: len(manager.tunnel_names()) == 2)
for fd in [fd for name in manager.tunnel_names() for fd in manager.store.pop(name)]:
    os.close(fd)
upgraded = subprocess.run(
    [gateway_binary, "-upgrade", handover, "-listen", f"127.0.0.1:{control_port}", "-public",
     f"127.0.0.1:{public_port}", "-web", "127.0.0.1:0", "-authorize", "token", "-tokens-file",
     tokens_file, "-handover", handover, "-drain-wait", "1s"],
    capture_output=True, text=True, timeout=30)
if upgraded.returncode != 0:
    tp.fail(f"the upgrade: {upgraded.stdout} {upgraded.stderr}")
new_pid = int(upgraded.stdout.split()[-1])
manager.until("the new process named the main one", lambda: manager.main == new_pid)
manager.until("the handed tunnels kept by the new process", lambda: len(manager.tunnel_names()) == 2)
if not serves("erin-app") or erin.poll() is not None or frank.poll() is not None:
    tp.fail("the upgrade lost a tunnel")
os.kill(new_pid, signal.SIGKILL)
for fds in manager.store.values():
    for fd in fds:
        os.close(fd)
print("every tunnel kept across the crash as a service manager keeps it")
