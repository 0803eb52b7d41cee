#!/usr/bin/env bash
# curl through the gateway and the client to a real HTTP server: a page, a 404, a
# POST with a body, a download of tens of MiB checked by its hash, several requests at once, two
# URLs on one connection, and a chunked upload and download, each adding its row to the client's
# request table.
source "$(dirname "$0")/lib.sh"

site="$work/site"
mkdir -p "$site"
echo "<h1>hello through the tunnel</h1>" >"$site/index.html"
head -c $((40 * 1024 * 1024)) /dev/urandom >"$site/big.bin"
head -c $((3 * 1024 * 1024 + 17)) /dev/urandom >"$work/upload.bin"
for i in 1 2 3 4 5 6 7 8; do echo "page $i" >"$site/p$i.txt"; done

start_gateway
start_local_server "$site"
start_client -subdomain e2e-curl

fetch() {  # fetch <path> [curl options...]: the body on stdout; fails on a transport error
  local path="$1"
  shift
  curl -sS --max-time 60 --resolve "$subdomain.localhost:$public_port:127.0.0.1" "$@" \
    "$(public_url "$path")"
}

[ "$(fetch /)" = "<h1>hello through the tunnel</h1>" ] || fail "the page"
[ "$(fetch /missing -o /dev/null -w '%{http_code}')" = 404 ] || fail "the 404"

answer="$(fetch /echo -H 'Expect:' --data-binary "@$work/upload.bin")"
expected="$(stat -c %s "$work/upload.bin") $(sha256sum "$work/upload.bin" | cut -d' ' -f1)"
[ "$answer" = "$expected" ] || fail "POST echo: got '$answer', want '$expected'"

fetch /big.bin -o "$work/big.copy"
[ "$(sha256sum <"$work/big.copy")" = "$(sha256sum <"$site/big.bin")" ] || fail "the download"

pids=()
for i in 1 2 3 4 5 6 7 8; do
  fetch "/p$i.txt" -o "$work/p$i.copy" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "a parallel request"; done
for i in 1 2 3 4 5 6 7 8; do
  [ "$(cat "$work/p$i.copy")" = "page $i" ] || fail "parallel answer $i"
done

# One connection, two URLs: each request is a stream of its own, so each gets its row.
two="$(curl -sS --max-time 60 --resolve "$subdomain.localhost:$public_port:127.0.0.1" \
  -w '%{num_connects}\n' "$(public_url /p1.txt)" "$(public_url /p2.txt)")"
[ "$two" = $'page 1\n1\npage 2\n0' ] || fail "two URLs on one connection: got '$two'"

# A chunked upload and a chunked download arrive whole.
answer="$(fetch /echo -H 'Transfer-Encoding: chunked' --data-binary "@$work/upload.bin")"
[ "$answer" = "$expected" ] || fail "chunked POST echo: got '$answer', want '$expected'"
fetch /chunked/big.bin -o "$work/chunked.copy"
[ "$(sha256sum <"$work/chunked.copy")" = "$(sha256sum <"$site/big.bin")" ] || fail "the chunked download"

# A host without a tunnel gets the gateway's own 404, not a row.
code="$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' \
  -H "Host: nobody.localhost:$public_port" "http://127.0.0.1:$public_port/")"
[ "$code" = 404 ] || fail "unknown host answered $code"

has_row() { rows | grep -qxF "$1"; }
for row in "GET / 200 OK" "GET /missing 404 File not found" "POST /echo 201 Created" \
  "GET /big.bin 200 OK" "GET /p1.txt 200 OK" "GET /p8.txt 200 OK" "GET /p2.txt 200 OK" \
  "GET /chunked/big.bin 200 OK"; do
  wait_for 10 "the row '$row'" has_row "$row"
done
[ "$(rows | wc -l)" = 16 ] || fail "expected 16 rows, got: $(rows)"
grep -q $'\033\\[31m404 File not found' "$work/client.out" || fail "the 404 row is not red"
echo "curl end-to-end: passed"
