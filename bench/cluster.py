#!/usr/bin/env python3
"""The gateway as a cluster on loopback: registrations per second across three nodes against one
gateway alone, what a request loses when it lands on a node that does not hold its tunnel, and
keep-alive requests per second through one node against three. One etcd member in memory,
nginx as the developer's server, the real client for the tunnels, wrk as the visitors.

  bench/cluster.py --gateway G --client C --work DIR [--seconds 5] [--cpus 0,1]
Every process runs on the CPUs given (taskset), so that "on 2 cores" means what it says."""
import argparse, asyncio, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

class Procs:
    def __init__(self, cpus): self.procs, self.cpus = [], cpus
    def start(self, argv, log):
        p = subprocess.Popen(["taskset", "-c", self.cpus] + argv, stdout=open(log, "w"),
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p); return p
    def stop_all(self):
        # SIGTERM first: nginx's master then ends its worker, which a SIGKILL would leave behind.
        for p in self.procs:
            if p.poll() is None: p.terminate()
        for p in self.procs:
            try: p.wait(timeout=5)
            except subprocess.TimeoutExpired: p.kill(); p.wait()

def wait_for(what, check, limit=15):
    until = time.time() + limit
    while time.time() < until:
        if check(): return
        time.sleep(0.1)
    sys.exit(f"timed out waiting for {what}")

def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port)).close()
        return True
    except OSError:
        return False

def text(path):
    try: return open(path).read()
    except OSError: return ""

def start_gateway(procs, work, name, gateway, etcd=None, secret=None):
    log = os.path.join(work, f"{name}.log")
    argv = [gateway, "-listen", "127.0.0.1:0", "-public", "127.0.0.1:0", "-web", "127.0.0.1:0",
            "-max-tunnels", "2000", "-max-tunnels-per-address", "2000", "-max-handshakes", "256",
            "-max-public", "2000", "-max-public-per-address", "2000"]
    if etcd:
        port = free_port()
        argv += ["-cluster-etcd", etcd, "-node-name", name, "-node-address", f"127.0.0.1:{port}",
                 "-node-listen", f"127.0.0.1:{port}", "-node-secret-file", secret,
                 "-lease-ttl", "6s"]
    procs.start(argv, log)
    wait_for(f"{name}'s listening line", lambda: "listening:" in text(log))
    if etcd: wait_for(f"{name}'s lease", lambda: "serves with a lease" in text(log))
    line = next(l for l in text(log).splitlines() if "listening:" in l)
    words = line.split()
    control = int(words[words.index("control") + 1].rsplit(":", 1)[1])
    public = int(words[words.index("public") + 1].rsplit(":", 1)[1])
    return control, public

async def register_all(controls, count, concurrency, prefix):
    held, done, failed = [], 0, 0
    sem = asyncio.Semaphore(concurrency)
    async def one(i):
        nonlocal done, failed
        async with sem:
            r, w = await asyncio.open_connection("127.0.0.1", controls[i % len(controls)])
            w.write(f"REGISTER {prefix}{i}\n".encode()); await w.drain()
            line = await r.readline()
            if line.startswith(b"SUCCESS"): done += 1
            else: failed += 1
            held.append(w)
    start = time.perf_counter()
    await asyncio.gather(*(one(i) for i in range(count)))
    took = time.perf_counter() - start
    for w in held: w.close()
    return done, failed, took

def registrations(controls, count, prefix):
    done, failed, took = asyncio.run(register_all(controls, count, 32, prefix))
    if failed: sys.exit(f"{failed} registrations failed")
    return done / took

def start_client(procs, work, client, control, name, local):
    log = os.path.join(work, f"client-{name}.out")
    procs.start([client, "-gateway", f"127.0.0.1:{control}", "-subdomain", name, str(local)], log)
    wait_for(f"client {name}", lambda: "Online" in text(log))

def request_times(public, name, count):
    times = []
    request = f"GET /small HTTP/1.1\r\nHost: {name}.localhost\r\nConnection: close\r\n\r\n".encode()
    for _ in range(count):
        start = time.perf_counter()
        s = socket.create_connection(("127.0.0.1", public))
        s.sendall(request)
        data = b""
        while (chunk := s.recv(65536)): data += chunk
        s.close()
        if not data.startswith(b"HTTP/1.1 200"): sys.exit(f"request through {public}: {data[:80]!r}")
        times.append((time.perf_counter() - start) * 1000)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]

def wrk_all(cpus, targets, seconds):
    """Runs one wrk per (public port, tunnel) at once; the sum of their requests per second."""
    runs = [subprocess.Popen(["taskset", "-c", cpus, "wrk", "-t1", "-c8", f"-d{seconds}s",
                              "-H", f"Host: {name}.localhost", f"http://127.0.0.1:{port}/small"],
                             stdout=subprocess.PIPE, text=True) for port, name in targets]
    total = 0.0
    for r in runs:
        out, _ = r.communicate()
        for line in out.splitlines():
            if line.startswith("Requests/sec:"): total += float(line.split()[1])
            if "Non-2xx" in line: sys.exit(f"wrk saw failures: {line}")
    return total

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateway", required=True); ap.add_argument("--client", required=True)
    ap.add_argument("--work", required=True); ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--cpus", default="0,1"); ap.add_argument("--registrations", type=int, default=600)
    a = ap.parse_args()
    work = tempfile.mkdtemp(dir=a.work)
    procs = Procs(a.cpus)
    etcd_data = None
    try:
        print(f"load before the run: {open('/proc/loadavg').read().split()[:3]}; cpus {a.cpus}")
        # nginx, the developer's server
        local = free_port()
        os.makedirs(os.path.join(work, "www"))
        open(os.path.join(work, "www", "small"), "w").write("x" * 100)
        conf = os.path.join(work, "nginx.conf")
        open(conf, "w").write(f"""daemon off; worker_processes 1; pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn; events {{ worker_connections 4096; }}
http {{ access_log off; client_body_temp_path {work}; proxy_temp_path {work};
fastcgi_temp_path {work}; uwsgi_temp_path {work}; scgi_temp_path {work};
server {{ listen 127.0.0.1:{local}; root {work}/www; keepalive_requests 100000; }} }}""")
        procs.start(["nginx", "-c", conf, "-p", work], os.path.join(work, "nginx.log"))
        wait_for("nginx", lambda: accepts(local))
        # etcd, one member in memory
        client_port, peer_port = free_port(), free_port()
        # In memory: the figures are the gateway's and etcd's work, not the disk's fsync.
        etcd_data = tempfile.mkdtemp(dir="/dev/shm")
        procs.start(["etcd", "--name", "b", "--data-dir", etcd_data,
                     "--listen-client-urls", f"http://127.0.0.1:{client_port}",
                     "--advertise-client-urls", f"http://127.0.0.1:{client_port}",
                     "--listen-peer-urls", f"http://127.0.0.1:{peer_port}",
                     "--initial-advertise-peer-urls", f"http://127.0.0.1:{peer_port}",
                     "--initial-cluster", f"b=http://127.0.0.1:{peer_port}"],
                    os.path.join(work, "etcd.log"))
        etcd = f"http://127.0.0.1:{client_port}"
        wait_for("etcd", lambda: "ready to serve client requests" in text(os.path.join(work, "etcd.log")))
        secret = os.path.join(work, "secret"); open(secret, "w").write(os.urandom(24).hex())

        alone = start_gateway(procs, work, "alone", a.gateway)
        nodes = [start_gateway(procs, work, f"n{i}", a.gateway, etcd, secret) for i in range(3)]
        n = a.registrations
        single = registrations([alone[0]], n, "solo")
        one_node = registrations([nodes[0][0]], n, "one")
        time.sleep(3)  # the ended tunnels' names are given back to etcd before the next run
        cluster = registrations([c for c, _ in nodes], n, "three")
        time.sleep(3)
        print(f"registrations/s: one gateway alone {single:.0f}, one node of the cluster {one_node:.0f},"
              f" three nodes round robin {cluster:.0f} ({n} registrations, 32 at once)")

        for i, (control, _) in enumerate(nodes): start_client(procs, work, a.client, control, f"t{i}", local)
        start_client(procs, work, a.client, alone[0], "t0", local)
        time.sleep(0.5)
        home = request_times(nodes[0][1], "t0", 500)
        away = request_times(nodes[1][1], "t0", 500)
        print(f"a request on a new connection (median / p99 ms): on the node holding the tunnel"
              f" {home[0]:.2f} / {home[1]:.2f}, on another node {away[0]:.2f} / {away[1]:.2f}:"
              f" the wrong node costs {away[0] - home[0]:.2f} ms at the median")

        s = a.seconds
        one = wrk_all(a.cpus, [(alone[1], "t0")] * 3, s)
        spread = wrk_all(a.cpus, [(nodes[i][1], f"t{i}") for i in range(3)], s)
        crossed = wrk_all(a.cpus, [(nodes[(i + 1) % 3][1], f"t{i}") for i in range(3)], s)
        print(f"keep-alive requests/s (3 wrk x 8 connections, {s} s): one gateway {one:.0f},"
              f" three nodes each visited for its own tunnel {spread:.0f},"
              f" three nodes each visited for another node's tunnel {crossed:.0f}")
        print(f"load after the run: {open('/proc/loadavg').read().split()[:3]}")
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)
        if etcd_data: shutil.rmtree(etcd_data, ignore_errors=True)

if __name__ == "__main__":
    main()
