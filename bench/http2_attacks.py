#!/usr/bin/env python3
"""A one-off measurement of what each HTTP/2 attack costs the gateway: the attack suite's rig
(tests/gateway/http2/h2_rig.py: the built gateway over TLS, a real tunnel client and local
server on loopback), each attack kept up for a few seconds by a process of its own, one
connection after another. Prints, per attack, the gateway's CPU per second of attack (user and
system time from /proc/PID/stat), its peak resident size (VmHWM, reset before each attack), and
the latency of another visitor's HTTP/1.1 requests over TLS through the same tunnel (median and
p99) during the attack, beside the same without an attack. Not a test: it asserts nothing. Run
it on a quiet machine; it prints the load average before and after.
  usage: http2_attacks.py <ombrelian-gateway> <ombrelian-tunnel> [seconds per attack [attack...]]"""
import multiprocessing
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "gateway", "http2"))
import h2_rig  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # the peak resident size starts again from the current one
    except OSError:
        pass


def repeat(rig, attack, seconds):
    """One connection after another, each attacked and read until the gateway ends it."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            visitor = h2_rig.Visitor(rig)
        except (OSError, h2_rig.RigError):
            time.sleep(0.01)
            continue
        try:
            attack(visitor)
            visitor.until_closed(min(1.0, max(0.0, deadline - time.monotonic())))
        finally:
            visitor.close()


def zero_windows(rig, seconds):
    """Connections whose streams all wait for a window never opened, held for the time."""
    visitors = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and len(visitors) < 16:
        visitor = h2_rig.Visitor(rig, settings={0x4: 0})
        for _ in range(32):
            visitor.request("/big.bin")
        visitors.append(visitor)
    while time.monotonic() < deadline:
        for visitor in visitors:
            visitor.read_frames(0.05)
    for visitor in visitors:
        visitor.close()


def bomb_again(visitor):
    h2_rig.hpack_bomb(visitor)
    visitor.read_frames(0.5)


ATTACKS = [
    ("rapid reset", h2_rig.rapid_reset),
    ("CONTINUATION flood", h2_rig.continuation_flood),
    ("header block past its bound", h2_rig.header_block_size),
    ("HPACK bomb", bomb_again),
    ("SETTINGS flood", h2_rig.settings_flood),
    ("PING flood", h2_rig.ping_flood),
    ("PRIORITY flood", h2_rig.priority_flood),
    ("tiny WINDOW_UPDATE flood", h2_rig.tiny_window_updates),
    ("RST_STREAM flood", h2_rig.reset_flood),
    ("empty DATA flood", h2_rig.empty_data_flood),
    ("unknown frame flood", h2_rig.unknown_frames),
    ("stream count past the bound", h2_rig.too_many_streams),
]


def attacker(rig, name, attack, seconds):
    if name == "zero window":
        zero_windows(rig, seconds)
    else:
        repeat(rig, attack, seconds)


def latencies_ms(results):
    times = sorted(t * 1000 for status, t in results if status == 200)
    if not times:
        return float("nan"), float("nan")
    return statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))]


def measure(rig, name, attack, seconds):
    pid = rig.gateway.pid
    reset_peak(pid)
    prober = h2_rig.Prober(rig, pause=0.01)
    cpu_before = cpu_seconds(pid)
    started = time.monotonic()
    if attack is None and name == "without an attack":
        prober.start()
        time.sleep(seconds)
    else:
        process = multiprocessing.Process(target=attacker, args=(rig, name, attack, seconds))
        process.start()
        prober.start()
        process.join(seconds + 30)
        if process.is_alive():
            process.terminate()
            process.join()
    results = prober.stop()
    elapsed = time.monotonic() - started
    cpu = (cpu_seconds(pid) - cpu_before) / elapsed
    median, p99 = latencies_ms(results)
    failed = sum(1 for status, _ in results if status != 200)
    h2_rig.probe(rig, "/events/release")
    return cpu, peak_kib(pid), median, p99, len(results), failed


def main():
    gateway, client = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 4.0
    with open("/proc/loadavg") as f:
        print(f"load average before: {f.read().split()[0]} (on {os.cpu_count()} cores)")
    rig = h2_rig.Rig(gateway, client, ["-answer-idle", "60s"])
    print(f"{'attack':30} {'CPU s/s':>8} {'peak RSS':>10} {'median ms':>10} {'p99 ms':>8} "
          f"{'probes':>7} {'failed':>7}")
    rows = [("without an attack", None)] + ATTACKS + [("zero window", None)]
    if len(sys.argv) > 4:
        rows = [row for row in rows if row[0] in ("without an attack", *sys.argv[4:])]
    for name, attack in rows:
        cpu, peak, median, p99, count, failed = measure(rig, name, attack, seconds)
        print(f"{name:30} {cpu:8.2f} {peak / 1024:8.1f} MiB {median:10.1f} {p99:8.1f} "
              f"{count:7} {failed:7}", flush=True)
    alive = rig.gateway_alive() and h2_rig.serves_http2(rig)
    rig.stop()
    with open("/proc/loadavg") as f:
        print(f"load average after: {f.read().split()[0]}; the gateway served HTTP/2 after it "
              f"all: {'yes' if alive else 'NO'}")


if __name__ == "__main__":
    main()
