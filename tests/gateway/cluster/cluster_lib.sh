# Sourced by the cluster's process tests after tests/e2e/lib.sh: gateway nodes of one cluster on
# loopback beside the real etcd of with_etcd.sh, clients that must come online on them, and
# requests through a node. Every process goes into started_pids, which lib.sh stops on exit.
[ -n "${ETCD_ENDPOINT:-}" ] || { echo "skipped: no ETCD_ENDPOINT (run through with_etcd.sh)"; exit 77; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
head -c 32 /dev/urandom | base64 >"$work/secret"
declare -A control public node_pid

# start_node <name> <etcd endpoints> [gateway options]: a node whose ports are in control[name]
# and public[name], its process in node_pid[name], its log in $work/<name>.log. It waits for the
# node's lease. Set for the call, these change that:
#   node_label=<label>   the key of control, public and node_pid and the log's name, for
#                        another process of the same node name
#   node_listen=<port>   the port of its node listener (else a free one)
#   node_address=<port>  the port it announces for other nodes (else its node listener's)
#   node_wait=listening  wait for its listening line only: a node that need not serve
start_node() {
  local name="$1" etcd="$2" label="${node_label:-$1}" listen="${node_listen:-}" address
  shift 2
  [ -n "$listen" ] || listen="$(free_port)"
  address="${node_address:-$listen}"
  "$gateway_binary" -listen 127.0.0.1:0 -public 127.0.0.1:0 -web 127.0.0.1:0 \
    -cluster-etcd "$etcd" -node-name "$name" -node-address "127.0.0.1:$address" \
    -node-listen "127.0.0.1:$listen" -node-secret-file "$work/secret" "$@" \
    >"$work/$label.log" 2>&1 &
  node_pid[$label]=$!
  started_pids+=($!)
  wait_for 10 "$label's listening line" grep -q "listening:" "$work/$label.log"
  [ "${node_wait:-lease}" = listening ] ||
    wait_for 10 "$label's lease" grep -q "serves with a lease" "$work/$label.log"
  local line
  line="$(grep "listening:" "$work/$label.log")"
  control[$label]="$(sed -n 's/.*control 127.0.0.1:\([0-9]*\).*/\1/p' <<<"$line")"
  public[$label]="$(sed -n 's/.*public 127.0.0.1:\([0-9]*\).*/\1/p' <<<"$line")"
}

# client_on <label> <control port> <subdomain> [options]: a client that must come online within
# 10 s; its process in pid_<label>.
client_on() {
  "$client_binary" -gateway "127.0.0.1:$2" -subdomain "$3" "${@:4}" "$local_port" \
    >"$work/$1.out" 2>"$work/$1.log" &
  started_pids+=($!)
  eval "pid_$1=$!"
  wait_for 10 "$1's status screen" grep -q "Online" "$work/$1.out"
}

# online_within <seconds> <label> <control port> <subdomain> [options]: starts clients for the
# name until one comes online, each given 4 s (a registration waits while its node gets a new
# lease); fails past the limit. A refused client exits at once.
online_within() {
  local limit="$1" label="$2" port="$3" name="$4" started client
  shift 4
  started=$(date +%s%N)
  while :; do
    "$client_binary" -gateway "127.0.0.1:$port" -subdomain "$name" "$@" "$local_port" \
      >"$work/$label.out" 2>"$work/$label.log" &
    client=$!
    started_pids+=($client)
    for _ in $(seq 40); do
      grep -q "Online" "$work/$label.out" && break
      kill -0 "$client" 2>/dev/null || break
      sleep 0.1
    done
    if grep -q "Online" "$work/$label.out"; then
      eval "pid_$label=$client"
      return 0
    fi
    kill "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
    [ $(( ($(date +%s%N) - started) / 1000000000 )) -lt "$limit" ] ||
      fail "$name did not come online on port $port within $limit s: $(cat "$work/$label.log")"
    sleep 0.2
  done
}

# get <public port> <subdomain> [curl options]: the body of / through that node.
get() {
  local port="$1" name="$2"
  shift 2
  curl -s --max-time 10 -H "Host: $name.localhost" "$@" "http://127.0.0.1:$port/"
}
