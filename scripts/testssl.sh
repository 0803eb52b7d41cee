#!/usr/bin/env bash
# Rates the gateway's public TLS port with testssl.sh (Debian's testssl.sh), on loopback only:
# the gateway on ephemeral ports with a wildcard for *.tunnel.test from a CA made here, which
# testssl is told to trust. Fails on any finding rated HIGH or CRITICAL; prints those rated
# MEDIUM and LOW, and the figure line "testssl: ...".
#   scripts/testssl.sh <ombrelian-gateway>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/lib/packages.sh"
ensure_packages testssl.sh openssl python3
gateway="$(realpath "$1")"
work="$(mktemp -d "${TMPDIR:-/tmp}/gateway-testssl.XXXXXX")"
gateway_pid=""
cleanup() {
  [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

mkdir -p "$work/certs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 -subj "/CN=Rating CA" \
  -keyout "$work/ca.key" -out "$work/ca.crt" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=*.tunnel.test" \
  -keyout "$work/certs/tunnel.test.key" -out "$work/w.csr" 2>/dev/null
# Shaped like a certificate from a public ACME CA: 90 days, a random serial, a CRL named (the
# rating looks at the certificate too, which the gateway serves but does not make).
printf '%s\n' 'subjectAltName=DNS:*.tunnel.test,DNS:tunnel.test' 'extendedKeyUsage=serverAuth' \
  'keyUsage=critical,digitalSignature' 'crlDistributionPoints=URI:http://crl.tunnel.test/ca.crl' \
  >"$work/w.ext"
openssl x509 -req -in "$work/w.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
  -set_serial "0x$(openssl rand -hex 16)" -days 90 -extfile "$work/w.ext" -out "$work/w.crt" \
  2>/dev/null
cat "$work/w.crt" "$work/ca.crt" >"$work/certs/tunnel.test.crt"

"$gateway" -domain tunnel.test -listen 127.0.0.1:0 -public 127.0.0.1:0 -web 127.0.0.1:0 \
  -public-tls 127.0.0.1:0 -tls-dir "$work/certs" >"$work/gateway.log" 2>&1 &
gateway_pid=$!
for _ in $(seq 50); do grep -q "listening:" "$work/gateway.log" && break; sleep 0.1; done
port="$(sed -n 's/.* public-tls 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/gateway.log")"
[ -n "$port" ] || { cat "$work/gateway.log" >&2; echo "FAIL: the gateway did not start" >&2; exit 1; }

# The name is given, the address too: testssl resolves nothing and reaches loopback only.
status=0
testssl --quiet --color 0 --warnings off --openssl-timeout 10 --add-ca "$work/ca.crt" \
  --ip 127.0.0.1 --severity LOW --jsonfile "$work/rating.json" \
  "https://app.tunnel.test:$port/" >"$work/testssl.out" 2>&1 || status=$?
python3 - "$work/rating.json" <<'PY'
import json, sys
findings = json.load(open(sys.argv[1]))
rated = {}
for f in findings:
    rated.setdefault(f.get("severity", ""), []).append(f)
for level in ("CRITICAL", "HIGH", "MEDIUM", "LOW"):
    for f in rated.get(level, []):
        print(f"{level}: {f['id']}: {f['finding']}")
bad = len(rated.get("CRITICAL", [])) + len(rated.get("HIGH", []))
print(f"testssl: {len(rated.get('CRITICAL', []))} CRITICAL, {len(rated.get('HIGH', []))} HIGH, "
      f"{len(rated.get('MEDIUM', []))} MEDIUM, {len(rated.get('LOW', []))} LOW")
sys.exit(1 if bad else 0)
PY
echo "testssl exit status $status (its count of findings; the ratings above decide)" >&2
