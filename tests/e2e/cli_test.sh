#!/usr/bin/env bash
# The gateway's command line as a user meets it: its help, a malformed option, a
# port in use, and a log with one line per tunnel and per stream that shows no secrets.
source "$(dirname "$0")/lib.sh"

"$gateway_binary" -h >"$work/help.out" 2>"$work/help.log" || fail "-h exits with $?"
grep -q "^Usage of $gateway_binary:" "$work/help.log" || fail "no usage line in the help"
for option in authorize browser-wait listen name-grace public reserved-names tokens tokens-file web; do
  grep -q "^  -$option string" "$work/help.log" || fail "the help lacks -$option"
done

status=0
"$gateway_binary" -bogus >/dev/null 2>"$work/bad.log" || status=$?
[ "$status" = 2 ] || fail "an undefined option exits with $status"
grep -q "flag provided but not defined: -bogus" "$work/bad.log" || fail "the bad-option message"
status=0
"$gateway_binary" -authorize sometimes >/dev/null 2>"$work/bad.log" || status=$?
[ "$status" = 2 ] || fail "a bad -authorize exits with $status"

start_gateway -authorize browser -tokens "tok-$$-secret"
for clash in "-listen 127.0.0.1:$control_port" "-public 127.0.0.1:$public_port" \
  "-web 127.0.0.1:$web_port"; do
  status=0
  # shellcheck disable=SC2086  # the option and its value are two words
  timeout 10 "$gateway_binary" -authorize browser -listen 127.0.0.1:0 -public 127.0.0.1:0 \
    -web 127.0.0.1:0 $clash >/dev/null 2>"$work/clash.log" || status=$?
  [ "$status" = 1 ] || fail "a port in use ($clash) exits with $status"
  grep -q "cannot listen for .* in use" "$work/clash.log" || fail "the port-in-use message: $(cat "$work/clash.log")"
done

site="$work/site"
mkdir -p "$site"
echo hi >"$site/index.html"
start_local_server "$site"
start_client -subdomain e2e-cli -token "tok-$$-secret"
curl -sS --max-time 10 -o /dev/null -H "Host: e2e-cli.localhost" "http://127.0.0.1:$public_port/"
wait_for 10 "the stream's log line" grep -q "stream 1 e2e-cli GET /: " "$work/gateway.log"
grep -q "tunnel e2e-cli registered for 127.0.0.1:" "$work/gateway.log" || fail "the tunnel's log line"
kill "$client_pid"
wait_for 10 "the tunnel's end in the log" grep -q "tunnel e2e-cli closed" "$work/gateway.log"
! grep -q "secret" "$work/gateway.log" || fail "the log shows the token"
! grep -qE "[0-9a-f]{32}" "$work/gateway.log" || fail "the log shows a stream or session id"
echo "gateway command line: passed"
