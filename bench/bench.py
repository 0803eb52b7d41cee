#!/usr/bin/env python3
"""The tunnel measured beside the direct path, two chained socat hops and OpenSSH remote
forwarding (and, when given, an older build of the tunnel), on loopback only.

Started by bench/run.sh, which installs the tools and builds the programs. Every process started
here is ended by its PID on the way out; every wait has a bound. The full run prints a table of
medians with same-run ratios, writes a JSON copy and a bar chart; the quick run only checks that
every path relayed.
"""

import argparse
import datetime
import os
import platform
import resource
import shutil
import sys
import time

import figures
import report
from paths import Direct, Origin, Socat, SshForward, Tunnel
from tls_paths import NginxTlsFront, TunnelTls
from procs import Failure, busy_cpu_seconds, load_average, own_cpu_seconds, start_run

NOISY_ABOVE = 1.5  # a 1-minute load average above this before a run marks the table noisy
# One loopback source holds up to 10,000 streams here: the gateway's bounds for a public host
# would refuse most of them. Both builds measured know these options.
HOLD_ALL = ["-max-public", "100000", "-max-public-per-address", "100000",
            "-max-waiting-streams", "1000"]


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
    mem = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") / (1 << 30)
    return f"{os.cpu_count()} cores, {cpu}, {mem:.0f} GiB, {platform.system()} {platform.release()}"


def settle(seconds):
    """Waits, up to `seconds`, for the load average to fall below the noisy mark; the previous
    run's own load takes a while to fade from the 1-minute average. Returns the load then."""
    deadline = time.monotonic() + seconds
    time.sleep(min(3, seconds))
    while load_average() > NOISY_ABOVE and time.monotonic() < deadline:
        time.sleep(2)
    return load_average()


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="small sizes; checks relaying only")
    ap.add_argument("--client", required=True)
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--downloader",
                    help="bench/download.cpp's program, the bulk figure's visitor (else curl)")
    ap.add_argument("--baseline-client", help="an older client build, measured as tunnel-before")
    ap.add_argument("--baseline-gateway", help="the gateway of that older build")
    ap.add_argument("--work", required=True, help="directory for configs, logs and files")
    ap.add_argument("--results", required=True, help="directory for latest.{json,md,png}")
    ap.add_argument("--runs", type=int)
    ap.add_argument("--seconds", type=int)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--held", default=None, help="comma-separated stream counts to hold")
    ap.add_argument("--paths", default=None, help="comma-separated paths to measure")
    ap.add_argument("--settle", type=int, default=None,
                    help="longest pause before each run for the load to fade, seconds")
    ap.add_argument("--streams", default=None,
                    help="the current gateway's -streams mode (request or connection); the "
                         "gateway's own default when not given")
    ap.add_argument("--record", help="copy the table (and chart) here, e.g. bench/RESULTS.md")
    ap.add_argument("--force", action="store_true", help="record even a noisy run")
    args = ap.parse_args()
    if bool(args.baseline_client) != bool(args.baseline_gateway):
        ap.error("--baseline-client and --baseline-gateway go together")
    args.lua = os.path.join(os.path.dirname(os.path.abspath(__file__)), "report.lua")
    if args.quick:
        args.body_size, args.runs, args.seconds = 16 << 20, args.runs or 1, args.seconds or 1
        args.held_counts = [int(x) for x in (args.held or "200").split(",") if x]
        args.settle = 0 if args.settle is None else args.settle
    else:
        args.body_size, args.runs, args.seconds = 1 << 30, args.runs or 5, args.seconds or 5
        args.held_counts = [int(x) for x in (args.held or "1000,10000").split(",") if x]
        args.settle = 90 if args.settle is None else args.settle
    args.bulk_timeout = 120
    args.hold_timeout = 120
    known = list(report.PATH_ORDER) if args.baseline_client else \
        [p for p in report.PATH_ORDER if p != "tunnel-before"]
    args.paths = [p for p in (args.paths.split(",") if args.paths else known) if p in known]
    return args


def start_paths(args, procs, origin):
    work = os.path.abspath(args.work)
    made = {}
    for name in args.paths:
        if name == "direct":
            made[name] = Direct(origin)
        elif name == "socat2":
            made[name] = Socat(procs, work, origin)
        elif name == "ssh":
            made[name] = SshForward(procs, work, origin)
        elif name in ("tunnel", "tunnel-conn", "tunnel-noinspect"):
            if name == "tunnel-conn":
                mode = ["-streams", "connection"]
            else:
                mode = ["-streams", args.streams] if args.streams else []
            if name == "tunnel-noinspect":
                mode += ["-inspect", "off"]  # the capture's cost is the difference to tunnel
            # Several gateways run side by side: none takes the inspector's fixed port.
            made[name] = Tunnel(name, procs, work, origin, args.client, args.gateway,
                                HOLD_ALL + mode + ["-inspect-listen", "off"])
        elif name == "tunnel-tls":
            made[name] = TunnelTls(procs, work, origin, args.client, args.gateway,
                                   HOLD_ALL + ["-inspect-listen", "off"])
        elif name == "nginx-tls":
            made[name] = NginxTlsFront(procs, work, origin, args.client, args.gateway,
                                       HOLD_ALL + ["-inspect-listen", "off"])
        elif name == "tunnel-before":
            made[name] = Tunnel(name, procs, work, origin, args.baseline_client,
                                args.baseline_gateway, HOLD_ALL)
    return made


def held_plan(args, paths):
    """Which paths hold which counts: every tunnel path every count, ssh the first only (its one
    client process opens streams one after another, and a count costs it minutes)."""
    plan = []
    for n in args.held_counts:
        for name in ("tunnel", "tunnel-conn", "tunnel-before", "ssh"):
            if name in paths and (name != "ssh" or n == args.held_counts[0]):
                plan.append((name, n))
    return plan


def measure(args, procs):
    origin = Origin(procs, os.path.abspath(args.work), args.body_size, args.quick)
    paths = start_paths(args, procs, origin)
    rounds = []
    for run in range(args.runs):
        load_before = settle(args.settle)
        if load_before > NOISY_ABOVE and not args.quick:
            print(f"warning: load average {load_before:.2f} before run {run + 1}, above "
                  f"{NOISY_ABOVE}: this run is noisy", file=sys.stderr)
        busy, own, started = busy_cpu_seconds(), own_cpu_seconds(procs), time.monotonic()
        r = {"run": run + 1, "load_before": load_before, "body_size": args.body_size,
             "bulk": {}, "keepalive": {}, "close": {}}
        # Interleaved: each figure is taken on every path before the next figure.
        work = os.path.abspath(args.work)
        for p in paths.values():
            r["bulk"][p.name] = figures.download(p, args, origin, args.body_size, work)
        for p in paths.values():
            r["keepalive"][p.name] = figures.requests(p, args, close=False)
        for p in paths.values():
            r["close"][p.name] = figures.requests(p, args, close=True)
        for p in paths.values():
            if not p.alive():
                raise Failure(f"a process of the {p.name} path ended during the run; see the "
                              f"logs in {work}")
        elapsed = time.monotonic() - started
        r["others_cores"] = max(0.0, (busy_cpu_seconds() - busy) -
                                (own_cpu_seconds(procs) - own)) / elapsed
        r["load_after"] = load_average()
        rounds.append(r)
        print(f"run {run + 1}/{args.runs} done (load before {load_before:.2f}, after "
              f"{r['load_after']:.2f}; other processes {r['others_cores']:.2f} cores)",
              file=sys.stderr)
    held = []
    for name, n in held_plan(args, paths):
        h = figures.held(paths[name], n, args.hold_timeout)
        h["path"] = name
        held.append(h)
    return rounds, held


def write_results(args, rounds, held):
    import json
    loads_before = [r["load_before"] for r in rounds]
    loads_after = [r["load_after"] for r in rounds]
    meta = {"date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), "machine": machine(),
            "body": f"{args.body_size >> 30} GiB", "runs": args.runs, "settle": args.settle,
            "noisy_above": NOISY_ABOVE, "noisy": max(loads_before) > NOISY_ABOVE,
            "load_before_min": min(loads_before), "load_before_max": max(loads_before),
            "load_after_min": min(loads_after), "load_after_max": max(loads_after),
            "others_cores": report.median(r["others_cores"] for r in rounds)}
    notes = []
    mode = f"-streams {args.streams}" if args.streams else "its default mode, -streams request"
    notes.append(f"The tunnel's gateway runs in {mode}; tunnel-conn is the same build with "
                 "-streams connection, one stream per public connection.")
    if "tunnel-tls" in args.paths or "nginx-tls" in args.paths:
        notes.append("tunnel-tls is the same tunnel reached over HTTPS on the gateway's own "
                     "-public-tls port; nginx-tls is nginx (one process, as the gateway is) "
                     "terminating TLS with the same ECDSA P-256 certificate in front of the "
                     "plain public side of another gateway, keep-alive to it, no buffering. "
                     "Over HTTPS, (c) makes a full TLS handshake per request (wrk resumes no "
                     "session), so its requests/s are handshakes/s.")
    if "tunnel-before" in args.paths:
        notes.append(f"tunnel-before is the older build {args.baseline_client} with "
                     f"{args.baseline_gateway}, in the same runs.")
    meta["path_notes"] = " ".join(notes)
    s = report.summarise(rounds, held)
    os.makedirs(args.results, exist_ok=True)
    png = os.path.join(args.results, "latest.png")
    try:
        report.chart(s, meta, png)
        meta["chart"] = "latest.png"
    except ImportError:
        print("no chart: python3-matplotlib is missing", file=sys.stderr)
    text = report.table(s, meta)
    print(text)
    with open(os.path.join(args.results, "latest.json"), "w") as f:
        json.dump({"meta": meta, "summary": s, "rounds": rounds}, f, indent=1)
    with open(os.path.join(args.results, "latest.md"), "w") as f:
        f.write(text)
    if meta["noisy"]:
        print(f"warning: noisy run (load average up to {max(loads_before):.2f} before a run)",
              file=sys.stderr)
    if args.record:
        if meta["noisy"] and not args.force:
            print(f"not recorded in {args.record}: the run was noisy (use --force to record it "
                  "anyway)", file=sys.stderr)
            return 3
        chart_name = None
        if meta.get("chart"):
            chart_name = os.path.splitext(os.path.basename(args.record))[0] + ".png"
            shutil.copy(png, os.path.join(os.path.dirname(args.record) or ".", chart_name))
            meta["chart"] = chart_name
        with open(args.record, "w") as f:
            f.write(report.table(s, meta))
        print(f"table recorded in {args.record}", file=sys.stderr)
    return 0


def main():
    args = parse_args()
    # Room for 10,000 held streams: two descriptors each in every relay process.
    want = 70000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    procs = start_run(args.work)
    try:
        rounds, held = measure(args, procs)
    except Failure as e:
        print("benchmark failed: " + str(e), file=sys.stderr)
        return 1
    finally:
        procs.stop_all()
    if args.quick:
        print(f"quick benchmark: every path relayed correctly ({', '.join(args.paths)}; "
              f"{args.body_size >> 20} MiB body, keep-alive and new-stream requests, "
              f"{', '.join(map(str, args.held_counts))} held streams)")
        return 0
    return write_results(args, rounds, held)


if __name__ == "__main__":
    sys.exit(main())
