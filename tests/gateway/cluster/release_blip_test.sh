#!/usr/bin/env bash
# A store that pauses (etcd stopped for 2.5 s, SIGSTOP) while a tunnel ends: the node's lease
# lives through it, and the name must not stay taken under it. Once the store answers again the
# same name registers within a few seconds, on the other node and on the node where it ended,
# and visitors reach the new tunnel from both nodes.
#   usage: with_etcd.sh bash release_blip_test.sh <ombrelian-gateway> <ombrelian-tunnel>
source "$(dirname "$0")/../../e2e/lib.sh" "$1" "$2"
source "$(dirname "$0")/cluster_lib.sh"
[ -n "${ETCD_PID:-}" ] || { echo "skipped: no ETCD_PID (run through with_etcd.sh)"; exit 77; }
resume_etcd() { kill -CONT "$ETCD_PID" 2>/dev/null || true; }
trap 'resume_etcd; stop_all' EXIT

echo "hello after the blip" >"$work/index.html"
start_local_server "$work"
prefix="r$$"
a="${prefix}a"
b="${prefix}b"
start_node "$a" "$ETCD_ENDPOINT" -lease-ttl 6s
start_node "$b" "$ETCD_ENDPOINT" -lease-ttl 6s

# Three tunnels of a end while the store is paused; it answers again 2.5 s after it paused.
names=("$prefix-one" "$prefix-two" "$prefix-three")
for i in 0 1 2; do client_on "ended$i" "${control[$a]}" "${names[$i]}"; done
sleep 0.5  # the watch brings both nodes the names
kill -STOP "$ETCD_PID"
paused_at=$(date +%s%N)
kill "$pid_ended0" "$pid_ended1" "$pid_ended2"
for name in "${names[@]}"; do
  wait_for 2 "the end of $name's tunnel" grep -q "tunnel $name closed" "$work/$a.log"
done
sleep "$(python3 -c "print(max(0, 2.5 - ($(date +%s%N) - $paused_at) / 1e9))")"
resume_etcd
resumed_at=$(date +%s%N)

# Two names register again on the other node, one on the node where it ended.
online_within 6 again0 "${control[$b]}" "${names[0]}"
online_within 6 again1 "${control[$b]}" "${names[1]}"
online_within 6 again2 "${control[$a]}" "${names[2]}"
again_ms=$(( ($(date +%s%N) - resumed_at) / 1000000 ))
sleep 0.5
for node in "$a" "$b"; do
  for name in "${names[@]}"; do
    [ "$(get "${public[$node]}" "$name")" = "hello after the blip" ] ||
      fail "$name through $node after it registered again"
  done
done
grep -q "stops serving" "$work/$a.log" "$work/$b.log" && fail "a node was fenced by a 2.5 s pause"
echo "ok: names whose tunnels ended in a store pause register again on either node, all three within $again_ms ms of the store's return" >&2
echo "release blip test passed" >&2
