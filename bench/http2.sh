#!/usr/bin/env bash
# HTTP/2 for visitors in one command: installs its tools when missing, builds the client and the
# gateway in release mode, then measures the gateway's own HTTPS port over HTTP/2 and HTTP/1.1
# beside nginx terminating HTTP/2 in front of a plain gateway (bench/http2.py says what).
#   bench/http2.sh           full run, 5 interleaved rounds: table on stdout and in
#                            build/bench-results/http2-latest.{md,json}
#   bench/http2.sh --quick   one short round: checks only that every path and shape relayed
# Other options (--runs N, --seconds N, --settle S) pass through to bench/http2.py.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/lib/packages.sh
ensure_build_tools
# nginx: the origin and the HTTP/2 front; h2load (nghttp2-client): keep-alive requests over
# either version; curl: the bulk download; openssl: the benchmark's certificate.
ensure_packages nginx-light nghttp2-client curl openssl python3
build="${BENCH_BUILD:-build/bench-release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j2 --target ombrelian-tunnel ombrelian-gateway >/dev/null
work="build/bench-http2"
for a in "$@"; do [ "$a" = "--quick" ] && work="build/bench-http2-quick"; done
echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exec /usr/bin/python3 bench/http2.py --client "$build/src/app/ombrelian-tunnel" \
  --gateway "$build/gateway/ombrelian-gateway" --work "$work" --results build/bench-results "$@"
