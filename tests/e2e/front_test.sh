#!/usr/bin/env bash
# Behind HAProxy as a trusted front that sends the PROXY header (version 1, then version 2):
# requests pass through the tunnel whole, and the gateway's bound per address counts each
# visitor's own address, not the front's. Visitors come from 127.0.0.2 and 127.0.0.3, which
# loopback has without any setup.
#   usage: front_test.sh <ombrelian-gateway> <ombrelian-tunnel>
source "$(dirname "$0")/lib.sh" "$1" "$2"
command -v haproxy >/dev/null || { echo "skipped: no haproxy (scripts/test.sh installs it)"; exit 77; }

mkdir -p "$work/site"
echo "hello through the front" >"$work/site/index.html"
start_gateway -trusted-proxy 127.0.0.1 -max-public-per-address 1
start_local_server "$work/site"
start_client

# status_from <source address> <front port>: the status of a request through the front.
status_from() {
  curl -s -o "$work/answer" -w '%{http_code}' --max-time 10 --interface "$1" \
    -H "Host: $subdomain.localhost" "http://127.0.0.1:$2/"
}

for send in send-proxy send-proxy-v2; do
  front_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  cat >"$work/haproxy-$send.cfg" <<CFG
global
  maxconn 100
defaults
  mode tcp
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend visitors
  bind 127.0.0.1:$front_port
  default_backend gateway
backend gateway
  server gateway 127.0.0.1:$public_port $send
CFG
  haproxy -db -f "$work/haproxy-$send.cfg" >"$work/haproxy-$send.log" 2>&1 &
  haproxy_pid=$!
  started_pids+=($haproxy_pid)
  wait_for 10 "haproxy ($send)" bash -c "exec 3<>/dev/tcp/127.0.0.1/$front_port"

  [ "$(status_from 127.0.0.2 "$front_port")" = 200 ] || fail "$send: no 200 through the front"
  grep -q "hello through the front" "$work/answer" || fail "$send: the page did not come whole"

  # A visitor on 127.0.0.3 holds its one place with a connection that sends nothing.
  rm -f "$work/holding"
  python3 -c "
import socket, time
s = socket.create_connection(('127.0.0.1', $front_port), source_address=('127.0.0.3', 0))
open('$work/holding', 'w').close()
time.sleep(20)" &
  holder=$!
  started_pids+=($holder)
  wait_for 10 "the connection that holds 127.0.0.3's place" test -e "$work/holding"
  sleep 0.5  # the front passes it on and the gateway reads its PROXY header
  [ "$(status_from 127.0.0.3 "$front_port")" = 503 ] || fail "$send: the bound did not count 127.0.0.3"
  grep -q "public connection from 127.0.0.3 refused" "$work/gateway.log" ||
    fail "$send: the refusal does not name the visitor"
  [ "$(status_from 127.0.0.2 "$front_port")" = 200 ] || fail "$send: another visitor was refused too"
  kill "$holder" "$haproxy_pid" 2>/dev/null || true
  wait "$holder" "$haproxy_pid" 2>/dev/null || true
  echo "ok: $send" >&2
done
echo "front test passed" >&2
