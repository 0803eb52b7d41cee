#!/usr/bin/env python3
"""A page's burst through the built gateway and client: 100 requests at once, over 100
connections, to a cold tunnel (three times the bound of requests waiting for a data connection)
are all answered right, none with a 503, by a Python ThreadingHTTPServer (whose listen queue is 5)
and by nginx; a scripted client that reads its OPEN lines and opens no data connection still
gets the requests past its window of streams answered 503 within the data wait.
    usage: burst_test.py <ombrelian-gateway> <ombrelian-tunnel>"""
import atexit
import functools
import http.client
import http.server
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import tunnel_processes as tp  # noqa: E402

gateway_binary, client_binary = sys.argv[1:3]
BURST = 100
WAITING_BOUND = 32  # the gateway's -max-waiting-streams default
DATA_WAIT = 10  # seconds, the gateway's wait for a data connection

site = tempfile.mkdtemp(prefix="burst-site.")
os.chmod(site, 0o755)
for i in range(BURST):
    with open(os.path.join(site, f"asset-{i}"), "w") as f:
        f.write(f"asset {i} " + "x" * (i * 37))  # a length of its own too
    os.chmod(os.path.join(site, f"asset-{i}"), 0o644)
nginx = None


def stop_nginx():
    if nginx and nginx.poll() is None:
        nginx.kill()
        nginx.wait()
    shutil.rmtree(site, ignore_errors=True)


atexit.register(stop_nginx)  # registered after tunnel_processes': runs first


def python_server():
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *_):
            pass
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             functools.partial(Quiet, directory=site))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def nginx_server():
    """nginx in the foreground on a free port, everything it writes under `site`; None when the
    binary is not there."""
    global nginx
    binary = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                       else None)
    if not binary:
        return None
    port = tp.free_port()
    prefix = os.path.join(site, ".nginx")
    os.makedirs(prefix)
    user = "user root;" if os.getuid() == 0 else ""
    with open(os.path.join(prefix, "nginx.conf"), "w") as f:
        f.write(f"""{user}
worker_processes 1; daemon off; pid {prefix}/nginx.pid; error_log {prefix}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off; client_body_temp_path {prefix}/body; proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fcgi; uwsgi_temp_path {prefix}/uwsgi; scgi_temp_path {prefix}/scgi;
  server {{ listen 127.0.0.1:{port}; root {site}; }}
}}
""")
    nginx = subprocess.Popen([binary, "-p", prefix, "-c", os.path.join(prefix, "nginx.conf")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    tp.wait_for(10, "nginx to listen", listening)
    return port


def burst(public, subdomain, count):
    """`count` requests at once, each on a connection of its own: [(status, body or error)]."""
    answers = [None] * count
    ready = threading.Barrier(count)

    def one(i):
        connection = http.client.HTTPConnection("127.0.0.1", public, timeout=DATA_WAIT * 3)
        try:
            connection.connect()
            ready.wait(timeout=20)
            connection.request("GET", f"/asset-{i}", headers={"Host": f"{subdomain}.localhost"})
            answer = connection.getresponse()
            answers[i] = (answer.status, answer.read().decode(errors="replace"))
        except Exception as error:  # noqa: BLE001: a broken exchange is what this test reports
            answers[i] = (0, repr(error))
        finally:
            connection.close()
    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(DATA_WAIT * 4)
    return answers


# Enough public connections from one address for the burst: the per-address bound is not what
# this test is about.
control, public = tp.start_gateway(gateway_binary, "gateway", "-max-public-per-address", "256")
servers = {"python": python_server(), "nginx": nginx_server()}
for name, port in servers.items():
    if port is None:
        print(f"{name}: not installed, skipped")
        continue
    subdomain = f"b{os.getpid()}-{name}"
    tp.start_client(client_binary, name, control, port, subdomain)
    began = time.monotonic()
    answers = burst(public, subdomain, BURST)
    took = time.monotonic() - began
    wrong = [(i, a) for i, a in enumerate(answers)
             if a is None or a[0] != 200 or a[1] != f"asset {i} " + "x" * (i * 37)]
    refused = sum(1 for a in answers if a and a[0] == 503)
    print(f"{name}: {BURST} requests at once, {BURST - len(wrong)} right, {refused} 503, "
          f"{took:.2f} s")
    if wrong:
        tp.fail(f"{name}: {len(wrong)} answers wrong ({refused} of them 503), first: "
                f"{wrong[0][0]}: {str(wrong[0][1])[:120]}")

# A client that never opens a data connection: the requests whose streams its window let go wait
# the data wait (502), the rest are refused, and not later than that.
subdomain = f"b{os.getpid()}-silent"
silent = socket.create_connection(("127.0.0.1", control))
silent.sendall(f"REGISTER {subdomain}\n".encode())
silent.settimeout(10)
if not silent.recv(4096).startswith(b"SUCCESS "):
    tp.fail("the silent client did not register")
silent.settimeout(None)
threading.Thread(target=lambda: [None for _ in iter(lambda: silent.recv(65536), b"")],
                 daemon=True).start()  # reads every OPEN line, opens nothing
past = 8
began = time.monotonic()
answers = burst(public, subdomain, WAITING_BOUND + past)
took = time.monotonic() - began
statuses = sorted(a[0] for a in answers if a)
print(f"silent client: {WAITING_BOUND + past} requests: statuses {set(statuses)}, {took:.2f} s")
waited = statuses.count(502)
if not 1 <= waited <= WAITING_BOUND or statuses != [502] * waited + [503] * (len(answers) - waited):
    tp.fail(f"the silent client's requests got {statuses}")
if took > DATA_WAIT + 5:
    tp.fail(f"the silent client's requests took {took:.1f} s, past the data wait")
print("ok: a burst is served in full, and a client that opens nothing still gets its 503s")
