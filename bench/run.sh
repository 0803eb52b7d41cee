#!/usr/bin/env bash
# The benchmark in one command: installs its tools when missing, builds the client and the
# gateway in release mode, then measures direct, socat2, ssh -R and tunnel side by side.
#   bench/run.sh           full run: table on stdout, build/bench-results/latest.{md,json,png}
#   bench/run.sh --quick   a few seconds, small sizes: checks only that every path relayed
#   bench/run.sh --record  full run, and the table and chart copied to bench/RESULTS.{md,png};
#                          a noisy run is refused unless --force is given too
#   bench/run.sh --baseline-client OLD/ombrelian-tunnel --baseline-gateway OLD/ombrelian-gateway
#                          measures that older build as path tunnel-before in the same runs
# Other options (--runs N, --seconds N, --held 1000,10000, --paths direct,tunnel, --settle S)
# pass through to bench/bench.py.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/lib/packages.sh
ensure_build_tools
ensure_packages nginx-light wrk socat curl openssh-server openssh-client python3-matplotlib
# Debian's own python3, which sees the Debian python3-* packages (another python3 may come first
# on PATH).
ensure_packages python3
python=/usr/bin/python3

args=()
for a in "$@"; do
  if [ "$a" = "--record" ]; then args+=(--record bench/RESULTS.md); else args+=("$a"); fi
done

build="${BENCH_BUILD:-build/bench-release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j2 --target ombrelian-tunnel ombrelian-gateway bench-download >/dev/null

quick=0
for a in "${args[@]+"${args[@]}"}"; do [ "$a" = "--quick" ] && quick=1; done
work="build/bench-work"
[ "$quick" -eq 1 ] && work="build/bench-quick"
echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exec "$python" bench/bench.py --client "$build/src/app/ombrelian-tunnel" \
  --gateway "$build/gateway/ombrelian-gateway" --downloader "$build/bench/bench-download" \
  --work "$work" --results build/bench-results \
  "${args[@]+"${args[@]}"}"
