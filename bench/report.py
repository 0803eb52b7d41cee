"""Medians over the runs, the table in Markdown and the bar chart of same-run ratios."""

import statistics
import textwrap

# Column order of the table; only the paths that were measured appear.
PATH_ORDER = ("direct", "socat2", "ssh", "tunnel-before", "tunnel-conn", "tunnel-noinspect",
              "tunnel", "nginx-tls", "tunnel-tls")
SUBJECT = "tunnel"
FIGURES = (("bulk", "mb_per_s", "(a) one stream, {body} body, MB/s", "{:.0f}"),
           ("keepalive", "rps", "(b) keep-alive, requests/s", "{:.0f}"),
           ("keepalive", "p50_ms", "(b) keep-alive, p50 ms", "{:.2f}"),
           ("keepalive", "p99_ms", "(b) keep-alive, p99 ms", "{:.2f}"),
           ("close", "rps", "(c) new stream per request, requests/s", "{:.0f}"),
           ("close", "p50_ms", "(c) new stream per request, p50 ms", "{:.2f}"),
           ("close", "p99_ms", "(c) new stream per request, p99 ms", "{:.2f}"))
# CPU rows: a label, the path, and which of its processes count (None: all of them).
CPU_ROWS = (("tunnel client", "tunnel", ("client",)),
            ("tunnel gateway", "tunnel", ("gateway",)),
            ("tunnel, both", "tunnel", None),
            ("tunnel-conn, both", "tunnel-conn", None),
            ("tunnel-before, both", "tunnel-before", None),
            ("ssh -R, sshd + ssh", "ssh", None),
            ("socat2, both hops", "socat2", None),
            ("tunnel-tls gateway", "tunnel-tls", ("gateway",)),
            ("tunnel-tls, both", "tunnel-tls", None),
            ("nginx-tls: nginx", "nginx-tls", ("nginx",)),
            ("nginx-tls, all three", "nginx-tls", None))


def median(values):
    values = list(values)
    return statistics.median(values) if values else float("nan")


def measured_paths(rounds):
    seen = set()
    for r in rounds:
        seen.update(r["bulk"])
    return [p for p in PATH_ORDER if p in seen]


def others(paths):
    return [p for p in paths if p != SUBJECT]


def ratio_pairs(paths):
    """The same-run ratios shown: the tunnel against every other path, and the tunnel in
    connection mode against the direct path (its keep-alive is the one over a single stream)."""
    pairs = [(SUBJECT, p) for p in others(paths) if not p.endswith("-tls")]
    if "tunnel-conn" in paths and "direct" in paths:
        pairs.append(("tunnel-conn", "direct"))
    # HTTPS: the gateway's own TLS against nginx in front of it, and against plain HTTP.
    if "tunnel-tls" in paths:
        pairs += [("tunnel-tls", p) for p in ("nginx-tls", "tunnel") if p in paths]
    return pairs


def summarise(rounds, held):
    paths = measured_paths(rounds)
    s = {"paths": paths, "figures": {}, "ratios": {}, "cpu": {}, "held": held}
    for figure, key, _, _ in FIGURES:
        name = f"{figure}.{key}"
        s["figures"][name] = {p: median(r[figure][p][key] for r in rounds if p in r[figure])
                              for p in paths}
        # Ratios are taken within each run, then their median: the paths of one run share the
        # machine's load, so these stay meaningful on a shared, noisy machine.
        s["ratios"][name] = {
            f"{a}/{b}": median(r[figure][a][key] / r[figure][b][key] for r in rounds
                               if a in r[figure] and b in r[figure] and r[figure][b][key])
            for a, b in ratio_pairs(paths)}
    gib = rounds[0]["body_size"] / (1 << 30)
    for label, path, keys in CPU_ROWS:
        if path not in paths or not rounds[0]["bulk"][path]["cpu"]:
            continue

        def spent(figure, r):
            cpu = r[figure][path]["cpu"]
            return sum(v for k, v in cpu.items() if keys is None or k in keys)
        s["cpu"][label] = {
            "s_per_gib": median(spent("bulk", r) / gib for r in rounds),
            "us_per_request_keepalive": median(spent("keepalive", r) * 1e6 /
                                               r["keepalive"][path]["requests"] for r in rounds),
            "us_per_request_close": median(spent("close", r) * 1e6 /
                                           r["close"][path]["requests"] for r in rounds)}
    return s


def table(s, meta):
    paths = s["paths"]
    lines = [f"Benchmark of {meta['date']} on {meta['machine']}; medians of {meta['runs']} "
             f"interleaved runs.", ""]
    if meta["noisy"]:
        lines += [f"**Noisy run**: the load average before a run reached "
                  f"{meta['load_before_max']:.1f}, above {meta['noisy_above']}; figures from "
                  "such a run are not comparable with a quiet one.", ""]
    lines += [f"Load: the 1-minute load average was read before each run, after a pause of up "
              f"to {meta['settle']} s that lets the benchmark's own previous run fade from it "
              f"({meta['load_before_min']:.1f} to {meta['load_before_max']:.1f}; a run is "
              f"noisy above {meta['noisy_above']}), and again after each run "
              f"({meta['load_after_min']:.1f} to {meta['load_after_max']:.1f}, the benchmark's "
              f"own load included). Other processes kept {meta['others_cores']:.2f} cores busy "
              "on average during the runs (the machine's busy time less the benchmark's own).",
              "", "Each figure is the median over the runs; each ratio is the median of the "
              "ratios within a run. " + meta.get("path_notes", ""), ""]
    ratio_heads = [f"{a} / {b}" for a, b in ratio_pairs(paths)]
    heads = paths + ratio_heads
    lines += ["| figure | " + " | ".join(heads) + " |", "|---" * (len(heads) + 1) + "|"]
    for figure, key, label, fmt in FIGURES:
        name = f"{figure}.{key}"
        cells = [fmt.format(s["figures"][name][p]) for p in paths]
        cells += [f"{s['ratios'][name][f'{a}/{b}']:.2f}" for a, b in ratio_pairs(paths)]
        lines.append(f"| {label.format(body=meta['body'])} | " + " | ".join(cells) + " |")
    lines += ["", "| relay CPU | s per GiB relayed | µs per request, keep-alive | "
              "µs per request, new stream |", "|---|---|---|---|"]
    for who, c in s["cpu"].items():
        lines.append(f"| {who} | {c['s_per_gib']:.2f} | {c['us_per_request_keepalive']:.1f} | "
                     f"{c['us_per_request_close']:.1f} |")
    if s["held"]:
        lines += ["", "| (d) streams held open | path | idle RSS | RSS per stream | by process |",
                  "|---|---|---|---|---|"]
        for h in s["held"]:
            shown = str(h["streams"])
            if h["streams"] < h["requested"]:
                shown += (f" of {h['requested']} asked (open-file limit {h['open_file_limit']}, "
                          "two descriptors per stream)")
            per = h["per_stream"]
            parts = ", ".join(f"{k} {v / 1024:.1f}" for k, v in per.items()) if len(per) > 1 \
                else "—"
            lines.append(f"| {shown} | {h['path']} | {sum(h['idle_rss'].values()) / 1024:.0f} "
                         f"KiB | {sum(per.values()) / 1024:.1f} KiB | {parts} |")
    if meta.get("chart"):
        lines += ["", f"![same-run ratios per figure]({meta['chart']})"]
    return "\n".join(lines) + "\n"


def chart(s, meta, out_path):
    """A bar chart of the same-run ratios, one group per figure, on a log scale around 1."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [f"{f}.{k}" for f, k, _, _ in FIGURES]
    labels = [textwrap.fill(label.format(body=meta["body"]), 18) for _, _, label, _ in FIGURES]
    series = [f"{a}/{b}" for a, b in ratio_pairs(s["paths"])]
    fig, ax = plt.subplots(figsize=(12, 5.5), dpi=100)
    width = 0.8 / max(1, len(series))
    for i, ratio in enumerate(series):
        values = [s["ratios"][n][ratio] for n in names]
        xs = [x + (i - (len(series) - 1) / 2) * width for x in range(len(names))]
        bars = ax.bar(xs, values, width, label=ratio.replace("/", " / "))
        ax.bar_label(bars, labels=[f"{v:.2f}" for v in values], fontsize=7, rotation=90,
                     padding=2)
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_yscale("log")
    ax.set_xticks(range(len(names)), labels, fontsize=8)
    ax.set_ylabel("ratio (log scale)")
    title = (f"Same-run ratios, medians of {meta['runs']} runs, {meta['date']}: above 1 the "
             "tunnel is faster for rates, below 1 for latencies")
    if meta["noisy"]:
        title = "NOISY RUN. " + title
    ax.set_title(title, fontsize=10)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(out_path)
    plt.close(fig)
