# Sourced by lab_test.sh: the case local-servers. Real local servers from Debian run on the
# developer host, each behind a tunnel of its own (its own client and subdomain), and the
# developer host's link to the gateway is delayed 20 ms each way. The visitor host sends each
# server bursts of requests (visitor.py), with idle gaps between them longer than that server's
# own limit for an idle connection (idle_probe.py measures it in every gap), all servers at once.
# report.py gives the verdict: every answer is the one the server itself gives to that request,
# no 408 and no empty answer that it did not send, no stall, and one client row per request.

servers_dir="$lab_dir/local_servers"
developer_delay_ms=20  # each way: a round trip of about 41 ms
developer_mtu=1500
server_bursts=3
# A gap waits at most this long for the server to close an idle connection: past the longest
# limit seen (Node.js: its 60 s header limit, checked every 30 s, so 60 to 90 s). A server that
# keeps the connection this long (http.server, php -S) is left idle this long.
idle_probe_seconds=95
# After the server closed the idle connection, the first gap waits this much longer, so that
# every connection the tunnel held is closed; later gaps end at the close itself, where the
# server closes what the tunnel held just as the next burst arrives.
idle_margin_seconds=3
visits_bound_seconds=330

# The servers: a name and a port on the developer host; start_server_<name> <port> starts it.
# Another server is one more entry and one more function.
local_servers=("nginx 3001" "node 3002" "python 3003" "php 3004" "puma 3005")

# server_background <name> <command...>: a local server on the developer host, its output in
# <name>.server.log.
server_background() {
  local name="$1"
  shift
  ip netns exec "$lab_developer" "$@" >"$work/$name.server.log" 2>&1 &
  started_pids+=($!)
}

# Every timeout at nginx's default (client_header_timeout 60 s, keepalive_timeout 75 s); one
# process that stays root, so that it reads the work folder.
start_server_nginx() {
  local prefix="$work/nginx"
  mkdir -p "$prefix/temp"
  cat >"$prefix/nginx.conf" <<EOF
daemon off;
master_process off;
pid $prefix/nginx.pid;
error_log stderr warn;
events {}
http {
  access_log $prefix/access.log;
  client_body_temp_path $prefix/temp/body;
  proxy_temp_path $prefix/temp/proxy;
  fastcgi_temp_path $prefix/temp/fastcgi;
  uwsgi_temp_path $prefix/temp/uwsgi;
  scgi_temp_path $prefix/temp/scgi;
  server {
    listen 127.0.0.1:$1;
    root $work/site;
  }
}
EOF
  server_background nginx nginx -p "$prefix" -c "$prefix/nginx.conf"
}

start_server_node() {
  server_background node node "$servers_dir/node_server.js" "$work/site" "$1"
}

start_server_python() {
  server_background python python3 -m http.server "$1" --bind 127.0.0.1 --directory "$work/site"
}

start_server_php() {
  server_background php php -S "127.0.0.1:$1" -t "$work/site" "$servers_dir/php_router.php"
}

start_server_puma() {
  server_background puma env LAB_SITE="$work/site" \
    puma -b "tcp://127.0.0.1:$1" "$servers_dir/puma_app.ru"
}

write_servers_site() {
  mkdir -p "$work/site"
  printf '%s\n' '<!doctype html>' '<title>local servers</title>' \
    '<link rel="stylesheet" href="/style.css">' >"$work/site/index.html"
  echo 'body { color: rgb(0, 128, 0); }' >"$work/site/style.css"
  head -c $((96 * 1024)) /dev/urandom >"$work/site/data.bin"  # dozens of segments
}

# The developer host's round trip to the gateway; below one delay's worth the wire is not in
# the path (wirefilter's timers may come a little early on a loaded machine).
check_developer_rtt() {
  local rtt
  rtt="$(on "$lab_developer" ping -n -q -c 5 -i 0.2 "$gateway_address" |
    sed -n 's/^rtt min\/avg\/max\/mdev = \([0-9.]*\)\/\([0-9.]*\)\/.*/\1 \2/p')"
  [ -n "$rtt" ] || fail "no round trip from ping across the developer host's wire"
  echo "figure: developer host to gateway RTT min/avg ${rtt/ //} ms" \
    "(wirefilter -d $developer_delay_ms)"
  awk -v m="${rtt%% *}" -v d="$developer_delay_ms" 'BEGIN { exit !(m >= d) }' ||
    fail "a round trip of ${rtt%% *} ms is below the wire's delay: the wire is not in the path"
}

# idle_gap <name> <port> <gap number>: the gap before a burst. A connection to the server that
# sends nothing, until the server closes it (plus the margin in the first gap) or the probe's
# bound; what the server did goes to <name>.gaps.jsonl.
idle_gap() {
  local name="$1" port="$2" gap="$3" result
  result="$(on "$lab_developer" python3 "$servers_dir/idle_probe.py" 127.0.0.1 "$port" \
    "$idle_probe_seconds")"
  echo "$result" >>"$work/$name.gaps.jsonl"
  if [ "$gap" = 1 ] && ! grep -q '"end": "open"' <<<"$result"; then
    sleep "$idle_margin_seconds"
  fi
}

# visit_server <name> <port> <host>: one burst to the server itself for its own answers, then the
# bursts through the gateway, an idle gap before each but the first.
visit_server() {
  local name="$1" port="$2" host="$3" burst
  on "$lab_developer" python3 "$servers_dir/visitor.py" 127.0.0.1 "$port" "$host" 0 "$work" \
    >"$work/$name.reference.jsonl"
  for burst in $(seq "$server_bursts"); do
    [ "$burst" = 1 ] || idle_gap "$name" "$port" $((burst - 1))
    on "$lab_visitor" python3 "$servers_dir/visitor.py" "$gateway_address" 80 "$host" "$burst" \
      "$work" >>"$work/$name.visits.jsonl"
  done
}

case_local_servers() {
  local need
  for need in nginx node python3 php puma curl vde_switch wirefilter ping; do
    command -v "$need" >/dev/null ||
      { echo "SKIP: no $need; scripts/test.sh installs it" >&2; exit 77; }
  done
  local reason
  if reason="$(lab_tap_unavailable)" && [ -n "$reason" ]; then
    echo "SKIP: the developer host's wire needs tap devices: $reason" >&2
    exit 77
  fi
  write_servers_site
  lab_wire_up "$lab_developer" "$work" "$developer_mtu" -d "$developer_delay_ms"
  wait_for 10 "the first ping across the wire" \
    on "$lab_developer" ping -n -q -c 1 -W 1 "$gateway_address"
  check_developer_rtt
  start_gateway

  local entry name port names=()
  for entry in "${local_servers[@]}"; do
    read -r name port <<<"$entry"
    "start_server_$name" "$port"
    names+=("$name")
  done
  for entry in "${local_servers[@]}"; do
    read -r name port <<<"$entry"
    wait_for 20 "the local server $name" \
      on "$lab_developer" bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"
  done

  local hosts=()
  for entry in "${local_servers[@]}"; do
    read -r name port <<<"$entry"
    local_port="$port"
    start_client "$name"
    wait_online "$name"
    hosts+=("$subdomain.$lab_domain")
  done

  local started visitors=() i
  started="$(now)"
  for i in "${!local_servers[@]}"; do
    read -r name port <<<"${local_servers[$i]}"
    # Each says how it ended in a file too: bash once forgot a visitor that had ended long before
    # the others ("wait: pid N is not a child of this shell", status 127).
    (
      visit_server "$name" "$port" "${hosts[$i]}"
      echo 0 >"$work/visits-$i.status"
    ) &
    visitors+=($!)
    started_pids+=($!)
  done
  local until=$((SECONDS + visits_bound_seconds))
  for i in "${!visitors[@]}"; do
    wait_exit "${visitors[$i]}" $((until - SECONDS)) "the visits to ${names[$i]}"
    if [ "$exit_status" = 127 ] && [ -f "$work/visits-$i.status" ]; then
      exit_status="$(cat "$work/visits-$i.status")"
    fi
    [ "$exit_status" = 0 ] || fail "the visits to ${names[$i]} failed ($exit_status)"
  done
  echo "figure: every server's bursts and gaps took $(elapsed "$started" "$(now)") s"
  # Connections that a local server's full listen queue dropped (the client's connect then waits
  # a second for its retry).
  echo "figure: developer host listen queue overflows: $(ip netns exec "$lab_developer" \
    nstat -az TcpExtListenOverflows | awk '/ListenOverflows/ {print $2}')"

  python3 "$servers_dir/report.py" "$work/site" "$work" "${names[@]}" ||
    fail "a visitor got an answer that the local server did not give, or a row was wrong"
  stop_gateway
}
