"""The developer host's nginx and the paths that the link benchmark's visitor takes to it, each
started in the namespaces of link_net.py on fixed ports (the namespaces are its own).

A path offers `name`, `host` and `port` (what the visitor connects to, by name, and puts in its
Host header) and `alive()`. An HTTPS path (`HttpsPath`) is visited by Chromium alone, over the
protocol it names. Everything is started through `Processes`, so it ends by PID.
"""

import os
import subprocess

from link_net import DEVELOPER_NAME, DOMAIN, GATEWAY_ADDRESS, GATEWAY_NAME
from link_site import SMALL_BODY, write_site
from paths import SUBDOMAIN, SshForward
from procs import Failure, wait_until

ORIGIN_PORT = 8000
SSHD_PORT = 2222  # sshd runs unprivileged: no port below 1024
ORIGIN_TLS_PORT = 8443
SSH_FORWARD_PORT = 9000
# name: (control port, public port, web port) of each gateway, all on the gateway host.
TUNNEL_PORTS = {"tunnel-request": (8081, 80, 3000), "tunnel-connection": (8082, 8080, 3001),
                "tunnel-before": (8083, 8090, 3002), "tunnel-tls": (8084, 8100, 3003)}
PUBLIC_TLS_PORT = 443  # the tunnel-tls gateway's -public-tls


def listening(pid, port):
    """Whether a TCP socket listens on the port in the network namespace of the process."""
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                        return True
        except (FileNotFoundError, ProcessLookupError):
            return False
    return False


def wait_listening(proc, port, what, log, seconds=10):
    def ready():
        if proc.poll() is not None:
            raise Failure(f"{what} ended; see {log}")
        return listening(proc.pid, port)
    wait_until(ready, seconds, what)


def _count(path, text):
    with open(path) as f:
        return f.read().count(text)


def log_has(path, text):
    with open(path) as f:
        return text in f.read()


def make_certificates(work):
    """A CA made here with openssl and one certificate signed by it for the tunnel's names
    (*.tunnel.test, tunnel.test) and the developer host's; returns (CA, chain, key) paths in
    work/tls. Chromium trusts that CA alone, through the NSS database of `browser_home`."""
    d = os.path.join(work, "tls")
    os.makedirs(d, exist_ok=True)
    ca, ca_key = os.path.join(d, "ca.crt"), os.path.join(d, "ca.key")
    leaf, key, chain = os.path.join(d, "leaf.crt"), os.path.join(d, "tls.key"), \
        os.path.join(d, "tls.crt")
    ext = os.path.join(d, "leaf.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:*.{DOMAIN},DNS:{DOMAIN},DNS:{DEVELOPER_NAME}\n"
                "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    steps = [
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "2", "-subj", "/CN=Link Bench CA", "-keyout", ca_key, "-out", ca,
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-subj", f"/CN=*.{DOMAIN}", "-keyout", key, "-out", os.path.join(d, "leaf.csr")],
        ["openssl", "x509", "-req", "-in", os.path.join(d, "leaf.csr"), "-CA", ca, "-CAkey",
         ca_key, "-set_serial", "0x43", "-days", "2", "-extfile", ext, "-out", leaf],
    ]
    for argv in steps:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise Failure(f"openssl failed: {' '.join(argv)}: {done.stderr.strip()}")
    with open(chain, "w") as out:
        for part in (leaf, ca):
            with open(part) as f:
                out.write(f.read())
    return ca, chain, key


def browser_home(work, ca):
    """A HOME whose NSS database (where Chromium looks for the CAs a user added) trusts `ca`
    for servers."""
    home = os.path.join(work, "browser-home")
    db = os.path.join(home, ".pki", "nssdb")
    os.makedirs(db, exist_ok=True)
    for argv in (["certutil", "-N", "-d", f"sql:{db}", "--empty-password"],
                 ["certutil", "-A", "-d", f"sql:{db}", "-t", "C,,", "-n", "link bench",
                  "-i", ca]):
        done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise Failure(f"certutil failed: {' '.join(argv)}: {done.stderr.strip()}")
    return home


class Origin:
    """nginx on the developer host: the site of link_site.py and /small, on every address; with
    `tls` (chain, key), also over HTTPS with HTTP/2 on ORIGIN_TLS_PORT."""

    def __init__(self, procs, net, work, tls=None):
        root = os.path.join(work, "www")
        write_site(root)
        temp = os.path.join(work, "nginx-temp")
        os.makedirs(temp, exist_ok=True)
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  types {{ text/html html; text/css css; text/javascript js; image/png png; }}
  keepalive_requests 100000;
  keepalive_timeout 600s;
  server {{
    listen {ORIGIN_PORT};
    root {root};
    location = /small {{ default_type text/plain; return 200 "{SMALL_BODY.decode().strip()}\\n"; }}
  }}
{self._tls_server(root, tls)}}}
""")
        log = os.path.join(work, "nginx.log")
        self.proc = procs.start(net.on(net.developer, ["nginx", "-c", conf, "-p", work]), log)
        wait_listening(self.proc, ORIGIN_PORT, "nginx on the developer host", log)
        if tls:
            wait_listening(self.proc, ORIGIN_TLS_PORT, "nginx's HTTPS on the developer host", log)

    @staticmethod
    def _tls_server(root, tls):
        if not tls:
            return ""
        chain, key = tls
        return f"""  server {{
    listen {ORIGIN_TLS_PORT} ssl http2;
    ssl_certificate {chain};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    root {root};
  }}
"""


class Direct:
    """The visitor to the developer host's nginx, across the delayed link."""
    name = "direct"

    def __init__(self, origin):
        self.origin = origin
        self.host, self.port = DEVELOPER_NAME, ORIGIN_PORT

    def alive(self):
        return self.origin.proc.poll() is None


class LinkSsh(SshForward):
    """sshd on the gateway host (unprivileged, key login only, every file in the work folder)
    and `ssh -N -R` from the developer host, which reaches it by name; the forwarded port
    listens on the gateway host's LAN address, where the visitor connects."""
    name = "ssh"
    listen_address = GATEWAY_ADDRESS
    server_name = GATEWAY_NAME
    gateway_ports = "clientspecified"  # the forward listens on the LAN address, for the visitor

    def __init__(self, procs, net, work):
        self.procs, self.net = procs, net
        self.dir = os.path.join(work, "ssh")
        self.log = os.path.join(work, "ssh.log")
        self.sshd = self.client = None
        self.host, self.port = GATEWAY_NAME, SSH_FORWARD_PORT
        self._prepare()
        self.restart()

    def _forward_target(self):
        return f"127.0.0.1:{ORIGIN_PORT}"

    def restart(self):
        self.stop()
        net = self.net
        self.sshd = self.procs.start(net.on(net.gateway, self._sshd_config(SSHD_PORT)), self.log)
        wait_listening(self.sshd, SSHD_PORT, "sshd on the gateway host", self.log)
        self.client = self.procs.start(net.on(net.developer, self._client_config(SSHD_PORT)),
                                       self.log)
        wait_until(lambda: self.client.poll() is not None or
                   listening(self.sshd.pid, self.port), 30, "the ssh -R forward")
        if self.client.poll() is not None:
            raise Failure("ssh -R ended; see " + self.log)


class LinkTunnel:
    """A gateway on the gateway host under tunnel.test, and its client on the developer host,
    which reaches it by name with -gateway (any build of the client can: the name it was built
    for only matters when -gateway is not given)."""

    def __init__(self, name, procs, net, work, client, gateway, gateway_args=()):
        self.name = name
        control, self.port, web = TUNNEL_PORTS[name]
        self.host = f"{SUBDOMAIN}.{DOMAIN}"
        gw_log = os.path.join(work, name + "-gateway.log")
        open(gw_log, "w").close()
        self.gateway = procs.start(net.on(net.gateway, [
            gateway, "-domain", DOMAIN, "-listen", f"0.0.0.0:{control}",
            "-public", f"0.0.0.0:{self.port}", "-web", f"127.0.0.1:{web}", *gateway_args]), gw_log)

        def gateway_ready():
            if self.gateway.poll() is not None:
                raise Failure(f"the {name} gateway ended; see {gw_log}")
            return log_has(gw_log, "listening:")
        wait_until(gateway_ready, 10, f"the {name} gateway")
        self.procs, self.net, self.client_binary = procs, net, client
        self.gw_log, self.control = gw_log, control
        self.client_log = os.path.join(work, name + "-client.log")
        self.client = None
        self.restart_client()

    def restart_client(self):
        """A new client, and so a new tunnel the gateway has learned nothing about: a visitor's
        first page on it is a visitor's first page on a tunnel."""
        registered_before = _count(self.gw_log, f"tunnel {SUBDOMAIN} registered")
        if self.client:
            closed_before = _count(self.gw_log, f"tunnel {SUBDOMAIN} closed")
            self.procs.stop(self.client)
            # Its name is free once the gateway has seen the old tunnel end.
            wait_until(lambda: _count(self.gw_log, f"tunnel {SUBDOMAIN} closed") > closed_before,
                       10, f"the {self.name} gateway to end the old tunnel")
        self.client = self.procs.start(self.net.on(self.net.developer, [
            self.client_binary, "-gateway", f"{GATEWAY_NAME}:{self.control}", "-subdomain",
            SUBDOMAIN, str(ORIGIN_PORT)]), self.client_log)

        def registered():
            if self.client.poll() is not None:
                raise Failure(f"the {self.name} client ended; see {self.client_log}")
            return _count(self.gw_log, f"tunnel {SUBDOMAIN} registered") > registered_before
        wait_until(registered, 20, f"the {self.name} tunnel to register")

    def alive(self):
        return self.client.poll() is None and self.gateway.poll() is None


class HttpsPath:
    """A path that Chromium alone visits, at `url`, with HTTP/2 offered or not (`http2`), every
    answer expected over `protocol` (PerformanceResourceTiming's nextHopProtocol): the tunnel
    over HTTP/2 and over HTTPS/1.1 share one gateway and its tunnel."""

    def __init__(self, name, url, http2, protocol, alive):
        self.name, self.url, self.http2, self.protocol = name, url, http2, protocol
        self.alive = alive


def https_paths(names, procs, net, work, client, gateway, origin, tls):
    """The HttpsPaths named, and their gateway with `tls` (chain, key) on its -public-tls
    (started when a tunnel path is among them, else None)."""
    chain, key = tls
    made = {}
    tunnel = None
    if {"tunnel-h2", "tunnel-https1"} & set(names):
        tunnel = LinkTunnel("tunnel-tls", procs, net, work, client, gateway, [
            "-public-tls", f"0.0.0.0:{PUBLIC_TLS_PORT}", "-tls-cert", chain, "-tls-key", key])
    tunnel_url = f"https://{SUBDOMAIN}.{DOMAIN}/"
    for name in names:
        if name == "tunnel-h2":
            made[name] = HttpsPath(name, tunnel_url, True, "h2", tunnel.alive)
        elif name == "tunnel-https1":
            made[name] = HttpsPath(name, tunnel_url, False, "http/1.1", tunnel.alive)
        elif name == "direct-https":
            made[name] = HttpsPath(name, f"https://{DEVELOPER_NAME}:{ORIGIN_TLS_PORT}/", True,
                                   "h2", lambda: origin.proc.poll() is None)
    return made, tunnel
