#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only its loopback up (127.0.0.1 and
# ::1) and names from the given hosts file:  in_netns.sh HOSTS_FILE COMMAND [ARGS...]
# Needs root and iproute2; exits 77 (skipped) where no namespace can be made. The namespace is
# removed on every way out; one left by a run that was killed goes at the next start.
set -uo pipefail
hosts="$1"
shift
prefix=tunnel-test-
skip() {
  echo "SKIP: $1"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root to make a network namespace"
command -v ip >/dev/null || skip "needs the ip command (iproute2)"
for stale in $(ip netns list 2>/dev/null | grep -o "^$prefix[0-9]*"); do
  kill -0 "${stale#"$prefix"}" 2>/dev/null ||
    { ip netns delete "$stale" 2>/dev/null; rm -rf "/etc/netns/$stale"; }
done
name="$prefix$$"
trap 'ip netns delete "$name" 2>/dev/null; rm -rf "/etc/netns/$name"' EXIT
trap 'exit 143' TERM INT
ip netns add "$name" 2>/dev/null || skip "cannot make a network namespace"
mkdir -p "/etc/netns/$name" && cp "$hosts" "/etc/netns/$name/hosts" || exit 1
ip -n "$name" link set lo up || exit 1
ip netns exec "$name" "$@"
