"""systemd's end of a Type=notify unit with a descriptor store, for the gateway's process tests:
the datagram socket that NOTIFY_SOCKET names, the store kept as systemd keeps it, and a start
that passes stored descriptors as 3, 4, ... named by LISTEN_FDNAMES for LISTEN_PID. The test owns
the descriptors in `store` and closes them."""
import array
import fcntl
import os
import select
import socket
import subprocess


class Manager:
    """The notification socket; `notices` in order, `store` name -> descriptors kept."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.name = f"\0ombrelian-manager-{os.getpid()}"
        self.sock.bind(self.name)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.store = {}
        self.notices = []
        self.main = None  # as NotifyAccess=main: only this pid's notices count; None: any

    def receive(self, seconds):
        """The next notice's fields, or None within `seconds`."""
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


def same_file(a, b):
    sa, sb = os.fstat(a), os.fstat(b)
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


def start(manager, argv, passed, **streams):
    """argv as the manager starts it, with `passed` [(name, fd)] as its stored descriptors;
    `streams` are Popen's stdout, stderr and text."""
    # LISTEN_PID is the process's own: bash sets it to its PID and execs argv there, moving the
    # descriptors from copies above any of 3, 4, ... to those.
    high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 100) for _, fd in passed]
    moves = " ".join(f"{3 + i}<&{fd}" for i, fd in enumerate(high))
    closes = " ".join(f"{fd}<&-" for fd in high)
    script = f'LISTEN_PID=$$ exec "$0" "$@" {moves} {closes}' if passed else 'exec "$0" "$@"'
    env = dict(os.environ, NOTIFY_SOCKET="@" + manager.name[1:])
    if passed:
        env.update(LISTEN_FDS=str(len(passed)), LISTEN_FDNAMES=":".join(n for n, _ in passed))
    process = subprocess.Popen(["bash", "-c", script, *argv], env=env, stdin=subprocess.DEVNULL,
                               pass_fds=high, **streams)
    for fd in high:
        os.close(fd)
    return process
