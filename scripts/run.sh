#!/usr/bin/env bash
# Builds the client and the gateway when needed and runs the client:
#   scripts/run.sh [options] <local_port>
# When nothing listens on localhost:8081, the gateway is started on this machine in the background
# for as long as the client runs (its log: build/release/gateway.log), so the client's fallback to
# the local gateway finds it. Every argument goes to the client.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/lib/packages.sh"
ensure_build_tools
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target ombrelian-tunnel ombrelian-gateway >/dev/null

listening() {  # <host> <port>
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

gateway_pid=""
stop_gateway() {
  if [ -n "$gateway_pid" ]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
}
if ! listening 127.0.0.1 8081 && ! listening ::1 8081; then
  log="$build/gateway.log"
  # The inspector's page for every tunnel of this gateway, at the address the client prints.
  "$build/gateway/ombrelian-gateway" -inspect-listen 127.0.0.1:4040 >"$log" 2>&1 &
  gateway_pid=$!
  trap stop_gateway EXIT
  for _ in $(seq 50); do  # up to 5 s for its "listening:" line
    grep -q "listening:" "$log" && break
    if ! kill -0 "$gateway_pid" 2>/dev/null; then
      echo "The gateway did not start:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
fi

status=0
"$build/src/app/ombrelian-tunnel" "$@" || status=$?
exit "$status"
