"""Processes, ports and the figures read from /proc for the benchmark.

Every process started through `Processes` is ended by its PID on the way out; every wait has a
bound. CPU and memory are read for whole process trees, since some relays fork per connection.
"""

import os
import shutil
import signal
import socket
import subprocess
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


class Failure(Exception):
    pass


class Processes:
    """Everything started here, ended by PID in reverse order."""

    def __init__(self):
        self.started = []

    def start(self, argv, log, **kw):
        out = open(log, "ab")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=kw.pop("stdout", out),
                                stderr=out, **kw)
        out.close()
        self.started.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)
        if proc in self.started:
            self.started.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self.started)):
            self.stop(proc)

    def pids(self):
        return [p.pid for p in self.started if p.poll() is None]


def start_run(work):
    """A run's fresh work folder, SIGTERM ending the run as Ctrl-C does (so that every process
    started is stopped on the way out), and the record of those processes."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    def on_signal(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_signal)
    return Processes()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def _stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_seconds(pid, children=False):
    """User + system time of a process; with children, also of its reaped children."""
    fields = _stat_fields(pid)
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / CLK_TCK


def descendants(pid):
    """The live processes below `pid`, found through their parents."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                parents.setdefault(int(_stat_fields(name)[1]), []).append(int(name))
            except (OSError, IndexError, ValueError):
                pass  # ended while being read
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def tree_cpu_seconds(pid):
    """CPU time of a process and all below it, live or reaped (reaped ones count in their
    parent's children times, live ones by themselves)."""
    total = 0.0
    for p in [pid] + descendants(pid):
        try:
            total += cpu_seconds(p, children=True)
        except (OSError, IndexError):
            pass
    return total


def rss_bytes(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE


def tree_rss_bytes(pid):
    total = 0
    for p in [pid] + descendants(pid):
        try:
            total += rss_bytes(p)
        except (OSError, IndexError):
            pass
    return total


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def busy_cpu_seconds():
    """CPU time the whole machine has spent busy since boot, over all cores."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)  # idle + iowait
    guest = sum(fields[8:10]) if len(fields) > 9 else 0  # already counted in user and nice
    return (sum(fields) - idle - guest) / CLK_TCK


def own_cpu_seconds(procs):
    """CPU time of this benchmark: itself, its reaped children (wrk, curl) and the trees of the
    servers and relays it still runs."""
    t = os.times()
    return (t.user + t.system + t.children_user + t.children_system +
            sum(tree_cpu_seconds(pid) for pid in procs.pids()))
