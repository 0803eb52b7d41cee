#!/usr/bin/env bash
# The cluster benchmark (bench/cluster.py) with its tools installed and a release build.
#   bench/cluster.sh [--seconds N] [--cpus 0,1]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/lib/packages.sh
ensure_build_tools
ensure_packages nginx-light wrk etcd-server python3 util-linux
build="${BENCH_BUILD:-build/bench-release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 --target ombrelian-tunnel ombrelian-gateway >/dev/null
mkdir -p build/bench-cluster
exec /usr/bin/python3 bench/cluster.py --gateway "$build/gateway/ombrelian-gateway" \
  --client "$build/src/app/ombrelian-tunnel" --work "$root/build/bench-cluster" "$@"
