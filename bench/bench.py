#!/usr/bin/env python3
"""The tunnel measured beside the direct path and two chained socat hops, on loopback only.

Started by bench/run.sh, which installs the tools and builds the programs. Every process started
here is ended by its PID on the way out; every wait has a bound. The full run prints a table of
medians with ratios and writes a JSON copy; the quick run only checks that every path relayed.
"""

import argparse
import datetime
import errno
import hashlib
import json
import os
import platform
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

SUBDOMAIN = "bench"
SMALL_BODY = b"ombrelian bench small answer\n"
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
PATHS = ("direct", "socat2", "tunnel")


class Failure(Exception):
    pass


# ---------------------------------------------------------------- processes and ports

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


def cpu_seconds(pid, children=False):
    """User + system time of a process; with children, also of its reaped children."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / CLK_TCK


def rss_bytes(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


# ---------------------------------------------------------------- the three paths

class Bench:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        self.procs = Processes()
        self.nginx_port = None
        self.hop_ports = []
        self.socat = []
        self.gateway = None
        self.client = None
        self.public_port = None

    def log(self, name):
        return os.path.join(self.work, name + ".log")

    # nginx needs its port in the config, so a free one is chosen just before it starts.
    def start_origin(self, body_size):
        root = os.path.join(self.work, "www")
        os.makedirs(root, exist_ok=True)
        big = os.path.join(root, "big")
        if self.args.quick:
            with open(big, "wb") as f:
                f.write(os.urandom(body_size))
        else:
            with open(big, "wb") as f:
                f.truncate(body_size)  # sparse: no disk, read from the page cache
        self.big_path = big
        for _ in range(3):
            port = free_port()
            conf = os.path.join(self.work, "nginx.conf")
            temp = os.path.join(self.work, "nginx-temp")
            os.makedirs(temp, exist_ok=True)
            with open(conf, "w") as f:
                f.write(f"""daemon off;
master_process off;
worker_rlimit_nofile 70000;
pid {self.work}/nginx.pid;
error_log {self.work}/nginx-error.log warn;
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
            proc = self.procs.start(["nginx", "-c", conf, "-p", self.work], self.log("nginx"))
            try:
                wait_until(lambda: proc.poll() is not None or accepts(port), 10, "nginx")
            except Failure:
                self.procs.stop(proc)
                raise
            if proc.poll() is None:
                self.nginx_port = port
                self.nginx = proc
                return
            self.procs.stop(proc)
        raise Failure("nginx did not start; see " + self.log("nginx"))

    # Two hops, the same shape as gateway + tunnel client: listener -> listener -> origin.
    def start_socat(self):
        target = self.nginx_port
        for hop in (2, 1):
            for _ in range(3):
                port = free_port()
                proc = self.procs.start(
                    ["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                     f"TCP:127.0.0.1:{target}"], self.log(f"socat{hop}"))
                try:
                    wait_until(lambda: proc.poll() is not None or accepts(port), 10, "socat")
                except Failure:
                    self.procs.stop(proc)
                    raise
                if proc.poll() is None:
                    break
                self.procs.stop(proc)
            else:
                raise Failure("socat did not start")
            self.socat.insert(0, proc)
            self.hop_ports.insert(0, port)
            target = port

    def start_tunnel(self):
        gw_log = self.log("devgw")
        open(gw_log, "w").close()
        self.gateway = self.procs.start(
            [self.args.devgw, "-listen", "127.0.0.1:0", "-public", "127.0.0.1:0", "-web",
             "127.0.0.1:0", "-streams", self.args.streams], gw_log)

        def listening():
            with open(gw_log) as f:
                for line in f:
                    if "listening:" in line:
                        return line
            if self.gateway.poll() is not None:
                raise Failure("the development gateway ended; see " + gw_log)
            return None
        line = wait_until(listening, 10, "the development gateway")
        words = line.split()
        control = words[words.index("control") + 1]
        self.public_port = int(words[words.index("public") + 1].rsplit(":", 1)[1])
        self.client = self.procs.start(
            [self.args.client, "-gateway", control, "-subdomain", SUBDOMAIN,
             str(self.nginx_port)], self.log("client"), stdout=subprocess.DEVNULL)

        def registered():
            if self.client.poll() is not None:
                raise Failure("the tunnel client ended; see " + self.log("client"))
            with open(gw_log) as f:
                return f"tunnel {SUBDOMAIN} registered" in f.read()
        wait_until(registered, 10, "the tunnel to register")

    def check_alive(self):
        """A relay that ended by itself (a crash, a sanitizer's report) fails the run."""
        for name, proc in (("tunnel client", self.client), ("dev gateway", self.gateway),
                           ("nginx", getattr(self, "nginx", None))):
            if proc and proc.poll() is not None:
                raise Failure(f"the {name} ended with status {proc.returncode} during the run; "
                              f"see the logs in {self.work}")
        for proc in self.socat:
            if proc.poll() is not None:
                raise Failure(f"a socat hop ended during the run; see the logs in {self.work}")

    def stop_tunnel(self):
        self.check_alive()
        for proc in (self.client, self.gateway):
            if proc:
                self.procs.stop(proc)
        self.client = self.gateway = None

    def port_of(self, path):
        return {"direct": self.nginx_port, "socat2": self.hop_ports[0] if self.hop_ports else None,
                "tunnel": self.public_port}[path]

    def host_header(self, path):
        if path == "tunnel":
            return f"{SUBDOMAIN}.localhost:{self.public_port}"
        return f"localhost:{self.port_of(path)}"

    # The processes that relay on a path, and how to read their CPU time.
    def relay_cpu(self):
        out = {}
        if self.client:
            out["tunnel client"] = cpu_seconds(self.client.pid)
            out["dev gateway"] = cpu_seconds(self.gateway.pid)
        if self.socat:
            # socat's children are reaped by their listener, so the listener's children count.
            out["socat hops"] = sum(cpu_seconds(p.pid, children=True) for p in self.socat)
        return out

    # ------------------------------------------------------------ figures

    def download(self, path):
        url = f"http://127.0.0.1:{self.port_of(path)}/big"
        argv = ["curl", "-sS", "--max-time", str(self.args.bulk_timeout), "-H",
                "Host: " + self.host_header(path), "-w", "%{http_code} %{size_download} %{time_total}",
                url]
        if self.args.quick:
            argv[-1:-1] = ["-o", os.path.join(self.work, "download-" + path)]
        else:
            argv[-1:-1] = ["-o", "/dev/null"]
        before = self.relay_cpu()
        done = subprocess.run(argv, capture_output=True, text=True,
                              timeout=self.args.bulk_timeout + 10)
        time.sleep(0.3)  # lets socat's listeners reap the finished hop processes
        after = self.relay_cpu()
        fields = done.stdout.split()
        if done.returncode != 0 or len(fields) != 3 or fields[0] != "200":
            raise Failure(f"{path}: download failed: {done.stdout} {done.stderr.strip()}")
        size, seconds = int(fields[1]), float(fields[2])
        if size != self.body_size:
            raise Failure(f"{path}: downloaded {size} bytes of {self.body_size}")
        if self.args.quick:
            got = os.path.join(self.work, "download-" + path)
            if file_digest(got) != file_digest(self.big_path):
                raise Failure(f"{path}: the downloaded body differs from the file")
            os.remove(got)
        return {"mb_per_s": size / seconds / 1e6, "seconds": seconds,
                "cpu": cpu_delta(before, after, path)}

    def requests(self, path, close):
        url = f"http://127.0.0.1:{self.port_of(path)}/small"
        argv = ["wrk", "-t", "2", "-c", str(self.args.connections), "-d",
                f"{self.args.seconds}s", "--timeout", "10s", "-s", self.args.lua, "-H",
                "Host: " + self.host_header(path)]
        if close:
            argv += ["-H", "Connection: close"]
        argv.append(url)
        before = self.relay_cpu()
        done = subprocess.run(argv, capture_output=True, text=True, timeout=self.args.seconds + 60)
        time.sleep(0.3)
        after = self.relay_cpu()
        summary = None
        for line in done.stdout.splitlines():
            if line.startswith("{"):
                summary = json.loads(line)
        if done.returncode != 0 or summary is None:
            raise Failure(f"{path}: wrk failed: {done.stdout} {done.stderr}")
        errors = {k: v for k, v in summary.items() if k.endswith("errors") or k == "timeouts"}
        bad = summary["status_errors"] + summary["timeouts"] + summary["connect_errors"]
        if summary["requests"] == 0 or bad:
            raise Failure(f"{path}: {summary['requests']} requests, errors {errors}")
        if not close and summary["read_errors"] + summary["write_errors"]:
            raise Failure(f"{path}: keep-alive connections failed: {errors}")
        seconds = summary["duration_us"] / 1e6
        return {"rps": summary["requests"] / seconds, "p50_ms": summary["p50_us"] / 1000,
                "p99_ms": summary["p99_us"] / 1000, "requests": summary["requests"],
                "errors": errors, "cpu": cpu_delta(before, after, path)}

    def held(self, count):
        """Opens `count` keep-alive streams through the tunnel, each with one answer received,
        and measures the relays' resident memory while they stay open."""
        # Each stream takes two descriptors in the client and two in the gateway; where the
        # open-file limit cannot be raised far enough, the count is capped and the table says so.
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        requested, count = count, min(count, (limit - 40) // 2)
        self.stop_tunnel()
        self.start_tunnel()
        time.sleep(0.3)
        idle = {"tunnel client": rss_bytes(self.client.pid),
                "dev gateway": rss_bytes(self.gateway.pid)}
        socks = hold_streams(self.public_port, self.host_header("tunnel"), count,
                             self.args.hold_timeout)
        try:
            time.sleep(0.5)
            if self.client.poll() is not None or self.gateway.poll() is not None:
                raise Failure(f"a relay ended while holding {count} streams")
            held = {"tunnel client": rss_bytes(self.client.pid),
                    "dev gateway": rss_bytes(self.gateway.pid)}
        finally:
            for s in socks:
                s.close()
        return {"streams": count, "requested": requested, "open_file_limit": limit,
                "idle_rss": idle, "held_rss": held,
                "per_stream": {k: (held[k] - idle[k]) / count for k in idle}}


def cpu_delta(before, after, path):
    keys = {"direct": [], "socat2": ["socat hops"], "tunnel": ["tunnel client", "dev gateway"]}
    return {k: after[k] - before[k] for k in keys[path] if k in before}


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def hold_streams(port, host, count, seconds):
    """Connects `count` sockets, sends one keep-alive request on each and waits for every answer.
    Returns the open sockets; the caller closes them."""
    request = f"GET /small HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    socks, pending = [], {}
    deadline = time.monotonic() + seconds
    in_flight_limit = 256  # keeps the listen queues from overflowing
    started = 0
    try:
        while started < count or pending:
            if time.monotonic() > deadline:
                raise Failure(f"held streams: {len(socks) - len(pending)} of {count} answered "
                              f"in {seconds} s")
            while started < count and len(pending) < in_flight_limit:
                s = socket.socket()
                s.setblocking(False)
                err = s.connect_ex(("127.0.0.1", port))
                if err not in (0, errno.EINPROGRESS):
                    s.close()
                    raise Failure(f"held streams: connect failed: {os.strerror(err)}")
                socks.append(s)
                pending[s] = [b"", False]
                sel.register(s, selectors.EVENT_WRITE)
                started += 1
            for key, events in sel.select(timeout=0.5):
                s = key.fileobj
                state = pending[s]
                if events & selectors.EVENT_WRITE and not state[1]:
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise Failure(f"held streams: connect failed: {os.strerror(err)}")
                    s.send(request)
                    state[1] = True
                    sel.modify(s, selectors.EVENT_READ)
                    continue
                data = s.recv(4096)
                if not data:
                    raise Failure("held streams: a stream ended before its answer")
                state[0] += data
                if state[0].endswith(SMALL_BODY):
                    if not state[0].startswith(b"HTTP/1.1 200"):
                        raise Failure("held streams: unexpected answer " + repr(state[0][:80]))
                    sel.unregister(s)
                    del pending[s]
        return socks
    except BaseException:
        for s in socks:
            s.close()
        raise
    finally:
        sel.close()


# ---------------------------------------------------------------- runs and the table

def median(values):
    return statistics.median(values) if values else float("nan")


def summarise(rounds, held):
    def med(figure, path, key):
        return median([r[figure][path][key] for r in rounds if path in r.get(figure, {})])

    def cpu(figure, path, who):
        return median([r[figure][path]["cpu"].get(who, float("nan")) for r in rounds
                       if path in r.get(figure, {})])

    s = {"bulk": {}, "keepalive": {}, "close": {}, "cpu": {}, "held": held}
    for p in PATHS:
        s["bulk"][p] = {"mb_per_s": med("bulk", p, "mb_per_s")}
        for figure in ("keepalive", "close"):
            s[figure][p] = {k: med(figure, p, k) for k in ("rps", "p50_ms", "p99_ms")}
    # Ratios are taken within each run, then their median: the paths of one run share the
    # machine's load, so these stay meaningful on a shared, noisy machine.
    def run_ratio(figure, key, a, b):
        return median([r[figure][a][key] / r[figure][b][key] for r in rounds
                       if a in r.get(figure, {}) and b in r.get(figure, {}) and r[figure][b][key]])
    s["ratios"] = {f"{figure}.{key}": {"tunnel/socat2": run_ratio(figure, key, "tunnel", "socat2"),
                                       "tunnel/direct": run_ratio(figure, key, "tunnel", "direct")}
                   for figure, key in (("bulk", "mb_per_s"), ("keepalive", "rps"),
                                       ("keepalive", "p50_ms"), ("keepalive", "p99_ms"),
                                       ("close", "rps"), ("close", "p50_ms"), ("close", "p99_ms"))}
    gib = rounds[0]["body_size"] / (1 << 30)
    for who, path in (("tunnel client", "tunnel"), ("dev gateway", "tunnel")):
        s["cpu"][who] = {
            "s_per_gib": cpu("bulk", path, who) / gib,
            "us_per_request_keepalive": cpu("keepalive", path, who) * 1e6 /
            med("keepalive", path, "requests"),
            "us_per_request_close": cpu("close", path, who) * 1e6 / med("close", path, "requests")}
    s["cpu"]["socat (per hop)"] = {
        "s_per_gib": cpu("bulk", "socat2", "socat hops") / 2 / gib,
        "us_per_request_keepalive": cpu("keepalive", "socat2", "socat hops") / 2 * 1e6 /
        med("keepalive", "socat2", "requests"),
        "us_per_request_close": cpu("close", "socat2", "socat hops") / 2 * 1e6 /
        med("close", "socat2", "requests")}
    return s


def ratio(a, b):
    return a / b if b else float("nan")


def table(s, meta):
    lines = [f"Benchmark of {meta['date']} on {meta['machine']}; medians of {meta['runs']} "
             f"interleaved runs; load average {meta['load_min']:.1f} to {meta['load_max']:.1f}; "
             f"gateway with -streams {meta['streams']}.", ""]
    b = s["bulk"]
    lines += ["Each figure is the median over the runs; each ratio is the median of the ratios "
              "within a run.", "",
              "| figure | direct | socat2 | tunnel | tunnel / socat2 | tunnel / direct |",
              "|---|---|---|---|---|---|"]

    def row(name, vals, fmt, key):
        d, so, t = vals
        r1, r2 = s["ratios"][key]["tunnel/socat2"], s["ratios"][key]["tunnel/direct"]
        lines.append(f"| {name} | {fmt.format(d)} | {fmt.format(so)} | {fmt.format(t)} | "
                     f"{r1:.2f} | {r2:.2f} |")

    row(f"(a) one stream, {meta['body']} body, MB/s", [b[p]["mb_per_s"] for p in PATHS], "{:.0f}",
        "bulk.mb_per_s")
    for fig, label in (("keepalive", "(b) keep-alive"), ("close", "(c) new stream per request")):
        f = s[fig]
        row(f"{label}, requests/s", [f[p]["rps"] for p in PATHS], "{:.0f}", f"{fig}.rps")
        row(f"{label}, p50 ms", [f[p]["p50_ms"] for p in PATHS], "{:.2f}", f"{fig}.p50_ms")
        row(f"{label}, p99 ms", [f[p]["p99_ms"] for p in PATHS], "{:.2f}", f"{fig}.p99_ms")
    lines += ["", "| CPU | s per GiB relayed | µs per request, keep-alive | µs per request, new stream |",
              "|---|---|---|---|"]
    for who, c in s["cpu"].items():
        lines.append(f"| {who} | {c['s_per_gib']:.2f} | {c['us_per_request_keepalive']:.1f} | "
                     f"{c['us_per_request_close']:.1f} |")
    if s["held"]:
        lines += ["", "| (d) streams held open | client idle RSS | client per stream | "
                  "dev gateway idle RSS | dev gateway per stream |", "|---|---|---|---|---|"]
        for h in s["held"]:
            shown = str(h["streams"])
            if h["streams"] < h["requested"]:
                shown += (f" of {h['requested']} asked (open-file limit {h['open_file_limit']}, "
                          "two descriptors per stream)")
            lines.append(
                f"| {shown} | {h['idle_rss']['tunnel client'] / 1024:.0f} KiB | "
                f"{h['per_stream']['tunnel client'] / 1024:.1f} KiB | "
                f"{h['idle_rss']['dev gateway'] / 1024:.0f} KiB | "
                f"{h['per_stream']['dev gateway'] / 1024:.1f} KiB |")
    return "\n".join(lines) + "\n"


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = os.sysconf("SC_PHYS_PAGES") * PAGE / (1 << 30)
    return f"{os.cpu_count()} cores, {cpu}, {mem:.0f} GiB, {platform.system()} {platform.release()}"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="small sizes; checks relaying only")
    ap.add_argument("--client", required=True)
    ap.add_argument("--devgw", required=True)
    ap.add_argument("--work", required=True, help="directory for configs, logs and files")
    ap.add_argument("--results", required=True, help="directory for latest.json and latest.md")
    ap.add_argument("--runs", type=int)
    ap.add_argument("--seconds", type=int)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--held", default=None, help="comma-separated stream counts to hold")
    ap.add_argument("--paths", default=",".join(PATHS))
    ap.add_argument("--streams", choices=("request", "connection"), default="request",
                    help="the gateway's -streams mode: a stream per request or per connection")
    args = ap.parse_args()
    args.lua = os.path.join(os.path.dirname(os.path.abspath(__file__)), "report.lua")
    if args.quick:
        body_size, args.runs, args.seconds = 16 << 20, args.runs or 1, args.seconds or 1
        held_counts = [int(x) for x in (args.held or "200").split(",") if x]
    else:
        body_size, args.runs, args.seconds = 1 << 30, args.runs or 5, args.seconds or 5
        held_counts = [int(x) for x in (args.held or "1000,10000").split(",") if x]
    args.bulk_timeout = 120
    args.hold_timeout = 120
    paths = [p for p in args.paths.split(",") if p in PATHS]

    # Room for 10,000 held streams: two descriptors each in the client and in the gateway.
    want = 70000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    os.makedirs(args.results, exist_ok=True)
    bench = Bench(args)
    bench.body_size = body_size

    def on_signal(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_signal)
    rounds, loads = [], []
    try:
        bench.start_origin(body_size)
        bench.start_socat()
        bench.start_tunnel()
        for run in range(args.runs):
            load = load_average()
            loads.append(load)
            r = {"run": run + 1, "load": load, "body_size": body_size, "bulk": {},
                 "keepalive": {}, "close": {}}
            # Interleaved: each figure is taken on every path before the next figure.
            for p in paths:
                r["bulk"][p] = bench.download(p)
            for p in paths:
                r["keepalive"][p] = bench.requests(p, close=False)
            for p in paths:
                r["close"][p] = bench.requests(p, close=True)
            bench.check_alive()
            rounds.append(r)
            print(f"run {run + 1}/{args.runs} done (load {load:.2f})", file=sys.stderr)
        held = [bench.held(n) for n in held_counts] if "tunnel" in paths else []
        bench.check_alive()
    except Failure as e:
        print("benchmark failed: " + str(e), file=sys.stderr)
        return 1
    finally:
        bench.procs.stop_all()

    if args.quick:
        print(f"quick benchmark: every path relayed correctly ({', '.join(paths)}; "
              f"{body_size >> 20} MiB body, keep-alive and new-stream requests, "
              f"{', '.join(map(str, held_counts))} held streams)")
        return 0
    meta = {"date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), "machine": machine(),
            "body": f"{body_size >> 20} MiB" if body_size < (1 << 30) else f"{body_size >> 30} GiB",
            "runs": args.runs, "load_min": min(loads), "load_max": max(loads),
            "streams": args.streams}
    s = summarise(rounds, held)
    text = table(s, meta)
    print(text)
    with open(os.path.join(args.results, "latest.json"), "w") as f:
        json.dump({"meta": meta, "summary": s, "rounds": rounds}, f, indent=1)
    with open(os.path.join(args.results, "latest.md"), "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
