#!/usr/bin/env bash
# Two gateway nodes of one cluster on loopback, beside the real etcd of with_etcd.sh
# (ETCD_ENDPOINT), met by the real client and curl: each node serves the other's tunnel in both
# stream modes, a name held on one node is refused on the other, a data connection that lands on
# the wrong node (through a TCP round robin front) is passed on, and a node that loses the store
# ends its tunnels and refuses registrations with a clear line.
#   usage: with_etcd.sh bash nodes_test.sh <ombrelian-gateway> <ombrelian-tunnel>
source "$(dirname "$0")/../../e2e/lib.sh" "$1" "$2"
source "$(dirname "$0")/cluster_lib.sh"
token="tok-kept-$$"
node_options=(-lease-ttl 3s -tokens "$token" -name-grace 30s)

mkdir -p "$work/site"
head -c 300000 /dev/urandom | base64 >"$work/site/big.txt"
echo "hello from the cluster" >"$work/site/index.html"
start_local_server "$work/site"
prefix="c$$"
start_node "${prefix}a" "$ETCD_ENDPOINT" -streams request "${node_options[@]}"
start_node "${prefix}b" "$ETCD_ENDPOINT" -streams connection "${node_options[@]}"
a="${prefix}a"
b="${prefix}b"
client_on one "${control[$a]}" "$prefix-one"
client_on two "${control[$b]}" "$prefix-two"
sleep 0.5  # the watch brings each node the other's names

# Every tunnel from every node, in both stream modes; a big answer whole.
for node in "$a" "$b"; do
  for name in one two; do
    answer="$(get "${public[$node]}" "$prefix-$name")"
    [ "$answer" = "hello from the cluster" ] || fail "$prefix-$name through $node: \"$answer\""
  done
  curl -s --max-time 10 -H "Host: $prefix-two.localhost" "http://127.0.0.1:${public[$node]}/big.txt" \
    -o "$work/big-$node" || fail "big.txt through $node"
  cmp -s "$work/big-$node" "$work/site/big.txt" || fail "big.txt through $node did not come whole"
done
# Keep-alive: several requests on one connection to the other node's tunnel.
out="$(curl -s --max-time 10 -H "Host: $prefix-one.localhost" \
  "http://127.0.0.1:${public[$b]}/" "http://127.0.0.1:${public[$b]}/" "http://127.0.0.1:${public[$b]}/")"
[ "$(grep -c "hello from the cluster" <<<"$out")" = 3 ] || fail "keep-alive through $b: $out"
grep -q "via 127.0.0.1" "$work/$b.log" || fail "$b logged no forwarded stream"
echo "ok: every tunnel from every node" >&2

# A name held on one node is refused on the other.
status=0
timeout 20 "$client_binary" -gateway "127.0.0.1:${control[$b]}" -subdomain "$prefix-one" "$local_port" \
  >"$work/dup.out" 2>"$work/dup.log" || status=$?
[ "$status" = 1 ] || fail "a second client for $prefix-one exits with $status"
grep -q "ERROR subdomain taken" "$work/dup.log" || fail "the second client was not told the name is taken"
echo "ok: one name, one node" >&2

# A name whose tunnel had a listed token stays kept for that token on every node.
client_on kept "${control[$a]}" "$prefix-kept" -token "$token"
kill "$pid_kept"
wait "$pid_kept" 2>/dev/null || true
sleep 0.5
status=0
timeout 20 "$client_binary" -gateway "127.0.0.1:${control[$b]}" -subdomain "$prefix-kept" "$local_port" \
  >"$work/other.out" 2>"$work/other.log" || status=$?
[ "$status" = 1 ] || fail "a client without the token took the kept name on $b (status $status)"
client_on kept2 "${control[$b]}" "$prefix-kept" -token "$token"
sleep 0.5
[ "$(get "${public[$a]}" "$prefix-kept")" = "hello from the cluster" ] || fail "$prefix-kept back through $a"
echo "ok: a kept name goes back to its token on another node" >&2

# Data connections through a round robin front over both nodes' client ports.
if command -v haproxy >/dev/null; then
  front="$(free_port)"
  cat >"$work/haproxy.cfg" <<CFG
global
  maxconn 200
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend clients
  bind 127.0.0.1:$front
  default_backend nodes
backend nodes
  balance roundrobin
  server a 127.0.0.1:${control[$a]}
  server b 127.0.0.1:${control[$b]}
CFG
  haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
  started_pids+=($!)
  wait_for 10 "haproxy" bash -c "exec 3<>/dev/tcp/127.0.0.1/$front"
  client_on three "$front" "$prefix-three"
  sleep 0.5
  for i in 1 2 3 4 5 6; do
    answer="$(get "${public[$a]}" "$prefix-three")"
    [ "$answer" = "hello from the cluster" ] || fail "request $i for $prefix-three: \"$answer\""
  done
  grep -q "passed on to 127.0.0.1" "$work/$a.log" "$work/$b.log" ||
    fail "no data connection was passed on to the node that announced its stream"
  echo "ok: data connections that land on the wrong node" >&2
else
  echo "no haproxy: the front case is left out" >&2
fi

# A node whose store goes away ends its tunnels before its lease lapses, refuses new ones with a
# clear line, and its name is free for another node within the lease's time. It reaches the store
# through a forwarder of its own, which is then stopped.
relay_port="$(free_port)"
python3 -c "
import socket, threading, sys
etcd = ('127.0.0.1', int(sys.argv[2]))
server = socket.create_server(('127.0.0.1', int(sys.argv[1])))
def pipe(a, b):
    try:
        while (data := a.recv(65536)):
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try: s.shutdown(socket.SHUT_RDWR)
        except OSError: pass
while True:
    c, _ = server.accept()
    u = socket.create_connection(etcd)
    threading.Thread(target=pipe, args=(c, u), daemon=True).start()
    threading.Thread(target=pipe, args=(u, c), daemon=True).start()
" "$relay_port" "${ETCD_ENDPOINT##*:}" >"$work/relay.log" 2>&1 &
relay_pid=$!
started_pids+=($relay_pid)
wait_for 10 "the store's forwarder" bash -c "exec 3<>/dev/tcp/127.0.0.1/$relay_port"
start_node "${prefix}c" "http://127.0.0.1:$relay_port" -streams request "${node_options[@]}"
c="${prefix}c"
client_on four "${control[$c]}" "$prefix-four"
sleep 0.5
[ "$(get "${public[$a]}" "$prefix-four")" = "hello from the cluster" ] || fail "$prefix-four through $a"
kill "$relay_pid"
cut_at=$(date +%s%N)
wait_for 5 "the cut-off client's end" bash -c "! kill -0 $pid_four 2>/dev/null"
ended_ms=$(( ($(date +%s%N) - cut_at) / 1000000 ))
status=0
wait "$pid_four" || status=$?
[ "$status" = 0 ] || fail "the cut-off client exits with $status"
grep -q "stops serving" "$work/$c.log" || fail "$c did not say it stops serving"
[ "$ended_ms" -lt 3000 ] || fail "$c ended its tunnel after $ended_ms ms, past its 3 s lease"
status=0
timeout 20 "$client_binary" -gateway "127.0.0.1:${control[$c]}" -subdomain "$prefix-five" "$local_port" \
  >"$work/five.out" 2>"$work/five.log" || status=$?
[ "$status" = 1 ] || fail "a registration on the cut-off node exits with $status"
grep -q "ERROR the gateway cannot reach its cluster's store" "$work/five.log" ||
  fail "the refused registration has no clear line"
# The name is free on another node once the lease lapsed (3 s after the last renewal).
for _ in $(seq 50); do
  "$client_binary" -gateway "127.0.0.1:${control[$a]}" -subdomain "$prefix-four" "$local_port" \
    >"$work/again.out" 2>"$work/again.log" &
  again=$!
  started_pids+=($again)
  for _ in $(seq 20); do
    grep -q "Online" "$work/again.out" && break
    kill -0 "$again" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "Online" "$work/again.out" && break
  kill "$again" 2>/dev/null || true
  sleep 0.2
done
grep -q "Online" "$work/again.out" || fail "$prefix-four was not free on $a after the lease"
taken_ms=$(( ($(date +%s%N) - cut_at) / 1000000 ))
[ "$(get "${public[$b]}" "$prefix-four")" = "hello from the cluster" ] || fail "$prefix-four again through $b"
echo "ok: the cut-off node ended its tunnel after $ended_ms ms; the name served again from $a after $taken_ms ms" >&2
echo "cluster nodes test passed" >&2
