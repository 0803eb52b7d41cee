#!/usr/bin/env bash
# The tunnel across three hosts of a lab network (lab_net.sh): the gateway on the gateway host
# on port 80 under tunnel.test, the client built for gateway.tunnel.test on the developer host
# beside `python3 -m http.server`, run with no options, and visitors on the visitor host.
#   lab_test.sh visitors <ombrelian-gateway> <lab client>    curl, Chromium, authorization, flood
#   lab_test.sh link-loss <ombrelian-gateway> <lab client>   the developer host's link goes down
#   lab_test.sh real-delivery <ombrelian-gateway> <lab client>
#       the visitor host behind a delayed link of MTU 576, lab_server.py instead of http.server:
#       a 20 KB Cookie header, a chunked 40 MiB upload, Chromium; the same over HTTPS, and the
#       time of a request on one kept connection over either
#   lab_test.sh local-servers <ombrelian-gateway> <lab client>
#       the developer host behind a delayed link, nginx, Node.js, http.server, php -S and Puma
#       there, each behind its own tunnel, visited in bursts with idle gaps (local_servers/)
#   lab_test.sh https <ombrelian-gateway> <lab client>
#       the gateway's own HTTPS on port 443 with the lab's CA: curl, WebSocket, server-sent
#       events, Chromium, an unknown name, certificates replaced under load
#   lab_test.sh acme <ombrelian-gateway> <lab client>
#       lego gets a wildcard from pebble by DNS-01 into -tls-dir, then renews it under load
# Exits 77 (skipped) where namespaces (for real-delivery and local-servers, tap devices too)
# cannot be made.
# Prints its figures as "figure: ..." lines.
set -euo pipefail
case_name="$1"
gateway_binary="$(realpath "$2")"
client_binary="$(realpath "$3")"
lab_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lab_prefix="tl$$"
source "$lab_dir/lab_net.sh"

if reason="$(lab_net_unavailable)" && [ -n "$reason" ]; then
  echo "SKIP: the lab needs network namespaces: $reason" >&2
  exit 77
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tunnel-lab.XXXXXX")"
started_pids=()
stop_all() {
  local pid
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  lab_net_down
  if [ "${keep_work:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap stop_all EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log "$work"/*.out; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" | sed 's/\x1b\[[0-9;]*[a-zA-Z]//g' >&2; }
  done
  exit 1
}

# wait_for <seconds> <what> <command...>: retries the command every 0.2 s.
wait_for() {
  local limit="$1" what="$2"
  shift 2
  local until=$((SECONDS + limit))
  while ! "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$until" ] || fail "timed out after $limit s waiting for $what"
    sleep 0.2
  done
}

# wait_exit <pid> <seconds> <what>: waits for a process this script started to end; its exit
# status in exit_status.
wait_exit() {
  local until=$(($SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$until" ] || fail "$3 still runs after $2 s"
    sleep 0.5
  done
  exit_status=0
  wait "$1" || exit_status=$?
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# start_gateway [options...]: the gateway on the gateway host, its PID in gateway_pid and its
# log in gateway_log (one per start).
gateway_starts=0
start_gateway() {
  gateway_starts=$((gateway_starts + 1))
  gateway_log="$work/gateway-$gateway_starts.log"
  ip netns exec "$lab_gateway" "$gateway_binary" -domain "$lab_domain" -listen 0.0.0.0:8081 \
    -public 0.0.0.0:80 "$@" >"$gateway_log" 2>&1 &
  gateway_pid=$!
  started_pids+=("$gateway_pid")
  wait_for 10 "the gateway's listening line" grep -q "listening:" "$gateway_log"
}

stop_gateway() {
  kill "$gateway_pid"
  wait "$gateway_pid" || fail "the gateway did not exit 0 on SIGTERM"
}

start_local_server() {
  mkdir -p "$work/site"
  ip netns exec "$lab_developer" python3 -m http.server 3000 --directory "$work/site" \
    >"$work/local.log" 2>&1 &
  started_pids+=($!)
  wait_for 10 "the local server" on "$lab_developer" bash -c 'exec 3<>/dev/tcp/127.0.0.1/3000'
}

# start_client <name> [options...]: the client on the developer host, output in <name>.out,
# tunnelling the local server on local_port.
local_port=3000
start_client() {
  local name="$1"
  shift
  client_started="$(now)"
  ip netns exec "$lab_developer" "$client_binary" "$@" "$local_port" \
    >"$work/$name.out" 2>"$work/$name.log" &
  client_pid=$!
  started_pids+=("$client_pid")
}

# wait_online <name>: waits for the status screen and makes the subdomain a name in the lab;
# the client must forward to local_port.
wait_online() {
  local out="$work/$1.out"
  wait_for 20 "the client's status screen" grep -q "Online" "$out"
  online_seconds="$(elapsed "$client_started" "$(now)")"
  ! grep -q "Falling back" "$out" || fail "the client fell back to a local gateway"
  subdomain="$(sed -n 's/.*http:\/\/\([a-z0-9-]*\)\.tunnel\.test\x1b.*/\1/p' "$out" | head -n 1)"
  [ -n "$subdomain" ] || fail "no http://<subdomain>.tunnel.test on the status screen"
  grep -q "http://$subdomain.tunnel.test"$'\x1b\\[0m -> \x1b\\[32m'"http://localhost:$local_port" \
    "$out" ||
    fail "the forwarding line does not lead to localhost:$local_port"
  lab_name "$subdomain.$lab_domain"
}

# visit [curl options...] <url>: curl on the visitor host.
visit() {
  on "$lab_visitor" curl -sS --noproxy '*' --max-time 60 "$@"
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

source "$lab_dir/lab_cases.sh"
source "$lab_dir/local_servers/local_servers.sh"
source "$lab_dir/lab_https.sh"
lab_net_up
"case_${case_name//-/_}"
echo "lab $case_name: passed"
