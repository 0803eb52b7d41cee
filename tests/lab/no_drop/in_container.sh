#!/usr/bin/env bash
# The no-drop lab in the network of a container that boots a real systemd from this machine's own
# /usr (tests/lab/systemd_container.sh), so that its kill -9 event runs the gateway as the repo's
# unit there: the lab itself, its clients, local servers and visitors run in the container's
# network namespace (loopback only, nothing shared with the host's ports). The unit is installed
# unchanged beside a drop-in that points ExecStart and ExecReload at the built binary and reads
# the settings file the lab writes into a folder bound at /etc/ombrelian-gateway. Where the
# container cannot be made, the lab runs on this machine's loopback and its kill -9 event says
# why it is skipped.
#   in_container.sh <python3> <lab.py> <ombrelian-gateway> <ombrelian-tunnel> <figures.json>
#                   [lab.py options]
set -euo pipefail
python="$1"
lab="$2"
shift 2
lab_args=("$@")
gateway_binary="$(realpath "$1")"
lab_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
unit_file="$lab_dir/../../gateway/ombrelian-gateway.service"
sysusers_file="$lab_dir/../../packaging/debian/ombrelian-gateway.sysusers"
source "$lab_dir/systemd_container.sh"

machine="ombrelian-nodrop-$$"
work=""
lab_pid=""
stop_all() {
  if [ -n "$lab_pid" ]; then
    kill -TERM "$lab_pid" 2>/dev/null || true  # the lab stops what it started
    wait "$lab_pid" 2>/dev/null || true
  fi
  if [ -n "$work" ]; then
    container_stop
    rm -rf "$work"
  fi
}
trap stop_all EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  tail -n 20 "$work/console.log" 2>/dev/null | sed 's/\x1b\[[0-9;]*[a-zA-Z]//g' >&2
  exit 1
}

# run_lab <runner...>: the lab under the runner, in the background so that the traps can run.
run_lab() {
  "$@" &
  lab_pid=$!
  local status=0
  wait "$lab_pid" || status=$?
  lab_pid=""
  return "$status"
}

# Where nspawn cannot run here (the sourced checks call skip), the lab runs without it.
without_container() {
  container_stop
  rm -rf "$work"
  work=""
  local status=0
  run_lab "$python" "$lab" "${lab_args[@]}" --without-systemd "$*" || status=$?
  exit "$status"
}
if ! why="$( (container_check) 2>&1)"; then
  without_container "${why#SKIP: }"
fi
skip() { without_container "$*"; }

work="$(mktemp -d "${TMPDIR:-/tmp}/ombrelian-no-drop.XXXXXX")"
mkdir -p "$work/units/ombrelian-gateway.service.d" "$work/settings"
chmod 0755 "$work" "$work/settings"
cp "$unit_file" "$work/units/ombrelian-gateway.service"
{
  echo "[Service]"
  echo "EnvironmentFile="
  echo "EnvironmentFile=/etc/ombrelian-gateway/gateway.env"
  for line in ExecStart ExecReload; do
    echo "$line="
    grep "^$line=" "$unit_file" | sed 's|/usr/bin/ombrelian-gateway|/opt/ombrelian/ombrelian-gateway|g'
  done
  # A sanitized build's options reach the unit's processes (see systemd_test.sh).
  [ -z "${ASAN_OPTIONS:-}" ] || echo "Environment=ASAN_OPTIONS=$ASAN_OPTIONS"
} >"$work/units/ombrelian-gateway.service.d/no-drop-lab.conf"

container_start --bind="$work/settings:/etc/ombrelian-gateway" \
  --bind-ro="$sysusers_file:/etc/sysusers.d/ombrelian-gateway.conf" \
  --bind-ro="$gateway_binary:/opt/ombrelian/ombrelian-gateway"
run_lab in_lab_net "$python" "$lab" "${lab_args[@]}" --container "$container_leader" \
  --unit-settings "$work/settings"
