#!/usr/bin/env python3
"""The built gateway under a service manager's protocol, as systemd speaks it to a Type=notify
unit with a descriptor store: a datagram socket named by NOTIFY_SOCKET, and on a new start the
stored descriptors as 3, 4, ... named by LISTEN_FDNAMES for LISTEN_PID. The gateway keeps each
listener before it says READY=1, says RELOADING=1 then READY=1 on SIGHUP, and after a kill -9
the next process takes back the listeners bound where its options say: a visitor who connected
in the gap is answered, the port-0 options keep the ports they had, and a kept listener of an
option no longer given is closed and removed from the store. (tests/lab/systemd_test.sh does
the same under a real systemd.)
    usage: service_manager_process_test.py <ombrelian-gateway>"""
import atexit
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import service_manager_fake as fake  # noqa: E402

gateway_binary = sys.argv[1]
OPTIONS = ["-listen", "127.0.0.1:0", "-public", "127.0.0.1:0", "-web", "127.0.0.1:0"]
LIMIT = 10  # seconds for any one notice or line
failures = []
running = []


def stop_all():
    for process in running:
        if process.poll() is None:
            process.kill()
            process.wait()


atexit.register(stop_all)


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        failures.append(what)


def until(key):
    """Every notice up to the first that holds `key`, that one included; bounded by LIMIT."""
    seen = []
    while True:
        notice = manager.receive(LIMIT)
        if notice is None:
            return seen, None
        seen.append(notice)
        if key in notice:
            return seen, notice


def bound_port(fd):
    probe = socket.socket(fileno=os.dup(fd))
    try:
        listening = probe.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)
        return probe.getsockname()[1] if listening else None
    finally:
        probe.close()


def start(passed):
    """The gateway with NOTIFY_SOCKET, and `passed` [(name, fd)] as systemd passes descriptors."""
    process = fake.start(manager, [gateway_binary] + OPTIONS, passed, stderr=subprocess.PIPE,
                         text=True)
    running.append(process)
    return process


def lines_until(process, text):
    """The gateway's log lines up to the first holding `text`; bounded by LIMIT."""
    lines = []
    until = time.monotonic() + LIMIT
    while time.monotonic() < until:
        ready, _, _ = select.select([process.stderr], [], [], until - time.monotonic())
        if not ready:
            break
        line = process.stderr.readline()
        if not line:
            break
        lines.append(line)
        if text in line:
            break
    return lines


def listening_ports(lines):
    for line in lines:
        m = re.search(r"listening: control 127\.0\.0\.1:(\d+) public 127\.0\.0\.1:(\d+) "
                      r"web 127\.0\.0\.1:(\d+)", line)
        if m:
            return tuple(int(p) for p in m.groups())
    return None


manager = fake.Manager()

# A first start: each listener kept, then READY=1 with the listening line as the status.
first = start([])
first_lines = lines_until(first, "listening:")
ports = listening_ports(first_lines)
check(ports is not None, f"first start listens: {first_lines}")
notices, ready = until("READY")
stored = [n.get("FDNAME") for n in notices if n.get("FDSTORE") == "1"]
check(stored == ["listener-control", "listener-public", "listener-web"],
      f"the listeners kept before READY=1, by role: {stored}")
check(ready is not None and ready.get("STATUS", "").startswith(
    f"listening: control 127.0.0.1:{ports[0]} public 127.0.0.1:{ports[1]} "),
      f"READY=1 with the listening line as its status: {ready}")
kept_ports = {name: [bound_port(fd) for fd in fds] for name, fds in manager.store.items()}
check(kept_ports == {"listener-control": [ports[0]], "listener-public": [ports[1]],
                     "listener-web": [ports[2]]},
      f"the kept descriptors are the listeners themselves: {kept_ports}")
check(not any("no service manager" in line for line in first_lines), "no 'no service manager'")

first.send_signal(signal.SIGHUP)
notices, ready = until("READY")
check([n for n in notices if "RELOADING" in n] != [] and ready is not None,
      f"SIGHUP: RELOADING=1 and then READY=1: {notices}")

# kill -9, then a visitor in the gap: the kernel queues it on the kept listener.
first.kill()
first.wait()
try:
    visitor = socket.create_connection(("127.0.0.1", ports[1]), timeout=LIMIT)
except OSError as e:
    check(False, f"a visitor connects in the gap: {e}")
    sys.exit(1)
visitor.sendall(b"GET / HTTP/1.1\r\nHost: nobody.localhost\r\nConnection: close\r\n\r\n")

# What the store passes back, with two that must not be taken: the listener of an option no
# longer given (-admin), and a descriptor that is no listener under a listener's name.
stale = socket.socket()
stale.bind(("127.0.0.1", 0))
stale.listen()
manager.store["listener-admin"] = [os.dup(stale.fileno())]
stale.close()
not_listening = socket.socket()
manager.store["listener-health"] = [os.dup(not_listening.fileno())]
not_listening.close()
passed = [(name, fd) for name, fds in manager.store.items() for fd in fds]

second = start(passed)
second_lines = lines_until(second, "listening:")
check(listening_ports(second_lines) == ports,
      f"the restarted gateway listens on the same ports: {listening_ports(second_lines)} {ports}")
check(any(f"listeners taken back from the service manager: control 127.0.0.1:{ports[0]} "
          f"public 127.0.0.1:{ports[1]} web 127.0.0.1:{ports[2]}" in line
          for line in second_lines), f"the take-back is logged: {second_lines}")
notices, ready = until("READY")
removed = sorted(n.get("FDNAME") for n in notices if n.get("FDSTOREREMOVE") == "1")
check(removed == ["listener-admin", "listener-health"],
      f"the stale ones removed from the store: {removed}")
check(sorted(manager.store) == ["listener-control", "listener-public", "listener-web"],
      f"the store holds the three listeners: {sorted(manager.store)}")
answer = b""
visitor.settimeout(LIMIT)
try:
    while True:
        piece = visitor.recv(65536)
        if not piece:
            break
        answer += piece
except OSError as e:
    answer += f" ({e})".encode()
check(answer.startswith(b"HTTP/1.1 404 "), f"the visitor of the gap is answered: {answer[:80]}")

second.send_signal(signal.SIGTERM)
notices, stopping = until("STOPPING")
check(stopping is not None, f"SIGTERM: STOPPING=1: {notices}")
check(second.wait(LIMIT) == 0, "the gateway exits 0")
for fds in manager.store.values():
    for fd in fds:
        os.close(fd)

if failures:
    print(f"{len(failures)} checks failed", file=sys.stderr)
    sys.exit(1)
print("every notice as a service manager expects it")
