"""The origin server and the relays the benchmark compares, each started on free loopback ports.

A relay path offers `port` and `host` (where wrk and curl connect, with which Host header),
`cpu()` (seconds spent by each of its processes, by name), `rss()` (resident bytes, by name),
`restart()` and `alive()`. Everything is started through `Processes`, so it ends by PID.
"""

import os
import pwd
import subprocess
import time

from procs import (Failure, accepts, cpu_seconds, free_port, rss_bytes, tree_cpu_seconds,
                   tree_rss_bytes, wait_until)

SUBDOMAIN = "bench"
SMALL_BODY = b"ombrelian bench small answer\n"
CIPHER = "aes128-gcm@openssh.com"


def start_listening(procs, argv_for_port, log, what, tries=3, **kw):
    """Starts a server on a free port, retrying when another process took the port first."""
    for _ in range(tries):
        port = free_port()
        proc = procs.start(argv_for_port(port), log, **kw)
        try:
            wait_until(lambda: proc.poll() is not None or accepts(port), 10, what)
        except Failure:
            procs.stop(proc)
            raise
        if proc.poll() is None:
            return proc, port
        procs.stop(proc)
    raise Failure(f"{what} did not start; see {log}")


class Origin:
    """nginx serving /big (the bulk body) and /small (a short answer)."""

    def __init__(self, procs, work, body_size, quick):
        root = os.path.join(work, "www")
        os.makedirs(root, exist_ok=True)
        self.big_path = os.path.join(root, "big")
        with open(self.big_path, "wb") as f:
            if quick:
                f.write(os.urandom(body_size))
            else:
                f.truncate(body_size)  # sparse: no disk, read from the page cache
        # The first read of a fresh sparse file fills the page cache (2 s for 1 GiB here): done
        # now, so that the first path's first download does not pay for it.
        with open(self.big_path, "rb") as f:
            while f.read(1 << 20):
                pass
        temp = os.path.join(work, "nginx-temp")
        os.makedirs(temp, exist_ok=True)
        conf = os.path.join(work, "nginx.conf")

        def argv(port):
            with open(conf, "w") as f:
                f.write(f"""daemon off;
master_process off;
worker_rlimit_nofile 70000;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
events {{ worker_connections 30000; }}
http {{
  access_log off;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  keepalive_requests 10000000;
  keepalive_timeout 600s;
  sendfile on;
  tcp_nopush on;
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    root {root};
    location = /small {{ default_type text/plain; return 200 "{SMALL_BODY.decode().strip()}\\n"; }}
  }}
}}
""")
            return ["nginx", "-c", conf, "-p", work]
        self.proc, self.port = start_listening(procs, argv, os.path.join(work, "nginx.log"),
                                               "nginx")
        self.host = f"localhost:{self.port}"


class Direct:
    name = "direct"

    def __init__(self, origin):
        self.origin = origin
        self.port, self.host = origin.port, origin.host

    def cpu(self):
        return {}

    def alive(self):
        return self.origin.proc.poll() is None


class Socat:
    """Two chained hops, the same shape as gateway + tunnel client: listener -> listener ->
    origin. socat forks a process per connection, reaped by its listener."""
    name = "socat2"

    def __init__(self, procs, work, origin):
        self.hops, target = [], origin.port
        for hop in (2, 1):
            proc, port = start_listening(
                procs, lambda p, t=target: [
                    "socat", f"TCP-LISTEN:{p},bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                    f"TCP:127.0.0.1:{t}"], os.path.join(work, f"socat{hop}.log"), "socat")
            self.hops.insert(0, proc)
            target = port
        self.port, self.host = target, f"localhost:{target}"

    def cpu(self):
        return {"socat hops": sum(tree_cpu_seconds(p.pid) for p in self.hops)}

    def alive(self):
        return all(p.poll() is None for p in self.hops)


class SshForward:
    """OpenSSH remote forwarding: an unprivileged sshd of its own on a free loopback port (key
    login only, every file in a private directory, no system file read or written) and `ssh -N
    -R` from this user, forwarding a loopback port of the server side to the origin. Where the
    server listens, how the client names it, and whether the forward may listen beyond loopback
    are attributes, for a variant on other hosts."""
    name = "ssh"
    listen_address = "127.0.0.1"  # sshd's, and the forwarded port's
    server_name = "127.0.0.1"     # how the ssh client reaches sshd
    gateway_ports = "no"

    def _forward_target(self):
        return f"127.0.0.1:{self.origin.port}"

    def __init__(self, procs, work, origin):
        self.procs, self.origin = procs, origin
        self.dir = os.path.join(work, "ssh")
        self.log = os.path.join(work, "ssh.log")
        self.sshd = self.client = None
        self._prepare()
        self.restart()

    def _prepare(self):
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        for key in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bench", "-f",
                            os.path.join(self.dir, key)], check=True, timeout=30,
                           stdout=subprocess.DEVNULL)
        with open(os.path.join(self.dir, "client_key.pub")) as src, \
                open(os.path.join(self.dir, "authorized_keys"), "w") as dst:
            dst.write(src.read())
        # sshd only logs in the user it runs as; as root it runs as nobody, and PAM then checks
        # the account under the generic service, since sshd is started under another name.
        self.run_as = None
        self.user = pwd.getpwuid(os.getuid()).pw_name
        if os.getuid() == 0:
            self.user = "nobody"
            self.run_as = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
            nobody = pwd.getpwnam("nobody")
            for name in os.listdir(self.dir) + [""]:
                os.chown(os.path.join(self.dir, name), nobody.pw_uid, nobody.pw_gid)
        self.sshd_path = os.path.join(self.dir, "bench-sshd")  # absolute: sshd re-executes it
        if not os.path.lexists(self.sshd_path):
            os.symlink("/usr/sbin/sshd", self.sshd_path)

    def _sshd_config(self, port):
        path = os.path.join(self.dir, "sshd_config")
        with open(path, "w") as f:
            f.write(f"""Port {port}
ListenAddress {self.listen_address}
HostKey {self.dir}/host_key
PidFile none
AuthorizedKeysFile {self.dir}/authorized_keys
StrictModes no
UsePAM yes
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowTcpForwarding remote
PermitListen {self.listen_address}:{self.port}
GatewayPorts {self.gateway_ports}
PermitTTY no
X11Forwarding no
AllowAgentForwarding no
Ciphers {CIPHER}
Compression no
LogLevel ERROR
""")
        if self.run_as:
            os.chown(path, pwd.getpwnam("nobody").pw_uid, -1)
        return [*(self.run_as or []), self.sshd_path, "-D", "-e", "-f", path]

    def _client_config(self, sshd_port):
        with open(os.path.join(self.dir, "host_key.pub")) as f:
            host_key = " ".join(f.read().split()[:2])
        with open(os.path.join(self.dir, "known_hosts"), "w") as f:
            f.write(f"[{self.server_name}]:{sshd_port} {host_key}\n")
        path = os.path.join(self.dir, "config")
        with open(path, "w") as f:
            f.write(f"""Host bench
  HostName {self.server_name}
  Port {sshd_port}
  User {self.user}
  IdentityFile {self.dir}/client_key
  IdentitiesOnly yes
  BatchMode yes
  UserKnownHostsFile {self.dir}/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  ExitOnForwardFailure yes
  ControlMaster no
  Ciphers {CIPHER}
  Compression no
  LogLevel ERROR
  RemoteForward {self.listen_address}:{self.port} {self._forward_target()}
""")
        return ["ssh", "-F", path, "-N", "bench"]

    def restart(self):
        self.stop()
        for _ in range(3):
            self.port = free_port()
            self.host = f"localhost:{self.port}"
            self.sshd, sshd_port = start_listening(self.procs, self._sshd_config, self.log,
                                                   "sshd")
            self.client = self.procs.start(self._client_config(sshd_port), self.log)
            try:
                wait_until(lambda: self.client.poll() is not None or accepts(self.port), 20,
                           "the ssh forward")
            except Failure:
                self.stop()
                raise
            if self.client.poll() is None:
                return
            self.stop()  # the forwarded port was taken meanwhile
        raise Failure("ssh -R did not start; see " + self.log)

    def stop(self):
        for proc in (self.client, self.sshd):  # the client first; sshd's session then ends
            if proc:
                self.procs.stop(proc)
        self.client = self.sshd = None

    def cpu(self):
        return {"sshd + ssh": tree_cpu_seconds(self.sshd.pid) + tree_cpu_seconds(self.client.pid)}

    def rss(self):
        return {"sshd + ssh": tree_rss_bytes(self.sshd.pid) + tree_rss_bytes(self.client.pid)}

    def alive(self):
        return self.sshd.poll() is None and self.client.poll() is None


class Tunnel:
    """The gateway and the tunnel client of one build. `gateway_args` are extra
    options for the gateway, for comparing its modes side by side."""

    def __init__(self, name, procs, work, origin, client, gateway, gateway_args=()):
        self.name, self.procs, self.work, self.origin = name, procs, work, origin
        self.client_path, self.gateway_path = client, gateway
        self.gateway_args = list(gateway_args)
        self.client = self.gateway = None
        self.restart()

    def restart(self):
        self.stop()
        gw_log = os.path.join(self.work, self.name + "-gateway.log")
        open(gw_log, "w").close()
        self.gateway = self.procs.start(
            [self.gateway_path, "-listen", "127.0.0.1:0", "-public", "127.0.0.1:0", "-web",
             "127.0.0.1:0", *self.gateway_args], gw_log)

        def listening():
            with open(gw_log) as f:
                for line in f:
                    if "listening:" in line:
                        return line
            if self.gateway.poll() is not None:
                raise Failure(f"the {self.name} gateway ended; see {gw_log}")
            return None
        words = wait_until(listening, 10, f"the {self.name} gateway").split()
        control = words[words.index("control") + 1]
        self.port = int(words[words.index("public") + 1].rsplit(":", 1)[1])
        self.host = f"{SUBDOMAIN}.localhost:{self.port}"
        client_log = os.path.join(self.work, self.name + "-client.log")
        self.client = self.procs.start(
            [self.client_path, "-gateway", control, "-subdomain", SUBDOMAIN,
             str(self.origin.port)], client_log, stdout=subprocess.DEVNULL)

        def registered():
            if self.client.poll() is not None:
                raise Failure(f"the {self.name} client ended; see {client_log}")
            with open(gw_log) as f:
                return f"tunnel {SUBDOMAIN} registered" in f.read()
        wait_until(registered, 10, f"the {self.name} tunnel to register")
        time.sleep(0.1)

    def stop(self):
        for proc in (self.client, self.gateway):
            if proc:
                self.procs.stop(proc)
        self.client = self.gateway = None

    def cpu(self):
        return {"client": cpu_seconds(self.client.pid), "gateway": cpu_seconds(self.gateway.pid)}

    def rss(self):
        return {"client": rss_bytes(self.client.pid), "gateway": rss_bytes(self.gateway.pid)}

    def alive(self):
        return self.client.poll() is None and self.gateway.poll() is None
