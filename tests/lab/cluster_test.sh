#!/usr/bin/env bash
# The gateway as a cluster, in a lab network of its own (lab_net.sh's helpers): three etcd
# members, three gateway nodes under tunnel.test, each with HTTPS on 443 by a wildcard of the
# lab's CA (lab_https.sh), HAProxy as the front (TCP round robin for 80, 443 and 8081, sending
# the PROXY header, which the nodes believe from it alone), two developer hosts with clients
# built for gateway.tunnel.test, and a visitor host. Each client serves a page that names it, so
# a visitor can tell which client answered. Cases, in one network:
#   - clients land on different nodes; every tunnel is served from every node, over HTTP and
#     HTTPS, with data connections that land on the wrong node passed on; Chromium loads a page
#     with its assets over HTTPS through the front, one row per request in its client's table;
#   - kill -9 of a node: its clients print their disconnect line and exit 0, the other tunnels
#     serve without a failed request, the names are free within the lease, restarted clients
#     take them again;
#   - a node cut off from etcd by nftables ends its tunnels before its lease lapses, and a probe
#     that asks each name 100 times meanwhile never sees one client answer after another took over;
#     the front's health check takes the fenced node out within a few seconds of the cut, after
#     which no visitor of a live name gets a 404 and every registration through the front works
#     at once;
#   - one etcd member killed: all goes on; the majority lost: the nodes serve their tunnels until
#     the lease lapses, then stop, and refuse registrations with a clear line; the majority back:
#     the fenced nodes' names are free within a few seconds, not a lease later.
#   usage: cluster_test.sh <ombrelian-gateway> <lab client>
# Exits 77 (skipped) where namespaces, etcd, HAProxy, nftables, openssl, certutil or Chromium
# are missing. Prints its figures as "figure: ..." lines.
set -euo pipefail
gateway_binary="$(realpath "$1")"
client_binary="$(realpath "$2")"
lab_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lab_prefix="tc$$"
source "$lab_dir/lab_net.sh"
source "$lab_dir/lab_cases.sh"  # write_site
source "$lab_dir/lab_https.sh"  # make_lab_ca, install_wildcard, trusting_browser

if reason="$(lab_net_unavailable)" && [ -n "$reason" ]; then
  echo "SKIP: the lab needs network namespaces: $reason" >&2
  exit 77
fi
for tool in etcd etcdctl haproxy nft openssl certutil chromium node; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool (scripts/test.sh installs it)" >&2; exit 77; }
done
[ -e "$lab_dir/../e2e/node_modules/playwright-core/package.json" ] ||
  { echo "SKIP: no playwright-core in tests/e2e/node_modules (scripts/test.sh installs it)" >&2; exit 77; }

# The gateway's default lease. A shorter one fences every node whenever an etcd leader election
# after the leader's death runs long (a split vote: 2.5 to 3 s without a leader was seen here),
# which is right for the nodes but not what this lab looks at.
lease_ttl=6
front_address="198.18.12.1"
etcd_addresses=(198.18.12.11 198.18.12.12 198.18.12.13)
node_addresses=(198.18.12.21 198.18.12.22 198.18.12.23)
developer_addresses=(198.18.12.31 198.18.12.32)
visitor_address_c="198.18.12.41"
front="$lab_prefix-front"
visitor="$lab_prefix-visitor"
etcd_hosts=("$lab_prefix-e1" "$lab_prefix-e2" "$lab_prefix-e3")
node_hosts=("$lab_prefix-g1" "$lab_prefix-g2" "$lab_prefix-g3")
developer_hosts=("$lab_prefix-d1" "$lab_prefix-d2")
lab_hosts=("$front" "$visitor" "${etcd_hosts[@]}" "${node_hosts[@]}" "${developer_hosts[@]}")
gateway_address="$front_address"  # lab_name's names lead to the front

# etcd keeps its data in memory: the lab measures the gateway, not the disk.
work="$(mktemp -d /dev/shm/tunnel-cluster-lab.XXXXXX)"
started_pids=()
failed=0
stop_all() {
  local pid
  for pid in "${started_pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  lab_net_down
  if [ "${keep_work:-0}" = 1 ]; then
    echo "kept $work" >&2
  elif [ "$failed" = 1 ]; then
    # The logs of a failed run stay for reading; etcd's data (tens of MB in memory) does not.
    local kept
    kept="$(mktemp -d "${TMPDIR:-/tmp}/tunnel-cluster-lab-failed.XXXXXX")"
    rm -rf "$work"/etcd-*/
    mv "$work"/* "$kept"/ 2>/dev/null || true
    rm -rf "$work"
    echo "the failed run's logs are in $kept" >&2
  else
    rm -rf "$work"
  fi
}
trap stop_all EXIT
trap 'exit 1' INT TERM

fail() {
  failed=1
  echo "FAIL: $*" >&2
  for f in "$work"/node-*.log "$work"/client-*.log "$work"/haproxy.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; grep -v "passed on to" "$f" | tail -n 25 >&2; }
  done
  exit 1
}

wait_for() {  # <seconds> <what> <command...>
  local limit="$1" what="$2"
  shift 2
  local until=$((SECONDS + limit))
  while ! "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$until" ] || fail "timed out after $limit s waiting for $what"
    sleep 0.2
  done
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# --- the network
net_up() {
  ip netns add "$lab_switch"
  ip -n "$lab_switch" link set lo up
  ip -n "$lab_switch" link add br0 type bridge
  ip -n "$lab_switch" link set br0 up
  lab_link "$front" "$front_address"
  lab_link "$visitor" "$visitor_address_c"
  local i
  for i in 0 1 2; do lab_link "${etcd_hosts[$i]}" "${etcd_addresses[$i]}"; done
  for i in 0 1 2; do lab_link "${node_hosts[$i]}" "${node_addresses[$i]}"; done
  for i in 0 1; do lab_link "${developer_hosts[$i]}" "${developer_addresses[$i]}"; done
  lab_name "gateway.$lab_domain"
  lab_name "$lab_domain"
}

# --- etcd: three members, each on its own host
declare -a etcd_pid
start_etcd() {  # <index>
  local i="$1" cluster="" k
  for k in 0 1 2; do cluster+="${cluster:+,}m$k=http://${etcd_addresses[$k]}:2380"; done
  ip netns exec "${etcd_hosts[$i]}" etcd --name "m$i" --data-dir "$work/etcd-$i" \
    --listen-client-urls "http://${etcd_addresses[$i]}:2379" \
    --advertise-client-urls "http://${etcd_addresses[$i]}:2379" \
    --listen-peer-urls "http://${etcd_addresses[$i]}:2380" \
    --initial-advertise-peer-urls "http://${etcd_addresses[$i]}:2380" \
    --initial-cluster "$cluster" --initial-cluster-state new \
    --heartbeat-interval 100 --election-timeout 1000 >"$work/etcd-$i.log" 2>&1 &
  etcd_pid[$i]=$!
  started_pids+=($!)
}
etcd_endpoints() {
  local list="" a
  for a in "${etcd_addresses[@]}"; do list+="${list:+,}http://$a:2379"; done
  echo "$list"
}
# name_value <name>: the value of the name's key in etcd ("" when it has none).
name_value() {
  ETCDCTL_API=3 ip netns exec "${etcd_hosts[0]}" etcdctl --endpoints "$(etcd_endpoints)" \
    --command-timeout 2s get --print-value-only "/ombrelian-gateway/names/$1" 2>/dev/null || true
}
name_held() { [ -n "$(name_value "$1")" ]; }
# name_held_by_the_member_left <name>: whether the first member, as it stands, holds the name;
# it answers without a majority.
name_held_by_the_member_left() {
  [ -n "$(ETCDCTL_API=3 ip netns exec "${etcd_hosts[0]}" etcdctl \
    --endpoints "http://${etcd_addresses[0]}:2379" --command-timeout 2s get --consistency=s \
    --print-value-only "/ombrelian-gateway/names/$1" 2>/dev/null)" ]
}
# start_change_log: every change under the gateway's prefix as etcd tells it, each line stamped
# with when it came, in $work/changes; returns once the watch is seen to work.
start_change_log() {
  ( ETCDCTL_API=3 ip netns exec "${etcd_hosts[0]}" etcdctl --endpoints "$(etcd_endpoints)" \
      watch --prefix /ombrelian-gateway/ 2>/dev/null |
      while IFS= read -r line; do echo "$(now_ms) $line"; done >"$work/changes" ) &
  started_pids+=($!)
  local marker="/ombrelian-gateway/lab-mark-$RANDOM"  # neither a name nor a node to the nodes
  local until=$((SECONDS + 10))
  until grep -q "$marker" "$work/changes" 2>/dev/null; do
    [ "$SECONDS" -lt "$until" ] || fail "etcdctl's watch showed no change within 10 s"
    ETCDCTL_API=3 ip netns exec "${etcd_hosts[0]}" etcdctl --endpoints "$(etcd_endpoints)" \
      put "$marker" 1 >/dev/null 2>&1 || true
    sleep 0.2
  done
}
# deleted_at <name>: when etcd's change log showed the name's key deleted, in ms; empty if not.
deleted_at() {
  awk -v key="/ombrelian-gateway/names/$1" '$2 == "DELETE" { d = $1; next }
    d != "" && $2 == key { print d; exit } { d = "" }' "$work/changes"
}
deletion_logged() { [ -n "$(deleted_at "$1")" ]; }
name_free() { ! name_held "$1"; }
etcd_healthy() {
  ETCDCTL_API=3 ip netns exec "${etcd_hosts[0]}" etcdctl --endpoints "$(etcd_endpoints)" \
    endpoint health >/dev/null 2>&1
}

# --- gateway nodes
declare -a node_pid node_starts
start_node() {  # <index>
  local i="$1"
  node_starts[$i]=$((${node_starts[$i]:-0} + 1))
  local log="$work/node-$i-${node_starts[$i]}.log"
  ip netns exec "${node_hosts[$i]}" "$gateway_binary" -domain "$lab_domain" \
    -listen 0.0.0.0:8081 -public 0.0.0.0:80 -web 127.0.0.1:3000 \
    -trusted-proxy "$front_address" -trusted-client-proxy "$front_address" \
    -cluster-etcd "$(etcd_endpoints)" -node-name "g$((i + 1))" \
    -node-address "${node_addresses[$i]}:8082" -node-listen "${node_addresses[$i]}:8082" \
    -node-secret-file "$work/secret" -lease-ttl "${lease_ttl}s" -health "${node_addresses[$i]}:8083" \
    -public-tls 0.0.0.0:443 -tls-cert "$work/certs/_.$lab_domain.crt" \
    -tls-key "$work/certs/_.$lab_domain.key" >"$log" 2>&1 &
  node_pid[$i]=$!
  started_pids+=($!)
  wait_for 10 "node g$((i + 1))'s lease" grep -q "serves with a lease" "$log"
}
node_log() { echo "$work/node-$1-${node_starts[$1]}.log"; }

# --- the front: as the README configures it, and a stats page that shows what it thinks of each
# node
start_front() {
  local i
  {
    printf 'global\n  maxconn 4000\ndefaults\n  mode tcp\n  timeout connect 2s\n'
    printf '  timeout client 1h\n  timeout server 1h\n  retries 3\n  option redispatch 1\n'
    printf '  timeout check 1s\n  option httpchk\n'
    printf '  http-check send meth GET uri /health ver HTTP/1.1 hdr Host node\n'
    printf '  http-check expect status 200\n'
    printf '  default-server check port 8083 inter 500ms fall 2 rise 2\n'
    printf 'listen stats\n  mode http\n  bind %s:8404\n  stats enable\n  stats uri /stats\n' \
      "$front_address"
    for port in 80 443 8081; do
      printf 'frontend f%s\n  bind %s:%s\n  default_backend b%s\n' "$port" "$front_address" "$port" "$port"
      printf 'backend b%s\n  balance roundrobin\n' "$port"
      [ "$port" = 8081 ] && printf '  option allbackups\n'
      for i in 0 1 2; do
        printf '  server g%s %s:%s send-proxy-v2\n' "$((i + 1))" "${node_addresses[$i]}" "$port"
      done
      if [ "$port" = 8081 ]; then
        for i in 0 1 2; do
          printf '  server g%s-unready %s:%s send-proxy-v2 backup no-check\n' "$((i + 1))" \
            "${node_addresses[$i]}" "$port"
        done
      fi
    done
  } >"$work/haproxy.cfg"
  ip netns exec "$front" haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
  started_pids+=($!)
  wait_for 10 "HAProxy" on "$visitor" bash -c "exec 3<>/dev/tcp/$front_address/80"
  for i in 0 1 2; do wait_for 10 "the front to see node g$((i + 1)) up" node_in_front "$i"; done
}
# front_states <node index>: the front's state of the node in each of its three backends, as
# its stats page shows them ("UP UP UP", "DOWN DOWN DOWN", "UP 1/2 ..." while it changes).
front_states() {
  on "$visitor" curl -s --noproxy '*' --max-time 2 "http://$front_address:8404/stats;csv" |
    awk -F, -v s="g$(($1 + 1))" '$2 == s { printf "%s%s", sep, $18; sep = " " }'
}
node_in_front() { [ "$(front_states "$1")" = "UP UP UP" ]; }
node_out_of_front() { [ "$(front_states "$1")" = "DOWN DOWN DOWN" ]; }

# --- clients: each serves its own page, "served by <label>", on a port of its own
declare -A client_pid client_host local_port
local_ports=0
start_client() {  # <label> <developer index> <subdomain>; a label keeps its local server
  local label="$1" d="$2" name="$3" port="${local_port[$1]:-}"
  if [ -z "$port" ]; then
    local_ports=$((local_ports + 1))
    port=$((3000 + local_ports))
    local_port[$label]="$port"
    mkdir -p "$work/site-$label"
    [ -e "$work/site-$label/index.html" ] || echo "served by $label" >"$work/site-$label/index.html"
    ip netns exec "${developer_hosts[$d]}" python3 -m http.server "$port" --bind 127.0.0.1 \
      --directory "$work/site-$label" >"$work/http-$label.log" 2>&1 &
    started_pids+=($!)
    wait_for 10 "$label's local server" on "${developer_hosts[$d]}" bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"
  fi
  ip netns exec "${developer_hosts[$d]}" "$client_binary" -subdomain "$name" "$port" \
    >"$work/client-$label.out" 2>"$work/client-$label.log" &
  client_pid[$label]=$!
  client_host[$label]="$d"
  started_pids+=($!)
}
wait_online() {  # <label> <subdomain>; a client that ends or takes 20 s fails with its log
  local until=$((SECONDS + 20)) how
  while ! grep -q "Online" "$work/client-$1.out"; do
    how=""
    kill -0 "${client_pid[$1]}" 2>/dev/null || how="it exited"
    [ "$SECONDS" -lt "$until" ] || how="none after 20 s"
    [ -z "$how" ] ||
      fail "no status screen for $1 ($how); its log: $(tail -n 5 "$work/client-$1.log")"
    sleep 0.2
  done
  grep -q "http://$2.tunnel.test" "$work/client-$1.out" || fail "$1 did not get $2"
  grep -q "$2.$lab_domain" "$(lab_hosts_file "$visitor")" || lab_name "$2.$lab_domain"
}
# wait_client_exit <label> <seconds>: the client must end by itself, with status 0 and its line.
wait_client_exit() {
  local pid="${client_pid[$1]}" until=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null; do
    [ "$SECONDS" -lt "$until" ] || fail "$1 still runs after $2 s"
    sleep 0.1
  done
  local status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "$1 exited $status"
  grep -q "Disconnected from gateway: " "$work/client-$1.log" || fail "$1 printed no disconnect line"
}

# who <name> [address]: which client answers / for the name (through the front, or straight
# from a node's address), "" when none does.
who() {
  local target="${2:-$1.$lab_domain}"
  on "$visitor" curl -s --noproxy '*' --max-time 5 -H "Host: $1.$lab_domain" \
    "http://$target/" 2>/dev/null | sed -n 's/^served by //p'
}

# secure_who <name> [address]: who answers over HTTPS, trusting the lab's CA only.
secure_who() {
  on "$visitor" curl -s --noproxy '*' --max-time 5 --cacert "$work/tls/ca.crt" \
    --resolve "$1.$lab_domain:443:${2:-$front_address}" "https://$1.$lab_domain/" 2>/dev/null |
    sed -n 's/^served by //p'
}

# rows <label>: the rows of the client's request table without colour, "METHOD PATH STATUS".
rows() {
  sed -n '/HTTP Requests:/,$p' "$work/client-$1.out" | tail -n +3 | sed 's/\x1b\[[0-9;]*m//g' |
    awk '{ m = $1; p = $2; $1 = ""; $2 = ""; sub(/^  */, ""); print m, p, $0 }'
}

# forwarded_count <node index> <name>: streams of the name that node carried to another node.
forwarded_count() {
  grep -c "^[0-9/]* [0-9:]* stream [0-9]* $2 via " "$(node_log "$1")" || true
}

# holder_of <name>: the index of the node whose log registered the name last.
holder_of() {
  local i
  for i in 0 1 2; do
    grep -q "tunnel $1 registered" "$(node_log "$i")" && ! grep -q "tunnel $1 closed" "$(node_log "$i")" &&
      { echo "$i"; return; }
  done
  echo ""
}

# --- cases
case_every_tunnel_from_every_node() {
  local labels=(alpha beta gamma delta) names=(alpha beta gamma delta) k
  for k in 0 1 2 3; do start_client "${labels[$k]}" $((k % 2)) "${names[$k]}"; done
  for k in 0 1 2 3; do wait_online "${labels[$k]}" "${names[$k]}"; done
  local nodes="" i
  for k in "${names[@]}"; do nodes+="$(holder_of "$k")"; done
  [ "$(grep -o . <<<"$nodes" | sort -u | wc -l)" -ge 2 ] ||
    fail "the four clients all landed on one node ($nodes)"
  echo "figure: alpha, beta, gamma, delta registered on nodes $(sed 's/./g&/g;s/g\([0-9]\)/g\1 /g' <<<"$nodes" | tr '0123' '1234')"
  sleep 0.5  # the watch brings every node the others' names
  for k in "${names[@]}"; do
    for i in 0 1 2; do
      [ "$(who "$k" "${node_addresses[$i]}")" = "$k" ] || fail "$k straight from node g$((i + 1))"
    done
    for i in 1 2 3 4 5 6; do
      [ "$(who "$k")" = "$k" ] || fail "$k through the front, request $i"
    done
  done
  grep -q "passed on to" "$work"/node-*.log || fail "no data connection landed on the wrong node"
  grep -q " via 198.18.12" "$work"/node-*.log || fail "no request was carried to another node"
  echo "ok: every tunnel from every node, through the front and straight" >&2
}

case_https_and_browser() {
  local k i holder other before
  for k in alpha beta gamma delta; do
    for i in 0 1 2; do
      [ "$(secure_who "$k" "${node_addresses[$i]}")" = "$k" ] ||
        fail "$k over HTTPS straight from node g$((i + 1))"
    done
    for i in 1 2 3; do
      [ "$(secure_who "$k")" = "$k" ] || fail "$k over HTTPS through the front, request $i"
    done
    # A node that does not hold the tunnel carries the HTTPS visitor's request to the one that
    # does.
    holder="$(holder_of "$k")"
    other=$(((holder + 1) % 3))
    before="$(forwarded_count "$other" "$k")"
    [ "$(secure_who "$k" "${node_addresses[$other]}")" = "$k" ] ||
      fail "$k over HTTPS from node g$((other + 1)), which does not hold it"
    wait_for 5 "node g$((other + 1)) to carry $k to g$((holder + 1))" \
      test "$(forwarded_count "$other" "$k")" -gt "$before"
  done
  echo "ok: every tunnel over HTTPS from every node, through the front and straight" >&2

  # Chromium, trusting the lab's CA, loads a page with its stylesheet, script and image through
  # the front; its connections go round robin, so some of its requests are carried to another
  # node, and the client shows each request once.
  write_site
  rm -f "$work/site/big.bin"
  mv "$work/site" "$work/site-web"
  start_client web 0 web
  wait_online web web
  trusting_browser page "https://web.$lab_domain/" "$work/page.png" >"$work/browser.log" 2>&1 ||
    fail "Chromium did not load the page with its assets through the cluster: $(cat "$work/browser.log")"
  local expected="GET / 200 OK
GET /app.js 200 OK
GET /logo.png 200 OK
GET /style.css 200 OK"
  local until=$((SECONDS + 10))
  while [ "$(rows web | wc -l)" -lt 4 ] && [ "$SECONDS" -lt "$until" ]; do sleep 0.2; done
  sleep 0.5  # a fifth row, were there one, would be on its way
  [ "$(rows web | sort)" = "$expected" ] ||
    fail "the client's rows for Chromium's page: $(rows web | tr '\n' ';')"
  local carried=0
  for i in 0 1 2; do carried=$((carried + $(forwarded_count "$i" web))); done
  echo "figure: Chromium's page over HTTPS through the front: 4 requests, one row each, $carried carried to another node"
  kill "${client_pid[web]}" 2>/dev/null || true
  wait "${client_pid[web]}" 2>/dev/null || true
  echo "ok: Chromium through the cluster" >&2
}

case_node_killed() {
  local victim victim_names=() others=() k
  victim="$(holder_of alpha)"
  for k in alpha beta gamma delta; do
    if [ "$(holder_of "$k")" = "$victim" ]; then victim_names+=("$k"); else others+=("$k"); fi
  done
  [ "${#others[@]}" -gt 0 ] || fail "every tunnel is on node g$((victim + 1))"
  # When etcd deleted the names, as it tells a watch: polling it from here would add the time
  # that each etcdctl takes to start on a loaded machine.
  start_change_log
  # Visitors of the other tunnels keep asking while the node dies: each request's start and
  # whether its tunnel answered.
  (
    for _ in $(seq 40); do
      for k in "${others[@]}"; do
        local started
        started="$(now_ms)"
        if [ "$(who "$k")" = "$k" ]; then echo "$started ok"; else echo "$started failed"; fi
      done
      sleep 0.1
    done >"$work/during-kill"
  ) &
  local asking=$!
  sleep 1
  local killed_at
  killed_at="$(now_ms)"
  kill -9 "${node_pid[$victim]}"
  wait "${node_pid[$victim]}" 2>/dev/null || true
  for k in "${victim_names[@]}"; do wait_client_exit "$k" 10; done
  echo "figure: node g$((victim + 1)) killed; its clients (${victim_names[*]}) ended $(($(now_ms) - killed_at)) ms later"
  local freed_ms=0 deleted
  for k in "${victim_names[@]}"; do
    wait_for $((lease_ttl + 3)) "etcd to free $k" name_free "$k"
    wait_for 2 "etcd's deletion of $k in its change log" deletion_logged "$k"
    deleted="$(deleted_at "$k")"
    [ $((deleted - killed_at)) -gt "$freed_ms" ] && freed_ms=$((deleted - killed_at))
  done
  echo "figure: etcd freed the dead node's names $freed_ms ms after the kill (lease ${lease_ttl} s; etcd looks for lapsed leases every 500 ms)"
  [ "$freed_ms" -lt $((lease_ttl * 1000 + 1000)) ] || fail "the names were freed only after $freed_ms ms"
  # Restarted clients take the names again through another node, once the lease lapsed.
  for k in "${victim_names[@]}"; do
    local again=0
    while :; do
      again=$((again + 1))
      start_client "$k" "${client_host[$k]}" "$k"
      local until=$((SECONDS + 3))
      while kill -0 "${client_pid[$k]}" 2>/dev/null && ! grep -q Online "$work/client-$k.out" &&
        [ "$SECONDS" -lt "$until" ]; do sleep 0.1; done
      grep -q Online "$work/client-$k.out" && break
      kill "${client_pid[$k]}" 2>/dev/null || true
      [ $(($(now_ms) - killed_at)) -lt $(((lease_ttl + 3) * 1000)) ] ||
        fail "$k was not free $((lease_ttl + 3)) s after its node was killed"
      sleep 0.2
    done
  done
  echo "figure: the dead node's names were taken again $(($(now_ms) - killed_at)) ms after the kill (lease ${lease_ttl} s)"
  wait "$asking"
  local after in_flight
  after="$(awk -v t="$killed_at" '$1 > t && $2 == "failed"' "$work/during-kill" | wc -l)"
  in_flight="$(awk -v t="$killed_at" '$1 <= t && $2 == "failed"' "$work/during-kill" | wc -l)"
  echo "figure: the other tunnels during the kill: $(wc -l <"$work/during-kill") requests," \
    "$after failed of those started after it, $in_flight failed of those in flight through it"
  [ "$after" = 0 ] || fail "requests to other tunnels started after the kill failed"
  sleep 0.5
  for k in alpha beta gamma delta; do [ "$(who "$k")" = "$k" ] || fail "$k after the kill"; done
  start_node "$victim"
  echo "ok: kill -9 of a node" >&2
}

case_node_cut_off() {
  local name cut k ended=()
  name="beta"
  cut="$(holder_of "$name")"
  [ -n "$cut" ] || fail "nobody holds $name"
  for k in alpha gamma delta; do [ "$(holder_of "$k")" = "$cut" ] && ended+=("$k"); done
  # When the cut-off node's client ends, seen from outside.
  ( while kill -0 "${client_pid[$name]}" 2>/dev/null; do sleep 0.05; done; now_ms >"$work/cut-ended" ) &
  local watcher=$!
  # When etcd let the name go, seen from an etcd host.
  local held_as
  held_as="$(name_value "$name")"
  [ -n "$held_as" ] || fail "etcd does not hold $name"
  ( while [ "$(name_value "$name")" = "$held_as" ]; do sleep 0.1; done; now_ms >"$work/cut-freed" ) &
  local freed_watcher=$!
  local taker_host=$(( (${client_host[$name]} + 1) % 2 ))
  # The probe: each name 100 times, in order, noting when it asked and who answered.
  (
    for _ in $(seq 100); do
      for k in alpha beta gamma delta; do echo "$(now_ms) $k $(who "$k")"; done
      sleep 0.05
    done >"$work/probe"
  ) &
  local probe=$!
  sleep 0.5
  local cut_at
  cut_at="$(now_ms)"
  on "${node_hosts[$cut]}" nft -f - <<RULES
table inet cut {
  chain out {
    type filter hook output priority 0;
    ip daddr { ${etcd_addresses[0]}, ${etcd_addresses[1]}, ${etcd_addresses[2]} } tcp dport 2379 drop
  }
}
RULES
  # When the cut-off node's health says it cannot serve, and when the front has taken it out of
  # all three backends, seen from outside; each watcher gives up after about 20 s.
  ( for _ in $(seq 400); do
      [ "$(on "$front" curl -s --noproxy '*' --max-time 1 -o /dev/null -w '%{http_code}' \
        "http://${node_addresses[$cut]}:8083/health")" = 503 ] && { now_ms >"$work/cut-unready"; break; }
      sleep 0.05
    done ) &
  local unready_watcher=$!
  ( for _ in $(seq 400); do
      node_out_of_front "$cut" && { now_ms >"$work/cut-out"; break; }
      sleep 0.05
    done ) &
  local out_watcher=$!
  # Another client asks for the name meanwhile, again and again, through the front. A try that
  # the front gives the cut-off node waits there for a lease that does not come, and is ended
  # here after 3 s: the bound leaves room for a few of those.
  # Each try, for a failure's message: when it started (ms after the cut) and how it ended.
  local taken=0 tries=0 try_started
  : >"$work/takes"
  while [ "$taken" = 0 ]; do
    tries=$((tries + 1))
    try_started=$(($(now_ms) - cut_at))
    start_client "$name-2" "$taker_host" "$name"
    local until=$((SECONDS + 3))
    while kill -0 "${client_pid[$name-2]}" 2>/dev/null && ! grep -q Online "$work/client-$name-2.out" &&
      [ "$SECONDS" -lt "$until" ]; do sleep 0.1; done
    if grep -q Online "$work/client-$name-2.out"; then taken=1; break; fi
    kill "${client_pid[$name-2]}" 2>/dev/null || true
    echo "try $tries at $try_started ms: $(tail -n 1 "$work/client-$name-2.log" | tr -d '\033')" \
      >>"$work/takes"
    if [ $(($(now_ms) - cut_at)) -ge $(((lease_ttl + 8) * 1000)) ]; then
      local freed_at
      freed_at="$(cat "$work/cut-freed" 2>/dev/null || echo "$cut_at")"
      fail "$name was never taken again; etcd freed it $((freed_at - cut_at)) ms after the cut" \
        "(0: not yet); the tries: $(cat "$work/takes")"
    fi
    sleep 0.2
  done
  local taken_at
  taken_at="$(now_ms)"
  local taken_ms=$((taken_at - cut_at))
  wait_client_exit "$name" 1
  wait "$watcher" "$freed_watcher" "$unready_watcher" "$out_watcher"
  [ -s "$work/cut-unready" ] || fail "node g$((cut + 1))'s health never said it cannot serve"
  [ -s "$work/cut-out" ] ||
    fail "the front never took node g$((cut + 1)) out (its states: $(front_states "$cut"))"
  local unready_ms=$(($(cat "$work/cut-unready") - cut_at)) out_at
  out_at="$(cat "$work/cut-out")"
  local out_ms=$((out_at - cut_at))
  echo "figure: node g$((cut + 1))'s health said it cannot serve $unready_ms ms after the cut; the front took it out after $out_ms ms"
  [ "$out_ms" -lt $((lease_ttl * 1000)) ] ||
    fail "the front took the cut-off node out only $out_ms ms after the cut"
  [ $((out_ms - unready_ms)) -lt 2000 ] ||
    fail "the front took the cut-off node out $((out_ms - unready_ms)) ms after its health said so"
  local ended_ms=$(($(cat "$work/cut-ended") - cut_at)) freed_ms=$(($(cat "$work/cut-freed") - cut_at))
  grep -q "stops serving" "$(node_log "$cut")" || fail "node g$((cut + 1)) did not say it stops serving"
  local ended_line
  ended_line="$(grep -m1 "stops serving" "$(node_log "$cut")")"
  echo "figure: node g$((cut + 1)) cut off from etcd: $ended_line"
  echo "figure: its client of $name ended $ended_ms ms after the cut; etcd freed the name after $freed_ms ms (lease ${lease_ttl} s)"
  [ "$ended_ms" -lt "$freed_ms" ] ||
    fail "the cut-off node ended its tunnel ($ended_ms ms) after etcd freed its name ($freed_ms ms)"
  echo "figure: another client took $name $taken_ms ms after the cut ($tries tries)"
  wait "$probe"
  # The other nodes' tunnels answer every time, whichever node the front chose, the cut-off one
  # included.
  for k in alpha gamma delta; do
    local mine=0
    for e in "${ended[@]}"; do [ "$e" = "$k" ] && mine=1; done
    [ "$mine" = 1 ] && continue
    [ "$(awk -v k="$k" '$2 == k && $3 == k' "$work/probe" | wc -l)" = 100 ] ||
      fail "the probe did not get all 100 answers for $k, held by a node that was not cut off"
  done
  # Per name, the answers in order: never the first client after the second one answered.
  for k in alpha beta gamma delta; do
    local answers
    answers="$(awk -v k="$k" '$2 == k { print $3 }' "$work/probe" | grep . | uniq | tr '\n' ' ')"
    echo "figure: probe, $k: $(awk -v k="$k" '$2 == k && $3 != "" { n++ } END { print n + 0 }' "$work/probe") of 100 answered, by: $answers"
    case "$answers" in
      "$k " | "$k $k-2 " | "$k-2 ") ;;
      *) fail "the probe saw $k answered by: $answers" ;;
    esac
  done
  # Once the front took the fenced node out and the name was taken again (its route reaches the
  # other nodes a few milliseconds later), every visitor of it gets its new client: none meets
  # the fenced node's 404.
  local since=$((out_at > taken_at ? out_at : taken_at)) asked missed
  asked="$(awk -v k="$name" -v t="$since" '$1 > t + 200 && $2 == k' "$work/probe" | wc -l)"
  missed="$(awk -v k="$name" -v t="$since" '$1 > t + 200 && $2 == k && $3 != k "-2"' "$work/probe" | wc -l)"
  echo "figure: probe, $name once the front took the fenced node out and $name-2 held it: $missed of $asked missed"
  [ "$asked" -gt 0 ] || fail "the probe ended before $name was taken again and the front took the node out"
  [ "$missed" = 0 ] || fail "$missed visitors of $name through the front missed it after the fenced node was out"
  # Registrations through the front meanwhile: none lands on the fenced node, where it would
  # wait a whole lease; each client is online at once, and its visitors reach it through the
  # front every time.
  local fresh until
  for k in 1 2 3; do
    fresh="fresh$k"
    start_client "$fresh" $((k % 2)) "$fresh"
    until=$(($(now_ms) + 3000))
    while ! grep -q Online "$work/client-$fresh.out"; do
      [ "$(now_ms)" -lt "$until" ] ||
        fail "$fresh was not online 3 s after its start, the cut-off node out of the front: $(tail -n 2 "$work/client-$fresh.log")"
      sleep 0.1
    done
    wait_online "$fresh" "$fresh"
  done
  for k in 1 2 3; do
    for i in 1 2 3 4 5 6; do
      [ "$(who "fresh$k")" = "fresh$k" ] ||
        fail "fresh$k through the front, request $i, while node g$((cut + 1)) is cut off"
    done
  done
  echo "ok: the front sends nothing to the fenced node" >&2
  on "${node_hosts[$cut]}" nft delete table inet cut
  wait_for 10 "node g$((cut + 1)) serving again" bash -c "[ \$(grep -c 'serves with a lease' '$(node_log "$cut")') -ge 2 ]"
  wait_for 5 "the front to take node g$((cut + 1)) back" node_in_front "$cut"
  client_pid[$name]="${client_pid[$name-2]}"
  # The other tunnels that the cut ended come back through any node.
  for k in "${ended[@]}"; do
    wait_client_exit "$k" 1
    start_client "$k" "${client_host[$k]}" "$k"
  done
  for k in "${ended[@]}"; do wait_online "$k" "$k"; done
  echo "ok: a node cut off from etcd" >&2
}

case_etcd_members() {
  kill -9 "${etcd_pid[2]}"
  wait "${etcd_pid[2]}" 2>/dev/null || true
  start_client epsilon 0 epsilon
  wait_online epsilon epsilon
  sleep 0.5
  local k
  local answer
  for k in alpha gamma delta epsilon; do
    answer="$(on "$visitor" curl -s -i --noproxy '*' --max-time 5 -H "Host: $k.$lab_domain" \
      "http://$k.$lab_domain/" 2>&1)"
    grep -q "^served by $k\$" <<<"$answer" ||
      fail "$k with one etcd member gone: answered $(head -c 400 <<<"$answer")"
  done
  echo "ok: one etcd member killed" >&2

  local lost_at
  lost_at="$(now_ms)"
  kill -9 "${etcd_pid[1]}"
  wait "${etcd_pid[1]}" 2>/dev/null || true
  for k in alpha gamma epsilon; do [ "$(who "$k")" = "$k" ] || fail "$k just after etcd lost its majority"; done
  local served_ms=$(($(now_ms) - lost_at))
  for k in alpha gamma delta epsilon; do wait_client_exit "$k" $((lease_ttl + 2)); done
  local ended_ms=$(($(now_ms) - lost_at))
  echo "figure: etcd's majority lost: held tunnels served at $served_ms ms, every client ended by $ended_ms ms (lease ${lease_ttl} s)"
  # A leader that lost its majority renews leases until it notices, one election timeout (1 s
  # here) later, while nothing can be written anywhere: the tunnels end within the lease of the
  # last renewal.
  [ "$ended_ms" -lt $(((lease_ttl + 1) * 1000 + 500)) ] || fail "tunnels outlived the lease: $ended_ms ms"
  local status=0
  on "${developer_hosts[0]}" timeout 20 "$client_binary" -subdomain zeta 3001 \
    >"$work/client-zeta.out" 2>"$work/client-zeta.log" || status=$?
  [ "$status" = 1 ] || fail "a registration without etcd's majority exits $status"
  grep -q "ERROR the gateway cannot reach its cluster's store" "$work/client-zeta.log" ||
    fail "the refused registration has no clear line"
  [ -z "$(who alpha)" ] || fail "a tunnel was served after the leases lapsed"
  echo "ok: etcd's majority lost" >&2

  # The majority back. etcd's new leader renews every lease it has, the fenced nodes' forgotten
  # ones too; each node gives its former lease back once it reaches etcd, so their names are
  # free within a few seconds rather than a lease later.
  local held=() back_at
  for k in alpha beta gamma delta epsilon fresh1 fresh2 fresh3; do
    name_held_by_the_member_left "$k" && held+=("$k")
  done
  [ "${#held[@]}" = 8 ] || fail "etcd's last member holds only these names: ${held[*]}"
  start_etcd 1
  start_etcd 2
  wait_for 30 "etcd's majority back" etcd_healthy
  back_at="$(now_ms)"
  # A fresh name meanwhile, to compare with: when its client is online.
  start_client eta 0 eta
  ( for _ in $(seq 300); do
      grep -q Online "$work/client-eta.out" && { now_ms >"$work/eta-online"; break; }
      sleep 0.05
    done ) &
  local eta_watcher=$!
  local left
  while :; do
    left=()
    for k in "${held[@]}"; do name_held "$k" && left+=("$k"); done
    [ "${#left[@]}" = 0 ] && break
    [ $(($(now_ms) - back_at)) -lt $(((lease_ttl + 6) * 1000)) ] ||
      fail "names still taken $((lease_ttl + 6)) s after etcd's majority came back: ${left[*]}"
    sleep 0.1
  done
  local freed_ms=$(($(now_ms) - back_at))
  wait "$eta_watcher"
  wait_online eta eta
  local fresh_ms=$(($(cat "$work/eta-online") - back_at))
  echo "figure: etcd's majority back: the fenced nodes' names (${held[*]}) free after $freed_ms ms, a fresh name online after $fresh_ms ms (lease ${lease_ttl} s)"
  [ "$freed_ms" -lt 3500 ] || fail "the fenced nodes' names were free only $freed_ms ms after etcd's majority came back"
  for k in "${held[@]}"; do
    start_client "$k-again" 1 "$k"
  done
  for k in "${held[@]}"; do wait_online "$k-again" "$k"; done
  echo "ok: etcd's majority back" >&2
}

net_up
head -c 32 /dev/urandom | base64 >"$work/secret"
make_lab_ca
install_wildcard 1001
for i in 0 1 2; do start_etcd "$i"; done
wait_for 30 "etcd's three members" etcd_healthy
for i in 0 1 2; do start_node "$i"; done
start_front
case_every_tunnel_from_every_node
case_https_and_browser
case_node_killed
case_node_cut_off
case_etcd_members
echo "cluster lab: passed"
