# Sourced by lab_test.sh: its two cases, on the lab it has built.

# The resident size the gateway may reach while one visitor address opens thousands of silent
# connections and partial heads: the budget per source address (64 by default) keeps it near
# its idle size plus 64 heads of at most 64 KiB, far below what 2,000 held heads of 60 KB would
# cost (120 MB).
flood_silent=3000
flood_partial=2000
flood_head_bytes=60000
max_flood_rss_kib=$((32 * 1024))

write_site() {
  local site="$work/site"
  mkdir -p "$site"
  cat >"$site/index.html" <<'EOF'
<!doctype html>
<html><head><meta charset="utf-8"><title>Through the lab</title>
<link rel="stylesheet" href="/style.css"><link rel="icon" href="data:,">
<script src="/app.js" defer></script></head>
<body><h1 id="title">Served across three hosts</h1><p id="script">script did not run</p>
<img id="logo" src="/logo.png" alt="logo"></body></html>
EOF
  echo '#title { color: rgb(0, 128, 0); }' >"$site/style.css"
  echo "document.getElementById('script').textContent = 'script ran';" >"$site/app.js"
  python3 - "$site/logo.png" <<'EOF'
import struct, sys, zlib
def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
rows = b"".join(b"\0" + b"\xc8\x1e\x1e" * 3 for _ in range(2))  # 3 × 2 red pixels
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
EOF
  head -c $((20 * 1024 * 1024)) /dev/urandom >"$site/big.bin"
}

browser() {  # browser <mode> <url> [screenshot]: Chromium on the visitor host
  on "$lab_visitor" env LAB_GATEWAY_ADDRESS="$gateway_address" LAB_DOMAIN="$lab_domain" \
    node "$lab_dir/browser.mjs" "$@"
}

# The client's request rows without colour: "METHOD PATH STATUS".
has_row() {
  sed -n '/HTTP Requests:/,$p' "$work/$1.out" | tail -n +3 | sed 's/\x1b\[[0-9;]*m//g' |
    awk '{ m = $1; p = $2; $1 = ""; $2 = ""; sub(/^  */, ""); print m, p, $0 }' | grep -qxF "$2"
}

case_visitors() {
  local need
  for need in /usr/bin/chromium "$lab_dir/../e2e/node_modules/playwright-core/package.json"; do
    [ -e "$need" ] || { echo "SKIP: $need is missing; scripts/test.sh installs it" >&2; exit 77; }
  done
  write_site
  start_gateway
  start_local_server
  start_client main
  wait_online main
  echo "figure: status screen $online_seconds s after the client started"
  local base="http://$subdomain.$lab_domain"

  [ "$(visit "$base/")" = "$(cat "$work/site/index.html")" ] || fail "the page"
  [ "$(visit -o /dev/null -w '%{http_code}' "$base/missing")" = 404 ] || fail "the 404"
  local timing
  timing="$(visit -o "$work/big.copy" -w '%{time_total} %{speed_download}' "$base/big.bin")" ||
    fail "the 20 MiB download"
  cmp -s "$work/big.copy" "$work/site/big.bin" || fail "the 20 MiB download differs"
  [ "$(sha256sum <"$work/big.copy")" = "$(sha256sum <"$work/site/big.bin")" ] ||
    fail "the 20 MiB download's hash"
  rm -f "$work/big.copy"
  awk '{ printf "figure: 20 MiB in %.2f s (%.1f MiB/s)\n", $1, $2 / 1048576 }' <<<"$timing"
  # A host under the domain with no tunnel gets the gateway's own 404.
  [ "$(visit -o /dev/null -w '%{http_code}' --resolve "nobody.$lab_domain:80:$gateway_address" \
    "http://nobody.$lab_domain/")" = 404 ] ||
    fail "a subdomain without a tunnel"

  browser page "$base/" "$work/page.png" || fail "Chromium did not load the page with its assets"
  local row
  for row in "GET / 200 OK" "GET /missing 404 File not found" "GET /big.bin 200 OK" \
    "GET /style.css 200 OK" "GET /app.js 200 OK" "GET /logo.png 200 OK"; do
    wait_for 10 "the row '$row'" has_row main "$row"
  done

  flood_check "$base"
  stop_gateway
  wait_exit "$client_pid" 10 "the client, after the gateway ended,"
  [ "$exit_status" = 0 ] || fail "the client exited $exit_status when the gateway ended"

  authorization_check
}

# Thousands of silent connections and partial heads from one visitor address; meanwhile the
# other address is served and the gateway's resident size stays under the bound.
flood_check() {
  local base="$1" before lines_before
  before="$(rss_kib "$gateway_pid")"
  lines_before="$(wc -l <"$gateway_log")"
  ip netns exec "$lab_visitor" python3 "$lab_dir/flood.py" "$visitor_address" "$gateway_address" 80 \
    "$flood_silent" "$flood_partial" "$flood_head_bytes" 15 >"$work/flood.out" 2>&1 &
  local flood_pid=$!
  started_pids+=("$flood_pid")
  wait_for 90 "the flood's connections" grep -q "^holding" "$work/flood.out"
  local peak=0 rss i
  for i in 1 2 3; do
    rss="$(rss_kib "$gateway_pid")"
    [ "$rss" -gt "$peak" ] && peak="$rss"
    [ "$(visit --interface "$second_visitor_address" "$base/")" = "$(cat "$work/site/index.html")" ] ||
      fail "a visitor at the other address was not served during the flood"
    sleep 1
  done
  rss="$(rss_kib "$gateway_pid")"
  [ "$rss" -gt "$peak" ] && peak="$rss"
  echo "figure: flood $(sed -n 's/^holding //p' "$work/flood.out");" \
    "gateway RSS $before KiB before, at most $peak KiB during (bound $max_flood_rss_kib KiB)"
  [ "$peak" -le "$max_flood_rss_kib" ] || fail "the gateway grew to $peak KiB under the flood"
  wait "$flood_pid" || fail "the flood script failed"
  local logged=$(($(wc -l <"$gateway_log") - lines_before))
  echo "figure: $logged gateway log lines during the flood"
  [ "$logged" -le 100 ] || fail "the gateway logged $logged lines during the flood"
  [ "$(visit "$base/")" = "$(cat "$work/site/index.html")" ] || fail "the page after the flood"
}

# With -authorize browser, the client's link opens the gateway's page on http://tunnel.test/,
# which names the tunnel and the developer host's address: Deny there ends the client with the
# gateway's refusal, Authorize brings the status screen.
authorization_check() {
  start_gateway -authorize browser
  local button link
  for button in deny authorize; do
    start_client "$button"
    [ "$button" = deny ] && deny_pid="$client_pid"
    wait_for 20 "the authorization link" grep -q "developer-tunnels/auth" "$work/$button.out"
    link="$(grep -o "http://$lab_domain/developer-tunnels/auth?session=[0-9A-Za-z_-]*" \
      "$work/$button.out")" || fail "the link does not lead to http://$lab_domain/"
    wait_for 5 "the wait line" grep -q "Waiting for authorization from website" "$work/$button.out"
    ! grep -q "Online" "$work/$button.out" || fail "online before anyone authorized"
    browser "$button" "$link" >"$work/$button-page.out" || fail "Chromium could not press $button"
    grep -q "^peer $developer_address:" "$work/$button-page.out" ||
      fail "the page does not name the developer host: $(cat "$work/$button-page.out")"
  done

  wait_exit "$deny_pid" 10 "the denied client"
  [ "$exit_status" = 1 ] || fail "the denied client exited $exit_status, not 1"
  grep -q "Registration failed: ERROR " "$work/deny.out" "$work/deny.log" ||
    fail "the denied client shows no ERROR line"

  wait_online authorize
  grep -qxF "subdomain $subdomain" "$work/authorize-page.out" ||
    fail "the authorization page did not name $subdomain: $(cat "$work/authorize-page.out")"
  [ "$(visit "http://$subdomain.$lab_domain/")" = "$(cat "$work/site/index.html")" ] ||
    fail "the page after authorizing"
}

# The developer host's link goes down: the client notices through TCP keep-alive (15 s idle, then
# 9 probes 15 s apart), prints its disconnect line and exits 0; the gateway frees the subdomain.
case_link_loss() {
  write_site
  start_gateway
  start_local_server
  start_client main
  wait_online main
  [ "$(visit "http://$subdomain.$lab_domain/")" = "$(cat "$work/site/index.html")" ] ||
    fail "the page before the link went down"
  local down_at limit=$((15 + 9 * 15 + 45))
  down_at="$(now)"
  ip -n "$lab_developer" link set eth0 down
  wait_exit "$client_pid" "$limit" "the client, with the link down,"
  echo "figure: the client exited $(elapsed "$down_at" "$(now)") s after the link went down"
  [ "$exit_status" = 0 ] || fail "the client exited $exit_status"
  grep -q "Disconnected from gateway: " "$work/main.log" || fail "no disconnect line"
  wait_for 60 "the gateway to close the tunnel" grep -q "tunnel $subdomain closed" "$gateway_log"
  echo "figure: the gateway closed the tunnel $(elapsed "$down_at" "$(now)") s after the link went down"

  # Back online, a new client takes the same subdomain.
  ip -n "$lab_developer" link set eth0 up
  local old="$subdomain"
  start_client again -subdomain "$old"
  wait_online again
  [ "$subdomain" = "$old" ] || fail "the new client got $subdomain instead of $old"
  [ "$(visit "http://$subdomain.$lab_domain/")" = "$(cat "$work/site/index.html")" ] ||
    fail "the page through the new client"
}
