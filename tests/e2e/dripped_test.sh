#!/usr/bin/env bash
# Requests and answers cut into pieces of every small size, each a read of its own, through the
# gateway, the client and a real local server: chunked and counted uploads (their heads dripped
# past the gateway's pacing of slow heads, and mixed cuts), a chunked answer the local server
# drips, and a switch of protocols whose head and bytes come dripped. Every byte arrives.
#   usage: dripped_test.sh <ombrelian-gateway> <ombrelian-tunnel>
source "$(dirname "$0")/lib.sh" "$1" "$2"

mkdir -p "$work/site"
start_gateway
start_local_server "$work/site"
start_client -subdomain e2e-dripped

timeout 200 python3 "$e2e_dir/dripped_visitor.py" "$public_port" \
  "$subdomain.localhost:$public_port" >"$work/visitor.out" 2>&1 || fail "$(cat "$work/visitor.out")"
echo "dripped end-to-end: passed"
