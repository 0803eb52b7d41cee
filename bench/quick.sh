#!/usr/bin/env bash
# The benchmark's quick mode against programs already built, as the test command runs it:
#   bench/quick.sh <ombrelian-tunnel> <ombrelian-gateway> <work dir>
# Small sizes, a few seconds; it checks only that every path relayed correctly.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/lib/packages.sh"
ensure_packages nginx-light wrk socat curl openssh-server openssh-client
# Debian's own python3, which sees the Debian python3-* packages (another python3 may come first
# on PATH).
ensure_packages python3
python=/usr/bin/python3
exec "$python" "$root/bench/bench.py" --quick --client "$1" --gateway "$2" --work "$3" \
  --results "$3/results"
