#!/usr/bin/env bash
# A node paused (SIGSTOP) past its lease, while another node took its tunnel's name for a client
# of its own: once the paused node goes on (SIGCONT), a visitor who reached it during the pause
# is not served by its old tunnel (its answer is not the old tunnel's, the old client answered
# nothing, and a wrote the request to no stream of the old tunnel), since it has not confirmed its lease again. Three rounds, the name taken back between.
#   usage: with_etcd.sh bash paused_node_test.sh <ombrelian-gateway> <ombrelian-tunnel>
source "$(dirname "$0")/../../e2e/lib.sh" "$1" "$2"
source "$(dirname "$0")/cluster_lib.sh"
resume_nodes() { for pid in "${node_pid[@]}"; do kill -CONT "$pid" 2>/dev/null || true; done; }
trap 'resume_nodes; stop_all' EXIT

mkdir -p "$work/site-a" "$work/site-b"
echo "hello from a" >"$work/site-a/index.html"
echo "hello from b" >"$work/site-b/index.html"
prefix="p$$"
a="${prefix}a"
b="${prefix}b"
# a keeps each visitor connection's stream between its requests: the shortest way from a ready
# read to the old tunnel.
start_node "$a" "$ETCD_ENDPOINT" -lease-ttl 3s -streams connection
start_node "$b" "$ETCD_ENDPOINT" -lease-ttl 3s
name="$prefix-moved"
# serve_site <a|b>: a local server of its own for site-<a|b>, its port in site_<a|b>.
serve_site() {
  python3 "$e2e_dir/local_server.py" "$work/site-$1" >"$work/site-$1.log" 2>&1 &
  started_pids+=($!)
  wait_for 10 "the local server of site-$1" grep -q "^port " "$work/site-$1.log"
  eval "site_$1=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/site-$1.log")"
}
serve_site a
serve_site b
local_port="$site_a"
client_on old "${control[$a]}" "$name"
[ "$(get "${public[$a]}" "$name")" = "hello from a" ] || fail "$name through $a before the pause"

for round in 1 2 3; do
  # A visitor whose second request, on the connection its first one took, waits in a's queue.
  rm -f "$work/go-$round"
  python3 - "${public[$a]}" "$name" "$work/go-$round" >"$work/visitor-$round" 2>&1 <<'PY' &
import os, socket, sys, time
port, name, go = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", port), timeout=15)
buffered = b""
def answer():
    global buffered
    while b"\r\n\r\n" not in buffered:
        data = s.recv(65536)
        if not data: return "(connection ended)"
        buffered += data
    head, buffered = buffered.split(b"\r\n\r\n", 1)
    length = next((int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")), 0)
    while len(buffered) < length:
        data = s.recv(65536)
        if not data: break
        buffered += data
    body, buffered = buffered[:length], buffered[length:]
    return head.split(b"\r\n")[0].decode() + " " + body.decode().strip()
request = ("GET / HTTP/1.1\r\nHost: %s.localhost\r\n\r\n" % name).encode()
s.sendall(request)
print("first:", answer(), flush=True)
while not os.path.exists(go): time.sleep(0.05)
s.sendall(request)
try:
    print("second:", answer(), flush=True)
except OSError as e:
    print("second: (%s)" % e, flush=True)
PY
  visitor=$!
  started_pids+=($visitor)
  wait_for 5 "the visitor's first answer" grep -q "^first:" "$work/visitor-$round"
  grep -q "^first: HTTP/1.1 200 OK hello from a" "$work/visitor-$round" ||
    fail "round $round: the first request: $(cat "$work/visitor-$round")"
  kill -STOP "${node_pid[$a]}"
  paused_at=$(date +%s%N)
  # The store ends a's lease 3 s after its last renewal, and the name is free for b's client.
  local_port="$site_b"
  online_within 10 new "${control[$b]}" "$name"
  sleep 0.3
  [ "$(get "${public[$b]}" "$name")" = "hello from b" ] || fail "$name through $b during the pause"
  touch "$work/go-$round"
  sleep 0.3
  paused_ms=$(( ($(date +%s%N) - paused_at) / 1000000 ))
  rows_before="$(grep -c "200 OK" "$work/old.out" || true)"
  resent_before="$(grep -c "sent again on a new stream" "$work/$a.log" || true)"
  kill -CONT "${node_pid[$a]}"
  wait "$visitor" || true
  sleep 0.3
  rows_after="$(grep -c "200 OK" "$work/old.out" || true)"
  [ "$rows_after" = "$rows_before" ] ||
    fail "round $round: a's old client answered a request after a pause of $paused_ms ms past its 3 s lease"
  # A request written to the old tunnel's stream, which its client did not answer, a sends again.
  [ "$(grep -c "sent again on a new stream" "$work/$a.log" || true)" = "$resent_before" ] ||
    fail "round $round: a sent the request to its old tunnel after a pause of $paused_ms ms past its 3 s lease"
  answer="$(sed -n 's/^second: //p' "$work/visitor-$round")"
  [ -n "$answer" ] || fail "round $round: no second answer: $(cat "$work/visitor-$round")"
  case "$answer" in
    *"hello from a"*) fail "round $round: $a served its old tunnel after a pause of $paused_ms ms past its 3 s lease" ;;
  esac
  echo "ok: round $round: after a pause of $paused_ms ms $a answered: ${answer:0:60}" >&2
  # The next round: a takes the name back once it serves again.
  wait_for 10 "$a's new lease" bash -c "[ \$(grep -c 'serves with a lease' '$work/$a.log') -gt $round ]"
  kill "$pid_new"
  wait "$pid_new" 2>/dev/null || true
  local_port="$site_a"
  online_within 10 old "${control[$a]}" "$name"
  [ "$(get "${public[$a]}" "$name")" = "hello from a" ] || fail "$name back through $a"
done
echo "paused node test passed" >&2
