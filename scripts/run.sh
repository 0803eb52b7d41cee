#!/usr/bin/env bash
# Builds the client when needed and runs it: scripts/run.sh [options] <local_port>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/lib/packages.sh"
ensure_build_tools
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build/release" --target ombrelian-tunnel >/dev/null
exec "$root/build/release/src/app/ombrelian-tunnel" "$@"
