#!/usr/bin/env bash
# The gateway's unit under a real systemd: systemd-nspawn boots this machine's own /usr as a
# container (no download, nothing installed), with a tmpfs root, a private network (loopback
# only, nothing shared with the host's ports) and a target that starts nothing but the basics;
# the repo's unit is installed in it unchanged beside a drop-in that points ExecStart at the
# built binary. It checks: start reaches active by Type=notify with the gateway's status,
# `systemctl restart` starts a new one on the same listeners; then real tunnel clients (the
# built client, each with a local server, in the container's network namespace) register, and
# `systemctl reload` with a changed settings file upgrades in place (a new main pid, the new
# option in effect, the old process's exit no failure, the tunnels and their clients alive), a
# reload whose options the new binary refuses fails and changes nothing, `kill -9` is followed by
# a restart that takes the listeners and every tunnel back from the descriptor store (a visitor
# that connects in the gap is answered, every tunnel serves again, the clients never exit, and
# only a download in flight at the crash is cut), and `systemctl stop` ends it cleanly.
#   systemd_test.sh <ombrelian-gateway> <ombrelian-tunnel> [unit file]   (the repo's unit by default)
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
client_binary="$(realpath "$2")"
lab_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
unit_file="$(realpath "${3:-$lab_dir/../../gateway/ombrelian-gateway.service}")"
sysusers_file="$(realpath "$lab_dir/../../packaging/debian/ombrelian-gateway.sysusers")"

source "$lab_dir/systemd_container.sh"
container_check

machine="ombrelian-sd-$$"
work="$(mktemp -d "${TMPDIR:-/tmp}/ombrelian-systemd.XXXXXX")"
in_netns=()  # clients and local servers in the container's network namespace
stop_all() {
  local pid
  for pid in "${in_netns[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${in_netns[@]}"; do wait "$pid" 2>/dev/null || true; done
  container_stop
  if [ "${keep_work:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap stop_all EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  [ -n "$container_leader" ] && in_lab journalctl --no-pager -o short-monotonic -u ombrelian-gateway \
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

# The unit as the repo has it, its system user made at boot from the package's sysusers.d file
# (systemd-sysusers, as on an install), the drop-in that only changes where the binary is, the settings
# file the unit requires, and the lab's target.
mkdir -p "$work/units/ombrelian-gateway.service.d"
cp "$unit_file" "$work/units/ombrelian-gateway.service"
exec_start="$(grep '^ExecStart=' "$unit_file" | sed 's|/usr/bin/ombrelian-gateway|/opt/ombrelian/ombrelian-gateway|g')"
exec_reload="$(grep '^ExecReload=' "$unit_file" | sed 's|/usr/bin/ombrelian-gateway|/opt/ombrelian/ombrelian-gateway|g')"
cat >"$work/units/ombrelian-gateway.service.d/lab-paths.conf" <<EOF
[Service]
ExecStart=
$exec_start
ExecReload=
$exec_reload
EOF
# A sanitized build's options reach the unit's processes: under the unit's sandbox, a gateway
# built with leak detection on hung at its exit (a stop timed out) and the upgrade command failed
# at its own, so that build runs with ASAN_OPTIONS=detect_leaks=0.
if [ -n "${ASAN_OPTIONS:-}" ]; then
  printf 'Environment=ASAN_OPTIONS=%s\n' "$ASAN_OPTIONS" \
    >>"$work/units/ombrelian-gateway.service.d/lab-paths.conf"
fi
cat >"$work/gateway.env" <<'EOF'
GATEWAY_DOMAIN=localhost
GATEWAY_LISTEN=127.0.0.1:8081
GATEWAY_PUBLIC=127.0.0.1:8080
EOF

container_start --bind="$work/gateway.env:/etc/default/ombrelian-gateway" \
  --bind-ro="$sysusers_file:/etc/sysusers.d/ombrelian-gateway.conf" \
  --bind-ro="$gateway_binary:/opt/ombrelian/ombrelian-gateway"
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

# restart: a new process at once; the store is kept while a job runs, so it takes them back.
taken_back="listeners taken back from the service manager: control 127.0.0.1:8081 public 127.0.0.1:8080"
times_taken_back() { in_lab journalctl --no-pager -o cat -u ombrelian-gateway | grep -cF -- "$taken_back" || true; }
in_lab timeout 30 systemctl restart ombrelian-gateway || fail "systemctl restart"
[ "$(property MainPID)" != "$first_pid" ] || fail "restart kept the process"
[ "$(times_taken_back)" = 1 ] || problem "restart: the listeners were not taken back"
first_pid="$(property MainPID)"
echo "restarted by systemctl: pid $first_pid"


# Tunnel clients, each with a local server of its own, in the container's network namespace:
# host processes there (nsenter --net), so that the trap ends them.
in_net() { in_lab_net "$@"; }
tunnels=(alpha bravo charlie)
mkdir -p "$work/site"
head -c $((64 * 1024 * 1024)) /dev/zero >"$work/site/big"  # a download that a crash cuts
for i in "${!tunnels[@]}"; do
  name="${tunnels[$i]}"
  mkdir -p "$work/site-$name"
  echo "hello from $name" >"$work/site-$name/index.html"
  ln -s "$work/site/big" "$work/site-$name/big"
  in_net python3 -m http.server --bind 127.0.0.1 --directory "$work/site-$name" $((9001 + i)) \
    >"$work/server-$name.log" 2>&1 &
  in_netns+=($!)
done
serves() {  # serves <name>: its local server's page through the gateway
  [ "$(in_net curl -sS -m 5 -H "Host: $1.localhost" http://127.0.0.1:8080/ 2>/dev/null)" = \
    "hello from $1" ]
}
server_up() { in_net curl -sS -m 2 -o /dev/null "http://127.0.0.1:$1/"; }
for i in "${!tunnels[@]}"; do
  wait_for 10 "local server $((9001 + i))" server_up $((9001 + i))
  name="${tunnels[$i]}"
  in_net "$client_binary" -gateway 127.0.0.1:8081 -subdomain "$name" $((9001 + i)) \
    >"$work/client-$name.out" 2>"$work/client-$name.log" </dev/null &
  in_netns+=($!)
  eval "client_$name=$!"
done
for name in "${tunnels[@]}"; do wait_for 10 "tunnel $name" serves "$name"; done
clients_alive() {
  local name pid
  for name in "${tunnels[@]}"; do
    pid="client_$name"
    kill -0 "${!pid}" 2>/dev/null || { echo "the client of $name exited: $(cat "$work/client-$name.log")"; return 1; }
  done
}
all_serve() {
  local name
  for name in "${tunnels[@]}"; do serves "$name" || return 1; done
}
stored_tunnels() {  # what the manager passes to a new process is what its store holds
  in_lab journalctl --no-pager -o cat -u ombrelian-gateway |
    grep -o "tunnels taken back from the service manager: [0-9]*" | tail -n 1
}
echo "tunnels: ${tunnels[*]} serve"

# Reload: an upgrade in place with the settings file read again (a new option: -admin).
cat >>"$work/gateway.env" <<'ENV'
GATEWAY_OPTIONS=-admin 127.0.0.1:9180 -drain-wait 2s
ENV
restarts_before="$(property NRestarts)"
reload_out="$(in_lab timeout 60 systemctl reload ombrelian-gateway 2>&1)" || fail "systemctl reload: $reload_out"
upgraded_pid="$(property MainPID)"
[ "$upgraded_pid" != "$first_pid" ] || fail "reload kept the process: no upgrade"
in_lab journalctl --no-pager -o cat -u ombrelian-gateway | grep -qF "upgrade: pid $upgraded_pid is the gateway from now on" ||
  problem "systemd's MainPID $upgraded_pid is not the pid the old gateway handed over to"
metrics() { in_net curl -sS -m 5 http://127.0.0.1:9180/metrics | grep -q '^ombrelian_gateway'; }
wait_for 10 "the reloaded option (-admin 127.0.0.1:9180)" metrics
old_gone() { ! in_lab kill -0 "$first_pid"; }
wait_for 20 "the old gateway's exit after its drain" old_gone
sleep 0.3  # what systemd makes of that exit, if anything
[ "$(property ActiveState)/$(property SubState)" = active/running ] ||
  fail "after the old gateway exited: $(property ActiveState)/$(property SubState) $(property Result)"
[ "$(property MainPID)" = "$upgraded_pid" ] || fail "the main pid changed again: $(property MainPID)"
[ "$(property NRestarts)" = "$restarts_before" ] || problem "the old gateway's exit restarted the service"
all_serve || problem "a tunnel does not serve after the upgrade"
clients_alive || problem "a client exited across the upgrade"
echo "reloaded: pid $first_pid -> $upgraded_pid, -admin in effect, old one exited, $(property ActiveState)/$(property SubState)"

# A reload whose options the new binary refuses fails, and the running gateway goes on.
cp "$work/gateway.env" "$work/gateway.env.good"
echo "GATEWAY_OPTIONS=-authorize sometimes" >>"$work/gateway.env"
if in_lab timeout 60 systemctl reload ombrelian-gateway >/dev/null 2>&1; then
  problem "a reload with options the gateway refuses reported success"
fi
cat "$work/gateway.env.good" >"$work/gateway.env"
[ "$(property MainPID)" = "$upgraded_pid" ] || fail "a failed reload replaced the process"
[ "$(property ActiveState)" = active ] || fail "after a failed reload: $(property ActiveState)"
all_serve || problem "a tunnel does not serve after a failed reload"
echo "a refused reload fails and changes nothing: pid $(property MainPID)"

# kill -9 of the upgraded main process: systemd restarts it after RestartSec; the tunnels in its
# store serve again, their clients never notice, and a visitor that connects in the gap waits in
# the kept listener's queue. A download in flight at the crash is cut.
in_net curl -sS -m 60 --limit-rate 2M -o /dev/null -w '%{size_download}' -H 'Host: alpha.localhost' \
  http://127.0.0.1:8080/big >"$work/download.out" 2>"$work/download.err" &
download=$!
sleep 0.5
kill -0 "$download" 2>/dev/null || fail "the download ended before the crash: $(cat "$work/download.err")"
killed_at="$(date +%s.%N)"
in_lab kill -KILL "$upgraded_pid"
visit >"$work/gap.out" 2>"$work/gap.err" &
visitor=$!
until all_serve; do
  [ "$(echo "$(date +%s.%N) - $killed_at < 20" | bc)" = 1 ] || fail "the tunnels do not serve again within 20 s"
  sleep 0.02
done
served_at="$(date +%s.%N)"
restarted() { [ "$(property SubState)" = running ] && [ "$(property MainPID)" != "$upgraded_pid" ]; }
wait_for 20 "the restart" restarted
wait "$visitor" || true
read -r code connected total <"$work/gap.out" || true
[ "${code:-}" = 404 ] ||
  problem "a visitor in the gap was not answered: ${code:-} $(cat "$work/gap.err")"
if wait "$download"; then
  problem "the download in flight at the crash was not cut: $(cat "$work/download.out") bytes"
fi
[ "$(property NRestarts)" = $((restarts_before + 1)) ] || problem "NRestarts is $(property NRestarts)"
[ "$(times_taken_back)" = 2 ] || problem "no '$taken_back' in the journal after kill -9"
[ "$(stored_tunnels)" = "tunnels taken back from the service manager: ${#tunnels[@]}" ] ||
  problem "the store did not hold every tunnel after the upgrade: '$(stored_tunnels)'"
clients_alive || problem "a client exited across the crash"
sleep 0.5
all_serve || problem "a tunnel stopped serving after the restart"
seconds="$(echo "$served_at - $killed_at" | bc)"
echo "figure: every tunnel (${#tunnels[@]}) served again $seconds s after the kill -9 (load $(cut -d' ' -f1 /proc/loadavg)); a visitor in the gap connected in ${connected:-?} s, answered after ${total:-?} s; the download in flight got $(cat "$work/download.out") bytes"
echo "restarted after kill -9: pid $(property MainPID), $(stored_tunnels)"

# The restarted gateway upgrades too (its handover socket bound afresh), and `systemctl stop`
# then stops the upgraded process, which is the one that ends the tunnels.
restarted_pid="$(property MainPID)"
wait_for 10 "the restarted gateway's handover socket" in_lab test -S /run/ombrelian-gateway/handover
in_lab timeout 60 systemctl reload ombrelian-gateway || fail "the second reload"
final_pid="$(property MainPID)"
[ "$final_pid" != "$restarted_pid" ] || fail "the second reload kept the process"
restarted_gone() { ! in_lab kill -0 "$restarted_pid"; }
wait_for 20 "the restarted gateway's exit after its drain" restarted_gone
all_serve || problem "a tunnel does not serve after the second upgrade"
echo "reloaded again: pid $restarted_pid -> $final_pid, $(property ActiveState)/$(property SubState)"

# Stop: SIGTERM, the gateway closes its tunnels and exits 0; the store holds them until the stop
# ends, which closes it: their clients exit.
in_lab timeout 30 systemctl stop ombrelian-gateway || fail "systemctl stop"
[ "$(property ActiveState)" = inactive ] || fail "after stop: $(property ActiveState)"
[ "$(property Result)" = success ] || fail "stop's result: $(property Result)"
stopped_by_final() {
  in_lab journalctl --no-pager -o cat "_PID=$final_pid" | grep -qF "stopping: ${#tunnels[@]} tunnels, ${#tunnels[@]} of them kept in the service manager's store"
}
wait_for 10 "the upgraded gateway's stop line" stopped_by_final
! in_lab kill -0 "$final_pid" 2>/dev/null || fail "the upgraded gateway outlived the stop"
clients_gone() { ! clients_alive >/dev/null; }
wait_for 10 "the clients' exit after the stop" clients_gone
echo "stopped: $(property Result)"
[ "${#problems[@]}" -eq 0 ] || fail "${#problems[@]} checks failed: ${problems[*]}"
echo "PASS: the unit under systemd $(in_lab systemctl --version | head -n 1 | cut -d' ' -f2)"
