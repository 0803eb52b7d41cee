"""The measurements, each on one relay path: a bulk download, wrk with keep-alive or with a new
stream per request, and many streams held open. Each returns a dict of figures and the CPU time
the path's relays spent on it."""

import errno
import hashlib
import json
import os
import resource
import selectors
import socket
import subprocess
import time

from paths import SMALL_BODY
from procs import Failure


def cpu_delta(before, after):
    return {k: after[k] - before[k] for k in before}


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def download(path, args, origin, body_size, work):
    got = os.path.join(work, "download-" + path.name)
    scheme = getattr(path, "scheme", "http")
    if args.downloader and not args.quick:
        # Reads ahead in large buffers: curl's TLS reads cost more than the gateway's sending.
        argv = [args.downloader, scheme, "127.0.0.1", str(path.port), path.host, "/big"]
    else:
        argv = ["curl", "-sS", "--max-time", str(args.bulk_timeout), "-H", "Host: " + path.host,
                "-w", "%{http_code} %{size_download} %{time_total}"]
        if scheme == "https":
            argv.append("-k")  # the benchmark's own certificate; its check is not what is measured
        argv += ["-o", got if args.quick else "/dev/null", f"{scheme}://127.0.0.1:{path.port}/big"]
    before = path.cpu()
    done = subprocess.run(argv, capture_output=True, text=True, timeout=args.bulk_timeout + 10)
    time.sleep(0.3)  # lets socat's listeners reap the finished hop processes
    after = path.cpu()
    fields = done.stdout.split()
    if done.returncode != 0 or len(fields) != 3 or fields[0] != "200":
        raise Failure(f"{path.name}: download failed: {done.stdout} {done.stderr.strip()}")
    size, seconds = int(fields[1]), float(fields[2])
    if size != body_size:
        raise Failure(f"{path.name}: downloaded {size} bytes of {body_size}")
    if args.quick:
        if file_digest(got) != file_digest(origin.big_path):
            raise Failure(f"{path.name}: the downloaded body differs from the file")
        os.remove(got)
    return {"mb_per_s": size / seconds / 1e6, "seconds": seconds,
            "cpu": cpu_delta(before, after)}


def requests(path, args, close):
    argv = ["wrk", "-t", "2", "-c", str(args.connections), "-d", f"{args.seconds}s",
            "--timeout", "10s", "-s", args.lua, "-H", "Host: " + path.host]
    if close:
        argv += ["-H", "Connection: close"]
    argv.append(f"{getattr(path, 'scheme', 'http')}://127.0.0.1:{path.port}/small")
    before = path.cpu()
    done = subprocess.run(argv, capture_output=True, text=True, timeout=args.seconds + 60)
    time.sleep(0.3)
    after = path.cpu()
    summary = None
    for line in done.stdout.splitlines():
        if line.startswith("{"):
            summary = json.loads(line)
    if done.returncode != 0 or summary is None:
        raise Failure(f"{path.name}: wrk failed: {done.stdout} {done.stderr}")
    errors = {k: v for k, v in summary.items() if k.endswith("errors") or k == "timeouts"}
    bad = summary["status_errors"] + summary["timeouts"] + summary["connect_errors"]
    if summary["requests"] == 0 or bad:
        raise Failure(f"{path.name}: {summary['requests']} requests, errors {errors}")
    if not close and summary["read_errors"] + summary["write_errors"]:
        raise Failure(f"{path.name}: keep-alive connections failed: {errors}")
    seconds = summary["duration_us"] / 1e6
    return {"rps": summary["requests"] / seconds, "p50_ms": summary["p50_us"] / 1000,
            "p99_ms": summary["p99_us"] / 1000, "requests": summary["requests"],
            "errors": errors, "cpu": cpu_delta(before, after)}


def held(path, count, seconds):
    """Opens `count` keep-alive streams through the path, each with one answer received, and
    measures its relays' resident memory while they stay open, against a fresh start."""
    # Each stream takes two descriptors in each relay process; where the open-file limit cannot
    # be raised far enough, the count is capped and the table says so.
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    requested, count = count, min(count, (limit - 40) // 2)
    path.restart()
    time.sleep(0.3)
    idle = path.rss()
    socks = hold_streams(path.port, path.host, count, seconds)
    try:
        time.sleep(0.5)
        if not path.alive():
            raise Failure(f"{path.name}: a relay ended while holding {count} streams")
        now = path.rss()
    finally:
        for s in socks:
            s.close()
    return {"streams": count, "requested": requested, "open_file_limit": limit,
            "idle_rss": idle, "held_rss": now,
            "per_stream": {k: (now[k] - idle[k]) / count for k in idle}}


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
