# Sourced by lab_test.sh: the HTTPS cases, on the lab it has built. The lab makes its own CA
# (openssl) and a wildcard for *.tunnel.test signed by it; visitors trust that CA only.

# make_lab_ca: the CA in $work/tls (ca.crt, ca.key).
make_lab_ca() {
  mkdir -p "$work/tls" "$work/certs"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Tunnel Lab CA" -keyout "$work/tls/ca.key" -out "$work/tls/ca.crt" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>"$work/tls/openssl.log" || fail "openssl could not make the lab's CA"
}

# install_wildcard <serial in hex>: a new key and certificate for *.tunnel.test and tunnel.test,
# renamed into the gateway's -tls-dir as an ACME client does (key first, then certificate).
install_wildcard() {
  local serial="$1" d="$work/tls"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=*.$lab_domain" \
    -keyout "$d/new.key" -out "$d/new.csr" 2>>"$d/openssl.log" || fail "openssl req"
  printf 'subjectAltName=DNS:*.%s,DNS:%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' \
    "$lab_domain" "$lab_domain" >"$d/new.ext"
  openssl x509 -req -in "$d/new.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -set_serial "0x$serial" \
    -days 2 -extfile "$d/new.ext" -out "$d/new.crt" 2>>"$d/openssl.log" || fail "openssl x509"
  cat "$d/new.crt" "$d/ca.crt" >"$work/certs/.wildcard.crt"
  mv "$d/new.key" "$work/certs/.wildcard.key"
  mv "$work/certs/.wildcard.key" "$work/certs/_.$lab_domain.key"
  mv "$work/certs/.wildcard.crt" "$work/certs/_.$lab_domain.crt"
}

# served_serial <name>: the serial of the certificate a new handshake for <name> shows.
served_serial() {
  on "$lab_visitor" openssl s_client -connect "$gateway_address:443" -servername "$1" \
    </dev/null 2>/dev/null | openssl x509 -noout -serial | sed 's/^serial=//'
}

# serial_is <serial> <name>: for wait_for.
serial_is() { [ "$(served_serial "$2")" = "$1" ]; }

start_https_server() {
  ip netns exec "$lab_developer" node "$lab_dir/https_server.mjs" "$work/site" \
    >"$work/local.log" 2>&1 &
  started_pids+=($!)
  wait_for 10 "the local server" on "$lab_developer" bash -c 'exec 3<>/dev/tcp/127.0.0.1/3000'
}

# Chromium on the visitor host with a profile whose NSS database trusts the lab's CA.
trusting_browser() {
  local home="$work/browser-home"
  mkdir -p "$home/.pki/nssdb"
  certutil -N -d "sql:$home/.pki/nssdb" --empty-password
  certutil -A -d "sql:$home/.pki/nssdb" -t "C,," -n "tunnel lab" -i "$work/tls/ca.crt"
  on "$lab_visitor" env HOME="$home" LAB_GATEWAY_ADDRESS="$gateway_address" \
    LAB_DOMAIN="$lab_domain" node "$lab_dir/browser.mjs" "$@"
}

case_https() {
  local need
  for need in /usr/bin/chromium /usr/bin/certutil /usr/bin/openssl \
    "$lab_dir/../e2e/node_modules/playwright-core/package.json" \
    "$lab_dir/../e2e/node_modules/ws/package.json"; do
    [ -e "$need" ] || { echo "SKIP: $need is missing; scripts/test.sh installs it" >&2; exit 77; }
  done
  write_site
  make_lab_ca
  install_wildcard 1001
  start_gateway -public-tls 0.0.0.0:443 -tls-dir "$work/certs"
  grep -q "public-tls 0.0.0.0:443" "$gateway_log" || fail "the listening line names no public-tls"
  start_https_server
  start_client main
  wait_online main
  local name="$subdomain.$lab_domain" ca="$work/tls/ca.crt"
  local base="https://$name" page
  page="$(cat "$work/site/index.html")"
  secure() { visit --cacert "$ca" "$@"; }

  [ "$(secure "$base/")" = "$page" ] || fail "the page over HTTPS"
  [ "$(secure -o /dev/null -w '%{http_code}' "$base/missing")" = 404 ] || fail "the 404 over HTTPS"
  local timing
  timing="$(secure -o "$work/big.copy" -w '%{time_total} %{speed_download}' "$base/big.bin")" ||
    fail "the 20 MiB download over HTTPS"
  [ "$(sha256sum <"$work/big.copy")" = "$(sha256sum <"$work/site/big.bin")" ] ||
    fail "the 20 MiB download's hash over HTTPS"
  rm -f "$work/big.copy"
  awk '{ printf "figure: 20 MiB over HTTPS in %.2f s (%.1f MiB/s)\n", $1, $2 / 1048576 }' <<<"$timing"
  # curl offers h2 and http/1.1, and gets h2; one that offers http/1.1 alone gets it.
  [ "$(secure -o /dev/null -w '%{http_version}' "$base/")" = 2 ] || fail "ALPN did not agree on h2"
  [ "$(secure --http1.1 -o /dev/null -w '%{http_version}' "$base/")" = 1.1 ] ||
    fail "ALPN did not agree on HTTP/1.1 for a visitor that offers it alone"

  # The app behind the tunnel is told how the visitor came, whatever the visitor claims.
  [ "$(secure -H 'X-Forwarded-Proto: http' -H 'X-Forwarded-For: 10.6.6.6' "$base/headers")" = \
    "proto=https host=$name for=$visitor_address" ] || fail "the X-Forwarded fields over HTTPS"
  [ "$(visit "http://$name/headers")" = "proto=http host=$name for=$visitor_address" ] ||
    fail "the X-Forwarded fields over HTTP"

  # Server-sent events arrive piece by piece: the first before the second exists.
  secure -N "$base/events" >"$work/events.out" 2>"$work/events.err" &
  local events_pid=$!
  started_pids+=("$events_pid")
  wait_for 10 "the first event over HTTPS" grep -q "data: first" "$work/events.out"
  ! grep -q "data: second" "$work/events.out" || fail "the second event came before its release"
  secure -o /dev/null "$base/events/release" || fail "the release of the second event"
  wait "$events_pid" || fail "curl ended the event stream with status $? ($(cat "$work/events.err"))"
  grep -q "data: second" "$work/events.out" || fail "the second event did not come"

  on "$lab_visitor" env LAB_GATEWAY_ADDRESS="$gateway_address" \
    node "$lab_dir/wss_client.mjs" echo "wss://$name/chat" "$ca" >"$work/wss.out" 2>&1 ||
    fail "the WebSocket echo over HTTPS: $(cat "$work/wss.out")"

  # A name no certificate covers gets the alert, not the wildcard.
  local refused
  refused="$(visit --cacert "$ca" --resolve "other.example:443:$gateway_address" \
    https://other.example/ 2>&1)" && fail "a name without a certificate was served"
  grep -q "unrecognized name" <<<"$refused" || fail "no unrecognized_name alert: $refused"

  # HTTP and HTTPS on the same tunnel at once.
  local i pids=()
  for i in $(seq 8); do
    visit -o "$work/plain-$i.out" "http://$name/app.js" & pids+=($!)
    secure -o "$work/tls-$i.out" "$base/style.css" & pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || fail "a request of the mixed HTTP and HTTPS burst failed"; done
  for i in $(seq 8); do
    cmp -s "$work/plain-$i.out" "$work/site/app.js" && cmp -s "$work/tls-$i.out" "$work/site/style.css" ||
      fail "an answer of the mixed burst differs"
  done

  trusting_browser page "$base/" "$work/page.png" ||
    fail "Chromium trusting the lab's CA did not load the page with its assets over HTTPS"
  local row
  for row in "GET / 200 OK" "GET /missing 404 Not Found" "GET /big.bin 200 OK" \
    "GET /style.css 200 OK" "GET /app.js 200 OK" "GET /logo.png 200 OK" "GET /chat 101 Switching Protocols"; do
    wait_for 10 "the row '$row'" has_row main "$row"
  done

  tls_flood_check "$name"
  rotation_check "$name"
}

# From one visitor address: full handshakes as fast as 8 threads make them, 40 handshakes left
# half-done and 40 connections of garbage for a ClientHello; meanwhile the other address is
# served over HTTPS and the gateway's resident size stays under the bound.
tls_flood_check() {
  local name="$1" before peak rss i lines_before
  before="$(rss_kib "$gateway_pid")"
  lines_before="$(wc -l <"$gateway_log")"
  peak="$before"
  ip netns exec "$lab_visitor" python3 "$lab_dir/tls_flood.py" "$visitor_address" \
    "$gateway_address" 443 "$name" "$work/tls/ca.crt" 8 40 40 10 >"$work/tls_flood.out" 2>&1 &
  local flood_pid=$!
  started_pids+=("$flood_pid")
  local served=0 slowest=0 t
  for i in $(seq 8); do
    sleep 1
    rss="$(rss_kib "$gateway_pid")"
    [ "$rss" -gt "$peak" ] && peak="$rss"
    t="$(visit --cacert "$work/tls/ca.crt" --interface "$second_visitor_address" -o "$work/flood-page.out" \
      -w '%{time_total}' "https://$name/")" || fail "the other address was not served during the TLS flood"
    cmp -s "$work/flood-page.out" "$work/site/index.html" || fail "the page during the TLS flood"
    served=$((served + 1))
    slowest="$(awk -v a="$slowest" -v b="$t" 'BEGIN { print (b > a ? b : a) }')"
  done
  wait "$flood_pid" || fail "the TLS flood script failed: $(cat "$work/tls_flood.out")"
  rss="$(rss_kib "$gateway_pid")"
  [ "$rss" -gt "$peak" ] && peak="$rss"
  local logged=$(($(wc -l <"$gateway_log") - lines_before))
  echo "figure: TLS flood from one address: $(cat "$work/tls_flood.out"); the other address" \
    "served $served of 8, slowest ${slowest} s; gateway RSS $before KiB before, at most $peak KiB" \
    "during (bound $max_flood_rss_kib KiB); $logged log lines"
  [ "$peak" -le "$max_flood_rss_kib" ] || fail "the gateway grew to $peak KiB under the TLS flood"
  [ "$logged" -le 100 ] || fail "the gateway logged $logged lines during the TLS flood"
  grep -q "public TLS connection from $visitor_address closed" "$gateway_log" ||
    fail "no refusal line for the broken handshakes"
}

# start_load <name> <ca file>: a curl loop (a new handshake per request) and a held WebSocket
# to https://<name>, both going until stop_load.
start_load() {
  local name="$1" ca="$2"
  rm -f "$work/stop-load"
  ( while [ ! -e "$work/stop-load" ]; do
      visit --cacert "$ca" -o /dev/null -w '%{http_code}\n' "https://$name/style.css" || echo failed
    done >"$work/loop.out" 2>&1 ) &
  load_loop_pid=$!
  started_pids+=("$load_loop_pid")
  on "$lab_visitor" env LAB_GATEWAY_ADDRESS="$gateway_address" \
    node "$lab_dir/wss_client.mjs" hold "wss://$name/held" "$ca" "$work/stop-load" \
    >"$work/hold.out" 2>&1 &
  load_hold_pid=$!
  started_pids+=("$load_hold_pid")
  sleep 1
}

# stop_load <what happened meanwhile> <fewest requests>: ends the load; fails unless the WebSocket
# held and every one of at least that many requests was answered 200.
stop_load() {
  local what="$1" fewest="$2" total good
  touch "$work/stop-load"
  wait "$load_hold_pid" || fail "the held WebSocket broke during the $what: $(cat "$work/hold.out")"
  wait "$load_loop_pid" || true
  total="$(wc -l <"$work/loop.out")"
  good="$(grep -cx 200 "$work/loop.out" || true)"
  echo "figure: $what under load: $good of $total new-connection requests answered 200;" \
    "the WebSocket $(cat "$work/hold.out")"
  [ "$total" -gt "$fewest" ] && [ "$good" = "$total" ] || fail "requests failed during the $what"
}

# Certificates replaced twice under load, the second time with a broken file: a curl loop (a new
# handshake each time) and a held WebSocket go on; new handshakes show the new serial.
rotation_check() {
  local name="$1" ca="$work/tls/ca.crt"
  [ "$(served_serial "$name")" = 1001 ] || fail "the first serial is not 1001"
  start_load "$name" "$ca"
  local replaced_at
  replaced_at="$(now)"
  install_wildcard 1002
  wait_for 5 "new handshakes to show serial 1002" serial_is 1002 "$name"
  echo "figure: serial 1002 served $(elapsed "$replaced_at" "$(now)") s after its files were renamed into place"
  sleep 1
  local kept_before
  kept_before="$(grep -c "keeping the one loaded before" "$gateway_log" || true)"
  printf -- '-----BEGIN CERTIFICATE-----\nbroken\n' >"$work/certs/.broken"
  mv "$work/certs/.broken" "$work/certs/_.$lab_domain.crt"
  wait_for 5 "the broken file's log line" \
    bash -c "[ \"\$(grep -c 'keeping the one loaded before' '$gateway_log')\" -gt $kept_before ]"
  sleep 2  # four looks at the files: the broken one is logged once, not at each
  [ "$(grep -c "keeping the one loaded before" "$gateway_log")" = $((kept_before + 1)) ] ||
    fail "the broken file was not logged exactly once"
  [ "$(served_serial "$name")" = 1002 ] || fail "a broken file replaced the certificate in use"
  install_wildcard 1003
  wait_for 5 "new handshakes to show serial 1003" serial_is 1003 "$name"
  sleep 1
  stop_load "rotation" 10
}

# issue_listener <folder> <name> <address>: a certificate from the lab's CA for a test server's
# own listener (listener.crt, listener.key in <folder>).
issue_listener() {
  local folder="$1" d="$work/tls"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$2" \
    -keyout "$folder/listener.key" -out "$folder/listener.csr" 2>>"$d/openssl.log" || fail "openssl req"
  printf 'subjectAltName=DNS:%s,IP:%s\nextendedKeyUsage=serverAuth\n' "$2" "$3" >"$folder/listener.ext"
  openssl x509 -req -in "$folder/listener.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -set_serial 0x77 \
    -days 2 -extfile "$folder/listener.ext" -out "$folder/listener.crt" 2>>"$d/openssl.log" ||
    fail "openssl x509 for $2"
}

# lego_on_gateway <command...>: lego on the gateway host against the lab's pebble, DNS-01
# answered through pebble-challtestsrv, its account and certificates in $work/acme/lego.
lego_on_gateway() {
  local acme="$work/acme"
  on "$lab_gateway" env LEGO_CA_CERTIFICATES="$work/tls/ca.crt" EXEC_PATH="$acme/dns-hook.sh" \
    EXEC_POLLING_INTERVAL=1 EXEC_PROPAGATION_TIMEOUT=30 EXEC_SEQUENCE_INTERVAL=1 \
    lego --server "https://$gateway_address:14000/dir" --accept-tos --email "ops@$lab_domain" \
    --dns exec --dns.resolvers 127.0.0.1:8053 --dns.disable-cp \
    --domains "*.$lab_domain" --domains "$lab_domain" --key-type ec256 --path "$acme/lego" "$@"
}

# acme: pebble (an ACME test server) and pebble-challtestsrv (its DNS) on the gateway host;
# lego issues a wildcard by DNS-01 into the folder the gateway serves from, then renews it
# while a curl loop and a held WebSocket go through a tunnel over HTTPS.
case_acme() {
  local need
  for need in /usr/bin/pebble /usr/bin/pebble-challtestsrv /usr/bin/lego /usr/bin/openssl \
    "$lab_dir/../e2e/node_modules/ws/package.json"; do
    [ -e "$need" ] || { echo "SKIP: $need is missing; scripts/test.sh installs it" >&2; exit 77; }
  done
  write_site
  make_lab_ca
  local acme="$work/acme"
  mkdir -p "$acme"
  issue_listener "$acme" "acme.$lab_domain" "$gateway_address"
  cat >"$acme/pebble.json" <<JSON
{"pebble": {"listenAddress": "$gateway_address:14000", "managementListenAddress": "$gateway_address:15000",
  "certificate": "$acme/listener.crt", "privateKey": "$acme/listener.key",
  "httpPort": 5002, "tlsPort": 5001, "ocspResponderURL": "", "externalAccountBindingRequired": false}}
JSON
  cat >"$acme/dns-hook.sh" <<'HOOK'
#!/bin/sh
# lego's exec DNS provider: present|cleanup <fqdn> <value>, as TXT records of pebble-challtestsrv.
case "$1" in
  present) curl -sS --noproxy '*' -d "{\"host\":\"$2\",\"value\":\"$3\"}" http://127.0.0.1:8055/set-txt ;;
  cleanup) curl -sS --noproxy '*' -d "{\"host\":\"$2\"}" http://127.0.0.1:8055/clear-txt ;;
esac
HOOK
  chmod +x "$acme/dns-hook.sh"
  on "$lab_gateway" pebble-challtestsrv -dns01 127.0.0.1:8053 -http01 "" -https01 "" \
    -tlsalpn01 "" -management 127.0.0.1:8055 -defaultIPv4 "$gateway_address" \
    >"$work/challtestsrv.log" 2>&1 &
  started_pids+=($!)
  # No nonce refused at random and no sleep before validation: the lab is short.
  on "$lab_gateway" env PEBBLE_WFE_NONCEREJECT=0 PEBBLE_VA_NOSLEEP=1 \
    pebble -config "$acme/pebble.json" -dnsserver 127.0.0.1:8053 >"$work/pebble.log" 2>&1 &
  started_pids+=($!)
  wait_for 20 "pebble's directory" on "$lab_gateway" curl -sS --noproxy '*' --cacert "$work/tls/ca.crt" \
    "https://$gateway_address:14000/dir"
  lego_on_gateway run >"$work/lego-run.log" 2>&1 || fail "lego run: $(tail -5 "$work/lego-run.log")"
  local certs="$acme/lego/certificates"
  [ -s "$certs/_.$lab_domain.crt" ] && [ -s "$certs/_.$lab_domain.key" ] ||
    fail "lego wrote no _.$lab_domain pair: $(ls "$certs")"
  on "$lab_gateway" curl -sS --noproxy '*' --cacert "$work/tls/ca.crt" \
    "https://$gateway_address:15000/roots/0" >"$acme/root.pem" || fail "pebble's root"

  start_gateway -public-tls 0.0.0.0:443 -tls-dir "$certs"
  start_https_server
  start_client main
  wait_online main
  local name="$subdomain.$lab_domain" root="$acme/root.pem"
  [ "$(visit --cacert "$root" "https://$name/")" = "$(cat "$work/site/index.html")" ] ||
    fail "the page with the certificate lego got from pebble"
  local first
  first="$(served_serial "$name")"
  start_load "$name" "$root"
  lego_on_gateway renew --days 100000 --no-random-sleep >"$work/lego-renew.log" 2>&1 ||
    fail "lego renew: $(tail -5 "$work/lego-renew.log")"
  local second="$first" until=$((SECONDS + 5))
  while [ "$second" = "$first" ] && [ "$SECONDS" -lt "$until" ]; do
    sleep 0.2
    second="$(served_serial "$name")"
  done
  [ -n "$second" ] && [ "$second" != "$first" ] || fail "the serial stayed $first after the renewal"
  sleep 1
  stop_load "renewal by lego (serial $first, then $second)" 5
}
