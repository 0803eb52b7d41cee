#!/usr/bin/env bash
# The gateway's unit under a real systemd: systemd-nspawn boots this machine's own /usr as a
# container (no download, nothing installed), with a tmpfs root, a private network (loopback
# only, nothing shared with the host's ports) and a target that starts nothing but the basics;
# the repo's unit is installed in it unchanged beside a drop-in that points ExecStart at the
# built binary. It checks: start reaches active by Type=notify with the gateway's status,
# `systemctl reload` keeps the process, `systemctl restart` starts a new one on the same
# listeners, `kill -9` is followed by a restart that takes the
# listeners back from the descriptor store (a visitor that connects in the gap is answered, and
# the journal says so), and `systemctl stop` ends it cleanly.
#   systemd_test.sh <ombrelian-gateway> [unit file]   (the repo's unit by default)
#
# How it runs here (Debian 12, systemd 252, as root, PID 1 not systemd, cgroups hybrid: v1
# controllers plus the unified hierarchy at /sys/fs/cgroup/unified):
# - `--directory=/` alone is refused ("Spawning container on root directory is not supported"),
#   and so is --volatile=overlay there; --volatile=yes works: a tmpfs root with the host's /usr
#   bound read-only, so every binary and library of this machine is there and nothing of the
#   host can be written.
# - /etc starts empty, which systemd takes for a first boot (systemd-firstboot prompts on the
#   console and presets enable every installed service): a machine id bound to /etc/machine-id
#   makes it an ordinary boot. systemd.unit=ombrelian-lab.target keeps it to the basics.
# - --register=no --keep-unit: there is no machined or host systemd to ask; nspawn then makes
#   its cgroups ("payload", "supervisor") under its own, so it is started from a cgroup of this
#   run's own, removed afterwards. Inside, systemd runs the hybrid layout (the name=systemd v1
#   hierarchy writable, controllers read-only), enough for a service's life cycle; resource
#   limits of cgroup controllers are not enforced there.
# - Commands run inside through nsenter into the container's init (systemctl, journalctl,
#   curl); `machinectl` and `systemctl -M` need machined and do not work.
# - nspawn leaves /run/systemd/nspawn/propagate/<machine> behind ("we can't allow that"): the
#   trap removes it.
# Exits 77 where this cannot run (not root, no systemd-nspawn or systemd binary).
set -euo pipefail
gateway_binary="$(realpath "$1")"
lab_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
unit_file="$(realpath "${2:-$lab_dir/../../gateway/ombrelian-gateway.service}")"
sysusers_file="$(realpath "$lab_dir/../../packaging/debian/ombrelian-gateway.sysusers")"

skip() {
  echo "SKIP: $*" >&2
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "systemd-nspawn needs root"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (Debian systemd-container)"
[ -x /usr/lib/systemd/systemd ] || skip "no systemd binary in /usr/lib/systemd"
command -v nsenter >/dev/null || skip "no nsenter"
[ -d /sys/fs/cgroup/systemd ] || [ -f /sys/fs/cgroup/cgroup.controllers ] ||
  skip "no cgroup hierarchy that systemd can run on"

machine="ombrelian-sd-$$"
work="$(mktemp -d "${TMPDIR:-/tmp}/ombrelian-systemd.XXXXXX")"
nspawn_pid=""
cgroups=()
stop_all() {
  local cg i
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true  # nspawn powers the container off
    for i in $(seq 50); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  [ -n "$nspawn_pid" ] && { wait "$nspawn_pid" 2>/dev/null || true; }
  for cg in "${cgroups[@]}"; do
    [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} \; 2>/dev/null || true
  done
  rm -rf "/run/systemd/nspawn/propagate/$machine"
  if [ "${keep_work:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap stop_all EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  [ -n "${leader:-}" ] && in_lab journalctl --no-pager -o short-monotonic -u ombrelian-gateway \
    2>/dev/null | tail -n 40 >&2
  echo "--- console" >&2
  tail -n 20 "$work/console.log" | sed 's/\x1b\[[0-9;]*[a-zA-Z]//g' >&2
  exit 1
}

# A check that failed; the run goes on so that one run shows every one, and fails at the end.
problems=()
problem() {
  echo "PROBLEM: $*" >&2
  problems+=("$*")
}

# wait_for <seconds> <what> <command...>: retries the command every 0.1 s.
wait_for() {
  local limit="$1" what="$2"
  shift 2
  local until=$((SECONDS + limit))
  while ! "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$until" ] || fail "$what: not within ${limit} s"
    sleep 0.1
  done
}

# The unit as the repo has it, its system user made at boot from the package's sysusers.d file
# (systemd-sysusers, as on an install), the drop-in that only changes where the binary is, the settings
# file the unit requires, and the lab's target.
mkdir -p "$work/units/ombrelian-gateway.service.d"
cp "$unit_file" "$work/units/ombrelian-gateway.service"
exec_start="$(grep '^ExecStart=' "$unit_file" | sed 's|/usr/bin/ombrelian-gateway|/opt/ombrelian/ombrelian-gateway|')"
cat >"$work/units/ombrelian-gateway.service.d/lab-paths.conf" <<EOF
[Service]
ExecStart=
$exec_start
EOF
cat >"$work/units/ombrelian-lab.target" <<'EOF'
[Unit]
Description=The gateway's lab: the basics and nothing else
Requires=basic.target
After=basic.target
AllowIsolate=yes
EOF
cat >"$work/gateway.env" <<'EOF'
GATEWAY_DOMAIN=localhost
GATEWAY_LISTEN=127.0.0.1:8081
GATEWAY_PUBLIC=127.0.0.1:8080
EOF
tr -d '-' </proc/sys/kernel/random/uuid >"$work/machine-id"

# nspawn makes its cgroups below the one it runs in: a cgroup of this run's own in every
# hierarchy it uses, so that two runs never share "payload".
launch() {
  local hierarchy cg
  for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    [ -f "$hierarchy/cgroup.procs" ] || continue
    cg="$hierarchy/$machine"
    mkdir -p "$cg" && echo "$BASHPID" >"$cg/cgroup.procs"
  done
  exec systemd-nspawn --quiet --register=no --keep-unit --directory=/ --volatile=yes \
    --private-network --machine="$machine" --console=read-only \
    --bind-ro="$work/units:/etc/systemd/system" \
    --bind-ro="$work/gateway.env:/etc/default/ombrelian-gateway" \
    --bind-ro="$work/machine-id:/etc/machine-id" \
    --bind-ro="$sysusers_file:/etc/sysusers.d/ombrelian-gateway.conf" \
    --bind-ro="$gateway_binary:/opt/ombrelian/ombrelian-gateway" \
    --boot -- systemd.unit=ombrelian-lab.target
}
for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
  cgroups+=("$hierarchy/$machine")
done
launch >"$work/console.log" 2>&1 &
nspawn_pid=$!

container_init() {
  local child
  child="$(ps -o pid= --ppid "$nspawn_pid" | tr -d ' ' | head -n 1)"
  [ -n "$child" ] && [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && echo "$child"
}
# nspawn ending before any systemd ran in it says this machine cannot make the container (no
# namespaces or mounts for it in a container of its own, say): that is a skip, not a failure.
until container_init >/dev/null; do
  if ! kill -0 "$nspawn_pid" 2>/dev/null; then
    wait "$nspawn_pid" 2>/dev/null || true
    nspawn_pid=""
    skip "systemd-nspawn cannot boot a container here: $(tail -n 1 "$work/console.log")"
  fi
  [ "$SECONDS" -lt 30 ] || fail "no systemd in the container within 30 s"
  sleep 0.1
done
leader="$(container_init)"
in_lab() { nsenter --target "$leader" --all -- "$@"; }
booted() {
  local state
  state="$(in_lab systemctl is-system-running 2>/dev/null || true)"
  [ "$state" = running ] || [ "$state" = degraded ]
}
wait_for 60 "the container's boot" booted
property() { in_lab systemctl show -P "$1" ombrelian-gateway; }
visit() {  # a visitor of a name no tunnel has: the gateway answers it 404
  in_lab curl -sS -m 20 -o /dev/null -w '%{http_code} %{time_connect} %{time_total}' \
    -H 'Host: nobody.localhost' http://127.0.0.1:8080/
}
log_has() { in_lab journalctl --no-pager -o cat -u ombrelian-gateway | grep -qF -- "$1"; }

# Start: systemctl returns once the gateway said READY=1.
in_lab timeout 30 systemctl start ombrelian-gateway || fail "systemctl start"
[ "$(property Type)" = notify ] || problem "the unit is Type=$(property Type), not notify"
[ "$(property ActiveState)/$(property SubState)" = active/running ] ||
  fail "after start: $(property ActiveState)/$(property SubState)"
status="$(property StatusText)"
case "$status" in
  "listening: control 127.0.0.1:8081 public 127.0.0.1:8080 "*) ;;
  *) problem "no status from the gateway (READY=1 with STATUS=): '$status'" ;;
esac
first_pid="$(property MainPID)"
listening() { [ "$(visit | cut -d' ' -f1)" = 404 ]; }
wait_for 10 "a visitor after start" listening
echo "started: pid $first_pid, status '$status'"

# Reload: the same process goes on, and says it reloaded.
in_lab timeout 30 systemctl reload ombrelian-gateway || fail "systemctl reload"
wait_for 10 "the reload's log line" log_has "SIGHUP: no TLS certificates to reload"
[ "$(property MainPID)" = "$first_pid" ] || fail "reload replaced the process"
[ "$(property ActiveState)" = active ] || fail "after reload: $(property ActiveState)"
echo "reloaded: pid $first_pid"

# restart: a new process at once; the store is kept while a job runs, so it takes them back.
taken_back="listeners taken back from the service manager: control 127.0.0.1:8081 public 127.0.0.1:8080"
times_taken_back() { in_lab journalctl --no-pager -o cat -u ombrelian-gateway | grep -cF -- "$taken_back" || true; }
in_lab timeout 30 systemctl restart ombrelian-gateway || fail "systemctl restart"
[ "$(property MainPID)" != "$first_pid" ] || fail "restart kept the process"
[ "$(times_taken_back)" = 1 ] || problem "restart: the listeners were not taken back"
first_pid="$(property MainPID)"
echo "restarted by systemctl: pid $first_pid"

# kill -9: systemd restarts it after RestartSec; a visitor that connects in the gap waits in the
# kept listener's queue and is answered by the new process.
in_lab kill -KILL "$first_pid"
auto_restart() { [ "$(property SubState)" = auto-restart ]; }
wait_for 10 "the gap before the restart" auto_restart
visit >"$work/gap.out" 2>"$work/gap.err" &
visitor=$!
sleep 0.5
gap_state="$(property SubState)"
restarted() { [ "$(property SubState)" = running ] && [ "$(property MainPID)" != "$first_pid" ]; }
wait_for 20 "the restart" restarted
wait "$visitor" || true
read -r code connected total <"$work/gap.out" || true
[ "$gap_state" = auto-restart ] || fail "the visitor did not connect in the gap ($gap_state)"
[ "${code:-}" = 404 ] ||
  problem "a visitor in the gap was not answered: ${code:-} $(cat "$work/gap.err")"
[ "$(property NRestarts)" = 1 ] || problem "NRestarts is $(property NRestarts)"
listening_again() { [ "$(visit | cut -d' ' -f1)" = 404 ]; }
wait_for 10 "a visitor after the restart" listening_again
[ "$(times_taken_back)" = 2 ] || problem "no '$taken_back' in the journal after kill -9"
[ "${code:-}" != 404 ] ||
  echo "figure: a visitor in the gap connected in ${connected} s and was answered after ${total} s"
echo "restarted after kill -9: pid $(property MainPID), $(in_lab journalctl --no-pager -o cat -u ombrelian-gateway | grep -F 'taken back' | tail -n 1)"

# Stop: SIGTERM, the gateway ends its tunnels and exits 0.
in_lab timeout 30 systemctl stop ombrelian-gateway || fail "systemctl stop"
[ "$(property ActiveState)" = inactive ] || fail "after stop: $(property ActiveState)"
[ "$(property Result)" = success ] || fail "stop's result: $(property Result)"
wait_for 10 "the stop's log line" log_has "stopping: 0 tunnels ended"
echo "stopped: $(property Result)"
[ "${#problems[@]}" -eq 0 ] || fail "${#problems[@]} checks failed: ${problems[*]}"
echo "PASS: the unit under systemd $(in_lab systemctl --version | head -n 1 | cut -d' ' -f2)"
