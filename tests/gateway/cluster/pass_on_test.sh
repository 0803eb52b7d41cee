#!/usr/bin/env bash
# Data connections that land on one node for a stream of another, with two nodes on loopback
# beside the real etcd of with_etcd.sh (ETCD_ENDPOINT), node b's link watched by a spy that can
# make it vanish: a visitor on a reaches b's tunnel; a DATA line whose id no node announced dials
# nothing and its caller is closed at once; a flood of silent connections on b's node listener
# holds few places and ends within the proof's short wait; and with b unreachable, a flood of
# DATA lines with an id that b really announced stays within a's bound of pass-ons and frees its
# descriptors as its callers leave.
#   usage: with_etcd.sh bash pass_on_test.sh <ombrelian-gateway> <ombrelian-tunnel>
source "$(dirname "$0")/../../e2e/lib.sh" "$1" "$2"
source "$(dirname "$0")/cluster_lib.sh"
here="$(cd "$(dirname "$0")" && pwd)"
ulimit -n 8192 2>/dev/null || true  # room for the flood on both sides, whatever it becomes

descriptors() { ls "/proc/$1/fd" | wc -l; }
state() { tail -n 1 "$1" 2>/dev/null; }
pass_ons=64  # a's -max-handshakes, which bounds the pass-ons on their way too

# pass_on_node <name> <node-listen port> <node-address port>
pass_on_node() {
  node_listen="$2" node_address="$3" start_node "$1" "$ETCD_ENDPOINT" -lease-ttl 3s \
    -max-handshakes "$pass_ons"
}

# flood <label> <port> <line> <count>: line_flood.py in the background; its pid in flood_pid.
flood() {
  python3 "$here/line_flood.py" "$2" "$3" "$4" "$work/$1.state" 2>"$work/$1.err" &
  flood_pid=$!
  started_pids+=($flood_pid)
}

mkdir -p "$work/site"
echo "hello from the cluster" >"$work/site/index.html"
start_local_server "$work/site"
prefix="p$$"
a="${prefix}a"
b="${prefix}b"
a_node="$(free_port)"
b_node="$(free_port)"
spy_port="$(free_port)"
python3 "$here/node_spy.py" "$spy_port" "$b_node" "$work/spied" >"$work/spy.log" 2>&1 &
spy_pid=$!
started_pids+=($spy_pid)
wait_for 10 "the spy" test -s "$work/spied"
pass_on_node "$a" "$a_node" "$a_node"
pass_on_node "$b" "$b_node" "$spy_port"
client_on one "${control[$a]}" "$prefix-one"
client_on two "${control[$b]}" "$prefix-two"
sleep 0.5  # the watch brings each node the other's names

# A visitor on a reaches b's tunnel, over b's link.
[ "$(get "${public[$a]}" "$prefix-two")" = "hello from the cluster" ] || fail "$prefix-two through $a"
[ "$(cat "$work/spied")" -ge 1 ] || fail "the stream to $prefix-two did not go over $b's link"
echo "ok: a visitor on $a reaches $b's tunnel" >&2

# An id exactly as b announces it, as any client of b sees it.
real="$(python3 "$here/announced_id.py" "${control[$b]}" "${public[$b]}" "$prefix-seen")"
[[ "$real" == "$b."* ]] || fail "no stream id announced by $b: \"$real\""
random="$(cut -d. -f2 <<<"$real")"
tag="$(cut -d. -f3 <<<"$real")"
zeros="00000000000000000000000000000000"

# Ids that b never announced: each caller is closed at once, and nothing reaches b's link.
spied="$(cat "$work/spied")"
forged=("$b.$random.$zeros" "$b.$random" "$b.$random.${tag:0:31}" "$b.$random.${tag^^}"
  "${b^^}.$random.$tag" "$b.${random:1}0.$tag" "$b.$zeros.$tag" "$b.anything-at-all" "$b.")
i=0
for id in "${forged[@]}"; do
  i=$((i + 1))
  flood "forged$i" "${control[$a]}" "DATA $id" 5
  wait_for 2 "the callers of forged id $id to be closed" grep -qx "ended 5" "$work/forged$i.state"
  kill -USR1 "$flood_pid"
done
sleep 0.3  # a dial, had one started, would have reached the spy by now
[ "$(cat "$work/spied")" = "$spied" ] || fail "forged ids made $a dial $b ($spied, then $(cat "$work/spied") connections)"
grep -q "names no waiting stream" "$work/$a.log" || fail "$a did not log the forged ids"
echo "ok: ${#forged[@]} forged ids dial nothing, their callers closed at once" >&2

# b's real id is passed on; b proves itself, then refuses it (its stream is gone) with a reason.
flood "real" "${control[$a]}" "DATA $real" 1
wait_for 5 "the caller of a real but stale id to be closed" grep -qx "ended 1" "$work/real.state"
kill -USR1 "$flood_pid"
[ "$(cat "$work/spied")" -gt "$spied" ] || fail "$b's real id was not passed on"
wait_for 5 "$a's log of $b's refusal" grep -q "for another node's stream: no such stream; closed" "$work/$a.log"
echo "ok: a real id is passed on, and the other node's refusal comes after its proof" >&2

# Silent connections on b's node listener: few are kept, each for a couple of seconds.
b_base="$(descriptors "${node_pid[$b]}")"
flood "silent" "$b_node" "-" 300
wait_for 10 "the silent flood" grep -q "^sent 300" "$work/silent.state"
b_most="$(descriptors "${node_pid[$b]}")"
[ "$(get "${public[$a]}" "$prefix-two")" = "hello from the cluster" ] ||
  fail "$prefix-two through $a during a flood of $b's node listener"
[ "$b_most" -le $((b_base + 64 + 8)) ] ||
  fail "$b held $b_most descriptors for 300 silent node connections (from $b_base)"
wait_for 5 "$b to close every silent node connection" grep -qx "ended 300" "$work/silent.state"
kill -USR1 "$flood_pid"
grep -q "node proof room" "$work/$b.log" || fail "$b did not log the room it made"
echo "ok: 300 silent node connections held $((b_most - b_base)) descriptors on $b, all ended" >&2

# b vanishes; 2,000 DATA lines with its real id come to a.
kill -USR1 "$spy_pid"
sleep 0.2
a_base="$(descriptors "${node_pid[$a]}")"
flood "flood" "${control[$a]}" "DATA $real" 2000
# The most it holds while the lines come and for half a second after, as a reads the last.
a_most="$a_base"
after=0
for _ in $(seq 500); do
  now="$(descriptors "${node_pid[$a]}")"
  [ "$now" -gt "$a_most" ] && a_most="$now"
  grep -q "^sent 2000" "$work/flood.state" && after=$((after + 1))
  [ "$after" -gt 25 ] && break
  sleep 0.02
done
grep -q "^sent 2000" "$work/flood.state" || fail "the flood was not sent: $(cat "$work/flood.err")"
# Each pass-on holds its caller and its link; handshakes not yet read hold one each.
bound=$((a_base + 2 * pass_ons + pass_ons + 8))
[ "$a_most" -le "$bound" ] || fail "$a held $a_most descriptors during the flood (from $a_base, bound $bound)"
grep -q "pass-on room" "$work/$a.log" || fail "$a did not log the room it made among its pass-ons"
kill -USR1 "$flood_pid"
wait_for 5 "the flood to leave" grep -qx "closed" "$work/flood.state"
# Well within a dial's own two seconds: what ends the last pass-ons is their callers leaving.
wait_for 1 "$a to free the flood's descriptors" test "$(descriptors "${node_pid[$a]}")" -le $((a_base + 2))
echo "ok: 2000 DATA lines for a vanished node held at most $((a_most - a_base)) descriptors on $a, freed as the callers left" >&2

[ "$(get "${public[$a]}" "$prefix-one")" = "hello from the cluster" ] || fail "$prefix-one through $a after the flood"
echo "pass-on test passed" >&2
