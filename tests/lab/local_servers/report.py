#!/usr/bin/env python3
"""The verdict of the local-servers case: every answer a visitor got through the tunnel is the
one the local server gives to that request, and every request is one row of its client.

    report.py SITE WORK NAME...

For each server NAME, WORK holds what visitor.py and idle_probe.py wrote:
  NAME.reference.jsonl  one burst sent to the local server directly (its own answers)
  NAME.visits.jsonl     the bursts sent through the gateway
  NAME.gaps.jsonl       the idle probe of each gap between bursts
  NAME.out              the client's output, whose rows are "METHOD PATH STATUS"
SITE is the folder the servers serve. Prints the failures, then a table as "figure:" lines;
exits 1 when anything failed.
"""

import collections
import hashlib
import json
import os
import re
import sys
import time

STALL_MS = 10000  # a request that takes longer has stalled: the link adds 41 ms a round trip
ROWS_WAIT_SECONDS = 10  # rows are printed as answers start; a late one is waited for this long
LATE_ROW_SECONDS = 2  # then this long again, so that a row too many shows too
SERVED_FILES = ("/index.html", "/style.css", "/data.bin")
ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def client_rows(path):
    """(method, path, status code) of each row after the last table heading."""
    with open(path, errors="replace") as f:
        lines = [ESCAPE.sub("", line).rstrip() for line in f]
    starts = [i for i, line in enumerate(lines) if line.startswith("HTTP Requests:")]
    if not starts:
        return []
    rows = []
    for line in lines[starts[-1] + 1:]:
        fields = line.split()
        if len(fields) >= 3 and fields[0] != "Method":
            rows.append((fields[0], fields[1], fields[2]))
    return rows


def key(line):
    return line["method"], line["path"]


def expected_answers(name, site, reference, failures):
    """(method, path) -> the reference line; the server's own answers must be sane first."""
    answers = {}
    for line in reference:
        if line["error"]:
            failures.append(f"{name}: the server itself, asked directly, gave {line['error']} "
                            f"to {line['method']} {line['path']}")
            continue
        earlier = answers.setdefault(key(line), line)
        if (earlier["status"], earlier["sha256"]) != (line["status"], line["sha256"]):
            failures.append(f"{name}: the server itself answers {line['method']} {line['path']} "
                            "in two ways, so its answers cannot be compared")
    for path in SERVED_FILES:
        with open(os.path.join(site, path.lstrip("/")), "rb") as f:
            file_hash = hashlib.sha256(f.read()).hexdigest()
        got = answers.get(("GET", path))
        if not got or got["status"] != 200 or got["sha256"] != file_hash:
            failures.append(f"{name}: the server itself does not serve {path} as it is on disk")
    return answers


def answer_fault(line, want):
    """Why the answer through the tunnel is not the server's own, or None."""
    if line["error"]:
        return line["error"]
    if line["status"] == 408:
        return "408"
    if want is None:
        return "a request the direct burst did not send"
    if line["status"] != want["status"]:
        return f"status {line['status']}, the server's own is {want['status']}"
    if line["sha256"] != want["sha256"]:
        return "another body than the server's own"
    if line["method"] == "HEAD" and line["length"] != want["length"]:
        return f"Content-Length {line['length']}, the server's own is {want['length']}"
    if line["ms"] > STALL_MS:
        return f"stalled: {line['ms']} ms"
    return None


def idle_text(gaps):
    """What the server did with the idle connection of each gap, e.g. "close at 60.0, 60.1 s,
    wrote nothing"."""
    if not gaps:
        return "-"
    ends = sorted({gap["end"] for gap in gaps})
    seconds = ", ".join(f"{gap['seconds']:.1f}" for gap in gaps)
    if ends == ["open"]:
        return f"open after {seconds} s"
    wrote = sorted({repr(gap["wrote"]) if gap["bytes"] else "nothing" for gap in gaps})
    return f"{'/'.join(ends)} at {seconds} s, wrote {' or '.join(wrote)}"


def rows_settled(paths, wanted):
    """Waits until every client has its rows (or the wait ran out), then a little more."""
    deadline = time.monotonic() + ROWS_WAIT_SECONDS
    while time.monotonic() < deadline:
        if all(len(client_rows(p)) >= n for p, n in zip(paths, wanted)):
            break
        time.sleep(0.2)
    time.sleep(LATE_ROW_SECONDS)
    return [client_rows(p) for p in paths]


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    site, work, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    visits = {n: read_lines(os.path.join(work, f"{n}.visits.jsonl")) for n in names}
    all_rows = rows_settled([os.path.join(work, f"{n}.out") for n in names],
                            [len(visits[n]) for n in names])
    failures, table = [], []
    for name, rows in zip(names, all_rows):
        reference = read_lines(os.path.join(work, f"{name}.reference.jsonl"))
        gaps = read_lines(os.path.join(work, f"{name}.gaps.jsonl"))
        answers = expected_answers(name, site, reference, failures)
        if not visits[name]:
            failures.append(f"{name}: no request went through the tunnel")
        counts = collections.Counter()
        for line in visits[name]:
            fault = answer_fault(line, answers.get(key(line)))
            if fault:
                counts["408" if fault == "408" else
                       "empty" if fault in ("empty", "reset", "cut") else "other"] += 1
                failures.append(f"{name}: burst {line['burst']} {line['step']} ({line['tool']}) "
                                f"{line['method']} {line['path']}: {fault}")
        answered = collections.Counter((line["method"], line["path"], str(line["status"]))
                                       for line in visits[name] if line["status"] is not None)
        shown = collections.Counter(rows)
        if len(rows) != len(visits[name]) or shown != answered:
            unanswered = len(visits[name]) - sum(answered.values())
            missing = sorted((answered - shown).elements())
            extra = sorted((shown - answered).elements())
            failures.append(f"{name}: {len(visits[name])} requests ({unanswered} without an "
                            f"answer) but {len(rows)} rows; answers without a row {missing}, "
                            f"rows without an answer {extra}")
        timed = [line for line in visits[name] if line["ms"] is not None]
        slowest = max(timed, key=lambda line: line["ms"], default=None)
        table.append((name, len(visits[name]), len(rows), counts["408"], counts["empty"],
                      counts["other"], slowest["ms"] if slowest else 0,
                      f"{slowest['burst']} {slowest['step']} {slowest['method']} {slowest['path']}"
                      if slowest else "", len(gaps), idle_text(gaps)))

    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    heading = ("server", "requests", "rows", "408s", "empty", "wrong", "max ms", "slowest",
               "gaps", "idle connection in each gap")
    widths = [max(len(str(row[i])) for row in table + [heading]) for i in range(len(heading))]
    for row in [heading] + table:
        print("figure: " + "  ".join(str(v).ljust(w) for v, w in zip(row, widths)).rstrip())
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
