#!/usr/bin/env bash
# Names whose tunnels registered with a token and ended with their node, which released nothing:
# fenced after a pause past its lease (SIGSTOP), or crashed (SIGKILL). Once the store has let the
# name go with the lease, the other node keeps it for that token for the grace time: a client
# without the token is refused, one with it gets the name and its visitors.
#   usage: with_etcd.sh bash lost_names_test.sh <ombrelian-gateway> <ombrelian-tunnel>
source "$(dirname "$0")/../../e2e/lib.sh" "$1" "$2"
source "$(dirname "$0")/cluster_lib.sh"
resume_nodes() { for pid in "${node_pid[@]}"; do kill -CONT "$pid" 2>/dev/null || true; done; }
trap 'resume_nodes; stop_all' EXIT

echo "hello again" >"$work/index.html"
start_local_server "$work"
prefix="l$$"
a="${prefix}a"
b="${prefix}b"
token="tok-lost-$$"
start_node "$a" "$ETCD_ENDPOINT" -lease-ttl 3s -tokens "$token" -name-grace 30s
start_node "$b" "$ETCD_ENDPOINT" -lease-ttl 3s -tokens "$token" -name-grace 30s

# gone_from_store <name>: waits until the store no longer has the name (its lease lapsed).
gone_from_store() {
  wait_for 10 "the store to let $1 go" \
    bash -c "[ -z \"\$(ETCDCTL_API=3 $ETCDCTL get /ombrelian-gateway/names/$1)\" ]"
}

# lost_then_back <how> <name>: a's tunnel for the name ends with a (paused or killed); then on b
# a client without the token is refused and one with it comes online.
lost_then_back() {
  local how="$1" name="$2" status
  client_on "lost_$how" "${control[$a]}" "$name" -token "$token"
  sleep 0.5  # the watch brings b the name
  if [ "$how" = paused ]; then
    kill -STOP "${node_pid[$a]}"
    gone_from_store "$name"
    kill -CONT "${node_pid[$a]}"
  else
    kill -KILL "${node_pid[$a]}"
    gone_from_store "$name"
  fi
  sleep 0.3  # b's watch brings the deletion
  status=0
  timeout 20 "$client_binary" -gateway "127.0.0.1:${control[$b]}" -subdomain "$name" \
    "$local_port" >"$work/other-$how.out" 2>"$work/other-$how.log" || status=$?
  [ "$status" = 1 ] ||
    fail "$how: a client without the token took $name on $b (exit $status)"
  grep -q "ERROR subdomain kept for the client" "$work/other-$how.log" ||
    fail "$how: the client without the token was not told the name is kept: $(cat "$work/other-$how.log")"
  online_within 6 "back_$how" "${control[$b]}" "$name" -token "$token"
  sleep 0.3
  [ "$(get "${public[$b]}" "$name")" = "hello again" ] || fail "$how: $name back through $b"
  echo "ok: $how: $name kept on $b for its token, and back for it" >&2
}

lost_then_back paused "$prefix-paused"
lost_then_back crashed "$prefix-crashed"
echo "lost names test passed" >&2
