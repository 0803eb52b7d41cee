"""The link benchmark's tables: medians over the rounds and same-run ratios, in Markdown."""

import statistics

# Column order; only the paths that were measured appear.
PATH_ORDER = ("direct", "ssh", "tunnel-before", "tunnel-request", "tunnel-connection")
SHOWN = {"ssh": "ssh -R"}
REFERENCES = ("ssh", "direct")
HTTPS_ORDER = ("direct-https", "tunnel-https1", "tunnel-h2")
VISITORS = ("near", "far")
# (numerator, denominator, the ratio it should stay at or below for each visitor, or None).
HTTPS_RATIOS = (("tunnel-h2", "tunnel-https1", {"near": 1.0, "far": 0.7}),
                ("tunnel-h2", "direct-https", {}))
GAPS = (2, 10, 60)  # idle gaps before a later page, s
FIGURES = (("keepalive", "connections", "page", "browser", "page_first") +
           tuple(f"page_gap{g}" for g in GAPS) + ("browser_first",) +
           tuple(f"browser_gap{g}" for g in GAPS))


def median(values):
    values = list(values)
    return statistics.median(values) if values else float("nan")


def shown(path):
    return SHOWN.get(path, path)


def labels(meta):
    figures = {"keepalive": f"(1) one keep-alive connection: ms per request (median of "
                            f"{meta['requests']} sequential GET /small)",
               "connections": f"(2) a new connection per request: ms (median of "
                              f"{meta['connections']} GET /small, connect included)",
               "page": f"(3) page + {meta['assets']} assets over {meta['page_connections']} "
                       f"keep-alive connections: ms (median of {meta['pages']} loads a round)",
               "browser": f"(4) Chromium, page + {meta['assets']} assets: loadEventEnd ms (one "
                          "load a round, fresh context)"}
    before = f"on a fresh tunnel after {meta['sequential_before_page']} sequential GET /small"
    figures["page_first"] = f"(5) page as (3), a visitor's first {before}: ms (one load)"
    figures["browser_first"] = f"(6) Chromium as (4), a visitor's first {before}: ms"
    for g in GAPS:
        figures[f"page_gap{g}"] = f"(5) page as (3), then after {g} s idle: ms (one load)"
        figures[f"browser_gap{g}"] = f"(6) Chromium as (4), then after {g} s idle: ms"
    return figures


def ratio_pairs(paths):
    """Every path against ssh -R and against direct, when those were measured."""
    pairs = []
    for ref in REFERENCES:
        if ref in paths:
            pairs += [(p, ref) for p in paths if p not in REFERENCES or
                      (p == "ssh" and ref == "direct")]
    return pairs


def summarise(rounds):
    paths = [p for p in PATH_ORDER if any(p in r.get("keepalive", {}) for r in rounds)]
    s = {"paths": paths, "figures": {}, "ratios": {}}
    for figure in FIGURES if paths else ():
        s["figures"][figure] = {p: median(r[figure][p] for r in rounds if p in r[figure])
                                for p in paths}
        # Within a round the paths share the machine's state; the median of those ratios
        # stays meaningful when the rounds differ.
        s["ratios"][figure] = {f"{a}/{b}": median(r[figure][a] / r[figure][b] for r in rounds
                                                  if a in r[figure] and b in r[figure])
                               for a, b in ratio_pairs(paths)}
    s["https"] = summarise_https(rounds)
    return s


def summarise_https(rounds):
    """Chromium's HTTPS page loads: for each visitor, each path's median over the rounds (each
    round's figure is the median of its loads) and the same-run ratios of HTTPS_RATIOS."""
    h = {"paths": [], "visitors": [], "figures": {}, "ratios": {}, "used": {}}
    h["visitors"] = [v for v in VISITORS if any(f"https_{v}" in r for r in rounds)]
    h["paths"] = [p for p in HTTPS_ORDER
                  if any(p in r.get(f"https_{v}", {}) for r in rounds for v in VISITORS)]
    for v in h["visitors"]:
        per_round = [r[f"https_{v}"] for r in rounds]
        h["figures"][v] = {p: median(m[p] for m in per_round if p in m) for p in h["paths"]}
        h["ratios"][v] = {f"{a}/{b}": median(m[a] / m[b] for m in per_round if a in m and b in m)
                          for a, b, _ in HTTPS_RATIOS if a in h["paths"] and b in h["paths"]}
    # What the pages and assets of each path came over, for every visitor and round.
    h["used"] = {p: sorted({u for r in rounds for v in h["visitors"]
                            for u in r[f"https_used_{v}"].get(p, [])}) for p in h["paths"]}
    return h


def table(s, meta):
    lines = [f"Link benchmark of {meta['date']} on {meta['machine']}; medians of "
             f"{meta['runs']} interleaved rounds.", ""]
    if meta["quick"]:
        lines += ["**Quick run**: counts too small for figures to quote.", ""]
    if meta["noisy"]:
        lines += [f"**Noisy run**: the load average before a round reached "
                  f"{meta['load_before_max']:.2f}, above {meta['noisy_above']}; its figures "
                  "are not comparable with a quiet run's.", ""]
    lines += [f"The link: wirefilter delays each direction between the gateway host and the "
              f"developer host by {meta['delay_ms']} ms; ping round trip to the developer host "
              f"{meta['rtt_visitor_ms']:.1f} ms from the visitor host, "
              f"{meta['rtt_gateway_ms']:.1f} ms from the gateway host. The visitor host shares "
              "a LAN with the gateway host (no delay). Load: the 1-minute load average was "
              f"{meta['load_before_min']:.2f} to {meta['load_before_max']:.2f} before the "
              f"rounds (noisy above {meta['noisy_above']}), {meta['load_after_min']:.2f} to "
              f"{meta['load_after_max']:.2f} after them.", ""]
    if meta.get("path_notes"):
        lines += [meta["path_notes"], ""]
    if s["paths"]:
        lines += plain_table(s, meta)
    if s["https"]["visitors"]:
        lines += https_table(s["https"], meta)
    return "\n".join(lines) + "\n"


def plain_table(s, meta):
    paths = s["paths"]
    lines = ["| figure | " + " | ".join(shown(p) for p in paths) + " |",
              "|---" * (len(paths) + 1) + "|"]
    names = labels(meta)
    for figure in FIGURES:
        cells = [f"{s['figures'][figure][p]:.1f}" for p in paths]
        lines.append(f"| {names[figure]} | " + " | ".join(cells) + " |")
    pairs = ratio_pairs(paths)
    if pairs:
        lines += ["", "Same-run ratios (median of the ratios within each round; below 1 the "
                  "first path is faster):", "",
                  "| figure | " + " | ".join(f"{shown(a)} / {shown(b)}" for a, b in pairs) +
                  " |", "|---" * (len(pairs) + 1) + "|"]
        for figure in FIGURES:
            cells = [f"{s['ratios'][figure][f'{a}/{b}']:.2f}" for a, b in pairs]
            lines.append(f"| {names[figure].split(':')[0]} | " + " | ".join(cells) + " |")
    return lines + [""]


def https_table(h, meta):
    paths, visitors = h["paths"], h["visitors"]
    where = "The near visitor is the visitor host above."
    if "far" in visitors:
        where += (" The far visitor is on the gateway's LAN behind a link of its own that delays "
                  f"each direction by {meta['visitor_delay_ms']} ms (ping round trip to the "
                  f"gateway host {meta['rtt_far_gateway_ms']:.1f} ms, to the developer host "
                  f"{meta['rtt_far_developer_ms']:.1f} ms).")
    lines = [f"Chromium over HTTPS, page + {meta['assets']} assets: loadEventEnd ms, the median "
             "over the rounds of each round's median (loads a round: "
             f"{meta['browser_loads']}, each in a fresh context). {where} Every page and asset "
             "was checked to have come over the protocol in brackets (nextHopProtocol).", "",
             "| visitor | " + " | ".join(f"{p} ({', '.join(h['used'][p])})"
                                        for p in paths) + " |",
             "|---" * (len(paths) + 1) + "|"]
    for v in visitors:
        lines.append(f"| {v} | " + " | ".join(f"{h['figures'][v][p]:.1f}" for p in paths) + " |")
    pairs = [(a, b, target) for a, b, target in HTTPS_RATIOS if a in paths and b in paths]
    if pairs:
        lines += ["", "Same-run ratios (median of the ratios within each round; the target in "
                  "brackets):", "", "| visitor | " + " | ".join(f"{a} / {b}" for a, b, _ in pairs) +
                  " |", "|---" * (len(pairs) + 1) + "|"]
        for v in visitors:
            cells = []
            for a, b, target in pairs:
                value = h["ratios"][v][f"{a}/{b}"]
                if v in target:
                    met = "met" if value <= target[v] else "missed"
                    cells.append(f"{value:.2f} (at most {target[v]:.1f}: {met})")
                else:
                    cells.append(f"{value:.2f}")
            lines.append(f"| {v} | " + " | ".join(cells) + " |")
    return lines + [""]
