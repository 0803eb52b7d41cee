#!/usr/bin/env bash
# Registration an operator can close, met by the real client: -authorize token, a browser
# session that nobody answers, the bound of tunnels per source address, a reserved name, and a
# name kept for its token after its tunnel drops. Each refusal is logged once, no token ever.
source "$(dirname "$0")/lib.sh"

site="$work/site"
mkdir -p "$site"
echo hi >"$site/index.html"
start_local_server "$site"

# client_online <name> [options...]: a client that must reach its status screen; its PID in
# pid_of[name].
declare -A pid_of
client_online() {
  local name="$1"
  shift
  "$client_binary" -gateway "127.0.0.1:$control_port" "$@" "$local_port" \
    >"$work/$name.out" 2>"$work/$name.log" &
  pid_of[$name]=$!
  started_pids+=($!)
  wait_for 10 "$name's status screen" grep -q "Online" "$work/$name.out"
}

# client_refused <name> <refusal> [options...]: a client that must exit 1 showing the ERROR line.
client_refused() {
  local name="$1" refusal="$2"
  shift 2
  local status=0
  timeout 20 "$client_binary" -gateway "127.0.0.1:$control_port" "$@" "$local_port" \
    >"$work/$name.out" 2>"$work/$name.log" || status=$?
  [ "$status" = 1 ] || fail "$name: the client exits with $status, not 1"
  grep -qF "Registration failed: ERROR $refusal" "$work/$name.log" ||
    fail "$name: the client does not show \"$refusal\""
}

# once <text>: the gateway's log holds the text exactly once.
once() {
  [ "$(grep -cF -- "$1" "$work/gateway.log")" = 1 ] || fail "the log does not hold \"$1\" once"
}

stop_gateway() {
  kill "$gateway_pid"
  wait "$gateway_pid" 2>/dev/null || true
}

# Only listed tokens; Alice's name is hers; Bob's name waits for Bob after a drop.
alice="tok-alice-$$"
bob="tok-bob-$$"
printf '%s\n%s\n' "$alice" "$bob" >"$work/tokens"
printf '# Alice keeps her name\n%s alice-app  # hers alone\n' "$alice" >"$work/reserved"
start_gateway -authorize token -tokens-file "$work/tokens" -reserved-names "$work/reserved"
gateway_pid="${started_pids[-1]}"
client_refused tokenless "registration on this gateway needs a token" -subdomain e2e-none
client_refused tokenless-2 "registration on this gateway needs a token"
client_refused unlisted "token not accepted" -token "tok-eve-$$"
once ": registration on this gateway needs a token"
client_refused bob-on-alice "subdomain reserved for another token" -token "$bob" -subdomain alice-app
client_online alice -token "$alice" -subdomain alice-app
grep -q "http://alice-app.localhost:8080" "$work/alice.out" || fail "Alice does not get alice-app"

client_online bob -token "$bob" -subdomain bob-app
kill "${pid_of[bob]}"
wait_for 10 "the end of Bob's tunnel" grep -q "tunnel bob-app closed" "$work/gateway.log"
client_refused alice-on-bob "subdomain kept for the client whose tunnel just ended, for up to 1 minute" \
  -token "$alice" -subdomain bob-app
client_online bob-again -token "$bob" -subdomain bob-app
answer="$(curl -sS --max-time 10 -H "Host: bob-app.localhost" "http://127.0.0.1:$public_port/")"
[ "$answer" = hi ] || fail "Bob's name does not reach his server again: $answer"
! grep -q "tok-" "$work/gateway.log" || fail "the log shows a token"
stop_gateway

# A browser session that nobody answers ends, and its name and place are free again.
start_gateway -authorize browser -browser-wait 300ms
gateway_pid="${started_pids[-1]}"
expired="authorization link expired: nobody authorized this tunnel within 300 milliseconds"
client_refused waited "$expired" -subdomain e2e-wait
grep -q "developer-tunnels/auth?session=" "$work/waited.out" || fail "no authorization link shown"
grep -q "tunnel e2e-wait closed: its authorization link expired after 300 milliseconds" \
  "$work/gateway.log" || fail "the expiry is not in the log"
client_refused waited-again "$expired" -subdomain e2e-wait  # the name was free again
grep -q "Waiting for authorization" "$work/waited-again.out" || fail "the name was not free again"
stop_gateway

# One source address holds at most -max-tunnels-per-address tunnels.
start_gateway -max-tunnels-per-address 2
gateway_pid="${started_pids[-1]}"
client_online first
client_online second
client_refused third "too many tunnels from your address on this gateway (2 at most)"
client_refused fourth "too many tunnels from your address on this gateway (2 at most)"
once ": too many tunnels from your address"
kill "${pid_of[first]}"
wait_for 10 "the end of the first tunnel" grep -q " closed: " "$work/gateway.log"
client_online fifth
stop_gateway
echo "gateway registration: passed"
