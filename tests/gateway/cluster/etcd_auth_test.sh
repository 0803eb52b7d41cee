#!/usr/bin/env bash
# Nodes of a cluster whose etcd has authentication on, beside the real etcd of with_etcd.sh
# (started with ETCD_OPTIONS=--auth-token-ttl=1, so that tokens lapse between calls), met by the
# real client and curl: two nodes with the right user and password serve each other's tunnels,
# also once their tokens lapsed; a node with a wrong password, and one with none, never serve and
# say why in one line.
#   usage: ETCD_OPTIONS=--auth-token-ttl=1 with_etcd.sh bash etcd_auth_test.sh <gateway> <client>
source "$(dirname "$0")/../../e2e/lib.sh" "$1" "$2"
source "$(dirname "$0")/cluster_lib.sh"
export ETCDCTL_API=3

echo "gw-pass-$$" >"$work/password"
echo "not-the-password" >"$work/wrong"

# The store: a root user, and the gateway's user whose role reads and writes its prefix only.
$ETCDCTL user add root --new-user-password=root-pass >/dev/null
$ETCDCTL user grant-role root root >/dev/null
$ETCDCTL user add gw --new-user-password="gw-pass-$$" >/dev/null
$ETCDCTL role add gateway >/dev/null
$ETCDCTL role grant-permission gateway --prefix=true readwrite /ombrelian-gateway/ >/dev/null
$ETCDCTL user grant-role gw gateway >/dev/null
$ETCDCTL auth enable >/dev/null
$ETCDCTL get /ombrelian-gateway/ --prefix >/dev/null 2>&1 && fail "etcd answers without a user"

# auth_node <name> [credential options]: a node whose ports are in control[name], public[name];
# it need not serve.
auth_node() {
  local name="$1"
  shift
  node_wait=listening start_node "$name" "$ETCD_ENDPOINT" -lease-ttl 3s "$@"
}

mkdir -p "$work/site"
echo "hello from behind the user" >"$work/site/index.html"
start_local_server "$work/site"
p="u$$"
auth_node "${p}a" -etcd-user gw -etcd-password-file "$work/password"
auth_node "${p}b" -etcd-user gw -etcd-password-file "$work/password"
auth_node "${p}c" -etcd-user gw -etcd-password-file "$work/wrong"
auth_node "${p}d"
for node in "${p}a" "${p}b"; do
  wait_for 10 "$node's lease" grep -q "serves with a lease" "$work/$node.log"
done
client_on one "${control[${p}a]}" "$p-one"
sleep 0.5  # the watch brings the other node the name
[ "$(get "${public[${p}b]}" "$p-one")" = "hello from behind the user" ] || fail "$p-one through ${p}b"
[ "$($ETCDCTL --user gw:"gw-pass-$$" get --print-value-only "/ombrelian-gateway/nodes/${p}a")" = \
  "$(sed -n 's/.*node '"${p}"'a \(127.0.0.1:[0-9]*\).*/\1/p' "$work/${p}a.log")" ] ||
  fail "${p}a's node key is not in the store"
echo "ok: nodes with the etcd user serve each other's tunnels" >&2

# Their tokens lapse unused for a second: the next calls trade the password again.
sleep 2.5
client_on two "${control[${p}b]}" "$p-two"
sleep 0.5
[ "$(get "${public[${p}a]}" "$p-two")" = "hello from behind the user" ] || fail "$p-two through ${p}a"
[ "$(get "${public[${p}b]}" "$p-one")" = "hello from behind the user" ] || fail "$p-one again"
echo "ok: and go on once their tokens lapsed" >&2

# A wrong password, and none: never a lease, one clear line each.
grep -q "serves with a lease" "$work/${p}c.log" "$work/${p}d.log" && fail "a node without the password serves"
wait_for 5 "${p}c's line" grep -q "etcd refused the user gw: .*authentication failed" "$work/${p}c.log"
[ "$(grep -c "cannot get a lease" "$work/${p}c.log")" = 1 ] || fail "${p}c said it more than once"
wait_for 5 "${p}d's line" grep -q "cannot get a lease: etcd .*user name is empty" "$work/${p}d.log"
[ "$(grep -c "cannot get a lease" "$work/${p}d.log")" = 1 ] || fail "${p}d said it more than once"
grep -q "not-the-password\|gw-pass" "$work"/*.log && fail "a password reached a log"
echo "ok: a wrong password and none are refused with one line each" >&2
echo "etcd auth test passed" >&2
