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
import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import service_manager_fake as fake  # noqa: E402
import tunnel_processes as tp  # noqa: E402

gateway_binary, client_binary = sys.argv[1:3]
LIMIT = 10  # seconds for any one notice, line or answer
ALICE, BOB, CAROL = (f"tok-{who}-{os.getpid()}" for who in ("alice", "bob", "carol"))
tokens_file = os.path.join(tp.work, "tokens")


local_port = tp.hello_server()


def until(what, done):
    """Takes notices until done() holds; bounded by LIMIT."""
    limit = time.monotonic() + LIMIT
    while not done():
        left = limit - time.monotonic()
        if left <= 0 or manager.receive(left) is None:
            tp.fail(f"no notice for {what}; store {sorted(manager.store)}")


def tunnel_names():
    return sorted(n for n in manager.store if n.startswith("tunnel-"))


def start_gateway(label, ports, passed, *more):
    """The gateway as systemd starts it, with `passed` [(name, fd)] as its stored descriptors."""
    log = open(os.path.join(tp.work, label + ".log"), "w")
    process = fake.start(manager, [
        gateway_binary, "-listen", f"127.0.0.1:{ports[0]}", "-public", f"127.0.0.1:{ports[1]}",
        "-web", "127.0.0.1:0", "-authorize", "token", "-tokens-file", tokens_file, *more],
        passed, stdout=log, stderr=log)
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
manager = fake.Manager()
first = start_gateway("gateway", (control_port, public_port), [])
until("READY=1", lambda: any("READY" in n for n in manager.notices))

# Each registered tunnel is stored under its record; one that ends is removed.
alice = client("alice", ALICE, "alice-app")
bob = client("bob", BOB, "bob-app")
carol = client("carol", CAROL, "carol-app")
until("three tunnels stored", lambda: len(tunnel_names()) == 3)
names = tunnel_names()
for name in names:
    if any(token in name for token in (ALICE, BOB, CAROL)):
        tp.fail(f"a token in clear in the store: {name}")
    if not re.fullmatch(r"tunnel-[a-z-]+,[0-9a-f]{64},127\.0\.0\.1_\d+,127\.0\.0\.1", name):
        tp.fail(f"not a tunnel's record: {name}")
carol.kill()
carol.wait()
until("the ended tunnel removed", lambda: [n for n in tunnel_names() if "carol-app" in n] == [])
if len(tunnel_names()) != 2:
    tp.fail(f"the other tunnels stay stored: {tunnel_names()}")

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
second = start_gateway("gateway-again", (control_port, public_port), passed)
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
until("the refused and stray ones removed", lambda: tunnel_names() ==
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
until("the new tunnel stored", lambda: len(tunnel_names()) == 2)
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
third = start_gateway("gateway-upgradable", (control_port, public_port), [], "-handover", handover)
manager.main = third.pid
notices_before = len(manager.notices)
until("READY=1", lambda: any("READY" in n for n in manager.notices[notices_before:]))
erin = client("erin", ALICE, "erin-app")
frank = client("frank", ALICE, "frank-app")
until("the two tunnels stored", lambda: len(tunnel_names()) == 2)
for fd in [fd for name in tunnel_names() for fd in manager.store.pop(name)]:
    os.close(fd)
upgraded = subprocess.run(
    [gateway_binary, "-upgrade", handover, "-listen", f"127.0.0.1:{control_port}", "-public",
     f"127.0.0.1:{public_port}", "-web", "127.0.0.1:0", "-authorize", "token", "-tokens-file",
     tokens_file, "-handover", handover, "-drain-wait", "1s"],
    capture_output=True, text=True, timeout=30)
if upgraded.returncode != 0:
    tp.fail(f"the upgrade: {upgraded.stdout} {upgraded.stderr}")
new_pid = int(upgraded.stdout.split()[-1])
until("the new process named the main one", lambda: manager.main == new_pid)
until("the handed tunnels kept by the new process", lambda: len(tunnel_names()) == 2)
if not serves("erin-app") or erin.poll() is not None or frank.poll() is not None:
    tp.fail("the upgrade lost a tunnel")
os.kill(new_pid, signal.SIGKILL)
for fds in manager.store.values():
    for fd in fds:
        os.close(fd)
print("every tunnel kept across the crash as a service manager keeps it")
