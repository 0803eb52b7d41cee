#!/usr/bin/env bash
# The gateway's package upgraded under a real systemd, with live tunnels: a container that boots
# this machine's /usr (tests/lab/systemd_container.sh) installs the package of this build, starts
# the service with real tunnel clients of a local server, and upgrades to the package of a later
# build (the same source with -DTUNNEL_BUILD_LABEL=+next, so "<version>+next"). No tunnel may drop:
# every client still runs and serves, the process the unit watches is a new one that prints the
# later -version, and the unit is active. Removing the package stops the service and says so.
# Then from 0.3.0, whose unit has no -handover: the upgrade says the running gateway cannot hand
# its tunnels over, restarts it (its clients exit) and the service is active again; and so for
# a gateway started with -handover whose reload fails, whose tunnels come back from systemd's
# descriptor store after the restart.
#   package_upgrade_test.sh <build tree> <ombrelian-tunnel> <later build folder, kept across runs>
#
# dpkg in the container: with --volatile=yes /usr is the host's, read-only, and /var an empty
# tmpfs. /usr gets an overlay whose upper layer is in the run's folder (--overlay=/usr:UPPER:/usr),
# so that dpkg writes there and the host's /usr stays untouched, and /var/lib/dpkg is a copy of
# the host's database bound in (--bind; an --overlay there is refused, since /var/lib does not
# exist in the tmpfs root when nspawn mounts it), so that the package's dependencies are met,
# without its statoverride file, whose groups the container's fresh /etc does not have.
# The 0.3.0 package is emulated: this build's package with the unit of 0.3.0 (from git, commit
# 034204d), its version and no maintainer scripts, as 0.3.0 had none; the binary is this build's,
# which the 0.3.0 unit starts without -handover, as 0.3.0's was. Building 0.3.0 itself would
# cost a third gateway build for a binary that behaves the same under that unit.
# Exits 77 where it cannot run (not root, no nspawn, no dpkg-deb or cpack).
set -euo pipefail
build_tree="$(realpath "$1")"
client_binary="$(realpath "$2")"
later_dir="$(realpath -m "$3")"
lab_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(cd "$lab_dir/../.." && pwd)"
source "$lab_dir/systemd_container.sh"
container_check
for tool in dpkg-deb cpack curl python3; do
  command -v "$tool" >/dev/null || skip "no $tool"
done

old_commit=034204d
old_version=0.3.0
label=+next
unit=ombrelian-gateway
machine="ombrelian-pkg-$$"
work="$(mktemp -d "${TMPDIR:-/tmp}/ombrelian-package.XXXXXX")"
host_pids=()
stop_all() {
  local pid
  for pid in "${host_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${host_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  container_stop
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  if [ -n "$container_leader" ]; then
    in_lab journalctl --no-pager -o short-monotonic -u "$unit" 2>/dev/null | tail -n 30 >&2 || true
  fi
  exit 1
}
problems=()
problem() {
  echo "PROBLEM: $*" >&2
  problems+=("$*")
}

echo "== packages" >&2
packages_started=$SECONDS
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_tree/CMakeCache.txt")"
[ -n "$version" ] || fail "no project version in $build_tree/CMakeCache.txt"
mkdir -p "$work/debs"
cpack --config "$build_tree/CPackConfig.cmake" -B "$work/cpack" -D CPACK_COMPONENTS_ALL=gateway \
  >"$work/cpack.log" 2>&1 || { tail -n 20 "$work/cpack.log" >&2; fail "cpack of $build_tree"; }
cp "$work/cpack/ombrelian-gateway_${version}_amd64.deb" "$work/debs/this.deb"

# The later build: the gateway and its package's texts only, in a folder kept across runs, so
# that a second run rebuilds only what changed.
if [ ! -f "$later_dir/CMakeCache.txt" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$source_dir" -B "$later_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DTUNNEL_BUILD_LABEL="$label" -DTUNNEL_MAN_PAGES=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    "${launcher[@]}" >"$work/later.log" 2>&1 || { tail -n 20 "$work/later.log" >&2; fail "configuring $later_dir"; }
fi
cmake --build "$later_dir" --target ombrelian-gateway gateway_docs >"$work/later.log" 2>&1 ||
  { tail -n 20 "$work/later.log" >&2; fail "building $later_dir"; }
rm -rf "$later_dir/cpack"
cpack --config "$later_dir/CPackConfig.cmake" -B "$later_dir/cpack" -D CPACK_COMPONENTS_ALL=gateway \
  >"$work/later.log" 2>&1 || { tail -n 20 "$work/later.log" >&2; fail "cpack of $later_dir"; }
cp "$later_dir/cpack/ombrelian-gateway_${version}${label}_amd64.deb" "$work/debs/later.deb"

old_unit="$(git -C "$source_dir" show "$old_commit:gateway/ombrelian-gateway.service" 2>/dev/null || true)"
if [ -n "$old_unit" ]; then
  dpkg-deb -R "$work/debs/this.deb" "$work/old"
  printf '%s\n' "$old_unit" >"$work/old/usr/lib/systemd/system/ombrelian-gateway.service"
  rm -rf "$work/old/DEBIAN/postinst" "$work/old/DEBIAN/prerm" "$work/old/usr/lib/sysusers.d"
  sed -i "s/^Version: .*/Version: $old_version/" "$work/old/DEBIAN/control"
  (cd "$work/old" && find usr -type f -exec md5sum {} + >DEBIAN/md5sums)
  dpkg-deb --root-owner-group -b "$work/old" "$work/debs/old.deb" >/dev/null
fi
echo "packages: $version, $version$label${old_unit:+, $old_version (emulated)} in $((SECONDS - packages_started)) s" >&2

echo "== container" >&2
mkdir -p "$work/usr-upper" "$work/site"
cp -a /var/lib/dpkg "$work/dpkg"
# Its overrides name the host's groups, which the container's fresh /etc lacks.
: >"$work/dpkg/statoverride"
cat >"$work/gateway.env" <<'EOF'
GATEWAY_DOMAIN=localhost
GATEWAY_LISTEN=127.0.0.1:8081
GATEWAY_PUBLIC=127.0.0.1:8080
EOF
marker="served through the package upgrade lab"
echo "$marker" >"$work/site/index.html"
container_start --overlay="/usr:$work/usr-upper:/usr" --bind="$work/dpkg:/var/lib/dpkg" \
  --bind-ro="$work/gateway.env:/etc/default/ombrelian-gateway" --bind-ro="$work/debs:/opt/debs"
# A build machine may forbid maintainer scripts to start services (a policy-rc.d that says
# 101); the container is a booted system where they may: its copy goes, in the overlay only.
in_lab rm -f /usr/sbin/policy-rc.d
# A host whose own dpkg has the package would make the first install an upgrade.
if in_lab dpkg-query -W -f='${Status}' "$unit" 2>/dev/null | grep -q 'ok installed'; then
  in_lab dpkg --purge "$unit" >/dev/null
fi

property() { in_lab systemctl show -P "$1" "$unit"; }
in_lab_net python3 -m http.server --bind 127.0.0.1 --directory "$work/site" 3100 \
  >"$work/server.log" 2>&1 &
host_pids+=($!)
clients=()
# start_tunnels <prefix> <count>: real clients in the container's network, one tunnel each.
start_tunnels() {
  local i
  clients=()
  for i in $(seq "$2"); do
    in_lab_net "$client_binary" -gateway 127.0.0.1:8081 -subdomain "$1-$i" 3100 \
      >"$work/$1-$i.out" 2>&1 &
    host_pids+=($!)
    clients+=("$1-$i:$!")
  done
  for entry in "${clients[@]}"; do
    wait_for 20 "tunnel ${entry%%:*} online" grep -q Online "$work/${entry%%:*}.out"
  done
}
serves() {  # <subdomain>: a visitor gets the local server's page through the tunnel
  in_lab_net curl -sS -m 10 -H "Host: $1.localhost" http://127.0.0.1:8080/ | grep -qF "$marker"
}
clients_running() {
  local entry n=0
  for entry in "${clients[@]}"; do kill -0 "${entry##*:}" 2>/dev/null && n=$((n + 1)); done
  echo "$n"
}
listening() {  # a visitor of a name no tunnel has gets the gateway's 404
  [ "$(in_lab_net curl -sS -m 5 -o /dev/null -w '%{http_code}' -H 'Host: nobody.localhost' \
    http://127.0.0.1:8080/)" = 404 ]
}
none_running() { [ "$(clients_running)" = 0 ]; }
serving_version() { in_lab "/proc/$(property MainPID)/exe" -version; }
tunnels=3

# handover_drop_in <file> < ExecReload line: a drop-in that starts the gateway with -handover and
# reloads it by the line it reads.
handover_drop_in() {
  mkdir -p "$work/units/$unit.service.d"
  {
    echo '[Service]'
    echo 'ExecStart='
    echo 'ExecStart=/usr/bin/ombrelian-gateway -domain ${GATEWAY_DOMAIN} -listen ${GATEWAY_LISTEN} -public ${GATEWAY_PUBLIC} -handover /run/ombrelian-gateway/handover $GATEWAY_OPTIONS'
    echo 'ExecReload='
    cat
  } >"$work/units/$unit.service.d/$1"
  in_lab systemctl daemon-reload
}

# upgrade_by_restart <what> <output label> <running version>: the later package installed over a
# gateway that cannot hand its tunnels over; the upgrade says that it restarts it, and a new
# process of the later version serves.
upgrade_by_restart() {
  local what="$1" out="$work/$2.out" first_pid said
  first_pid="$(property MainPID)"
  in_lab timeout 120 dpkg -i /opt/debs/later.deb >"$out" 2>&1 ||
    { cat "$out" >&2; fail "dpkg -i later.deb: $what"; }
  said="ombrelian-gateway: the running gateway ($3) cannot hand its tunnels over; restarting it, which ends every tunnel it did not keep in systemd's store"
  grep -qxF "$said" "$out" || problem "$what did not say it restarts: $(cat "$out")"
  [ "$(property ActiveState)/$(property SubState)" = active/running ] ||
    problem "after $what: $(property ActiveState)/$(property SubState)"
  [ "$(property MainPID)" != "$first_pid" ] || problem "$what did not restart the gateway"
  [ "$(serving_version)" = "ombrelian-gateway $version$label" ] ||
    problem "after $what the serving process prints '$(serving_version)'"
}

echo "== install $version, then upgrade to $version$label with $tunnels tunnels" >&2
in_lab dpkg -i /opt/debs/this.deb >"$work/install.out" 2>&1 || { cat "$work/install.out" >&2; fail "dpkg -i this.deb"; }
[ "$(property ActiveState)" = inactive ] || problem "a fresh install started the service"
enabled="$(in_lab systemctl is-enabled "$unit" 2>/dev/null || true)"
[ "$enabled" = disabled ] || problem "a fresh install left the unit $enabled"
if ! in_lab grep -q -- '-handover' "/usr/lib/systemd/system/$unit.service"; then
  # The unit's Exec lines that make a reload an upgrade; a unit without them gets them here.
  echo "note: the packaged unit has no -handover: the lab adds its Exec lines by a drop-in" >&2
  handover_drop_in handover.conf <<'EOF'
ExecReload=/bin/sh -c '/usr/bin/ombrelian-gateway -upgrade /run/ombrelian-gateway/handover -domain "$GATEWAY_DOMAIN" -listen "$GATEWAY_LISTEN" -public "$GATEWAY_PUBLIC" -handover /run/ombrelian-gateway/handover $GATEWAY_OPTIONS || exec /bin/kill -HUP "$MAINPID"'
EOF
fi
in_lab timeout 30 systemctl start "$unit" || fail "systemctl start"
start_tunnels up "$tunnels"
for entry in "${clients[@]}"; do serves "${entry%%:*}" || fail "${entry%%:*} serves nothing before the upgrade"; done
first_pid="$(property MainPID)"
upgrade_started=$SECONDS
in_lab timeout 120 dpkg -i /opt/debs/later.deb >"$work/upgrade.out" 2>&1 ||
  { cat "$work/upgrade.out" >&2; fail "dpkg -i later.deb"; }
upgrade_took=$((SECONDS - upgrade_started))
grep -F 'ombrelian-gateway:' "$work/upgrade.out" >&2 && problem "the upgrade printed the lines above"
[ "$(property ActiveState)/$(property SubState)" = active/running ] ||
  problem "after the upgrade: $(property ActiveState)/$(property SubState)"
[ "$(property MainPID)" != "$first_pid" ] || problem "the unit still watches pid $first_pid"
[ "$(serving_version)" = "ombrelian-gateway $version$label" ] ||
  problem "the serving process prints '$(serving_version)'"
[ "$(clients_running)" = "$tunnels" ] || problem "$(clients_running) of $tunnels clients still run"
for entry in "${clients[@]}"; do serves "${entry%%:*}" || problem "${entry%%:*} serves nothing after the upgrade"; done
handed="$(in_lab journalctl --no-pager -o cat -u "$unit" | grep -F 'tunnels handed over' | tail -n 1 || true)"
echo "upgraded in $upgrade_took s: pid $first_pid -> $(property MainPID), $(serving_version); ${handed:-no handover logged}" >&2

echo "== remove" >&2
in_lab dpkg -r "$unit" >"$work/remove.out" 2>&1 || { cat "$work/remove.out" >&2; fail "dpkg -r"; }
grep -qF 'ombrelian-gateway: stopping the gateway, which ends every tunnel it serves' "$work/remove.out" ||
  problem "dpkg -r did not say that it stops the gateway: $(cat "$work/remove.out")"
[ "$(property ActiveState)" = inactive ] || problem "after dpkg -r: $(property ActiveState)"
wait_for 10 "the clients' exit after the removal" none_running
rm -rf "$work/units/$unit.service.d"
in_lab systemctl daemon-reload

if [ -z "$old_unit" ]; then
  echo "the upgrade from $old_version is skipped: this clone has no commit $old_commit" >&2
  in_lab dpkg -i /opt/debs/later.deb >/dev/null 2>&1 || fail "dpkg -i later.deb"
else
  echo "== upgrade from $old_version, started without -handover, with $tunnels tunnels" >&2
  in_lab dpkg -i /opt/debs/old.deb >"$work/old-install.out" 2>&1 ||
    { cat "$work/old-install.out" >&2; fail "dpkg -i old.deb"; }
  # 0.3.0 has no maintainer scripts: its operator reloads systemd and starts the service.
  in_lab systemctl daemon-reload
  in_lab timeout 30 systemctl start "$unit" || fail "systemctl start ($old_version)"
  wait_for 10 "the $old_version gateway listening (Type=simple: start returns at once)" listening
  start_tunnels old "$tunnels"
  upgrade_by_restart "the upgrade from $old_version" old-upgrade "$old_version"
  wait_for 10 "the clients' exit after the restart" none_running
  echo "from $old_version: $(grep -F 'ombrelian-gateway:' "$work/old-upgrade.out")" >&2
fi
echo "== a gateway with -handover whose reload fails, reinstalled with $tunnels tunnels" >&2
echo ExecReload=/bin/false | handover_drop_in failing-reload.conf
in_lab timeout 30 systemctl restart "$unit" || fail "systemctl restart with the failing reload"
wait_for 10 "the gateway listening after its restart" listening
start_tunnels failing "$tunnels"
upgrade_by_restart "the upgrade after a failed reload" failing "$version$label"
# This gateway keeps its tunnels in systemd's store, which a restart keeps: the restarted
# process takes them back, where 0.3.0's ended.
for entry in "${clients[@]}"; do
  wait_for 10 "tunnel ${entry%%:*} serving after the restart" serves "${entry%%:*}"
done
[ "$(clients_running)" = "$tunnels" ] || problem "clients exited across the restart: $(clients_running) of $tunnels run"
echo "a failed reload: $(grep -F 'ombrelian-gateway:' "$work/failing.out")" >&2

[ "${#problems[@]}" -eq 0 ] || fail "${#problems[@]} checks failed: ${problems[*]}"
echo "PASS: the package upgraded under systemd $(in_lab systemctl --version | head -n 1 | cut -d' ' -f2) in $SECONDS s" >&2
