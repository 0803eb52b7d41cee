#!/usr/bin/env bash
# A reload that drops a token frees the names kept for it across the cluster: the name a node
# keeps in the store for the token of a tunnel that ended there, and the name another node
# keeps for it after the node that held it crashed. Before the reload a client with another
# token is refused the name; after it, that client gets it at once, well within the grace time.
#   usage: with_etcd.sh bash reload_test.sh <ombrelian-gateway> <ombrelian-tunnel>
source "$(dirname "$0")/../../e2e/lib.sh" "$1" "$2"
source "$(dirname "$0")/cluster_lib.sh"
trap stop_all EXIT

echo "hello" >"$work/index.html"
start_local_server "$work"
prefix="r$$"
a="${prefix}a"
b="${prefix}b"
c="${prefix}c"
stays="tok-stays-$$"
gone="tok-gone-$$"
for node in "$a" "$b" "$c"; do printf '%s\n%s\n' "$stays" "$gone" >"$work/$node.tokens"; done
for node in "$a" "$b" "$c"; do
  start_node "$node" "$ETCD_ENDPOINT" -authorize token -tokens-file "$work/$node.tokens" \
    -name-grace 60s
done

# refused <label> <control port> <name> <refusal>: a client with the other token is refused the
# name with that ERROR line.
refused() {
  local status=0
  timeout 20 "$client_binary" -gateway "127.0.0.1:$2" -subdomain "$3" -token "$stays" \
    "$local_port" >"$work/$1.out" 2>"$work/$1.log" || status=$?
  [ "$status" = 1 ] || fail "$1: a client with another token took $3 (exit $status)"
  grep -qF "ERROR $4" "$work/$1.log" || fail "$1: not refused with \"$4\": $(cat "$work/$1.log")"
}

# Kept in the store by a, whose tunnel ended there.
client_on ended "${control[$a]}" "$prefix-ended" -token "$gone"
kill "$pid_ended"
wait_for 10 "the end of $prefix-ended on $a" grep -q "tunnel $prefix-ended closed" "$work/$a.log"
refused before-ended "${control[$b]}" "$prefix-ended" "subdomain taken"  # kept in the store
# Kept by b for the token after c, which held it, crashed and its lease went.
client_on crashed "${control[$c]}" "$prefix-crashed" -token "$gone"
sleep 0.5  # the watch brings b the name
kill -KILL "${node_pid[$c]}"
wait_for 15 "the store to let $prefix-crashed go" \
  bash -c "[ -z \"\$(ETCDCTL_API=3 $ETCDCTL get /ombrelian-gateway/names/$prefix-crashed)\" ]"
sleep 0.3  # b's watch brings the deletion
refused before-crashed "${control[$b]}" "$prefix-crashed" \
  "subdomain kept for the client whose tunnel ended with its gateway node"

for node in "$a" "$b"; do
  printf '%s\n' "$stays" >"$work/$node.tokens"
  kill -HUP "${node_pid[$node]}"
  wait_for 10 "$node's reload" grep -q "tokens now 1, reserved names now 0" "$work/$node.log"
done
online_within 5 after_ended "${control[$b]}" "$prefix-ended" -token "$stays"
online_within 5 after_crashed "${control[$b]}" "$prefix-crashed" -token "$stays"
[ "$(get "${public[$a]}" "$prefix-ended")" = hello ] || fail "$prefix-ended does not serve through $a"
! grep -q "tok-" "$work/$a.log" "$work/$b.log" || fail "a log shows a token"
echo "cluster reload test passed" >&2
