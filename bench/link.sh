#!/usr/bin/env bash
# The link benchmark in one command, as root: a visitor host and a gateway host on one LAN, a
# developer host one link away whose delay vde2's wirefilter adds in user space, all network
# namespaces of its own. Installs its tools when missing, builds the client and the gateway in
# release mode, then measures direct, ssh -R and the tunnel in both stream modes: keep-alive and
# new-connection requests, page loads back to back (Python's and Chromium's), and the shapes a
# visitor meets: a page as the first on a fresh tunnel after a few sequential requests, and after
# idle gaps of 2, 10 and 60 s (each round takes about five minutes more for them). Over HTTPS,
# Chromium's page load from a visitor near the gateway and from one far from it (behind a
# delayed link of its own): the gateway's -public-tls over HTTP/2 (tunnel-h2) and with HTTP/2
# off in the browser (tunnel-https1), and the developer host's nginx over HTTPS with HTTP/2
# (direct-https), each page and asset checked to have come over the protocol it should.
#   bench/link.sh            full run, 5 interleaved rounds: table on stdout and in
#                            build/bench-results/link-latest.{md,json}
#   bench/link.sh --quick    one short round: checks only that every path answered, the
#                            HTTPS ones over the protocol each should
#   bench/link.sh --baseline-client OLD/src/app/ombrelian-tunnel --baseline-gateway OLD/gateway/ombrelian-gateway
#                            measures that older build as path tunnel-before in the same rounds
# Other options (--delay MS one way, --runs N, --paths direct,ssh,..., --requests N,
# --connections N, --pages N, --settle S, --bound S, --visitor near|far|both,
# --visitor-delay MS one way, --browser-loads N) pass through to bench/link.py.
# Exits 77 (skipped), saying why, where namespaces or tap devices cannot be made.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the link benchmark runs as root: it makes network namespaces" >&2
  exit 77
fi
source scripts/lib/packages.sh
ensure_build_tools
# nginx: the developer's local server; sshd and ssh: the ssh -R path; ip: the namespaces;
# vde2: the delayed link (no netem here); ping: its round trip; Chromium and the playwright-core
# of tests/e2e: the browser's page load; openssl and certutil: the HTTPS paths' own CA, which
# Chromium then trusts.
ensure_packages nginx-light openssh-server openssh-client iproute2 vde2 iputils-ping chromium \
  openssl libnss3-tools
command -v npm >/dev/null || ensure_packages nodejs npm
[ -d tests/e2e/node_modules ] || (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
# Debian's own python3 (another python3 may come first on PATH).
ensure_packages python3
python=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1  # no __pycache__ left in bench/

prefix="bl$$"
reason="$("$python" bench/link_net.py unavailable "$prefix")"
if [ -n "$reason" ]; then
  echo "SKIP: the link benchmark needs network namespaces and tap devices: $reason" >&2
  exit 77
fi

build="${BENCH_BUILD:-build/bench-release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target ombrelian-tunnel ombrelian-gateway >/dev/null

work="build/bench-link"
for a in "$@"; do [ "$a" = "--quick" ] && work="build/bench-link-quick"; done

# The driver ends what it started and removes the namespaces itself; this is the net under it,
# on every way out (the driver runs in the background so that a signal reaches this trap).
driver=""
cleanup() {
  if [ -n "$driver" ]; then
    kill -TERM "$driver" 2>/dev/null || true
    wait "$driver" 2>/dev/null || true
  fi
  "$python" bench/link_net.py down "$prefix"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"$python" bench/link.py --client "$build/src/app/ombrelian-tunnel" \
  --gateway "$build/gateway/ombrelian-gateway" --work "$work" --results build/bench-results \
  --prefix "$prefix" "$@" &
driver=$!
status=0
wait "$driver" || status=$?
driver=""
exit "$status"
