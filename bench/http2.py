#!/usr/bin/env python3
"""HTTP/2 for visitors measured beside HTTPS/1.1, on loopback: the gateway's own -public-tls
port spoken to over HTTP/2 and over HTTP/1.1, and nginx terminating HTTP/2 in front of the plain
public side of another gateway (keep-alive HTTP/1.1 to it), as an operator without HTTP/2 in the
gateway would set it up. One certificate for both (bench/tls_paths.py).

Figures, interleaved over rounds, medians with same-run ratios:
  - keep-alive requests per second of a short answer, 32 requests in flight at any time, by
    h2load: over HTTP/2 as 32 connections of one stream and as 4 connections of 8 streams,
    over HTTP/1.1 as 32 connections;
  - a bulk download (1 GiB; 16 MiB with --quick) by curl over HTTP/2 and over HTTP/1.1, its
    bytes checked by their count (and by hash with --quick);
  - the CPU time the gateway (and nginx) spent on each.

Started by bench/http2.sh, which installs the tools and builds the programs. Every process
started here is ended by its PID on the way out; every wait has a bound.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

import report
from bench import HOLD_ALL, NOISY_ABOVE, machine, settle

# Two gateways run side by side: neither takes the inspector's fixed port.
GATEWAY_OPTIONS = HOLD_ALL + ["-inspect-listen", "off"]
from figures import cpu_delta, file_digest
from paths import Origin
from procs import Failure, load_average, start_run
from tls_paths import NginxTlsFront, TunnelTls

# (figure name, h2load options): every shape keeps 32 requests in flight.
SHAPES = [
    ("h2 32x1", ["-c", "32", "-m", "1"]),
    ("h2 4x8", ["-c", "4", "-m", "8"]),
    ("h1 32", ["--h1", "-c", "32", "-m", "1"]),
]


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="small sizes; checks relaying only")
    ap.add_argument("--client", required=True)
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--results", required=True, help="directory for http2-latest.{json,md}")
    ap.add_argument("--runs", type=int)
    ap.add_argument("--seconds", type=int)
    ap.add_argument("--settle", type=int)
    args = ap.parse_args()
    if args.quick:
        args.body_size, args.runs, args.seconds = 16 << 20, args.runs or 1, args.seconds or 1
        args.settle = args.settle or 0
    else:
        args.body_size, args.runs, args.seconds = 1 << 30, args.runs or 5, args.seconds or 5
        args.settle = 90 if args.settle is None else args.settle
    return args


def authority(path):
    return path.host.split(":")[0] + f":{path.port}"


def h2load(path, shape, options, seconds):
    """Keep-alive requests for `seconds` with h2load; the figures, or Failure."""
    url = f"https://{authority(path)}/small"
    argv = ["h2load", "-t", "2", *options, "-D", str(seconds), "--warm-up-time", "1",
            "--connect-to", f"127.0.0.1:{path.port}", url]
    before = path.cpu()
    done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    after = path.cpu()
    out = done.stdout
    finished = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    counts = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                       r"(\d+) failed, (\d+) errored, (\d+) timeout", out)
    statuses = re.search(r"status codes: (\d+) 2xx", out)
    mean = re.search(r"time for request:\s+\S+\s+\S+\s+(\S+)", out)
    if done.returncode != 0 or not (finished and counts and statuses):
        raise Failure(f"{path.name} {shape}: h2load failed: {out}{done.stderr}")
    total, succeeded, failed, errored = (int(counts.group(i)) for i in (1, 4, 5, 6))
    if total == 0 or failed or errored or int(statuses.group(1)) != succeeded:
        raise Failure(f"{path.name} {shape}: {succeeded} of {total} requests succeeded: {out}")
    if shape.startswith("h2") and "Application protocol: h2" not in out:
        raise Failure(f"{path.name} {shape}: HTTP/2 was not agreed: {out}")
    return {"rps": float(finished.group(1)), "requests": total,
            "mean": mean.group(1) if mean else None, "cpu": cpu_delta(before, after)}


def download(path, version, args, origin):
    got = os.path.join(args.work, f"download-{path.name}-{version}")
    host, port = path.host.split(":")[0], path.port
    argv = ["curl", "-sS", "-k", "--max-time", "120", f"--{version}", "--resolve",
            f"{host}:{port}:127.0.0.1", "-w", "%{http_code} %{size_download} %{time_total} "
            "%{http_version}", "-o", got if args.quick else "/dev/null",
            f"https://{host}:{port}/big"]
    before = path.cpu()
    done = subprocess.run(argv, capture_output=True, text=True, timeout=130)
    after = path.cpu()
    fields = done.stdout.split()
    if done.returncode != 0 or len(fields) != 4 or fields[0] != "200":
        raise Failure(f"{path.name} {version}: download failed: {done.stdout} {done.stderr}")
    want = "2" if version == "http2" else "1.1"
    if fields[3] != want:
        raise Failure(f"{path.name} {version}: curl spoke HTTP/{fields[3]}")
    size, seconds = int(fields[1]), float(fields[2])
    if size != args.body_size:
        raise Failure(f"{path.name} {version}: downloaded {size} bytes of {args.body_size}")
    if args.quick:
        if file_digest(got) != file_digest(origin.big_path):
            raise Failure(f"{path.name} {version}: the downloaded body differs from the file")
        os.remove(got)
    return {"mb_per_s": size / seconds / 1e6, "seconds": seconds,
            "cpu": cpu_delta(before, after)}


def measure(args, procs):
    work = args.work
    origin = Origin(procs, work, args.body_size, args.quick)
    tunnel = TunnelTls(procs, work, origin, args.client, args.gateway, GATEWAY_OPTIONS)
    front = NginxTlsFront(procs, work, origin, args.client, args.gateway, GATEWAY_OPTIONS,
                          http2=True)
    rounds = []
    for run in range(args.runs):
        load_before = settle(args.settle)
        r = {"run": run + 1, "load_before": load_before, "keepalive": {}, "bulk": {}}
        for shape, options in SHAPES:
            r["keepalive"][f"tunnel {shape}"] = h2load(tunnel, shape, options, args.seconds)
        for shape, options in SHAPES[:2]:
            r["keepalive"][f"nginx {shape}"] = h2load(front, shape, options, args.seconds)
        for version in ("http2", "http1.1"):
            r["bulk"][f"tunnel {version}"] = download(tunnel, version, args, origin)
        r["bulk"]["nginx http2"] = download(front, "http2", args, origin)
        for p in (tunnel, front):
            if not p.alive():
                raise Failure(f"a process of the {p.name} path ended; see the logs in {work}")
        r["load_after"] = load_average()
        rounds.append(r)
        print(f"run {run + 1}/{args.runs} done (load before {load_before:.2f}, after "
              f"{r['load_after']:.2f})", file=sys.stderr)
    return rounds


def table(rounds, meta):
    med = report.median
    lines = [f"# HTTP/2 for visitors, {meta['date']}", "",
             f"{meta['machine']}; {meta['runs']} interleaved rounds; 1-minute load before the "
             f"rounds {meta['load_before_min']:.2f}-{meta['load_before_max']:.2f}"
             f"{' (noisy)' if meta['noisy'] else ''}.", "",
             "| keep-alive, 32 in flight | requests/s | gateway CPU ms per 1000 | nginx CPU ms "
             "per 1000 |", "|---|---|---|---|"]
    rps = {}
    for name in rounds[0]["keepalive"]:
        figs = [r["keepalive"][name] for r in rounds]
        rps[name] = med(f["rps"] for f in figs)
        per = {}
        for who in ("gateway", "nginx"):
            values = [f["cpu"].get(who) for f in figs]
            if None not in values:
                per[who] = med(v / f["requests"] * 1e6 for v, f in zip(values, figs))
        shown = [f"{per[who]:.1f}" if who in per else "" for who in ("gateway", "nginx")]
        lines.append(f"| {name} | {rps[name]:,.0f} | {shown[0]} | {shown[1]} |")
    lines += ["", "| bulk | MB/s | gateway CPU s |", "|---|---|---|"]
    mbs = {}
    for name in rounds[0]["bulk"]:
        figs = [r["bulk"][name] for r in rounds]
        mbs[name] = med(f["mb_per_s"] for f in figs)
        lines.append(f"| {name} | {mbs[name]:,.0f} | "
                     f"{med(f['cpu'].get('gateway', 0) for f in figs):.2f} |")
    ratios = [
        ("tunnel h2 4x8 / tunnel h1 32", rps["tunnel h2 4x8"] / rps["tunnel h1 32"]),
        ("tunnel h2 32x1 / tunnel h1 32", rps["tunnel h2 32x1"] / rps["tunnel h1 32"]),
        ("tunnel h2 4x8 / nginx h2 4x8", rps["tunnel h2 4x8"] / rps["nginx h2 4x8"]),
        ("tunnel h2 32x1 / nginx h2 32x1", rps["tunnel h2 32x1"] / rps["nginx h2 32x1"]),
        ("bulk tunnel http2 / tunnel http1.1", mbs["tunnel http2"] / mbs["tunnel http1.1"]),
        ("bulk tunnel http2 / nginx http2", mbs["tunnel http2"] / mbs["nginx http2"]),
    ]
    lines += ["", "| same-run ratio | value |", "|---|---|"]
    lines += [f"| {name} | {value:.2f} |" for name, value in ratios]
    return "\n".join(lines) + "\n"


def main():
    args = parse_args()
    args.work = os.path.abspath(args.work)
    procs = start_run(args.work)
    try:
        rounds = measure(args, procs)
    except Failure as e:
        print("benchmark failed: " + str(e), file=sys.stderr)
        return 1
    finally:
        procs.stop_all()
    if args.quick:
        print("quick HTTP/2 benchmark: every path and shape relayed correctly")
        return 0
    loads = [r["load_before"] for r in rounds]
    meta = {"date": time.strftime("%Y-%m-%d %H:%M"), "machine": machine(), "runs": args.runs,
            "load_before_min": min(loads), "load_before_max": max(loads),
            "noisy": max(loads) > NOISY_ABOVE}
    text = table(rounds, meta)
    print(text)
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, "http2-latest.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.results, "http2-latest.json"), "w") as f:
        json.dump({"meta": meta, "rounds": rounds}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
