#!/usr/bin/env bash
# The three-host lab (network namespaces on this machine, as root), by hand or as a test:
#   scripts/lab.sh run [visitors|link-loss|real-delivery|local-servers]
#                                             build, then run the lab's checks (all by default)
#   scripts/lab.sh up [gateway options...]    build, start the gateway, a Python server on the
#                                             developer host's port 3000 and the client, and leave
#                                             them running; prints how to visit the tunnel
#   scripts/lab.sh down                       end what `up` started, remove the namespaces
# Builds the gateway and the client for gateway.tunnel.test / tunnel.test in build/lab, or in
# the existing build folder named by LAB_BUILD.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${LAB_BUILD:-$root/build/lab}")"
state="$build/state"
lab_prefix=lab
source "$root/tests/lab/lab_net.sh"
command="${1:-}"
shift || true

lab_build() {
  source "$root/scripts/lib/packages.sh"
  ensure_build_tools
  ensure_packages iproute2 curl python3 chromium
  # real-delivery's delayed link (vde_switch, wirefilter) and its round trip and MTU (ping).
  ensure_packages vde2 iputils-ping
  # local-servers' real local servers: nginx, PHP's built-in server, Puma.
  ensure_packages nginx-light php-cli puma
  command -v npm >/dev/null || ensure_packages nodejs npm
  [ -d "$root/tests/e2e/node_modules" ] ||
    (cd "$root/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error)
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target ombrelian-gateway lab_client >/dev/null
  gateway_binary="$build/gateway/ombrelian-gateway"
  client="$build/tests/lab/client/src/app/ombrelian-tunnel"
}

lab_down() {
  local pid
  if [ -f "$state/pids" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$state/pids"
    rm -f "$state/pids"
  fi
  lab_net_down
}

# start <name> <host> <command...>: in the background on that host, detached from this shell.
start() {
  local name="$1" host="$2"
  shift 2
  setsid ip netns exec "$host" "$@" >"$state/$name.out" 2>"$state/$name.log" </dev/null &
  echo $! >>"$state/pids"
}

lab_up() {
  lab_down
  mkdir -p "$state/site"
  [ -f "$state/site/index.html" ] || echo "<h1>hello from the developer host</h1>" >"$state/site/index.html"
  lab_net_up
  start gateway "$lab_gateway" "$gateway_binary" -domain "$lab_domain" -listen 0.0.0.0:8081 \
    -public 0.0.0.0:80 "$@"
  start server "$lab_developer" python3 -m http.server 3000 --directory "$state/site"
  for _ in $(seq 100); do  # up to 20 s for the server
    on "$lab_developer" bash -c 'exec 3<>/dev/tcp/127.0.0.1/3000' 2>/dev/null && break
    sleep 0.2
  done
  start client "$lab_developer" "$client" 3000
  local sub=""
  for _ in $(seq 100); do
    sub="$(sed -n 's/.*http:\/\/\([a-z0-9-]*\)\.tunnel\.test\x1b.*/\1/p' "$state/client.out" | head -n 1)"
    [ -n "$sub" ] && break
    grep -q "developer-tunnels/auth" "$state/client.out" && break
    sleep 0.2
  done
  if [ -n "$sub" ]; then
    lab_name "$sub.$lab_domain"
    echo "The tunnel is http://$sub.$lab_domain/ (from the visitor host):"
    echo "  ip netns exec $lab_visitor curl --noproxy '*' http://$sub.$lab_domain/"
  else
    echo "The client shows no tunnel yet; its screen: $state/client.out"
  fi
  echo "Hosts: $lab_gateway $gateway_address, $lab_developer $developer_address," \
    "$lab_visitor $visitor_address and $second_visitor_address"
  echo "Logs in $state; scripts/lab.sh down ends the lab."
}

case "$command" in
  run)
    lab_build
    cases=("$@")
    [ "${#cases[@]}" -gt 0 ] || cases=(visitors link-loss real-delivery local-servers)
    status=0
    for one in "${cases[@]}"; do
      bash "$root/tests/lab/lab_test.sh" "$one" "$gateway_binary" "$client" || status=$?
    done
    exit "$status"
    ;;
  up)
    if reason="$(lab_net_unavailable)" && [ -n "$reason" ]; then echo "$reason" >&2; exit 1; fi
    lab_build
    lab_up "$@"
    ;;
  down) lab_down ;;
  *)
    sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
