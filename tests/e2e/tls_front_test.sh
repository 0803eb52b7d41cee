#!/usr/bin/env bash
# Behind HAProxy as a trusted front that ends the visitors' TLS and sends the PROXY header
# (version 2 with its SSL extension): the local server is told https and the visitor's own
# address and Host in X-Forwarded-* and Forwarded, and none of the forwarded fields the visitor
# forged reaches it. The same front's plain port says http. Visitors come from 127.0.0.2.
#   usage: tls_front_test.sh <ombrelian-gateway> <ombrelian-tunnel>
source "$(dirname "$0")/lib.sh" "$1" "$2"
command -v haproxy >/dev/null || { echo "skipped: no haproxy (scripts/test.sh installs it)"; exit 77; }

mkdir -p "$work/site"
echo "hello" >"$work/site/index.html"
start_gateway -trusted-proxy 127.0.0.1
start_local_server "$work/site"
start_client

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=$subdomain.localhost" -addext "subjectAltName=DNS:$subdomain.localhost" \
  -keyout "$work/front.key" -out "$work/front.crt" 2>"$work/openssl.log" ||
  fail "no certificate for the front"
cat "$work/front.crt" "$work/front.key" >"$work/front.pem"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
tls_port="$(free_port)"
plain_port="$(free_port)"
cat >"$work/haproxy.cfg" <<CFG
global
  maxconn 100
defaults
  mode tcp
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend visitors_tls
  bind 127.0.0.1:$tls_port ssl crt $work/front.pem
  default_backend gateway
frontend visitors_plain
  bind 127.0.0.1:$plain_port
  default_backend gateway
backend gateway
  server gateway 127.0.0.1:$public_port send-proxy-v2-ssl
CFG
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
started_pids+=($!)
wait_for 10 "haproxy" bash -c "exec 3<>/dev/tcp/127.0.0.1/$tls_port"

# headers_via <scheme> <front port>: the header lines the local server got for a request whose
# visitor forged every forwarded field it could.
headers_via() {
  curl -sS --max-time 10 --interface 127.0.0.2 -k -o "$work/seen" -w '%{http_code}' \
    --resolve "$subdomain.localhost:$2:127.0.0.1" \
    -H 'Forwarded: for=198.18.6.6;host=evil.example;proto=http' \
    -H 'X-Forwarded-Proto: http' -H 'X-Forwarded-For: 198.18.6.6' -H 'X-Real-IP: 198.18.6.6' \
    -H 'X-Forwarded-Host: evil.example' -H 'X_Forwarded_Host: evil.example' \
    -H 'X-Forwarded-Port: 1' -H 'X-Forwarded-Ssl: off' -H 'X-Forwarded-Prefix: /evil' \
    "$1://$subdomain.localhost:$2/headers"
}

# check_seen <proto> <front port>: the forwarded fields in $work/seen are the gateway's alone.
check_seen() {
  local host="$subdomain.localhost:$2"
  local fields
  fields="$(grep -i -E '^(forwarded|x[-_]forwarded[-_][a-z]*|x[-_]real[-_]ip):' "$work/seen")"
  local expected="X-Forwarded-Proto: $1
X-Forwarded-Host: $host
X-Forwarded-For: 127.0.0.2
X-Real-IP: 127.0.0.2
Forwarded: for=127.0.0.2;host=\"$host\";proto=$1"
  [ "$fields" = "$expected" ] || fail "$1 through the front: the local server saw
$fields
instead of
$expected"
  ! grep -q -i -E 'evil|198\.18\.6\.6' "$work/seen" || fail "$1: a forged field reached the local server"
}

[ "$(headers_via https "$tls_port")" = 200 ] || fail "no 200 over HTTPS through the front"
check_seen https "$tls_port"
echo "ok: https through the front" >&2
[ "$(headers_via http "$plain_port")" = 200 ] || fail "no 200 over HTTP through the front"
check_seen http "$plain_port"
echo "ok: http through the front" >&2
echo "TLS front test passed" >&2
