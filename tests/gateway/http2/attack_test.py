#!/usr/bin/env python3
"""The HTTP/2 attack suite: each attack against the built gateway's -public-tls port, over real
TLS, through a real tunnel to a local server, all on loopback. For each: the gateway's reaction
(GOAWAY with ENHANCE_YOUR_CALM and the connection closed, a protocol error, or the one stream
refused), within a bound; a flooding cause logged once however many connections flood; the
gateway alive and serving HTTP/2; and a plain HTTP/1.1 visitor through the same tunnel served
all along.
  usage: attack_test.py <ombrelian-gateway> <ombrelian-tunnel> [attack name...]"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2_rig  # noqa: E402

PROTOCOL_ERROR, INTERNAL_ERROR, STREAM_CLOSED, REFUSED_STREAM = 0x1, 0x2, 0x5, 0x7
CALM = h2_rig.ENHANCE_YOUR_CALM
ANSWER_IDLE = 2  # seconds: -answer-idle, which bounds a stream whose visitor takes nothing
CLOSE_BOUND = 5  # seconds within which a flooding connection must be closed

# name, attack, how the gateway answers it: ("calm", the logged cause) or ("goaway", code).
FLOODS = [
    ("rapid reset", h2_rig.rapid_reset, ("calm", "rapid reset")),
    ("CONTINUATION flood", h2_rig.continuation_flood, ("calm", "CONTINUATION flood")),
    ("header block past its bound", h2_rig.header_block_size, ("calm", "header block size")),
    ("SETTINGS flood", h2_rig.settings_flood, ("calm", "SETTINGS flood")),
    ("PING flood", h2_rig.ping_flood, ("calm", "PING flood")),
    ("PRIORITY flood", h2_rig.priority_flood, ("calm", "PRIORITY flood")),
    ("tiny WINDOW_UPDATE flood", h2_rig.tiny_window_updates, ("calm", "tiny WINDOW_UPDATE flood")),
    ("RST_STREAM flood", h2_rig.reset_flood, ("calm", "RST_STREAM flood")),
    ("empty DATA flood", h2_rig.empty_data_flood, ("calm", "empty DATA flood")),
    ("unknown frame flood", h2_rig.unknown_frames, ("calm", "unknown frame flood")),
    # What the library bounds itself, by its options and the protocol's rules.
    ("100 settings in one frame", h2_rig.too_many_settings, ("goaway", CALM)),
    ("zero WINDOW_UPDATE", h2_rig.zero_window_update, ("goaway", PROTOCOL_ERROR)),
    ("stream id reused", h2_rig.stream_id_reused, ("goaway", STREAM_CLOSED)),
    ("even stream id", h2_rig.even_stream_id, ("goaway", PROTOCOL_ERROR)),
]
ROUNDS_PER_CAUSE = 3  # connections that flood alike: one log line for them all

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("  FAIL: " + text, file=sys.stderr)
    return condition


def cause_lines(rig, cause):
    return len(re.findall(r"closed: " + re.escape(cause) + r"( \(|$)", rig.log("gateway"), re.M))


def beside(rig, name, during):
    """Runs `during` with the other visitor probing, then checks that every probe was served
    and that the gateway is alive and serves HTTP/2."""
    prober = h2_rig.Prober(rig)
    prober.start()
    try:
        during()
    finally:
        results = prober.stop()
    served = [s for s, _ in results if s == 200]
    check(results and len(served) == len(results),
          f"{name}: the other visitor got {len(served)} of {len(results)} answers")
    check(rig.gateway_alive(), f"{name}: the gateway is gone")
    check(rig.gateway_alive() and h2_rig.serves_http2(rig),
          f"{name}: a new HTTP/2 visitor is not served after it")


def flood_case(rig, name, attack, expected):
    kind, what = expected
    for round_ in range(ROUNDS_PER_CAUSE if kind == "calm" else 1):
        visitor = h2_rig.Visitor(rig)
        try:
            started = time.monotonic()
            attack(visitor)
            closed = visitor.until_closed(CLOSE_BOUND)
            took = time.monotonic() - started
        finally:
            visitor.close()
        code = CALM if kind == "calm" else what
        check(visitor.goaway == code,
              f"{name}: GOAWAY {visitor.goaway} where {code} was due (round {round_ + 1})")
        check(closed, f"{name}: the connection still open {CLOSE_BOUND} s after the attack")
        print(f"  round {round_ + 1}: GOAWAY {visitor.goaway}, closed after {took:.2f} s",
              file=sys.stderr)
    if kind == "calm":
        check(cause_lines(rig, what) == 1,
              f"{name}: {cause_lines(rig, what)} log lines for \"{what}\" after "
              f"{ROUNDS_PER_CAUSE} connections, where one is due")


def hpack_bomb_case(rig):
    """Each bomb's stream is reset (INTERNAL_ERROR) once its fields decode to 8 times the bound
    on a header list, the rest of its block left undecoded into fields; the connection, which
    broke no rule of the protocol, stays open and serves a request after them."""
    visitor = h2_rig.Visitor(rig)
    try:
        bombs = h2_rig.hpack_bomb(visitor)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not visitor.ended and \
                not all(b in visitor.statuses or b in visitor.resets for b in bombs):
            visitor.read_frames(0.2)
        refused = [b for b in bombs if visitor.resets.get(b) == INTERNAL_ERROR]
        check(len(bombs) == 20 and refused == bombs and
              not any(b in visitor.statuses for b in bombs),
              f"HPACK bomb: {len(refused)} of {len(bombs)} bombs reset "
              f"(statuses {visitor.statuses}, resets {visitor.resets})")
        after = visitor.request()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not visitor.ended and \
                visitor.data.get(after) != b"hello\n":
            visitor.read_frames(0.2)
        check(visitor.statuses.get(after) == 200 and visitor.data.get(after) == b"hello\n",
              "HPACK bomb: the same connection's next request is not served")
    finally:
        visitor.close()


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


def zero_window_case(rig):
    """A visitor that opens no window for an 8 MiB answer: the gateway holds a bounded part of
    it and resets the stream once -answer-idle has passed without the visitor taking a byte;
    the tunnel stream is freed with it."""
    before = resident_kib(rig.gateway.pid)
    visitors = [h2_rig.Visitor(rig, settings={0x4: 0}) for _ in range(4)]  # INITIAL_WINDOW_SIZE
    try:
        streams = [[v.request("/big.bin") for _ in range(8)] for v in visitors]
        started = time.monotonic()
        peak = before
        bound = 2 * ANSWER_IDLE + CLOSE_BOUND  # a watch ends a stream within two of its limits
        while time.monotonic() - started < bound and \
                not all(all(s in v.resets for s in ss) for v, ss in zip(visitors, streams)):
            for v in visitors:
                v.read_frames(0.05)
            peak = max(peak, resident_kib(rig.gateway.pid))
        took = time.monotonic() - started
        reset = sum(1 for v, ss in zip(visitors, streams) for s in ss if s in v.resets)
        check(reset == 32, f"zero window: {reset} of 32 stalled streams reset within {bound} s")
        check(all(code == 0x8 for v in visitors for code in v.resets.values()),
              "zero window: a stalled stream was reset with another code than CANCEL")
        # The idle answer is one cause, whichever side ends the stream first.
        idle_lines = rig.log("gateway").count("took no byte")
        check(idle_lines == 1, f"zero window: {idle_lines} log lines for 32 stalled streams")
        check(all(not v.data for v in visitors), "zero window: DATA sent into a closed window")
        # 32 answers of 8 MiB are 256 MiB: the gateway keeps at most a window's worth of each
        # (some 6 MiB), which a sanitizer's shadow and quarantine make several times more.
        grown = peak - before
        bound = (128 if os.environ.get("GATEWAY_SANITIZED") == "1" else 32) * 1024
        check(grown < bound, f"zero window: the gateway grew by {grown} KiB (bound {bound})")
        print(f"  32 stalled streams reset after {took:.2f} s; resident size grew by {grown} KiB",
              file=sys.stderr)
    finally:
        for v in visitors:
            v.close()


def stream_count_case(rig):
    """Past SETTINGS_MAX_CONCURRENT_STREAMS, which the visitor has acknowledged, a stream breaks
    the protocol: the library ends the connection, and with it the streams it held."""
    visitor = h2_rig.Visitor(rig)
    try:
        h2_rig.too_many_streams(visitor)
        closed = visitor.until_closed(CLOSE_BOUND)
        check(visitor.goaway == PROTOCOL_ERROR and closed,
              f"stream count: GOAWAY {visitor.goaway}, closed {closed}, where a protocol error "
              f"and the end were due")
    finally:
        visitor.close()
        h2_rig.probe(rig, "/events/release")


def stream_id_back_case(rig):
    """A stream whose id is below one already opened is the library's to ignore: it gets no
    answer and opens no tunnel stream, and the connection goes on serving."""
    visitor = h2_rig.Visitor(rig)
    try:
        h2_rig.stream_id_skipped_back(visitor)
        after = visitor.request(stream_id=9)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not visitor.ended and \
                visitor.data.get(after) != b"hello\n":
            visitor.read_frames(0.2)
        check(visitor.statuses.get(7) == 200 and visitor.statuses.get(after) == 200,
              f"stream id going back: the streams around it were not served ({visitor.statuses})")
        check(3 not in visitor.statuses and 3 not in visitor.resets,
              "stream id going back: the lower stream was answered")
        time.sleep(0.5)  # the rows of the streams served
        check("GET /index.html?lower" not in rig.log("gateway"),
              "stream id going back: the lower stream reached the tunnel")
        check(not visitor.ended, "stream id going back: the connection was closed for it")
    finally:
        visitor.close()


def main():
    gateway, client = sys.argv[1], sys.argv[2]
    only = set(sys.argv[3:])
    rig = h2_rig.Rig(gateway, client, ["-answer-idle", f"{ANSWER_IDLE}s"])
    cases = [(name, lambda a=attack, n=name, e=expected: flood_case(rig, n, a, e))
             for name, attack, expected in FLOODS]
    cases += [("HPACK bomb", lambda: hpack_bomb_case(rig)),
              ("zero window", lambda: zero_window_case(rig)),
              ("stream id going back", lambda: stream_id_back_case(rig)),
              ("stream count", lambda: stream_count_case(rig))]
    for name, run in cases:
        if only and name not in only:
            continue
        print(f"{name}:", file=sys.stderr)
        before = len(failures)
        beside(rig, name, run)
        if len(failures) > before:
            print(f"--- gateway log\n{rig.log('gateway')[-2000:]}", file=sys.stderr)
    rig.stop()
    if failures:
        print(f"{len(failures)} failed:\n" + "\n".join(failures), file=sys.stderr)
        return 1
    print("every attack was bounded", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
