#!/usr/bin/env bash
# A rolling upgrade beside the real etcd of with_etcd.sh (ETCD_ENDPOINT, ETCDCTL): three nodes,
# one upgraded in place (-handover, -upgrade) while its tunnels serve. Its clients stay online,
# visitors through the other nodes reach them during and after, its names are never free (a
# claim of one on another node is refused throughout; a watch of the keys sees no delete), and
# the lease id stays, renewed by the new process past a whole lease after the old one ended
# (stopped with a signal while it drains, which gives a lease back on any other stop). An
# upgrade that the new process cannot take over (another node address or name) leaves the node
# as it was, renewing its lease.
#   usage: with_etcd.sh bash rolling_upgrade_test.sh <ombrelian-gateway> <ombrelian-tunnel>
source "$(dirname "$0")/../../e2e/lib.sh" "$1" "$2"
source "$(dirname "$0")/cluster_lib.sh"
export ETCDCTL_API=3

mkdir -p "$work/site"
echo "hello from the cluster" >"$work/site/index.html"
head -c 16000000 /dev/zero >"$work/site/big.bin"
start_local_server "$work/site"
prefix="u$$"
a="${prefix}a"
b="${prefix}b"
c="${prefix}c"
token="tok-roll-$$"
common=(-lease-ttl 3s -tokens "$token" -name-grace 30s)
a_port="$(free_port)"
a_options=(-listen 127.0.0.1:0 -public 127.0.0.1:0 -web 127.0.0.1:0 -cluster-etcd "$ETCD_ENDPOINT"
  -node-name "$a" -node-address "127.0.0.1:$a_port" -node-listen "127.0.0.1:$a_port"
  -node-secret-file "$work/secret" "${common[@]}" -handover "$work/a.sock" -drain-wait 10s)

$ETCDCTL watch --prefix /ombrelian-gateway/ >"$work/watch.out" 2>&1 &
started_pids+=($!)
node_listen="$a_port" start_node "$a" "$ETCD_ENDPOINT" "${common[@]}" -handover "$work/a.sock" \
  -drain-wait 10s
start_node "$b" "$ETCD_ENDPOINT" "${common[@]}"
start_node "$c" "$ETCD_ENDPOINT" "${common[@]}"
client_on one "${control[$a]}" "$prefix-one"
client_on kept "${control[$a]}" "$prefix-kept" -token "$token"
client_on two "${control[$b]}" "$prefix-two"
sleep 0.5  # the watch brings each node the others' names

# lease_of <key>: the lease the key is stored under, in decimal; empty when the key is absent.
lease_of() {
  $ETCDCTL get "$1" -w json | python3 -c '
import json, sys
kvs = json.load(sys.stdin).get("kvs", [])
print(kvs[0]["lease"] if kvs else "")'
}
node_lease="$(lease_of "/ombrelian-gateway/nodes/$a")"
[ -n "$node_lease" ] || fail "$a has no node key"
for name in one kept; do
  [ "$(lease_of "/ombrelian-gateway/names/$prefix-$name")" = "$node_lease" ] ||
    fail "$prefix-$name is not held under $a's lease"
done

# every_node_serves <what>: each tunnel answers through each node.
every_node_serves() {
  local node name answer
  for node in "$a" "$b" "$c"; do
    for name in one kept two; do
      answer="$(get "${public[$node]}" "$prefix-$name")"
      [ "$answer" = "hello from the cluster" ] || fail "$prefix-$name through $node $1: \"$answer\""
    done
  done
}

# as_before <what>: a's clients online, its names and node key under the lease they had.
as_before() {
  local name
  kill -0 "$pid_one" 2>/dev/null || fail "the client of $prefix-one ended $1"
  kill -0 "$pid_kept" 2>/dev/null || fail "the client of $prefix-kept ended $1"
  [ "$(lease_of "/ombrelian-gateway/nodes/$a")" = "$node_lease" ] ||
    fail "$a's node key is not under lease $node_lease $1"
  for name in one kept; do
    [ "$(lease_of "/ombrelian-gateway/names/$prefix-$name")" = "$node_lease" ] ||
      fail "$prefix-$name is not under lease $node_lease $1"
  done
  every_node_serves "$1"
}
every_node_serves "before the upgrade"

# Upgrades the new process cannot take over: the old one serves on with its lease, and still
# renews it a whole lease later.
cases=("-node-address 127.0.0.1:$(free_port)|is not announced at"
  "-node-name ${prefix}z|the running gateway is node $a, not ${prefix}z")
for case in "${cases[@]}"; do
  change="${case%%|*}"
  said="${case#*|}"
  status=0
  # shellcheck disable=SC2086
  out="$("$gateway_binary" -upgrade "$work/a.sock" "${a_options[@]}" $change 2>&1)" || status=$?
  [ "$status" != 0 ] || fail "an upgrade with $change worked: $out"
  grep -qF "$said" <<<"$out" || fail "the failed upgrade with $change said: $out"
  kill -0 "${node_pid[$a]}" 2>/dev/null || fail "$a ended after the failed upgrade with $change"
  sleep 3.5  # past a whole lease
  as_before "after the failed upgrade with $change"
done
echo "ok: a failed upgrade leaves the node as it was" >&2

# During the upgrade, another node tries to claim a's names, and visitors go through b and c.
{
  for _ in $(seq 400); do
    status=0
    timeout 10 "$client_binary" -gateway "127.0.0.1:${control[$c]}" -subdomain "$prefix-one" \
      "$local_port" >"$work/claim.out" 2>>"$work/claim.log" || status=$?
    grep -q "Online" "$work/claim.out" && { echo "claimed" >"$work/claimed"; break; }
    grep -q "ERROR subdomain taken" "$work/claim.log" || echo "odd $status" >>"$work/claim.odd"
    [ -e "$work/upgraded" ] && break
  done
} &
claimer=$!
started_pids+=($claimer)
{
  while [ ! -e "$work/upgraded" ]; do
    for node in "$b" "$c"; do
      answer="$(get "${public[$node]}" "$prefix-one")"
      [ "$answer" = "hello from the cluster" ] || echo "$node: \"$answer\"" >>"$work/visits.failed"
    done
  done
} &
visitor=$!
started_pids+=($visitor)
# A slow download through the old process keeps it draining.
curl -s --max-time 30 --limit-rate 1M -o /dev/null -H "Host: $prefix-one.localhost" \
  "http://127.0.0.1:${public[$a]}/big.bin" &
started_pids+=($!)
sleep 0.5
said="$("$gateway_binary" -upgrade "$work/a.sock" "${a_options[@]}" 2>&1)" ||
  fail "the upgrade failed: $said"
new_pid="$(sed -n 's/^upgraded to pid \([0-9]*\)$/\1/p' <<<"$said")"
[ -n "$new_pid" ] || fail "the upgrade said: $said"
started_pids+=("$new_pid")
sleep 0.5
touch "$work/upgraded"
wait "$claimer" "$visitor" || true
[ ! -e "$work/claimed" ] || fail "$c claimed $prefix-one during the upgrade"
[ ! -e "$work/claim.odd" ] || fail "a claim on $c during the upgrade: $(cat "$work/claim.odd")"
grep -q "ERROR subdomain taken" "$work/claim.log" || fail "no claim was tried during the upgrade"
[ ! -e "$work/visits.failed" ] ||
  fail "visits during the upgrade: $(grep -h " via .*: " "$work/$b.log" "$work/$c.log")"
echo "ok: during the upgrade the names stay taken and are reached" >&2

# Stopped with a signal while it drains, the old process gives nothing back.
kill -TERM "${node_pid[$a]}" || fail "the old process no longer drains"
wait_for 10 "the old process's end" bash -c "! kill -0 ${node_pid[$a]} 2>/dev/null"
sleep 3.5  # past a whole lease: only the new process renews it now
as_before "after the upgrade"
if grep -E "^DELETE" -A1 "$work/watch.out" | grep -qE "/($a|$prefix-one|$prefix-kept)\$"; then
  fail "the watch saw a key of $a deleted: $(cat "$work/watch.out")"
fi
grep -q "serves with the lease that the previous process handed over" "$work/$a.log" ||
  fail "the new process did not say it took the lease"

# The new process owns the names: a tunnel that ends gives its name back, and the watch sees it.
kill "$pid_one"
wait "$pid_one" 2>/dev/null || true
wait_for 5 "$prefix-one given back" bash -c \
  "grep -A1 '^DELETE' '$work/watch.out' | grep -q '/names/$prefix-one\$'"
client_on again "${control[$c]}" "$prefix-one"
echo "ok: after the upgrade the new process holds the node's lease and names" >&2
