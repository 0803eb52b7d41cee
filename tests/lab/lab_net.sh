# Sourced by the lab scripts: a small network of its own made of Linux network namespaces, a
# gateway host, a developer host and a visitor host (with a second address) on one bridge, with
# addresses from 198.18.0.0/15 that exist only inside them and no route out. Names come from
# /etc/netns/<host>/hosts, which `ip netns exec` mounts over /etc/hosts.
#   lab_prefix=NAME; source lab_net.sh; lab_net_up; ...; lab_net_down
lab_prefix="${lab_prefix:-lab}"
lab_gateway="$lab_prefix-gateway"
lab_developer="$lab_prefix-developer"
lab_visitor="$lab_prefix-visitor"
lab_switch="$lab_prefix-switch"
lab_wire="$lab_prefix-wire"  # only after lab_wire_up
lab_hosts=("$lab_gateway" "$lab_developer" "$lab_visitor")

lab_domain="tunnel.test"
gateway_address="198.18.11.1"
developer_address="198.18.11.2"
visitor_address="198.18.11.3"
second_visitor_address="198.18.11.4"

# Why the lab cannot run here, or nothing when it can.
lab_net_unavailable() {
  [ "$(id -u)" -eq 0 ] || { echo "not root: network namespaces need root"; return; }
  command -v ip >/dev/null || { echo "no ip command (iproute2)"; return; }
  local probe="$lab_prefix-probe"
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "ip netns add fails here (no network namespaces)"
    return
  fi
  ip netns del "$probe" 2>/dev/null || true
}

# Why tap devices cannot be made here (lab_wire_up needs two), or nothing when they can.
lab_tap_unavailable() {
  local probe="$lab_prefix-tapprobe" reason=""
  ip netns add "$probe" 2>/dev/null || { echo "ip netns add fails here"; return; }
  ip -n "$probe" tuntap add dev tap0 mode tap 2>/dev/null ||
    reason="ip tuntap add fails here (no /dev/net/tun or no tun module)"
  ip netns del "$probe" 2>/dev/null || true
  [ -z "$reason" ] || echo "$reason"
}

# lab_hosts_file <host>: the hosts file that processes on that host see.
lab_hosts_file() {
  echo "/etc/netns/$1/hosts"
}

# lab_name <name>: the name now leads to the gateway host, for processes on every host.
lab_name() {
  local host
  for host in "${lab_hosts[@]}"; do
    echo "$gateway_address $1" >>"$(lab_hosts_file "$host")"
  done
}

# lab_link <host> <address>...: a veth from the host (eth0) to the bridge, with the addresses.
lab_link() {
  local host="$1" port="${1#"$lab_prefix"-}"
  shift
  ip netns add "$host"
  ip -n "$host" link set lo up
  # TCP Fast Open as a client and as a server (Linux's default is client only), as an operator
  # sets it on a gateway host.
  ip netns exec "$host" sysctl -qw net.ipv4.tcp_fastopen=3
  ip -n "$host" link add eth0 type veth peer name "$port" netns "$lab_switch"
  ip -n "$lab_switch" link set "$port" master br0 up
  local address
  for address in "$@"; do ip -n "$host" addr add "$address/24" dev eth0; done
  ip -n "$host" link set eth0 up
  mkdir -p "/etc/netns/$host"
  # No name server: glibc then asks 127.0.0.1 inside the namespace, where nothing answers.
  echo "# names come from the hosts file only" >"/etc/netns/$host/resolv.conf"
  printf '127.0.0.1 localhost\n::1 localhost\n' >"$(lab_hosts_file "$host")"
}

lab_net_up() {
  ip netns add "$lab_switch"
  ip -n "$lab_switch" link set lo up
  ip -n "$lab_switch" link add br0 type bridge
  ip -n "$lab_switch" link set br0 up
  lab_link "$lab_gateway" "$gateway_address"
  lab_link "$lab_developer" "$developer_address"
  lab_link "$lab_visitor" "$visitor_address" "$second_visitor_address"
  lab_name "gateway.$lab_domain"
  lab_name "$lab_domain"
}

# Removes the namespaces and their /etc/netns folders; any process still inside one is ended by
# its PID first. Safe to call more than once and after a partial lab_net_up.
lab_net_down() {
  local host pid
  for host in "${lab_hosts[@]}" "$lab_switch" "$lab_wire"; do
    [ -e "/run/netns/$host" ] || { rm -rf "/etc/netns/$host"; continue; }
    for pid in $(ip netns pids "$host" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$host" 2>/dev/null || true
    rm -rf "/etc/netns/$host"
  done
}

# lab_wire_up <host> <folder> <mtu> <wirefilter options...>: after lab_net_up, that host reaches
# the bridge through a wire host instead of its own veth: the host's eth0 = a1 on brA with tapA,
# vde_switch (a hub on tapA), wirefilter with the options, tapB on brB with b1 = the host's port
# on br0. Every device on that path, the host's eth0 included, has the MTU. The vde socket goes
# into the folder. The host keeps its addresses and names.
lab_wire_up() {
  local host="$1" folder="$2" mtu="$3" address dev addresses
  local port="${host#"$lab_prefix"-}"
  shift 3
  addresses="$(ip -n "$host" -4 -o addr show dev eth0 | awk '{ print $4 }')"
  ip -n "$host" link del eth0  # its peer, the host's port on br0, goes with it
  ip netns add "$lab_wire"
  ip -n "$lab_wire" link set lo up
  ip -n "$host" link add eth0 mtu "$mtu" type veth peer name a1 mtu "$mtu" netns "$lab_wire"
  ip -n "$lab_wire" link add b1 mtu "$mtu" type veth \
    peer name "$port" mtu "$mtu" netns "$lab_switch"
  ip -n "$lab_switch" link set "$port" master br0 up
  ip -n "$lab_wire" tuntap add dev tapA mode tap
  ip -n "$lab_wire" tuntap add dev tapB mode tap
  ip -n "$lab_wire" link add brA mtu "$mtu" type bridge
  ip -n "$lab_wire" link add brB mtu "$mtu" type bridge
  ip -n "$lab_wire" link set tapA mtu "$mtu" master brA
  ip -n "$lab_wire" link set a1 master brA
  ip -n "$lab_wire" link set tapB mtu "$mtu" master brB
  ip -n "$lab_wire" link set b1 master brB
  for dev in a1 b1 tapA tapB brA brB; do ip -n "$lab_wire" link set "$dev" up; done
  for address in $addresses; do ip -n "$host" addr add "$address" dev eth0; done
  ip -n "$host" link set eth0 up
  # Both end up in the wire namespace, where lab_net_down ends them by PID.
  ip netns exec "$lab_wire" vde_switch --daemon --hub --tap tapA --sock "$folder/vde" \
    </dev/null >"$folder/vde_switch.log" 2>&1
  local i
  for i in $(seq 50); do [ -S "$folder/vde/ctl" ] && break; sleep 0.1; done
  # wirefilter reads commands from its standard input and ends at its end, hence sleep.
  ip netns exec "$lab_wire" setsid -f sh -c 'sleep infinity | exec wirefilter "$@"' wirefilter \
    -v "$folder/vde:tap://tapB" "$@" </dev/null >"$folder/wirefilter.log" 2>&1
}

# on <host> <command...>: runs the command on that host, in the foreground. A process started in
# the background is started with `ip netns exec` itself, which becomes the command, so that $!
# is the command's PID (a function in the background would be a subshell in between).
on() {
  local host="$1"
  shift
  ip netns exec "$host" "$@"
}
