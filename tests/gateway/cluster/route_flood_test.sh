#!/usr/bin/env bash
# A flood of visitors for names that no node holds, at a node whose route watch is down (its
# store proxy refuses watches and counts the lookups of single names): the store sees at most one
# lookup per name in a burst, and a bounded number at once however many names come, while a
# name held on another node is still found. Every visitor gets its answer.
#   usage: with_etcd.sh bash route_flood_test.sh <ombrelian-gateway> <ombrelian-tunnel>
source "$(dirname "$0")/../../e2e/lib.sh" "$1" "$2"
source "$(dirname "$0")/cluster_lib.sh"

echo "hello from b" >"$work/index.html"
start_local_server "$work"
prefix="f$$"
a="${prefix}a"
b="${prefix}b"
proxy_port="$(free_port)"
python3 "$(dirname "$0")/counting_store_proxy.py" "$proxy_port" "${ETCD_ENDPOINT##*:}" \
  "$work/lookups" 0.3 >"$work/proxy.log" 2>&1 &
started_pids+=($!)
wait_for 10 "the store proxy" grep -q listening "$work/proxy.log"
start_node "$b" "$ETCD_ENDPOINT" -lease-ttl 3s
start_node "$a" "http://127.0.0.1:$proxy_port" -lease-ttl 3s
wait_for 10 "$a's refused route watch" grep -q "route watch ended" "$work/$a.log"
client_on held "${control[$b]}" "$prefix-held"
[ "$(get "${public[$a]}" "$prefix-held")" = "hello from b" ] ||
  fail "$prefix-held, held on $b, not found through $a while its watch is down"

# flood <names> <requests per name>: that many visitors at once, each from a loopback address of
# its own (the per-address bound stays out of it); prints how many got an answer head.
flood() {
  python3 - "${public[$a]}" "$1" "$2" "$prefix" <<'PY'
import socket, sys, threading, uuid
port, names, each, prefix = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
hosts = ["%s-%s" % (prefix, uuid.uuid4().hex[:12]) for _ in range(names)]
answered = []
def visit(i, host):
    try:
        s = socket.socket()
        s.settimeout(20)
        s.bind(("127.0.%d.%d" % (1 + i // 250, 1 + i % 250), 0))
        s.connect(("127.0.0.1", port))
        s.sendall(("GET / HTTP/1.1\r\nHost: %s.localhost\r\nConnection: close\r\n\r\n" % host).encode())
        answer = b""
        while b"\r\n" not in answer and (data := s.recv(4096)):
            answer += data
        if answer.startswith(b"HTTP/1.1 404"):
            answered.append(host)
        s.close()
    except OSError:
        pass
threads = [threading.Thread(target=visit, args=(i, hosts[i % names])) for i in range(names * each)]
for t in threads: t.start()
for t in threads: t.join()
print(len(answered))
PY
}
lookups_of() { grep -c "/names/$1-" "$work/lookups" || true; }

# A burst of 40 names, each asked by 5 visitors at once.
: >"$work/lookups"
answered="$(flood 40 5)"
[ "$answered" = 200 ] || fail "$answered of 200 visitors got their 404"
lookups="$(lookups_of "$prefix")"
[ "$lookups" -le 40 ] || fail "40 names asked 5 times each cost $lookups lookups in the store"
echo "ok: 40 names asked 5 times each: $lookups lookups" >&2

# 300 names at once, each lookup held 0.3 s by the proxy.
sleep 1.5  # past the memory of names the store did not have
: >"$work/lookups"
answered="$(flood 300 1)"
[ "$answered" = 300 ] || fail "$answered of 300 visitors got their 404"
lookups="$(lookups_of "$prefix")"
most="$(awk '{ if ($2 > m) m = $2 } END { print m + 0 }' "$work/lookups")"
[ "$most" -le 8 ] || fail "$most lookups at once in the store for a flood of 300 names"
echo "ok: 300 names at once: $lookups lookups, at most $most at once" >&2
echo "route flood test passed" >&2
