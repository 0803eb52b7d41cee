"""The lab's gateway as the repo's systemd unit, in the container that in_container.sh boots:
the settings file and the files it names written into the folder bound at
/etc/ombrelian-gateway, and systemctl, journalctl and the serving process's -version run inside
the container. The unit's processes are systemd's: the container's stop ends them."""
import os
import shutil
import subprocess

UNIT = "ombrelian-gateway"
SETTINGS = "/etc/ombrelian-gateway"  # the folder as the unit sees it


class UnitGateway:
    """The unit on the ports the lab's own gateway had, so that every visitor's address stays."""

    def __init__(self, leader, settings_folder, ports):
        self.leader, self.folder = leader, settings_folder
        self.control, self.public, self.web, self.public_tls = ports

    def inside(self, *argv, timeout=30):
        """argv run in every namespace of the container: (exit status, stdout and stderr)."""
        try:
            done = subprocess.run(["nsenter", "--target", str(self.leader), "--all", "--", *argv],
                                  capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, f"{argv[0]} still runs after {timeout} s"
        return done.returncode, (done.stdout + done.stderr).strip()

    def property(self, name):
        return self.inside("systemctl", "show", "-P", name, UNIT)[1]

    def start(self, options, files):
        """Copies `files` (paths named in `options`) into the settings folder, names them there,
        writes the settings file and starts the unit: its error text, or None once systemd says
        it is running (Type=notify: after the gateway's READY=1)."""
        for path in files:
            shutil.copy(path, self.folder)
            os.chmod(os.path.join(self.folder, os.path.basename(path)), 0o644)
        options = [os.path.join(SETTINGS, os.path.basename(o)) if o in files else o
                   for o in options]
        with open(os.path.join(self.folder, "gateway.env"), "w") as f:
            f.write(f"GATEWAY_DOMAIN=localhost\nGATEWAY_LISTEN=127.0.0.1:{self.control}\n"
                    f"GATEWAY_PUBLIC=127.0.0.1:{self.public}\n"
                    f"GATEWAY_OPTIONS=-web 127.0.0.1:{self.web} -public-tls "
                    f"127.0.0.1:{self.public_tls} {' '.join(options)}\n")
        status, said = self.inside("systemctl", "start", UNIT, timeout=60)
        if status != 0:
            return f"systemctl start {UNIT}: {said}\n{self.journal()[-1500:]}"
        return None

    def main_pid(self):
        """The pid systemd watches, as the container counts pids; 0 when none runs."""
        text = self.property("MainPID")
        return int(text) if text.isdigit() else 0

    def kill(self):
        """kill -9 of the main process alone, as a crash ends it."""
        return self.inside("systemctl", "kill", "--kill-whom=main", "--signal=SIGKILL", UNIT)

    def journal(self):
        return self.inside("journalctl", "--no-pager", "-o", "cat", "-u", UNIT)[1]

    def version(self):
        pid = self.main_pid()
        if not pid:
            return "none runs"
        status, said = self.inside(f"/proc/{pid}/exe", "-version", timeout=5)
        return said.splitlines()[0] if status == 0 and said else "unknown"
