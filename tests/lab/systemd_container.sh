# shellcheck shell=bash
# A container that boots a real systemd from this machine's own /usr (systemd-nspawn, no
# download), for the labs that run the gateway's unit; sourced by them. How and why it is made
# so: tests/README.md ("The gateway's unit under a real systemd"). The sourcing script owns
# its trap and calls container_stop from it.
#   container_check                      exits 77 where nspawn cannot run here
#   container_start <work> <nspawn option...>   boots it; sets container_leader
#   in_lab <command...>                  runs a command inside (all its namespaces)
#   in_lab_net <command...>              runs a command of the host inside its network only
#   container_stop                       powers it off, removes its cgroups (every exit path)
# Both need `machine` (unique per run) and `work` (a folder of the run: units/, console.log).

skip() {
  echo "SKIP: $*" >&2
  exit 77
}

container_check() {
  [ "$(id -u)" -eq 0 ] || skip "systemd-nspawn needs root"
  command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (Debian systemd-container)"
  [ -x /usr/lib/systemd/systemd ] || skip "no systemd binary in /usr/lib/systemd"
  command -v nsenter >/dev/null || skip "no nsenter"
  [ -d /sys/fs/cgroup/systemd ] || [ -f /sys/fs/cgroup/cgroup.controllers ] ||
    skip "no cgroup hierarchy that systemd can run on"
}

# wait_for <seconds> <what> <command...>: retries the command every 0.1 s; fail is the
# sourcing script's.
wait_for() {
  local limit="$1" what="$2"
  shift 2
  local until=$((SECONDS + limit))
  while ! "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$until" ] || fail "$what: not within ${limit} s"
    sleep 0.1
  done
}

container_nspawn_pid=""
container_leader=""
container_cgroups=()

# nspawn makes its cgroups below the one it runs in: a cgroup of this run's own in every
# hierarchy it uses, so that two runs never share "payload".
container_launch() {
  local hierarchy cg
  for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    [ -f "$hierarchy/cgroup.procs" ] || continue
    cg="$hierarchy/$machine"
    mkdir -p "$cg" && echo "$BASHPID" >"$cg/cgroup.procs"
  done
  exec systemd-nspawn --quiet --register=no --keep-unit --directory=/ --volatile=yes \
    --private-network --machine="$machine" --console=read-only \
    --bind-ro="$work/units:/etc/systemd/system" \
    --bind-ro="$work/machine-id:/etc/machine-id" "$@" \
    --boot -- systemd.unit=ombrelian-lab.target
}

container_init() {
  local child
  child="$(ps -o pid= --ppid "$container_nspawn_pid" | tr -d ' ' | head -n 1)"
  [ -n "$child" ] && [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && echo "$child"
}

container_booted() {
  local state
  state="$(in_lab systemctl is-system-running 2>/dev/null || true)"
  [ "$state" = running ] || [ "$state" = degraded ]
}

container_start() {
  local hierarchy started=$SECONDS
  mkdir -p "$work/units"
  cat >"$work/units/ombrelian-lab.target" <<'UNIT'
[Unit]
Description=The gateway's lab: the basics and nothing else
Requires=basic.target
After=basic.target
AllowIsolate=yes
UNIT
  tr -d '-' </proc/sys/kernel/random/uuid >"$work/machine-id"
  for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    container_cgroups+=("$hierarchy/$machine")
  done
  container_launch "$@" >"$work/console.log" 2>&1 &
  container_nspawn_pid=$!
  # nspawn ending before any systemd ran in it says this machine cannot make the container (no
  # namespaces or mounts for it in a container of its own, say): that is a skip, not a failure.
  until container_init >/dev/null; do
    if ! kill -0 "$container_nspawn_pid" 2>/dev/null; then
      wait "$container_nspawn_pid" 2>/dev/null || true
      container_nspawn_pid=""
      skip "systemd-nspawn cannot boot a container here: $(tail -n 1 "$work/console.log")"
    fi
    [ "$((SECONDS - started))" -lt 30 ] || fail "no systemd in the container within 30 s"
    sleep 0.1
  done
  container_leader="$(container_init)"
  wait_for 60 "the container's boot" container_booted
}

in_lab() { nsenter --target "$container_leader" --all -- "$@"; }
in_lab_net() { nsenter --target "$container_leader" --net -- "$@"; }

container_stop() {
  local cg i
  if [ -n "$container_nspawn_pid" ] && kill -0 "$container_nspawn_pid" 2>/dev/null; then
    kill -TERM "$container_nspawn_pid" 2>/dev/null || true  # nspawn powers the container off
    for i in $(seq 50); do kill -0 "$container_nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$container_nspawn_pid" 2>/dev/null || true
  fi
  [ -n "$container_nspawn_pid" ] && { wait "$container_nspawn_pid" 2>/dev/null || true; }
  for cg in "${container_cgroups[@]}"; do
    [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} \; 2>/dev/null || true
  done
  # nspawn leaves this behind ("we can't allow that").
  rm -rf "/run/systemd/nspawn/propagate/$machine"
}
