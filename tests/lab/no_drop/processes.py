"""The no-drop lab's processes: the gateway, the clients and the local servers, each with its
output in the lab's folder. The lab is their subreaper, so that a gateway another one started
(an upgrade's) is its child too; on every exit of the lab, each child still running is killed,
and every child is asked to die with the lab should the lab itself be killed."""
import atexit
import ctypes
import os
import re
import signal
import subprocess
import sys
import time

PR_SET_PDEATHSIG, PR_SET_CHILD_SUBREAPER = 1, 36
_libc = ctypes.CDLL(None, use_errno=True)
_started = []


def _die_with_the_lab():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _children(pid="self"):
    """The pids of a process's children, those it adopted included."""
    pids = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return pids


def _descendants():
    found, looking = [], _children()
    while looking:
        pid = looking.pop()
        found.append(pid)
        looking += _children(pid)
    return found


def _stop_all():
    for process in _started:
        if process.poll() is None:
            process.kill()
    for process in _started:
        process.wait()
    for _ in range(20):  # adopted gateways, and whatever they started
        pids = _children()
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass


def take_charge():
    """Makes this process the subreaper of everything it starts, killed on every exit."""
    _libc.prctl(PR_SET_CHILD_SUBREAPER, 1)
    atexit.register(_stop_all)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # atexit runs: the processes stop
    signal.signal(signal.SIGINT, lambda *_: sys.exit(1))


def start(work, label, argv):
    """A process whose stdout and stderr go to <label>.out and <label>.log in `work`."""
    with open(os.path.join(work, label + ".out"), "w") as out, \
            open(os.path.join(work, label + ".log"), "w") as log:
        process = subprocess.Popen(argv, stdout=out, stderr=log, stdin=subprocess.DEVNULL,
                                   preexec_fn=_die_with_the_lab)
    _started.append(process)
    return process


def _ended(pid):
    """Whether `pid` is gone or a zombie, whose descriptors the kernel has closed."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] == "Z"
    except OSError:
        return True


def kill_gateways():
    """kill -9 of every gateway the lab started, or one of them did (by an upgrade); the pids,
    once each has ended and its ports are free. Reaped at the lab's exit."""
    pids = []
    for pid in _descendants():
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "ombrelian-gateway":
                pids.append(pid)
        except OSError:
            pass
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    wait_for(10, lambda: all(_ended(pid) for pid in pids))
    return pids


def read(work, name):
    try:
        with open(os.path.join(work, name), errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(seconds, done):
    """done()'s first true value within `seconds`, or None."""
    limit = time.monotonic() + seconds
    while True:
        found = done()
        if found or time.monotonic() > limit:
            return found
        time.sleep(0.1)


def listening_pid(port):
    """The pid of the process that listens on 127.0.0.1:port, or None: the gateway that serves,
    whichever process started it."""
    inodes = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == f"0100007F:{port:04X}" and fields[3] == "0A":  # LISTEN
                inodes.add(fields[9])
    for pid in _descendants():
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:[") and link[8:-1] in inodes:
                    return pid
        except OSError:
            pass
    return None


def version_of_binary(binary):
    """What `binary -version` says; "unknown" when it takes no such flag."""
    try:
        said = subprocess.run([binary, "-version"], capture_output=True, text=True, timeout=5)
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"
    lines = (said.stdout or said.stderr).strip().splitlines()
    return lines[0] if said.returncode == 0 and lines else "unknown"


def version_of(pid):
    """The version of the running process `pid`, from its binary."""
    try:
        return version_of_binary(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return "unknown"


class Gateway:
    """The gateway the lab runs: its options, the ports it was given, and the process that
    serves them now (the first one started, or the one an upgrade started)."""

    def __init__(self, work, binary, options):
        self.work, self.binary, self.options = work, binary, list(options)
        self.starts = 0
        self.control = self.public = self.public_tls = self.web = 0

    def addresses(self):
        if not self.starts:
            return ["-listen", "127.0.0.1:0", "-public", "127.0.0.1:0", "-web", "127.0.0.1:0",
                    "-public-tls", "127.0.0.1:0"]
        return ["-listen", f"127.0.0.1:{self.control}", "-public", f"127.0.0.1:{self.public}",
                "-web", f"127.0.0.1:{self.web}", "-public-tls", f"127.0.0.1:{self.public_tls}"]

    def argv(self, binary=None):
        return [binary or self.binary, *self.addresses(), *self.options]

    def log_label(self):
        return f"gateway-{self.starts}"

    def start(self):
        """Starts a gateway on the lab's ports (the system's pick the first time); its error
        text, or None once it listens."""
        label = f"gateway-{self.starts + 1}"
        process = start(self.work, label, self.argv())
        line = wait_for(10, lambda: process.poll() is not None or re.search(
            r"listening: control 127\.0\.0\.1:(\d+) public 127\.0\.0\.1:(\d+) "
            r"web 127\.0\.0\.1:(\d+).*public-tls 127\.0\.0\.1:(\d+)",
            read(self.work, label + ".log")))
        if not isinstance(line, re.Match):
            return f"{label} did not start: {read(self.work, label + '.log')[-400:]}"
        self.starts += 1
        self.control, self.public, self.web, self.public_tls = (int(g) for g in line.groups())
        return None

    def pid(self):
        return listening_pid(self.public)
