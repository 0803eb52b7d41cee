#!/usr/bin/env bash
# The benchmark's quick mode against programs already built, as the test command runs it:
#   bench/quick.sh <ombrelian-tunnel> <ombrelian-devgw> <work dir>
# Small sizes, a few seconds; it checks only that every path relayed correctly.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/lib/packages.sh"
ensure_packages nginx-light wrk socat curl openssh-server openssh-client
command -v python3 >/dev/null || ensure_packages python3
exec python3 "$root/bench/bench.py" --quick --client "$1" --devgw "$2" --work "$3" \
  --results "$3/results"
