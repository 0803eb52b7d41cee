#!/usr/bin/env python3
"""What the traffic inspector keeps in memory: the gateway's resident size with many tunnels
(1,000 by default), idle, then after every tunnel's history was filled (each tunnel gets more
requests than it keeps, each answered with a body), with capture on and with -inspect off, on
loopback. The figures: resident size idle and full, the growth against -inspect-memory, and
the same with capture off, beside the requests' rate while filling.

Started by bench/inspect.sh, which installs the tools and builds the programs. Every process
started here is ended by its PID on the way out; every wait has a bound.
"""

import argparse
import http.client
import os
import resource
import sys
import threading
import time

from bench import NOISY_ABOVE, machine, settle
from paths import Origin
from procs import Failure, rss_bytes, start_run, wait_until

MIB = 1 << 20


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--client", required=True)
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--tunnels", type=int, default=1000)
    ap.add_argument("--requests", type=int, default=120,
                    help="requests per tunnel (past -inspect-requests, 100 by default)")
    ap.add_argument("--body", type=int, default=4096, help="each answer's body, bytes")
    ap.add_argument("--memory", default="64M", help="the gateway's -inspect-memory")
    ap.add_argument("--settle", type=int, default=90,
                    help="longest wait for the load average to fall below 1.5 first, s")
    ap.add_argument("--quick", action="store_true", help="20 tunnels: checks the run only")
    args = ap.parse_args()
    if args.quick:
        args.tunnels, args.requests = 20, 20
    return args


class Gateway:
    """One gateway and a client per tunnel, each tunnel named t<N>."""

    def __init__(self, procs, work, args, origin, capture):
        self.procs, self.name = procs, "capture-on" if capture else "capture-off"
        log = os.path.join(work, self.name + "-gateway.log")
        options = ["-listen", "127.0.0.1:0", "-public", "127.0.0.1:0", "-web", "127.0.0.1:0",
                   "-max-tunnels", str(args.tunnels + 10), "-max-tunnels-per-address",
                   str(args.tunnels + 10), "-max-public", "100000",
                   "-max-public-per-address", "100000", "-inspect-listen", "off"]
        options += ["-inspect-memory", args.memory] if capture else ["-inspect", "off"]
        self.gateway = procs.start([args.gateway, *options], log)

        def listening():
            with open(log) as f:
                for line in f:
                    if "listening:" in line:
                        return line
            if self.gateway.poll() is not None:
                raise Failure(f"the {self.name} gateway ended; see {log}")
            return None
        words = wait_until(listening, 10, "the gateway").split()
        control = words[words.index("control") + 1]
        self.port = int(words[words.index("public") + 1].rsplit(":", 1)[1])
        self.names = [f"t{i}" for i in range(args.tunnels)]
        self.clients = []
        for name in self.names:
            self.clients.append(procs.start(
                [args.client, "-gateway", control, "-subdomain", name, str(origin.port)],
                os.devnull))

        def registered():
            with open(log) as f:
                return f.read().count(" registered") >= len(self.names)
        wait_until(registered, 60 + len(self.names) / 20, f"{len(self.names)} tunnels")
        time.sleep(1)

    def rss(self):
        return rss_bytes(self.gateway.pid)

    def fill(self, requests, body, threads=16):
        """Sends `requests` GETs of a `body`-byte file to every tunnel, over keep-alive
        connections; returns the rate."""
        failures, lock = [], threading.Lock()

        def work(names):
            for name in names:
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                try:
                    for i in range(requests):
                        connection.request("GET", f"/body?n={i}",
                                           headers={"Host": f"{name}.localhost"})
                        answer = connection.getresponse()
                        got = answer.read()
                        if answer.status != 200 or len(got) != body:
                            raise Failure(f"{name}: status {answer.status}, {len(got)} bytes")
                except (OSError, Failure, http.client.HTTPException) as e:
                    with lock:
                        failures.append(f"{name}: {e}")
                finally:
                    connection.close()
        started = time.monotonic()
        workers = [threading.Thread(target=work, args=(self.names[i::threads],))
                   for i in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=1800)
        elapsed = time.monotonic() - started
        if failures:
            raise Failure(f"{len(failures)} tunnels failed, first: {failures[0]}")
        return len(self.names) * requests / elapsed

    def alive(self):
        return self.gateway.poll() is None and all(c.poll() is None for c in self.clients)

    def stop(self):
        for c in self.clients:
            self.procs.stop(c)
        self.procs.stop(self.gateway)


def main():
    args = parse_args()
    # A descriptor per tunnel and per connection, in the gateway and here.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 70000)), hard))
    args.work = os.path.abspath(args.work)
    procs = start_run(args.work)
    rows = []
    load_before = settle(args.settle)  # a previous run's own load takes a while to fade
    try:
        origin = Origin(procs, args.work, 1 << 20, True)
        with open(os.path.join(args.work, "www", "body"), "wb") as f:
            f.write(os.urandom(args.body))
        for capture in (True, False):
            gateway = Gateway(procs, args.work, args, origin, capture)
            idle = gateway.rss()
            rate = gateway.fill(args.requests, args.body)
            time.sleep(1)
            full = gateway.rss()
            if not gateway.alive():
                raise Failure(f"a process of the {gateway.name} run ended; see {args.work}")
            rows.append((gateway.name, idle, full, rate))
            gateway.stop()
    except Failure as e:
        print("benchmark failed: " + str(e), file=sys.stderr)
        return 1
    finally:
        procs.stop_all()
    noisy = " (noisy)" if load_before > NOISY_ABOVE else ""
    print(f"# The inspector's memory, {time.strftime('%Y-%m-%d %H:%M')}\n\n{machine()}; "
          f"{args.tunnels} tunnels, {args.requests} requests each with a {args.body}-byte body, "
          f"-inspect-memory {args.memory}; 1-minute load before {load_before:.2f}{noisy}.\n")
    print("| gateway | resident idle MiB | resident full MiB | growth MiB | requests/s filling |")
    print("|---|---|---|---|---|")
    for name, idle, full, rate in rows:
        print(f"| {name} | {idle / MIB:.1f} | {full / MIB:.1f} | {(full - idle) / MIB:.1f} | "
              f"{rate:,.0f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
