"""The HTTPS paths of the benchmark, both with one certificate (ECDSA P-256, a wildcard for
*.localhost that also names localhost, from a CA made here with openssl): the gateway's own TLS
(-public-tls), and nginx terminating TLS in front of the plain public side of another gateway,
as an operator sets a front up (keep-alive to the gateway, no buffering, so that streamed
answers pass as they come). Both are reached as https://127.0.0.1:<port>/ without SNI, so each
serves its one certificate; curl and wrk do not check it. Like every path, each offers `port`,
`host`, `scheme`, `cpu()`, `rss()`, `restart()` and `alive()`.
"""

import os
import subprocess

from paths import Tunnel, start_listening
from procs import Failure, cpu_seconds, rss_bytes


def make_certificate(work):
    """The wildcard and its key in `work` (tls.crt, tls.key); returns their paths."""
    cert, key = os.path.join(work, "tls.crt"), os.path.join(work, "tls.key")
    if os.path.exists(cert):
        return cert, key
    ext = os.path.join(work, "tls.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:*.localhost,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    steps = [
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "2", "-subj", "/CN=Bench CA", "-keyout", f"{work}/ca.key", "-out",
         f"{work}/ca.crt", "-addext", "basicConstraints=critical,CA:TRUE"],
        ["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-subj", "/CN=*.localhost", "-keyout", key, "-out", f"{work}/tls.csr"],
        ["openssl", "x509", "-req", "-in", f"{work}/tls.csr", "-CA", f"{work}/ca.crt", "-CAkey",
         f"{work}/ca.key", "-set_serial", "0x42", "-days", "2", "-extfile", ext, "-out",
         f"{work}/leaf.crt"],
    ]
    for argv in steps:
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            raise Failure(f"openssl failed: {' '.join(argv)}: {done.stderr.strip()}")
    with open(cert, "w") as out:
        for part in ("leaf.crt", "ca.crt"):
            with open(os.path.join(work, part)) as f:
                out.write(f.read())
    return cert, key


class TunnelTls(Tunnel):
    """The gateway's own TLS: visitors connect to its -public-tls port."""
    scheme = "https"

    def __init__(self, procs, work, origin, client, gateway, gateway_args=()):
        cert, key = make_certificate(work)
        tls = ["-public-tls", "127.0.0.1:0", "-tls-cert", cert, "-tls-key", key]
        super().__init__("tunnel-tls", procs, work, origin, client, gateway,
                         list(gateway_args) + tls)

    def restart(self):
        super().restart()
        with open(os.path.join(self.work, self.name + "-gateway.log")) as f:
            words = next(line for line in f if "listening:" in line).split()
        self.port = int(words[words.index("public-tls") + 1].rsplit(":", 1)[1])
        self.host = f"{self.host.split(':')[0]}:{self.port}"


class NginxTlsFront:
    """nginx, one process like the gateway, terminating TLS in front of a plain gateway; with
    `http2`, it offers HTTP/2 to visitors too (ALPN h2) and goes on speaking HTTP/1.1 to the
    gateway, as a front does."""
    name = "nginx-tls"
    scheme = "https"

    def __init__(self, procs, work, origin, client, gateway, gateway_args=(), http2=False):
        self.procs, self.work, self.http2 = procs, work, http2
        if http2:
            self.name = "nginx-h2"
        self.cert, self.key = make_certificate(work)
        self.tunnel = Tunnel(self.name + "-tunnel", procs, work, origin, client, gateway,
                             gateway_args)
        self.front = None
        self.restart(first=True)

    def restart(self, first=False):
        if not first:
            self.tunnel.restart()
        if self.front:
            self.procs.stop(self.front)
        root = os.path.join(self.work, self.name)
        os.makedirs(os.path.join(root, "temp"), exist_ok=True)
        conf = os.path.join(root, "nginx.conf")
        upstream = self.tunnel.port

        def argv(port):
            with open(conf, "w") as f:
                f.write(f"""daemon off;
master_process off;
worker_rlimit_nofile 70000;
pid {root}/nginx.pid;
error_log {root}/error.log warn;
events {{ worker_connections 30000; }}
http {{
  access_log off;
  client_body_temp_path {root}/temp/body;
  proxy_temp_path {root}/temp/proxy;
  fastcgi_temp_path {root}/temp/fastcgi;
  uwsgi_temp_path {root}/temp/uwsgi;
  scgi_temp_path {root}/temp/scgi;
  keepalive_requests 10000000;
  keepalive_timeout 600s;
  upstream gateway {{ server 127.0.0.1:{upstream}; keepalive 64; }}
  server {{
    listen 127.0.0.1:{port} ssl{" http2" if self.http2 else ""} backlog=4096;
    ssl_certificate {self.cert};
    ssl_certificate_key {self.key};
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:tls:10m;
    location / {{
      proxy_pass http://gateway;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_buffering off;
      proxy_request_buffering off;
    }}
  }}
}}
""")
            return ["nginx", "-c", conf, "-p", root]
        self.front, self.port = start_listening(self.procs, argv,
                                                os.path.join(root, "nginx.log"), self.name)
        self.host = self.tunnel.host

    def cpu(self):
        c = self.tunnel.cpu()
        c["nginx"] = cpu_seconds(self.front.pid)
        return c

    def rss(self):
        r = self.tunnel.rss()
        r["nginx"] = rss_bytes(self.front.pid)
        return r

    def alive(self):
        return self.tunnel.alive() and self.front.poll() is None
