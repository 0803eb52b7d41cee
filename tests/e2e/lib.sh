# Sourced by the end-to-end scripts: starts the gateway, a local server and the
# client on ephemeral loopback ports, waits for them with bounds, and stops every process it
# started by PID when the script exits.
#   usage: source lib.sh <ombrelian-gateway> <ombrelian-tunnel>
set -euo pipefail
gateway_binary="$1"
client_binary="$2"
e2e_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/tunnel-e2e.XXXXXX")"
started_pids=()

stop_all() {
  local pid
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${keep_work:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap stop_all EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log "$work"/*.out; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

# wait_for <seconds> <what> <command...>: retries the command every 0.1 s.
wait_for() {
  local limit="$1" what="$2"
  shift 2
  local tries=$((limit * 10))
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "timed out waiting for $what"
    sleep 0.1
  done
}

# start_gateway [options...]: sets control_port, public_port, web_port.
start_gateway() {
  "$gateway_binary" -listen 127.0.0.1:0 -public 127.0.0.1:0 -web 127.0.0.1:0 "$@" \
    >"$work/gateway.log" 2>&1 &
  started_pids+=($!)
  wait_for 10 "the gateway's listening line" grep -q "listening:" "$work/gateway.log"
  local line
  line="$(grep "listening:" "$work/gateway.log")"
  control_port="$(sed -n 's/.*control 127.0.0.1:\([0-9]*\).*/\1/p' <<<"$line")"
  public_port="$(sed -n 's/.*public 127.0.0.1:\([0-9]*\).*/\1/p' <<<"$line")"
  web_port="$(sed -n 's/.*web 127.0.0.1:\([0-9]*\).*/\1/p' <<<"$line")"
}

# start_local_server <folder>: sets local_port.
start_local_server() {
  python3 "$e2e_dir/local_server.py" "$1" >"$work/local.log" 2>&1 &
  started_pids+=($!)
  wait_for 10 "the local server" grep -q "^port " "$work/local.log"
  local_port="$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/local.log")"
}

# start_client [options...]: runs the client against the gateway; waits for its status screen.
start_client() {
  "$client_binary" -gateway "127.0.0.1:$control_port" "$@" "$local_port" \
    >"$work/client.out" 2>"$work/client.log" &
  client_pid=$!
  started_pids+=($client_pid)
  wait_for 10 "the client's status screen" grep -q "Online" "$work/client.out"
  subdomain="$(sed -n 's/.*http:\/\/\([a-z0-9-]*\)\.localhost:8080.*/\1/p' "$work/client.out" | head -n 1)"
  [ -n "$subdomain" ] || fail "no forwarding URL on the status screen"
}

# The client's request rows with the colour sequences taken out: "METHOD PATH STATUS".
rows() {
  sed -n '/HTTP Requests:/,$p' "$work/client.out" | tail -n +3 | sed 's/\x1b\[[0-9;]*m//g' |
    awk '{ method = $1; path = $2; $1 = ""; $2 = ""; sub(/^  */, ""); print method, path, $0 }'
}

# public_url <path>: the tunnel's public URL on the gateway's ephemeral port.
public_url() {
  echo "http://$subdomain.localhost:$public_port$1"
}
