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
  for host in "${lab_hosts[@]}" "$lab_switch"; do
    [ -e "/run/netns/$host" ] || { rm -rf "/etc/netns/$host"; continue; }
    for pid in $(ip netns pids "$host" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$host" 2>/dev/null || true
    rm -rf "/etc/netns/$host"
  done
}

# on <host> <command...>: runs the command on that host, in the foreground. A process started in
# the background is started with `ip netns exec` itself, which becomes the command, so that $!
# is the command's PID (a function in the background would be a subshell in between).
on() {
  local host="$1"
  shift
  ip netns exec "$host" "$@"
}
