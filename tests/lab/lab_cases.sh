# Sourced by lab_test.sh: its cases, on the lab it has built.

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
  # The hosts allow TCP Fast Open both ways (lab_net.sh): after the first stream gave the client
  # its cookie, data connections carry their DATA line in the SYN.
  local fast_open
  fast_open="$(on "$lab_gateway" nstat -az TcpExtTCPFastOpenPassive | awk '$1 == "TcpExtTCPFastOpenPassive" { print $2 }')"
  echo "figure: $fast_open connections to the gateway came with their first line in the SYN"
  [ "${fast_open:-0}" -gt 0 ] || fail "no data connection used TCP Fast Open"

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

# real-delivery: the visitor host reaches the rest through a wire host (lab_wire_up) whose
# wirefilter delays each direction and limits the bandwidth, so that segments arrive apart, on a
# path of MTU 576 (TCP segments of at most 536 bytes). Across it, through the gateway in its
# default -streams request, to lab_server.py on the developer host: a 20 KB Cookie header, a
# chunked 40 MiB upload, and Chromium loading a page whose stylesheet and script span hundreds
# of segments each. Then the same over the gateway's own HTTPS, whose 16 KiB records span 30
# segments each (an 8 MiB upload), and the time of requests on one kept connection over either.
wire_mtu=576
wire_delay_ms=5
wire_bandwidth=4M  # 4 MiB/s: a full frame (590 bytes) every 0.14 ms
cookie_bytes=20480
upload_bytes=$((40 * 1024 * 1024))
padding_bytes=$((256 * 1024))

# ping_passes <from host> <to address> <ICMP payload bytes>: one ping that may not be fragmented.
ping_passes() {
  on "$1" ping -n -q -c 1 -W 1 -M do -s "$3" "$2" >/dev/null 2>&1
}

# The path's MTU, measured: a packet of exactly the MTU crosses in both directions, one byte
# more does not (refused at the visitor's eth0, dropped on the wire coming from the gateway).
check_path_mtu() {
  local payload=$((wire_mtu - 28)) visitor_mtu gateway_mtu  # 20 bytes IPv4, 8 bytes ICMP
  visitor_mtu="$(on "$lab_visitor" cat /sys/class/net/eth0/mtu)"
  gateway_mtu="$(on "$lab_gateway" cat /sys/class/net/eth0/mtu)"
  echo "figure: ip link: the visitor's eth0 mtu $visitor_mtu, the gateway's eth0 mtu $gateway_mtu"
  echo "figure: ip route get on the visitor:" \
    "$(on "$lab_visitor" ip route get "$gateway_address" | head -n 1 | sed 's/ *$//')"
  ping_passes "$lab_visitor" "$gateway_address" "$payload" ||
    fail "a $wire_mtu-byte packet did not cross from the visitor to the gateway"
  ping_passes "$lab_gateway" "$visitor_address" "$payload" ||
    fail "a $wire_mtu-byte packet did not cross from the gateway to the visitor"
  ! ping_passes "$lab_visitor" "$gateway_address" $((payload + 1)) ||
    fail "a $((wire_mtu + 1))-byte packet crossed from the visitor: the MTU is not $wire_mtu"
  ! ping_passes "$lab_gateway" "$visitor_address" $((payload + 1)) ||
    fail "a $((wire_mtu + 1))-byte packet crossed from the gateway: the MTU is not $wire_mtu"
  echo "figure: MTU in effect $wire_mtu: unfragmentable $wire_mtu-byte packets cross both ways," \
    "$((wire_mtu + 1))-byte ones do not"
}

# The link's round trip, from ten pings; below twice the delay the wire is not in the path.
check_link_rtt() {
  local rtt rtt_min rtt_avg rtt_max
  rtt="$(on "$lab_visitor" ping -n -q -c 10 -i 0.2 "$gateway_address" |
    sed -n 's/^rtt min\/avg\/max\/mdev = \([0-9.]*\)\/\([0-9.]*\)\/\([0-9.]*\)\/.*/\1 \2 \3/p')"
  [ -n "$rtt" ] || fail "no round trip from ping across the wire"
  read -r rtt_min rtt_avg rtt_max <<<"$rtt"
  echo "figure: link RTT min/avg/max $rtt_min/$rtt_avg/$rtt_max ms" \
    "(wirefilter -d $wire_delay_ms -b $wire_bandwidth)"
  # Without the wire a round trip takes a fraction of a millisecond; with it about twice the
  # delay, though wirefilter's timers may come a little early on a loaded machine (9.8 ms for
  # 2 x 5 ms seen), so the check asks for one delay's worth.
  awk -v m="$rtt_min" -v d="$wire_delay_ms" 'BEGIN { exit !(m >= d) }' ||
    fail "a round trip of $rtt_min ms is below the wire's delay: the wire is not in the path"
}

# tcp_segment <host> <ss filter...>: mss and pmtu of that host's first matching TCP connection.
tcp_segment() {
  local host="$1"
  shift
  on "$host" ss -tinH "$@" | grep -o 'mss:[0-9]* pmtu:[0-9]*' | head -n 1
}

case_real_delivery() {
  local need
  for need in vde_switch wirefilter ping ss; do
    command -v "$need" >/dev/null ||
      { echo "SKIP: no $need (vde2, iputils-ping, iproute2); scripts/test.sh installs it" >&2
        exit 77; }
  done
  for need in /usr/bin/chromium /usr/bin/certutil /usr/bin/openssl \
    "$lab_dir/../e2e/node_modules/playwright-core/package.json"; do
    [ -e "$need" ] || { echo "SKIP: $need is missing; scripts/test.sh installs it" >&2; exit 77; }
  done
  local reason
  if reason="$(lab_tap_unavailable)" && [ -n "$reason" ]; then
    echo "SKIP: the wire needs tap devices: $reason" >&2
    exit 77
  fi
  write_site
  rm -f "$work/site/big.bin"
  # A stylesheet and a script of hundreds of segments each; their checks in browser.mjs still hold.
  local padding
  padding="$(head -c $((padding_bytes / 4 * 3)) /dev/urandom | base64 -w 0)"
  echo "/* $padding */" >>"$work/site/style.css"
  echo "// $padding" >>"$work/site/app.js"

  lab_wire_up "$lab_visitor" "$work" "$wire_mtu" -d "$wire_delay_ms" -b "$wire_bandwidth"
  wait_for 10 "the first ping across the wire" ping_passes "$lab_visitor" "$gateway_address" 56
  check_link_rtt
  check_path_mtu

  make_lab_ca
  install_wildcard 1001
  start_gateway -public-tls 0.0.0.0:443 -tls-dir "$work/certs"
  ip netns exec "$lab_developer" python3 "$lab_dir/lab_server.py" "$work/site" 3000 \
    >"$work/local.log" 2>&1 &
  started_pids+=($!)
  wait_for 10 "the local server" on "$lab_developer" bash -c 'exec 3<>/dev/tcp/127.0.0.1/3000'
  start_client main
  wait_online main
  local base="http://$subdomain.$lab_domain" timing status seconds speed

  # A head of 40-odd segments.
  local cookie
  cookie="big=$(head -c $((cookie_bytes / 2 - 2)) /dev/urandom | od -An -v -tx1 | tr -d ' \n')"
  [ "${#cookie}" = "$cookie_bytes" ] || fail "the test made a cookie of ${#cookie} bytes"
  timing="$(visit --max-time 30 -H "Cookie: $cookie" -o "$work/cookie.answer" \
    -w '%{http_code} %{time_total}' "$base/cookie")" || fail "the request with a 20 KB cookie"
  read -r status seconds <<<"$timing"
  [ "$status" = 200 ] || fail "the request with a 20 KB cookie answered $status"
  local cookie_hash
  cookie_hash="$(printf %s "$cookie" | sha256sum | cut -d' ' -f1)"
  [ "$(cat "$work/cookie.answer")" = "$cookie_bytes $cookie_hash" ] ||
    fail "the server got another cookie: $(cat "$work/cookie.answer")," \
      "sent $cookie_bytes $cookie_hash"
  echo "figure: a request with a $cookie_bytes-byte Cookie header answered 200 in" \
    "$(awk -v s="$seconds" 'BEGIN { printf "%.3f", s }') s"

  # A chunked 40 MiB upload; the server answers with what it received. Meanwhile, the size of
  # the segments on that connection on both ends.
  head -c "$upload_bytes" /dev/urandom >"$work/upload.bin"
  local sent_hash
  sent_hash="$(sha256sum <"$work/upload.bin" | cut -d' ' -f1)"
  ip netns exec "$lab_visitor" curl -sS --noproxy '*' --max-time 90 \
    -H 'Transfer-Encoding: chunked' --data-binary @"$work/upload.bin" \
    -o "$work/upload.answer" -w '%{http_code} %{time_total} %{speed_upload}' \
    "$base/upload" >"$work/upload.out" 2>"$work/upload.log" &
  local upload_pid=$! visitor_segment="" gateway_segment="" i
  started_pids+=("$upload_pid")
  for i in $(seq 20); do
    sleep 0.5
    visitor_segment="$(tcp_segment "$lab_visitor" dst "$gateway_address:80")"
    gateway_segment="$(tcp_segment "$lab_gateway" sport = :80 and dst "$visitor_address")"
    [ -n "$visitor_segment" ] && [ -n "$gateway_segment" ] && break
  done
  wait "$upload_pid" || fail "the 40 MiB upload: curl failed"
  read -r status seconds speed <<<"$(cat "$work/upload.out")"
  [ "$status" = 200 ] || fail "the 40 MiB upload answered $status: $(cat "$work/upload.answer")"
  [ "$(cat "$work/upload.answer")" = "$upload_bytes $sent_hash" ] ||
    fail "the server got another body: $(cat "$work/upload.answer"), sent $upload_bytes $sent_hash"
  rm -f "$work/upload.bin"
  echo "figure: chunked 40 MiB upload answered 200, hashes equal, in" \
    "$(awk -v s="$seconds" -v b="$speed" 'BEGIN { printf "%.2f s (%.2f MiB/s)", s, b / 1048576 }')"
  echo "figure: the upload's TCP connection: visitor ${visitor_segment:-not seen}," \
    "gateway ${gateway_segment:-not seen}"

  local started
  started="$(now)"
  browser page "$base/" "$work/page.png" || fail "Chromium did not load the page with its assets"
  echo "figure: Chromium loaded the page, its stylesheet, script and image in" \
    "$(elapsed "$started" "$(now)") s"
  local row
  for row in "GET /cookie 200 OK" "GET / 200 OK" "GET /style.css 200 OK" "GET /app.js 200 OK" \
    "GET /logo.png 200 OK"; do
    wait_for 10 "the row '$row'" has_row main "$row"
  done
  # The client's row takes the status of the first answer line (src/relay/request_row.h); curl
  # sent Expect: 100-continue, so that line may be the server's interim 100 Continue.
  wait_for 10 "the row of the upload" upload_row
  echo "figure: the client's row for the upload: $(upload_row)"

  real_delivery_over_https "https://$subdomain.$lab_domain" "$cookie" "$cookie_hash"
  kept_connection_figures "$base" "https://$subdomain.$lab_domain"
  stop_gateway
}

# real_delivery_over_https <base> <cookie> <its hash>: the cookie, an 8 MiB chunked upload and
# Chromium's page across the wire, over HTTPS.
real_delivery_over_https() {
  local base="$1" cookie="$2" cookie_hash="$3" ca="$work/tls/ca.crt" bytes=$((8 * 1024 * 1024))
  [ "$(visit --cacert "$ca" --max-time 30 -H "Cookie: $cookie" "$base/cookie")" = \
    "$cookie_bytes $cookie_hash" ] || fail "the request with a 20 KB cookie over HTTPS"
  head -c "$bytes" /dev/urandom >"$work/upload.bin"
  local sent_hash answer
  sent_hash="$(sha256sum <"$work/upload.bin" | cut -d' ' -f1)"
  answer="$(visit --cacert "$ca" --max-time 60 -H 'Transfer-Encoding: chunked' \
    --data-binary @"$work/upload.bin" "$base/upload")" || fail "the 8 MiB upload over HTTPS"
  rm -f "$work/upload.bin"
  [ "$answer" = "$bytes $sent_hash" ] ||
    fail "the server got another body over HTTPS: $answer, sent $bytes $sent_hash"
  local started
  started="$(now)"
  trusting_browser page "$base/" "$work/page-tls.png" ||
    fail "Chromium did not load the page with its assets over HTTPS"
  echo "figure: over HTTPS: the 20 KB cookie and the 8 MiB upload arrived whole;" \
    "Chromium loaded the page with its assets in $(elapsed "$started" "$(now)") s"
  # Each asset went through the tunnel once more (the browser's profile is fresh).
  local asset
  for asset in /style.css /app.js /logo.png; do
    [ "$(grep -c " GET $asset: " "$gateway_log")" -ge 2 ] || fail "$asset was not asked over HTTPS"
  done
}

# kept_connection_figures <http base> <https base>: 20 requests for the small page one after
# another on one kept connection, over HTTP and over HTTPS; the median of those after the
# first, to read beside the link's round trip (one request should take one).
kept_connection_figures() {
  local ca="$work/tls/ca.crt" urls=() i scheme base median
  for scheme in http https; do
    [ "$scheme" = http ] && base="$1" || base="$2"
    urls=()
    for i in $(seq 20); do urls+=(-o /dev/null "$base/?$i"); done
    visit --cacert "$ca" -w '%{num_connects} %{time_total}\n' "${urls[@]}" \
      >"$work/kept-$scheme.out" || fail "20 requests on one $scheme connection"
    [ "$(awk '$1 != 0' "$work/kept-$scheme.out" | wc -l)" = 1 ] ||
      fail "the 20 $scheme requests did not share one connection:" \
        "$(tr '\n' ' ' <"$work/kept-$scheme.out")"
    median="$(tail -n +2 "$work/kept-$scheme.out" | awk '{ print $2 * 1000 }' | sort -n |
      awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] }')"
    echo "figure: one kept $scheme connection, across the wire: $median ms per request" \
      "(median of 19, after the first)"
  done
}

# The status the client's row for the upload shows: the final 200 or the interim 100.
upload_row() {
  local status
  for status in "200 OK" "100 Continue"; do
    has_row main "POST /upload $status" && { echo "POST /upload $status"; return; }
  done
  return 1
}
