#!/usr/bin/env python3
"""The link benchmark: a visitor reaching a developer host's nginx across a delayed link, in
network namespaces of its own (link_net.py), directly, through ssh -R, and through the gateway
and the client in both stream modes (and, when given, an older build as tunnel-before). Over
HTTPS, Chromium alone, from a visitor near the gateway and one far from it: the gateway's
-public-tls over HTTP/2 (tunnel-h2) and with HTTP/2 off in the browser (tunnel-https1), and
the developer host's nginx over HTTPS with HTTP/2 (direct-https).

Started as root by bench/link.sh, which installs the tools and builds the programs. The paths
are interleaved within each round; the table gives the medians over the rounds and the
same-run ratios against ssh -R and direct. Every process started here is ended by its PID on
the way out and the namespaces are removed; every wait has a bound, and so has the whole run.
"""

import argparse
import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import link_report
from bench import NOISY_ABOVE, machine, settle
from link_net import (DEVELOPER_ADDRESS, DEVELOPER_NAME, DOMAIN, GATEWAY_ADDRESS, LinkNet,
                      NetFailure)
from link_paths import (Direct, LinkSsh, LinkTunnel, Origin, browser_home, https_paths,
                        make_certificates)
from link_site import ASSETS, IMAGES, SCRIPTS
from procs import Failure, Processes, load_average

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE_CONNECTIONS = 6  # what a browser opens to one host over HTTP/1.1
# A visitor's first page comes after a few sequential requests (a link followed, a form sent);
# later pages come after idle gaps, which the tunnel's ready streams (4 s by default) may or
# may not outlive.
SEQUENTIAL_BEFORE_PAGE = 3
GAPS = link_report.GAPS
BLANK = "data:text/html,<p>warm</p>"  # a warm-up load that leaves every path idle
PATHS = ("direct", "ssh", "tunnel-request", "tunnel-connection")
HTTPS_PATHS = link_report.HTTPS_ORDER


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--client", required=True)
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--baseline-client", help="an older client build, measured as tunnel-before")
    ap.add_argument("--baseline-gateway", help="the gateway of that older build")
    ap.add_argument("--work", required=True, help="folder for configs, logs and the site")
    ap.add_argument("--results", required=True, help="folder for link-latest.{md,json}")
    ap.add_argument("--prefix", required=True, help="prefix of the namespaces' names")
    ap.add_argument("--delay", type=int, default=20,
                    help="one-way delay of the link in ms (default 20: a 40 ms round trip)")
    ap.add_argument("--runs", type=int, help="interleaved rounds (default 5, quick 1)")
    ap.add_argument("--paths", help="comma-separated: " + ",".join(PATHS + HTTPS_PATHS) +
                    ",tunnel-before")
    ap.add_argument("--visitor", choices=("near", "far", "both"), default="both",
                    help="where the HTTPS paths' visitor is: on the gateway's LAN, behind a "
                         "delayed link of its own, or both (default)")
    ap.add_argument("--visitor-delay", type=int,
                    help="one-way delay of the far visitor's link in ms (default: --delay)")
    ap.add_argument("--browser-loads", type=int,
                    help="Chromium's loads of each HTTPS path a round (default 3, quick 1)")
    ap.add_argument("--requests", type=int, help="keep-alive requests a round (default 50)")
    ap.add_argument("--connections", type=int,
                    help="requests on new connections a round (default 20)")
    ap.add_argument("--pages", type=int, help="page loads a round by the Python client "
                                               "(default 3)")
    ap.add_argument("--settle", type=int, help="longest wait before a round for the load "
                                                "average to fall below 1.5, s (default 60)")
    ap.add_argument("--bound", type=int, default=3600, help="the whole run's limit, s")
    ap.add_argument("--quick", action="store_true",
                    help="one short round: checks that every path answered, no figures")
    args = ap.parse_args()
    if bool(args.baseline_client) != bool(args.baseline_gateway):
        ap.error("--baseline-client and --baseline-gateway go together")
    for name in ("client", "gateway", "baseline_client", "baseline_gateway"):
        if getattr(args, name):  # named in full in the table and the logs
            setattr(args, name, os.path.abspath(getattr(args, name)))
    small = args.quick
    args.runs = args.runs or (1 if small else 5)
    args.requests = args.requests or (5 if small else 50)
    args.connections = args.connections or (3 if small else 20)
    args.pages = args.pages or (1 if small else 3)
    args.settle = args.settle if args.settle is not None else (0 if small else 60)
    args.browser_loads = args.browser_loads or (1 if small else 3)
    args.visitor_delay = args.visitor_delay if args.visitor_delay is not None else args.delay
    known = PATHS + HTTPS_PATHS + (("tunnel-before",) if args.baseline_client else ())
    wanted = args.paths.split(",") if args.paths else known
    unknown = [p for p in wanted if p not in known]
    if unknown:
        ap.error(f"unknown paths {unknown} (known: {', '.join(known)})")
    args.paths = [p for p in link_report.PATH_ORDER if p in wanted]
    args.https = [p for p in HTTPS_PATHS if p in wanted]
    # The visitor's place only matters to the HTTPS paths; the others keep the near one.
    args.visitors = ([] if not args.https else
                     list(link_report.VISITORS) if args.visitor == "both" else [args.visitor])
    return args


def start_paths(args, procs, net, work, origin):
    made = {}
    for name in args.paths:
        if name == "direct":
            made[name] = Direct(origin)
        elif name == "ssh":
            made[name] = LinkSsh(procs, net, work)
        elif name == "tunnel-request":  # the gateway's default mode
            made[name] = LinkTunnel(name, procs, net, work, args.client, args.gateway)
        elif name == "tunnel-connection":
            made[name] = LinkTunnel(name, procs, net, work, args.client, args.gateway,
                                    ["-streams", "connection"])
        elif name == "tunnel-before":
            made[name] = LinkTunnel(name, procs, net, work, args.baseline_client,
                                    args.baseline_gateway)
    return made


def url(path):
    return f"http://{path.host}/" if path.port == 80 else f"http://{path.host}:{path.port}/"


def visit(net, path, mode, n=None):
    """link_client.py on the visitor host; its milliseconds."""
    argv = [sys.executable, os.path.join(HERE, "link_client.py"), mode, path.host, str(path.port)]
    if n is not None:
        argv.append(str(n))
    done = subprocess.run(net.on(net.visitor, argv), capture_output=True, text=True, timeout=180)
    if done.returncode != 0:
        raise Failure(f"{path.name}: the visitor's {mode} failed: {done.stderr.strip()}")
    return json.loads(done.stdout)["ms"]


def run_browser(net, host, page, home=None):
    """link_browser.mjs on that host with `page` (its JSON argument, the page's site and the
    names' rules added); its answer. With `home`, Chromium trusts the CA of its NSS database."""
    rules = (f"MAP {DOMAIN} {GATEWAY_ADDRESS}, MAP *.{DOMAIN} {GATEWAY_ADDRESS}, "
             f"MAP {DEVELOPER_NAME} {DEVELOPER_ADDRESS}")
    page = {"rules": rules, "assets": ASSETS, "images": IMAGES, "scripts": SCRIPTS, **page}
    env = ["env", f"HOME={home}"] if home else []
    done = subprocess.run(net.on(host, [*env, "node", os.path.join(HERE, "link_browser.mjs"),
                                        json.dumps(page)]),
                          capture_output=True, text=True, timeout=180)
    if done.returncode != 0:
        raise Failure(f"Chromium failed: {done.stderr.strip()[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def browse(net, paths, warm=None, not_before=None):
    """link_browser.mjs on the visitor host: ({path: loadEventEnd of one load through it},
    {path: when that load ended, time.monotonic()}). With `warm` its untimed first load goes
    there; with `not_before` (time.monotonic()) no timed load starts earlier."""
    answer = run_browser(net, net.visitor, {"paths": [[p.name, url(p)] for p in paths.values()],
                                            "warm": warm, "notBefore": not_before})
    return answer["ms"], answer["ended"]


def https_round(args, net, https, home, run, r):
    """Chromium's loads of the HTTPS paths from each visitor: r["https_near"] and the like, each
    path's median of its loads, and r["https_used_near"] and the like, the protocols it came
    over. One browser offers HTTP/2, another does not; which goes first alternates by round.
    Each first loads the tunnel's page untimed (else its first path's), so that both find
    the tunnel as warm."""
    warm = next((p.url for p in https.values() if p.name.startswith("tunnel-")), None)
    order = (True, False) if run % 2 == 0 else (False, True)
    for visitor in args.visitors:
        host = net.visitor if visitor == "near" else net.far_visitor
        ms, used = {}, {}
        for http2 in order:
            group = [p for p in https.values() if p.http2 == http2]
            if not group:
                continue
            answer = run_browser(net, host, {
                "paths": [[p.name, p.url] for p in group], "warm": warm or group[0].url,
                "loads": args.browser_loads, "http2": http2,
                "protocols": {p.name: p.protocol for p in group}}, home)
            for p in group:
                ms[p.name] = link_report.median(answer["all"][p.name])
                used[p.name] = answer["used"][p.name]
        r[f"https_{visitor}"], r[f"https_used_{visitor}"] = ms, used


def fresh_tunnels(paths):
    """Each tunnel path gets a new tunnel: nothing the gateway learned of the last one holds."""
    for p in paths.values():
        if hasattr(p, "restart_client"):
            p.restart_client()


def wait_idle(last_used, name, gap):
    """Sleeps until the path has been idle `gap` seconds."""
    time.sleep(max(0.0, last_used[name] + gap - time.monotonic()))


def visitor_shapes(args, net, paths, r):
    """A page as a visitor's first on a fresh tunnel, after a few sequential requests, then
    after each idle gap; each path's gap is its own, so the gaps of the paths overlap. Python's
    page load, then Chromium's, the same way."""
    last_used = {}
    fresh_tunnels(paths)
    r["page_first"] = {}
    for p in paths.values():
        visit(net, p, "connections", SEQUENTIAL_BEFORE_PAGE)
        r["page_first"][p.name] = visit(net, p, "page", PAGE_CONNECTIONS)[0]
        last_used[p.name] = time.monotonic()
    for gap in GAPS:
        r[f"page_gap{gap}"] = {}
        for p in paths.values():
            wait_idle(last_used, p.name, gap)
            r[f"page_gap{gap}"][p.name] = visit(net, p, "page", PAGE_CONNECTIONS)[0]
            last_used[p.name] = time.monotonic()
    fresh_tunnels(paths)
    r["browser_first"] = {}
    for p in paths.values():
        visit(net, p, "connections", SEQUENTIAL_BEFORE_PAGE)
        ms, ended = browse(net, {p.name: p}, warm=BLANK)
        r["browser_first"][p.name] = ms[p.name]
        last_used[p.name] = ended[p.name]
    for gap in GAPS:
        r[f"browser_gap{gap}"] = {}
        for p in paths.values():
            ms, ended = browse(net, {p.name: p}, warm=BLANK,
                               not_before=last_used[p.name] + gap)
            r[f"browser_gap{gap}"][p.name] = ms[p.name]
            last_used[p.name] = ended[p.name]


def one_round(args, net, paths):
    r = {"keepalive": {}, "connections": {}, "page": {}}
    if not paths:
        return {}
    for p in paths.values():
        r["keepalive"][p.name] = link_report.median(visit(net, p, "keepalive", args.requests))
    for p in paths.values():
        r["connections"][p.name] = link_report.median(visit(net, p, "connections",
                                                            args.connections))
    loads = {name: [] for name in paths}
    for _ in range(args.pages):
        for p in paths.values():
            loads[p.name] += visit(net, p, "page", PAGE_CONNECTIONS)
    r["page"] = {name: link_report.median(ms) for name, ms in loads.items()}
    r["browser"] = browse(net, paths)[0]
    visitor_shapes(args, net, paths, r)
    return r


def measure(args, procs, net, work):
    net.up(args.delay, work, args.visitor_delay if "far" in args.visitors else None)
    net.wait_link()
    rtt = {"visitor": net.rtt_ms(net.visitor, DEVELOPER_ADDRESS),
           "gateway": net.rtt_ms(net.gateway, DEVELOPER_ADDRESS)}
    if net.has_far_visitor:
        rtt["far_gateway"] = net.rtt_ms(net.far_visitor, GATEWAY_ADDRESS)
        rtt["far_developer"] = net.rtt_ms(net.far_visitor, DEVELOPER_ADDRESS)
    tls = home = None
    if args.https:
        ca, chain, key = make_certificates(work)
        home, tls = browser_home(work, ca), (chain, key)
    origin = Origin(procs, net, work, tls)
    paths = start_paths(args, procs, net, work, origin)
    https = {}
    if args.https:
        https, _ = https_paths(args.https, procs, net, work, args.client, args.gateway, origin,
                               tls)
    for p in paths.values():
        visit(net, p, "check")  # every byte of the page, its assets and /small
    rounds = []
    for run in range(args.runs):
        load_before = settle(args.settle)
        if load_before > NOISY_ABOVE and not args.quick:
            print(f"warning: load average {load_before:.2f} before round {run + 1}, above "
                  f"{NOISY_ABOVE}: this round is noisy", file=sys.stderr)
        r = one_round(args, net, paths)
        if https:
            https_round(args, net, https, home, run, r)
        for p in list(paths.values()) + list(https.values()):
            if not p.alive():
                raise Failure(f"a process of the {p.name} path ended; see the logs in {work}")
        r.update(run=run + 1, load_before=load_before, load_after=load_average())
        rounds.append(r)
        print(f"round {run + 1}/{args.runs} done (load before {load_before:.2f}, after "
              f"{r['load_after']:.2f})", file=sys.stderr)
    return rounds, rtt


def write_results(args, rounds, rtt):
    before = [r["load_before"] for r in rounds]
    after = [r["load_after"] for r in rounds]
    meta = {"date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), "machine": machine(),
            "runs": args.runs, "quick": args.quick, "delay_ms": args.delay,
            "rtt_visitor_ms": rtt["visitor"], "rtt_gateway_ms": rtt["gateway"],
            "visitors": args.visitors, "visitor_delay_ms": args.visitor_delay,
            "browser_loads": args.browser_loads,
            "requests": args.requests, "connections": args.connections, "pages": args.pages,
            "assets": ASSETS, "page_connections": PAGE_CONNECTIONS,
            "sequential_before_page": SEQUENTIAL_BEFORE_PAGE,
            "noisy_above": NOISY_ABOVE, "noisy": max(before) > NOISY_ABOVE,
            "load_before_min": min(before), "load_before_max": max(before),
            "load_after_min": min(after), "load_after_max": max(after)}
    notes = []
    if "tunnel-request" in args.paths:
        notes.append("tunnel-request is the gateway in its default -streams request.")
    if "tunnel-connection" in args.paths:
        notes.append("tunnel-connection is the gateway with -streams connection.")
    if notes:
        notes.append("Each tunnel's client runs on the developer host and reaches its gateway "
                     "by name.")
    if "tunnel-before" in args.paths:
        notes.append(f"tunnel-before is the older build {args.baseline_client} with "
                     f"{args.baseline_gateway}, in its default mode, in the same rounds.")
    if args.https:
        notes.append("Over HTTPS, one gateway on the gateway host serves -public-tls with a "
                     "certificate from a CA of the benchmark's own that Chromium trusts; "
                     "tunnel-h2 is Chromium as it comes, tunnel-https1 Chromium with "
                     "--disable-http2, direct-https the developer host's nginx over TLS with "
                     "HTTP/2 on.")
    meta["path_notes"] = " ".join(notes)
    if "far_gateway" in rtt:
        meta["rtt_far_gateway_ms"] = rtt["far_gateway"]
        meta["rtt_far_developer_ms"] = rtt["far_developer"]
    s = link_report.summarise(rounds)
    text = link_report.table(s, meta)
    print(text)
    if args.quick:
        print("quick link benchmark: every path answered correctly "
              f"({', '.join(args.paths + args.https)}; the HTTPS ones over the protocol each "
              f"should, from the {' and '.join(args.visitors)} visitor)")
        return 0
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, "link-latest.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.results, "link-latest.json"), "w") as f:
        json.dump({"meta": meta, "summary": s, "rounds": rounds}, f, indent=1)
    if meta["noisy"]:
        print(f"warning: noisy run (load average up to {max(before):.2f} before a round)",
              file=sys.stderr)
    return 0


def main():
    args = parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    def on_signal(signum, frame):
        raise KeyboardInterrupt
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)

    def on_alarm(signum, frame):
        raise Failure(f"the run took longer than its bound of {args.bound} s")
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(args.bound)
    procs, net = Processes(), LinkNet(args.prefix)
    try:
        rounds, rtt = measure(args, procs, net, work)
    except (Failure, NetFailure, subprocess.SubprocessError) as e:
        print(f"link benchmark failed: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("link benchmark interrupted", file=sys.stderr)
        return 130
    finally:
        signal.alarm(0)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)  # the cleanup itself is not cut short
        procs.stop_all()
        net.down()
    return write_results(args, rounds, rtt)


if __name__ == "__main__":
    sys.exit(main())
