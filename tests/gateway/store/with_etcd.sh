#!/usr/bin/env bash
# Runs a test program beside a real etcd of its own: one member on loopback ports that are free
# now, its data in a fresh folder, both gone on every exit. The program finds the member in
# ETCD_ENDPOINT (and the etcdctl command in ETCDCTL), and its process in ETCD_PID, so that a test
# can pause it (SIGSTOP) and let it go on (SIGCONT). Skips (77) where etcd is not installed.
# ETCD_OPTIONS, when set, holds more of etcd's options, split at blanks.
set -euo pipefail
program="$1"
shift
command -v etcd >/dev/null || { echo "skipped: etcd (Debian etcd-server) is not installed"; exit 77; }
work="$(mktemp -d)"
etcd_pid=""
cleanup() {
  if [ -n "$etcd_pid" ]; then
    kill -CONT "$etcd_pid" 2>/dev/null || true  # a test that paused it may have ended early
    kill "$etcd_pid" 2>/dev/null || true
    wait "$etcd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
read -r client peer < <(python3 -c '
import socket
ss=[socket.socket() for _ in range(2)]
for s in ss: s.bind(("127.0.0.1",0))
print(*[s.getsockname()[1] for s in ss])')
etcd --name solo --data-dir "$work/data" \
  --listen-client-urls "http://127.0.0.1:$client" --advertise-client-urls "http://127.0.0.1:$client" \
  --listen-peer-urls "http://127.0.0.1:$peer" --initial-advertise-peer-urls "http://127.0.0.1:$peer" \
  --initial-cluster "solo=http://127.0.0.1:$peer" ${ETCD_OPTIONS:-} >"$work/etcd.log" 2>&1 &
etcd_pid=$!
export ETCD_PID="$etcd_pid"
export ETCD_ENDPOINT="http://127.0.0.1:$client"
export ETCDCTL="etcdctl --endpoints=$ETCD_ENDPOINT"
for _ in $(seq 100); do
  ETCDCTL_API=3 $ETCDCTL endpoint health >/dev/null 2>&1 && break
  sleep 0.1
done
ETCDCTL_API=3 $ETCDCTL endpoint health >/dev/null 2>&1 || { cat "$work/etcd.log"; echo "etcd did not start"; exit 1; }
status=0
"$program" "$@" || status=$?
[ "$status" -eq 0 ] || tail -20 "$work/etcd.log"
exit "$status"
