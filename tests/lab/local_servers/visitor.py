#!/usr/bin/env python3
"""One burst of a visitor's requests to one site, each request's outcome as a line of JSON.

    visitor.py ADDRESS PORT HOST BURST WORK

Connects to ADDRESS:PORT (the gateway, or the local server itself for the reference answers)
and names HOST in every request. The steps of a burst are the table STEPS; burst N starts with
FIRST_STEPS[N % len] and goes on in table order, so that after an idle gap a different kind of
request meets the connections the tunnel held. WORK is a folder for curl's bodies.

A line: {"burst", "step", "tool", "method", "path", "status" (code or null), "reason",
"length" (the Content-Length header, or null), "sha256" (of the body), "ms" (from the request's
first byte to its answer's last), "error" (null, or "empty", "reset", "timeout", "cut", or
another text)}. Every request waits at most REQUEST_SECONDS for each read; it always ends.
"""

import hashlib
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time

REQUEST_SECONDS = 10
POST_BODY = b"name=lab&note=" + b"a small form body " * 16
KEEP_ALIVE_PATHS = ("/index.html", "/style.css", "/data.bin", "/index.html")
PARALLEL_CONNECTIONS = 4
PARALLEL_PATHS = ("/style.css", "/data.bin")


class Visitor:
    def __init__(self, address, port, host, burst, work):
        self.address, self.port, self.host, self.burst, self.work = address, port, host, burst, work
        self.lock = threading.Lock()  # the parallel step's threads print lines of their own

    def record(self, step, tool, method, path, **outcome):
        line = {"burst": self.burst, "step": step, "tool": tool, "method": method, "path": path,
                "status": None, "reason": "", "length": None, "sha256": "", "ms": None,
                "error": None}
        line.update(outcome)
        with self.lock:
            print(json.dumps(line), flush=True)

    def connection(self):
        return http.client.HTTPConnection(self.address, self.port, timeout=REQUEST_SECONDS)

    def exchange(self, conn, step, method, path, body=None):
        """One request on conn (http.client opens it again when the last answer closed it)."""
        headers = {"Host": self.host, "User-Agent": "lab-visitor"}
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        started = time.monotonic()
        try:
            conn.request(method, path, body=body, headers=headers)
            answer = conn.getresponse()
            payload = answer.read()
        except Exception as error:  # every failure is an outcome to report, never a crash
            conn.close()
            self.record(step, "python", method, path, error=describe(error),
                        ms=elapsed_ms(started))
            return
        length = answer.getheader("Content-Length")
        self.record(step, "python", method, path, status=answer.status, reason=answer.reason,
                    length=int(length) if length is not None and length.isdigit() else None,
                    sha256=hashlib.sha256(payload).hexdigest(), ms=elapsed_ms(started))

    def single(self, step, method, path, body=None):
        conn = self.connection()
        self.exchange(conn, step, method, path, body)
        conn.close()

    def keep_alive(self, step):
        conn = self.connection()
        for path in KEEP_ALIVE_PATHS:
            self.exchange(conn, step, "GET", path)
        conn.close()

    def parallel(self, step):
        def one():
            conn = self.connection()
            for path in PARALLEL_PATHS:
                self.exchange(conn, step, "GET", path)
            conn.close()
        threads = [threading.Thread(target=one) for _ in range(PARALLEL_CONNECTIONS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def curl(self, step, path):
        body_file = os.path.join(self.work, f"curl-{os.getpid()}-{self.burst}.body")
        started = time.monotonic()
        try:
            done = subprocess.run(
                ["curl", "-sS", "--noproxy", "*", "--max-time", str(REQUEST_SECONDS),
                 "--connect-to", f"::{self.address}:{self.port}", "-o", body_file,
                 "-w", "%{http_code} %{size_download}", f"http://{self.host}{path}"],
                capture_output=True, text=True, timeout=REQUEST_SECONDS + 5)
        except subprocess.TimeoutExpired:
            self.record(step, "curl", "GET", path, error="timeout", ms=elapsed_ms(started))
            return
        ms = elapsed_ms(started)
        code = done.stdout.split()[0] if done.stdout.split() else "000"
        if done.returncode != 0 or code == "000":
            # 52: "Empty reply from server"; 56: a reset; 28: the time ran out; 18: cut short.
            errors = {52: "empty", 56: "reset", 28: "timeout", 18: "cut"}
            self.record(step, "curl", "GET", path, ms=ms,
                        error=errors.get(done.returncode, f"curl {done.returncode}: "
                                         f"{done.stderr.strip()}"))
            return
        with open(body_file, "rb") as f:
            payload = f.read()
        os.remove(body_file)
        self.record(step, "curl", "GET", path, status=int(code), length=len(payload),
                    sha256=hashlib.sha256(payload).hexdigest(), ms=ms)


def describe(error):
    if isinstance(error, http.client.RemoteDisconnected):
        return "empty"
    if isinstance(error, ConnectionResetError):
        return "reset"
    if isinstance(error, socket.timeout):
        return "timeout"
    if isinstance(error, http.client.IncompleteRead):
        return "cut"
    return f"{type(error).__name__}: {error}"


def elapsed_ms(started):
    return round((time.monotonic() - started) * 1000, 1)


# name -> what the step does; a new kind of request is one more row.
STEPS = {
    "get": lambda v, step: v.single(step, "GET", "/index.html"),
    "file": lambda v, step: v.single(step, "GET", "/data.bin"),
    "missing": lambda v, step: v.single(step, "GET", "/missing"),
    "head": lambda v, step: v.single(step, "HEAD", "/index.html"),
    "post": lambda v, step: v.single(step, "POST", "/echo", POST_BODY),
    "keep_alive": lambda v, step: v.keep_alive(step),
    "parallel": lambda v, step: v.parallel(step),
    "curl": lambda v, step: v.curl(step, "/data.bin"),
}
FIRST_STEPS = ("get", "keep_alive", "post", "parallel", "head")


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    address, port, host, burst, work = sys.argv[1:]
    visitor = Visitor(address, int(port), host, int(burst), work)
    names = list(STEPS)
    first = names.index(FIRST_STEPS[int(burst) % len(FIRST_STEPS)])
    for name in names[first:] + names[:first]:
        STEPS[name](visitor, name)


if __name__ == "__main__":
    main()
