#!/usr/bin/env python3
"""The link benchmark's network: four network namespaces of its own (five with the far
visitor), with addresses from 198.18.0.0/15 that exist only inside them, no route out, and names
from /etc/netns/NAME/hosts.

        visitor ─┐
                 ├─ brA ─ tapA ─ vde hub ─ wirefilter -d MS ─ tapB ─ brB ─ developer
        gateway ─┘   │
    far visitor ─ brC ─ tapD ─ wirefilter -d VMS ─ vde hub ─ tapC ┘
                       (all of the bridges, taps and daemons in the wire namespace)

The visitor and the gateway host share a LAN (brA, no delay); the developer host is one
delayed link away from both. The far visitor, when asked for, is on that LAN too, but behind a
delayed link of its own: it is far from the gateway, and from the developer host by both links.
This kernel has no netem, so vde2's wirefilter delays each direction in user space. As a
command, for link.sh's trap and its skip check:
    link_net.py down PREFIX          ends every process in the namespaces by PID, removes them
    link_net.py unavailable PREFIX   prints why the network cannot be made here, or nothing
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

DOMAIN = "tunnel.test"
GATEWAY_NAME = "gateway." + DOMAIN
DEVELOPER_NAME = "developer.test"
GATEWAY_ADDRESS = "198.18.31.1"
DEVELOPER_ADDRESS = "198.18.31.2"
VISITOR_ADDRESS = "198.18.31.3"
FAR_VISITOR_ADDRESS = "198.18.31.4"


class NetFailure(Exception):
    pass


def ip(*args):
    done = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20)
    if done.returncode != 0:
        raise NetFailure(f"ip {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


class LinkNet:
    def __init__(self, prefix):
        self.visitor = prefix + "-visitor"
        self.gateway = prefix + "-gateway"
        self.developer = prefix + "-developer"
        self.wire = prefix + "-wire"
        self.far_visitor = prefix + "-farvisitor"
        self.namespaces = (self.visitor, self.far_visitor, self.gateway, self.developer,
                           self.wire)
        self.has_far_visitor = False

    @staticmethod
    def on(host, argv):
        """The argv run on that host. `ip netns exec` execs the command, so its PID is the
        command's, and it mounts the host's /etc/netns files over /etc."""
        return ["ip", "netns", "exec", host, *argv]

    def up(self, delay_ms, folder, far_visitor_delay_ms=None):
        """With `far_visitor_delay_ms`, also the far visitor behind its own delayed link."""
        self.has_far_visitor = far_visitor_delay_ms is not None
        for ns in self.namespaces:
            if ns == self.far_visitor and not self.has_far_visitor:
                continue
            ip("netns", "add", ns)
            ip("-n", ns, "link", "set", "lo", "up")
        # The gateway host takes TCP Fast Open as a server too, as its operator sets it (Linux's
        # default is client only, which is what the developer host keeps).
        subprocess.run(self.on(self.gateway, ["sysctl", "-qw", "net.ipv4.tcp_fastopen=3"]),
                       check=True, timeout=20)
        bridges = ("brA", "brB", "brC") if self.has_far_visitor else ("brA", "brB")
        for bridge in bridges:
            ip("-n", self.wire, "link", "add", bridge, "type", "bridge")
        # Only the developer host and the gateway's name need to be known: the visitor reaches
        # the developer host (direct), the gateway host (ssh -R, tunnel) and the tunnel names.
        visitor_names = [(GATEWAY_ADDRESS, f"{GATEWAY_NAME} {DOMAIN} bench.{DOMAIN}"),
                         (DEVELOPER_ADDRESS, DEVELOPER_NAME)]
        names = {self.visitor: visitor_names, self.far_visitor: visitor_names,
                 self.gateway: [(GATEWAY_ADDRESS, GATEWAY_NAME)],
                 self.developer: [(GATEWAY_ADDRESS, GATEWAY_NAME)]}
        hosts = [(self.visitor, VISITOR_ADDRESS, "brA", "visitor"),
                 (self.gateway, GATEWAY_ADDRESS, "brA", "gateway"),
                 (self.developer, DEVELOPER_ADDRESS, "brB", "developer")]
        if self.has_far_visitor:
            hosts.append((self.far_visitor, FAR_VISITOR_ADDRESS, "brC", "farvisitor"))
        for host, address, bridge, port in hosts:
            ip("-n", host, "link", "add", "eth0", "type", "veth", "peer", "name", port,
               "netns", self.wire)
            ip("-n", self.wire, "link", "set", port, "master", bridge, "up")
            ip("-n", host, "addr", "add", address + "/24", "dev", "eth0")
            ip("-n", host, "link", "set", "eth0", "up")
            self._name_file(host, names[host])
        taps = [("tapA", "brA"), ("tapB", "brB")]
        if self.has_far_visitor:
            taps += [("tapC", "brA"), ("tapD", "brC")]
        for tap, bridge in taps:
            ip("-n", self.wire, "tuntap", "add", "dev", tap, "mode", "tap")
            ip("-n", self.wire, "link", "set", tap, "master", bridge, "up")
        for bridge in bridges:
            ip("-n", self.wire, "link", "set", bridge, "up")
        self._start_wire("tapA", "tapB", delay_ms, folder, "vde")
        if self.has_far_visitor:
            self._start_wire("tapC", "tapD", far_visitor_delay_ms, folder, "vde-visitor")

    def _name_file(self, host, entries):
        folder = f"/etc/netns/{host}"
        os.makedirs(folder, exist_ok=True)
        # No name server: glibc then asks 127.0.0.1 inside the namespace, where nothing answers.
        with open(os.path.join(folder, "resolv.conf"), "w") as f:
            f.write("# names come from the hosts file only\n")
        with open(os.path.join(folder, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")  # IPv4 only: the local servers listen there
            for address, name in entries:
                f.write(f"{address} {name}\n")

    def _start_wire(self, hub_tap, far_tap, delay_ms, folder, name):
        """vde_switch as a hub on hub_tap and wirefilter from it to far_tap, both daemons in the
        wire namespace (down() ends them by PID). wirefilter reads commands from its standard
        input and ends at its end, hence `sleep infinity |`; never dpipe, which damages
        packets."""
        sock = os.path.join(folder, name)
        with open(os.path.join(folder, name + "-switch.log"), "wb") as log:
            subprocess.run(self.on(self.wire, ["vde_switch", "--daemon", "--hub", "--tap", hub_tap,
                                               "--sock", sock]),
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True,
                           timeout=20)
        deadline = time.monotonic() + 5
        while not os.path.exists(os.path.join(sock, "ctl")):
            if time.monotonic() > deadline:
                raise NetFailure("vde_switch made no socket; see " + folder)
            time.sleep(0.1)
        time.sleep(0.5)
        with open(os.path.join(folder, name + "-wirefilter.log"), "wb") as log:
            subprocess.run(self.on(self.wire, [
                "setsid", "-f", "sh", "-c", 'sleep infinity | exec wirefilter "$@"', "wirefilter",
                "-v", f"{sock}:tap://{far_tap}", "-d", str(delay_ms)]),
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True, timeout=20)

    def wait_link(self, seconds=20):
        """Until a ping crosses each wire (a hub takes a moment to pass the first one)."""
        crossings = [(self.visitor, DEVELOPER_ADDRESS)]
        if self.has_far_visitor:
            crossings.append((self.far_visitor, GATEWAY_ADDRESS))
        deadline = time.monotonic() + seconds
        while crossings and time.monotonic() < deadline:
            host, address = crossings[0]
            if subprocess.run(self.on(host, ["ping", "-n", "-q", "-c", "1", "-W", "1", address]),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=10).returncode == 0:
                crossings.pop(0)
        if crossings:
            raise NetFailure(f"no ping from {crossings[0][0]} crossed its delayed link in "
                             f"{seconds} s")

    def rtt_ms(self, host, address, count=10):
        """The average round trip that ping measures from a host to an address, in ms, after
        one ping that is not counted (the host's first may wait for an ARP answer)."""
        subprocess.run(self.on(host, ["ping", "-n", "-q", "-c", "1", "-W", "2", address]),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        done = subprocess.run(self.on(host, ["ping", "-n", "-q", "-c", str(count), "-i", "0.2",
                                             "-W", "2", address]),
                              capture_output=True, text=True, timeout=30)
        m = re.search(r"= [\d.]+/([\d.]+)/", done.stdout)
        if done.returncode != 0 or not m:
            raise NetFailure(f"ping {address} from {host}: {done.stdout} {done.stderr}")
        return float(m.group(1))

    def down(self):
        """Ends every process still in a namespace by its PID, then removes the namespaces and
        their /etc/netns folders. Safe to call more than once and after a partial up()."""
        for ns in self.namespaces:
            if os.path.exists(f"/run/netns/{ns}"):
                pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True,
                                      text=True, timeout=20).stdout.split()
                for pid in pids:
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except (ProcessLookupError, ValueError):
                        pass
                subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL, timeout=20)
            shutil.rmtree(f"/etc/netns/{ns}", ignore_errors=True)


def unavailable(prefix):
    """Why the network cannot be made here, or an empty string."""
    if os.getuid() != 0:
        return "not root: network namespaces need root"
    for tool in ("ip", "vde_switch", "wirefilter", "ping"):
        if not shutil.which(tool):
            return f"no {tool} command"
    probe = prefix + "-probe"
    if subprocess.run(["ip", "netns", "add", probe], stderr=subprocess.DEVNULL,
                      timeout=20).returncode != 0:
        return "ip netns add fails here (no network namespaces)"
    try:
        if subprocess.run(["ip", "-n", probe, "tuntap", "add", "dev", "tap0", "mode", "tap"],
                          stderr=subprocess.DEVNULL, timeout=20).returncode != 0:
            return "ip tuntap add fails here (no /dev/net/tun or no tun module)"
    finally:
        subprocess.run(["ip", "netns", "del", probe], stderr=subprocess.DEVNULL, timeout=20)
    return ""


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("down", "unavailable"):
        sys.exit(__doc__)
    if sys.argv[1] == "down":
        LinkNet(sys.argv[2]).down()
    else:
        print(unavailable(sys.argv[2]))
