#!/usr/bin/env python3
"""The no-drop lab, on loopback: the built gateway with -tokens-file and -public-tls, 50 tunnels
of real clients to real local servers (local_server.py), and visitors (visitors.py) that keep a
load of keep-alive requests over HTTP and HTTPS, three WebSockets and a slow upload and download
going while events (events.py) happen to the gateway one after another. For each event it
measures the tunnels dropped, the clients that exited, the failed requests, the WebSocket
messages lost, the transfers' hashes, the time until every tunnel serves again and the version
that answers then; prints them as a table, writes them to the JSON file, and exits 1 when an
event missed a target (0 tunnels dropped, 0 clients exited but the one whose token was removed,
0 failed requests, 0 messages lost or reordered, hashes equal), 77 when every event but the
quiet one was skipped.
The kill -9 event runs the gateway as the repo's systemd unit: in_container.sh boots the
container and runs the lab in its network; the lab then moves its tunnels to the unit (new
clients on the same ports) before it. What was in flight at the crash may end with it (requests
under way, each WebSocket once, a transfer cut), and nothing else.
    usage: lab.py <ombrelian-gateway> <ombrelian-tunnel> <figures.json>
                  [--other-gateway BINARY] [--events quiet,restart,...] [--tunnels 50]
                  [--container PID --unit-settings FOLDER | --without-systemd WHY]"""
import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import events
import processes
import visitors
from processes import wait_for
from unit import UnitGateway

SERVERS_PER_PROCESS = 5
LOAD_THREADS = 25
LOAD_RATE = 250  # requests a second in all
WEBSOCKET_INTERVAL = 0.02
RECOVERY_LIMIT = 20  # seconds an event's tunnels get to serve again
TRANSFER_SECONDS = {"ten upgrades": 40}  # how long a transfer takes, so that it spans the event
TRANSFER_DEFAULT_SECONDS = 10


class Tunnel:
    def __init__(self, lab, index, token, server_port):
        self.lab, self.token, self.server_port = lab, token, server_port
        self.subdomain = f"nd-{index}"
        self.label = f"client-{index}"
        self.process = None
        self.retired = False

    def target(self, scheme):
        port = self.lab.gateway.public if scheme == "http" else self.lab.gateway.public_tls
        return visitors.Target(self.subdomain, scheme, port, self.lab.ca_file)

    def start(self):
        self.process = processes.start(self.lab.work, self.label, [
            self.lab.client_binary, "-gateway", f"127.0.0.1:{self.lab.gateway.control}",
            "-subdomain", self.subdomain, "-token", self.token, str(self.server_port)])

    def online(self):
        return "Online" in processes.read(self.lab.work, self.label + ".out")


class Lab:
    def __init__(self, arguments):
        self.work = tempfile.mkdtemp(prefix="no-drop-lab.")
        self.client_binary = arguments.client
        self.other_gateway = arguments.other_gateway or arguments.gateway
        self.tokens_path = os.path.join(self.work, "tokens")
        self.handover_path = os.path.join(self.work, "handover")
        self.ca_file = os.path.join(self.work, "ca.crt")
        self.notes = []
        self.upgrades = 0
        self.tunnels = []
        self.spare_ports = []
        self.tunnel_count = arguments.tunnels
        self.container, self.unit_settings = arguments.container, arguments.unit_settings
        self.without_systemd = arguments.without_systemd
        self.load, self.sockets = None, []
        self.crash_in_flight = None  # serials of the requests in flight at a crash
        options = ["-authorize", "token", "-tokens-file", self.tokens_path,
                   "-tls-cert", os.path.join(self.work, "gateway.crt"),
                   "-tls-key", os.path.join(self.work, "gateway.key"),
                   "-max-tunnels-per-address", "64", "-max-public-per-address", "256"]
        if events.UPGRADE:
            # The WebSockets and transfers held across every event finish on the process that
            # carries them: a drain of the default 30 s would cut them, as it is meant to.
            options += ["-handover", self.handover_path, "-drain-wait", "10m"]
        self.gateway = processes.Gateway(self.work, arguments.gateway, options)

    def note(self, text):
        self.notes.append(text)

    def fail(self, text):
        print(f"FAIL: {text}", file=sys.stderr)
        for name in sorted(os.listdir(self.work)):
            if name.startswith(("gateway", "upgrade")) or name == "client-0.log":
                print(f"--- {name}\n{processes.read(self.work, name)[-1500:]}", file=sys.stderr)
        sys.exit(1)

    def make_certificates(self):
        """A CA of the lab's own and the gateway's certificate for every tunnel's name."""
        names = [f"nd-{i}.localhost" for i in range(self.tunnel_count + 1)]
        names.append(f"nd-{events.ADDED_TOKEN}.localhost")
        w = self.work
        steps = [
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-days", "1", "-subj", "/CN=No-drop Lab CA", "-keyout", f"{w}/ca.key",
             "-out", f"{w}/ca.crt", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
            ["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-subj", "/CN=nd-0.localhost", "-keyout", f"{w}/gateway.key",
             "-out", f"{w}/gateway.csr"],
            ["openssl", "x509", "-req", "-in", f"{w}/gateway.csr", "-CA", f"{w}/ca.crt",
             "-CAkey", f"{w}/ca.key", "-set_serial", "0x1001", "-days", "1",
             "-extfile", f"{w}/gateway.ext", "-out", f"{w}/gateway.crt"],
        ]
        with open(f"{w}/gateway.ext", "w") as f:
            f.write("subjectAltName=" + ",".join(f"DNS:{n}" for n in names) +
                    "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        for step in steps:
            done = subprocess.run(step, capture_output=True, timeout=30)
            if done.returncode != 0:
                self.fail(f"openssl: {done.stderr.decode()[-300:]}")

    def write_tokens(self, tokens):
        """Replaces -tokens-file at once, as an operator's editor or a deployment does."""
        with open(self.tokens_path + ".new", "w") as f:
            f.write("".join(t + "\n" for t in tokens))
        os.replace(self.tokens_path + ".new", self.tokens_path)

    def start_local_servers(self):
        folder = os.path.join(self.work, "site")
        os.mkdir(folder)
        self.page = b"<!doctype html><title>no-drop lab</title>\n" + b"<p>tunnel page</p>\n" * 80
        with open(os.path.join(folder, "page.html"), "wb") as f:
            f.write(self.page)
        ports = []
        wanted = self.tunnel_count + 2  # a spare for the client an added token brings
        for i in range((wanted + SERVERS_PER_PROCESS - 1) // SERVERS_PER_PROCESS):
            label = f"local-servers-{i}"
            processes.start(self.work, label, [sys.executable, os.path.join(
                os.path.dirname(__file__), "local_server.py"), str(SERVERS_PER_PROCESS), folder])
            line = wait_for(10, lambda: processes.read(self.work, label + ".out").startswith(
                "ports ") and processes.read(self.work, label + ".out").endswith("\n"))
            if not line:
                self.fail(f"{label} did not start")
            ports += [int(p) for p in processes.read(self.work, label + ".out").split()[1:]]
        return ports

    def start_tunnels(self):
        ports = self.start_local_servers()
        tokens = [f"lab-token-{i}" for i in range(self.tunnel_count)]
        self.write_tokens(tokens)
        error = self.gateway.start()
        if error:
            self.fail(error)
        self.tunnels = [Tunnel(self, i, tokens[i], ports[i]) for i in range(self.tunnel_count)]
        self.spare_ports = ports[self.tunnel_count:]
        for tunnel in self.tunnels:
            tunnel.start()
        if not wait_for(30, lambda: all(t.online() for t in self.tunnels)):
            late = [t.label for t in self.tunnels if not t.online()]
            self.fail(f"clients not online after 30 s: {late[:5]}")

    def add_tunnel(self, token):
        """A new client with `token` and a local server of its own; whether it comes online."""
        tunnel = Tunnel(self, token, token, self.spare_ports.pop(0))
        tunnel.retired = True  # no load until it is online
        tunnel.start()
        self.tunnels.append(tunnel)
        registered = bool(wait_for(10, tunnel.online))
        tunnel.retired = not registered
        return registered

    def retire(self, tunnel):
        """Takes a tunnel out of the load before an event that ends it on purpose."""
        tunnel.retired = True

    def live(self):
        return [t for t in self.tunnels if not t.retired]

    def load_targets(self, index, threads):
        mine = self.live()[index::threads]
        return [(t, scheme) for t in mine for scheme in ("http", "https")]

    def serving_version(self):
        if isinstance(self.gateway, UnitGateway):
            return self.gateway.version()
        pid = self.gateway.pid()
        return processes.version_of(pid) if pid else "none listens"

    def move_to_unit(self):
        """Ends the lab's own gateway (every one it or an upgrade started) and its clients, starts
        the unit on the same ports with the same options, and the clients of the live tunnels
        again; returns once every tunnel serves and every WebSocket echoes again."""
        own = self.gateway
        options, skip = [], False
        for option in own.options:  # the unit's own -handover is in its ExecStart
            if not skip and option != "-handover":
                options.append(option)
            skip = option == "-handover"
        processes.kill_gateways()
        live = self.live()
        for tunnel in live:
            tunnel.process.kill()
            tunnel.process.wait()
        self.gateway = UnitGateway(self.container, self.unit_settings,
                                   (own.control, own.public, own.web, own.public_tls))
        files = [self.tokens_path, os.path.join(self.work, "gateway.crt"),
                 os.path.join(self.work, "gateway.key")]
        error = self.gateway.start(options, files)
        if error:
            self.fail(error)
        for tunnel in live:
            tunnel.start()
        if not wait_for(30, lambda: all(t.online() for t in live)):
            self.fail(f"clients not online on the unit after 30 s: "
                      f"{[t.label for t in live if not t.online()][:5]}")
        seconds, waiting = seconds_until_all_serve(live, time.monotonic())
        if seconds is None:
            self.fail(f"tunnels not serving on the unit: {[t.subdomain for t in waiting][:5]}")
        echoed = [s.counts.snapshot()[0]["echoed"] for s in self.sockets]
        if not wait_for(10, lambda: all(s.counts.snapshot()[0]["echoed"] > e
                                        for s, e in zip(self.sockets, echoed))):
            self.fail("WebSockets do not echo again on the unit")
        time.sleep(1)  # each kept connection of the load has gone to the unit

    def version_of_binary(self, binary):
        return processes.version_of_binary(binary)


def seconds_until_all_serve(tunnels, since):
    """Seconds from `since` until each of `tunnels` has answered on a new connection, or None
    when some have not within the limit; and those."""
    waiting = list(tunnels)
    limit = since + RECOVERY_LIMIT
    with concurrent.futures.ThreadPoolExecutor(10) as pool:
        while True:
            answers = list(pool.map(visitors.serves, waiting))
            waiting = [t for t, served in zip(waiting, answers) if not served]
            if not waiting or time.monotonic() > limit:
                break
            time.sleep(0.2)
    return (None if waiting else round(time.monotonic() - since, 2)), waiting


def difference(after, before):
    return {name: after[0][name] - before[0][name] for name in after[0]}


def measure(lab, name, load, sockets, download_sha256):
    """Runs one event under the load and measures it."""
    figures = {"event": name}
    reason = events.skip_reason(name, lab)
    if reason:
        figures["skipped"] = reason
        return figures
    live = lab.live()
    if len(live) < 6:
        figures["skipped"] = "too few tunnels left: an event before this one dropped them"
        return figures
    crash = name in events.UNDER_UNIT
    if crash:
        lab.move_to_unit()
    before = [load.counts.snapshot(), *(s.counts.snapshot() for s in sockets)]
    failures_before, retries_before = len(load.failed_serials), len(load.retried_serials)
    seconds = TRANSFER_SECONDS.get(name, TRANSFER_DEFAULT_SECONDS)
    upload = visitors.Transfer("upload", live[4], "http", seconds, download_sha256)
    download = visitors.Transfer("download", live[5], "https", seconds, download_sha256)
    time.sleep(1.5)  # both under way before the event
    began = time.monotonic()
    facts = events.EVENTS[name](lab)
    event_ended = time.monotonic()
    expected = set(facts.pop("expected exits", []))
    afterwards = facts.pop("afterwards", None)
    watched = [t for t in live if t.subdomain not in expected]
    figures["seconds the event took"] = round(event_ended - began, 2)
    figures["seconds until every tunnel serves"], not_serving = seconds_until_all_serve(
        watched, event_ended)
    serving_again = [s.counts.snapshot()[0] for s in sockets]
    if afterwards:
        facts.update(afterwards())
    figures["upload"] = upload.wait(seconds + 30)
    figures["download"] = download.wait(seconds + 30)
    in_flight = all(t.ended is None or t.ended > event_ended or not t.outcome.startswith("hash")
                    for t in (upload, download))
    time.sleep(1)  # answers under way come back before the counts are read
    exited = [t for t in live if t.process.poll() is not None]
    dropped = [t for t in watched if t in not_serving or t in exited]
    for tunnel in dropped:
        lab.retire(tunnel)  # the events after measure the tunnels left
    requests = difference(load.counts.snapshot(), before[0])
    messages = [difference(s.counts.snapshot(), b) for s, b in zip(sockets, before[1:])]
    failed_serials = load.failed_serials[failures_before:]
    retried_serials = load.retried_serials[retries_before:]
    figures.update({
        "tunnels": len(live),
        "tunnels dropped": len(dropped),
        "clients exited": len(exited),
        "requests answered": requests["ok"],
        "failed requests": requests["failed"],
        "requests sent again": requests["retried"],
        "websocket messages echoed": sum(m["echoed"] for m in messages),
        "websocket messages lost": sum(m["lost"] for m in messages),
        "websocket messages reordered": sum(m["reordered"] for m in messages),
        "websockets ended": sum(m["drops"] for m in messages),
        "websocket messages unanswered when one ended": sum(m["unanswered"] for m in messages),
        "version answering": lab.serving_version(),
        "facts": facts,
    })
    missed = []
    if dropped:
        missed.append(f"tunnels dropped: {[t.subdomain for t in dropped][:5]}")
    if {t.subdomain for t in exited} != expected:
        missed.append(f"clients exited: {[t.subdomain for t in exited][:5]}, "
                      f"expected {sorted(expected)}")
    if crash:
        # What was in flight at the crash may end with it, and nothing else: a request fails
        # only if it was under way, a WebSocket ends at most once and echoes again on the new
        # process, a transfer is cut or completes but never delivers other bytes.
        crashed_with = lab.crash_in_flight
        figures["requests in flight at the crash"] = len(crashed_with)
        figures["of those, failed"] = len(crashed_with.intersection(failed_serials))
        figures["of those, sent again and answered"] = len(crashed_with.intersection(
            retried_serials))
        not_in_flight = set(failed_serials) - crashed_with
        if not_in_flight:
            missed.append(f"failed requests not in flight at the crash: {len(not_in_flight)}: "
                          f"{load.counts.snapshot()[1][-3:]}")
        if figures["websocket messages lost"] or figures["websocket messages reordered"]:
            missed.append("websocket messages lost or reordered on a living connection: "
                          f"{[s.counts.snapshot()[1][-2:] for s in sockets]}")
        if any(m["drops"] > 1 for m in messages):
            missed.append(f"a websocket ended more than once: {[m['drops'] for m in messages]}")
        if not all(s.counts.snapshot()[0]["echoed"] > e["echoed"]
                   for s, e in zip(sockets, serving_again)):
            missed.append("a websocket does not echo again after the crash")
        for kind in ("upload", "download"):
            if figures[kind] in ("hash differs", "still running"):
                missed.append(f"{kind}: {figures[kind]}")
    else:
        if requests["failed"]:
            missed.append(f"failed requests: {load.counts.snapshot()[1][-3:]}")
        if (figures["websocket messages lost"] or figures["websocket messages reordered"] or
                figures["websockets ended"]):
            missed.append("websockets ended, or messages lost or reordered: "
                          f"{[s.counts.snapshot()[1][-2:] for s in sockets]}")
        for kind in ("upload", "download"):
            if figures[kind] != "hash equal":
                missed.append(f"{kind}: {figures[kind]}")
    if not in_flight:
        missed.append(f"a transfer ended before the event did ({figures['seconds the event took']}"
                      " s): the lab measured too little")
    missed += [f"not so: {fact}" for fact, true in facts.items() if not true]
    figures["missed targets"] = missed
    return figures


COLUMNS = [("event", "event"), ("tunnels dropped", "dropped"), ("clients exited", "exited"),
           ("failed requests", "failed"), ("requests in flight at the crash", "in flight"),
           ("requests sent again", "sent again"),
           ("websocket messages lost", "ws lost"), ("websocket messages reordered", "ws reord."),
           ("websockets ended", "ws ended"),
           ("websocket messages unanswered when one ended", "ws unanswered"),
           ("upload", "upload"), ("download", "download"),
           ("seconds the event took", "event s"),
           ("seconds until every tunnel serves", "serves again s"),
           ("version answering", "version")]


def print_table(rows):
    lines = [[short for _, short in COLUMNS]]
    for row in rows:
        if "skipped" in row:
            lines.append([row["event"], f"skipped: {row['skipped']}"])
            continue
        lines.append(["never" if row.get(key, "") is None else str(row.get(key, ""))
                      for key, _ in COLUMNS])
    widths = [max(len(line[i]) for line in lines if i < len(line) and len(line) > 2)
              for i in range(len(COLUMNS))]
    for line in lines:
        if len(line) == 2:
            print(f"{line[0]:<{widths[0]}}  {line[1]}")
        else:
            print("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("gateway")
    parser.add_argument("client")
    parser.add_argument("figures")
    parser.add_argument("--other-gateway")
    parser.add_argument("--events", default=",".join(events.DEFAULT_EVENTS))
    parser.add_argument("--tunnels", type=int, default=50)
    # Given by in_container.sh: the container's init and the folder bound at
    # /etc/ombrelian-gateway there; or why there is no container.
    parser.add_argument("--container", type=int)
    parser.add_argument("--unit-settings")
    parser.add_argument("--without-systemd")
    arguments = parser.parse_args()
    chosen = arguments.events.split(",")
    unknown = [e for e in chosen if e not in events.EVENTS]
    if unknown:
        parser.error(f"no such event: {unknown}; the events: {list(events.EVENTS)}")
    if any(e in events.UNDER_UNIT for e in chosen[:-1]):
        parser.error(f"{sorted(events.UNDER_UNIT)} must come last: the gateway stays the unit")

    processes.take_charge()
    lab = Lab(arguments)
    try:
        lab.make_certificates()
        download_sha256 = visitors.expected_download_sha256()
        lab.start_tunnels()
        live = lab.live()
        load = visitors.Load(lab.load_targets, LOAD_THREADS, LOAD_RATE, lab.page)
        sockets = [visitors.WebSocket(live[1], "http", WEBSOCKET_INTERVAL),
                   visitors.WebSocket(live[2], "https", WEBSOCKET_INTERVAL),
                   visitors.WebSocket(live[3], "http", WEBSOCKET_INTERVAL)]
        lab.load, lab.sockets = load, sockets
        load.start()
        for socket in sockets:
            socket.start()
        rows = []
        for name in chosen:
            row = measure(lab, name, load, sockets, download_sha256)
            if "skipped" in row:
                print(f"SKIP: {name}: {row['skipped']}", flush=True)
            rows.append(row)
        load.stop()
        for socket in sockets:
            socket.stop()
    finally:
        shutil.rmtree(lab.work, ignore_errors=True) if not os.environ.get("KEEP_LAB") else None
    report = {"load average": os.getloadavg(), "tunnels": arguments.tunnels,
              "requests a second": LOAD_RATE, "events": rows}
    with open(arguments.figures, "w") as f:
        json.dump(report, f, indent=2)
    print_table(rows)
    print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}; figures in "
          f"{arguments.figures}")
    missed = [(row["event"], m) for row in rows for m in row.get("missed targets", [])]
    for row in rows:
        for fact, true in row.get("facts", {}).items():
            print(f"{row['event']}: {fact}: {'yes' if true else 'no'}")
    for event, text in missed:
        print(f"MISSED: {event}: {text}", file=sys.stderr)
    for text in lab.notes:
        print(f"note: {text}", file=sys.stderr)
    if missed:
        return 1
    if all("skipped" in row for row in rows if row["event"] != "quiet"):
        print("SKIP: every event but the quiet run was skipped (the table says why): only the "
              "quiet run was measured", file=sys.stderr)
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
