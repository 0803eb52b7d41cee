#!/usr/bin/env bash
# A node's own keys beside the real etcd of with_etcd.sh (ETCD_ENDPOINT, ETCDCTL), met by the real
# client: of two processes started with one node name only one serves and the other refuses
# registrations until the name is free (then takes over, as after a restart while the old process
# hangs on); a name key deleted or rewritten with etcdctl ends its local tunnel, and the name can
# be claimed again once the key is free; a node key rewritten ends the node's serving.
#   usage: with_etcd.sh bash own_keys_test.sh <ombrelian-gateway> <ombrelian-tunnel>
source "$(dirname "$0")/../../e2e/lib.sh" "$1" "$2"
source "$(dirname "$0")/cluster_lib.sh"
export ETCDCTL_API=3

# start_process <label> <node name>: a gateway node whose ports are in control[label] and
# public[label], its process in node_pid[label]; it need not serve.
start_process() {
  node_label="$1" node_wait=listening start_node "$2" "$ETCD_ENDPOINT" -lease-ttl 3s
}

# refused_on <label> <control port> <subdomain> <line>: a client that is refused with that line.
refused_on() {
  local status=0
  timeout 20 "$client_binary" -gateway "127.0.0.1:$2" -subdomain "$3" "$local_port" \
    >"$work/$1.out" 2>"$work/$1.log" || status=$?
  [ "$status" = 1 ] || fail "$1 for $3 exits with $status"
  grep -qF "$4" "$work/$1.log" || fail "$1 for $3 was not told: $4"
}

# ended <label> <why>: the client exits with its disconnect line within 5 s.
ended() {
  local pid="pid_$1"
  wait_for 5 "$1's end ($2)" bash -c "! kill -0 ${!pid} 2>/dev/null"
  grep -q "Disconnected from gateway" "$work/$1.log" "$work/$1.out" ||
    fail "$1 ended without its disconnect line ($2)"
}

mkdir -p "$work/site"
echo "hello from the one node" >"$work/site/index.html"
start_local_server "$work/site"
node="s$$"
name="$node-x"
names_key="/ombrelian-gateway/names/$name"
node_key="/ombrelian-gateway/nodes/$node"

# Two processes with one node name: the second does not serve.
start_process first "$node"
wait_for 10 "first's lease" grep -q "serves with a lease" "$work/first.log"
start_process second "$node"
wait_for 10 "second's refusal to serve" grep -q "does not serve: another gateway process holds" \
  "$work/second.log"
client_on one "${control[first]}" "$name"
refused_on two "${control[second]}" "$name" "another gateway process holds its node name"
refused_on three "${control[second]}" "$node-y" "another gateway process holds its node name"
sleep 1  # it looks again every second: still the same
grep -q "serves with a lease" "$work/second.log" && fail "the second process serves beside the first"
[ "$(grep -c "does not serve" "$work/second.log")" = 1 ] || fail "the second process said so more than once"
[ "$(get "${public[first]}" "$name")" = "hello from the one node" ] || fail "$name through first"
[ "$($ETCDCTL get --print-value-only "$names_key" | wc -l)" = 1 ] || fail "not one value for $name"
echo "ok: one node name, one serving process" >&2

# The first hangs on: once its lease lapsed the second takes the name over and serves; when the
# first comes back it ends its tunnel and does not serve.
kill -STOP "${node_pid[first]}"
stopped_at=$(date +%s%N)
wait_for 10 "second's lease" grep -q "serves with a lease" "$work/second.log"
took_over_ms=$(( ($(date +%s%N) - stopped_at) / 1000000 ))
client_on four "${control[second]}" "$name"
[ "$(get "${public[second]}" "$name")" = "hello from the one node" ] || fail "$name through second"
kill -CONT "${node_pid[first]}"
ended one "the first process came back without its lease"
wait_for 10 "first's refusal to serve" grep -q "does not serve: another gateway process holds" \
  "$work/first.log"
refused_on five "${control[first]}" "$node-z" "another gateway process holds its node name"
[ "$(get "${public[second]}" "$name")" = "hello from the one node" ] || fail "$name through second, after"
kill "${node_pid[first]}"
echo "ok: the second process took over from one that hung, $took_over_ms ms after it stopped" >&2

# A name deleted in the store ends its tunnel; the name is free again.
deleted_at=$(date +%s%N)
$ETCDCTL del "$names_key" >/dev/null
ended four "its name deleted"
ended_ms=$(( ($(date +%s%N) - deleted_at) / 1000000 ))
grep -q "ends the tunnel of $name: its name was deleted from the store" "$work/second.log" ||
  fail "no line for the deleted name"
client_on six "${control[second]}" "$name"
echo "ok: a deleted name ends its tunnel (its client gone $ended_ms ms after etcdctl began) and can be claimed again" >&2

# A name rewritten in the store ends its tunnel; it is taken until the key is free.
$ETCDCTL put "$names_key" "someone else" >/dev/null
ended six "its name rewritten"
grep -q "ends the tunnel of $name: its name was rewritten in the store (it now reads \"someone else\")" \
  "$work/second.log" || fail "no line for the rewritten name"
refused_on seven "${control[second]}" "$name" "ERROR subdomain taken"
$ETCDCTL del "$names_key" >/dev/null
client_on eight "${control[second]}" "$name"
[ "$(grep -c "ends the tunnel of" "$work/second.log")" = 2 ] || fail "not one line per ended tunnel"
echo "ok: a rewritten name ends its tunnel and can be claimed again once free" >&2

# The node key rewritten: the node stops serving until the key is free.
$ETCDCTL put "$node_key" "127.0.0.1:9" >/dev/null
ended eight "its node key rewritten"
grep -q "stops serving: its node key was rewritten in the store" "$work/second.log" ||
  fail "no line for the rewritten node key"
# Its second such line: the first was when it started beside the first process.
wait_for 5 "second's refusal to serve" bash -c \
  "[ \$(grep -c 'does not serve: another gateway process holds' '$work/second.log') = 2 ]"
refused_on ten "${control[second]}" "$name" "another gateway process holds its node name"
$ETCDCTL del "$node_key" >/dev/null
wait_for 5 "second's lease again" bash -c "[ \$(grep -c 'serves with a lease' '$work/second.log') = 2 ]"
client_on nine "${control[second]}" "$name"
echo "ok: a rewritten node key ends the node's serving until it is free" >&2
echo "own keys test passed" >&2
