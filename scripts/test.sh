#!/usr/bin/env bash
# Builds everything and runs every test: the plain build with warnings as errors, then the same
# suite under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/lib/packages.sh
ensure_build_tools
# The end-to-end tests' real peers: curl, Python's HTTP server, headless Chromium, HAProxy as a
# front that sends the PROXY header, and the npm packages pinned in tests/e2e/package-lock.json
# (Node.js itself may come from elsewhere).
ensure_packages curl python3 chromium haproxy
# HTTP/2 visitors: nghttp, and Python's h2 that writes frames of the tests' own.
ensure_packages nghttp2-client python3-h2
command -v npm >/dev/null || ensure_packages nodejs npm
# The network-namespace tests (CTest labels netns and lab) make their namespaces with ip.
ensure_packages iproute2
# lab.real_delivery: vde2's vde_switch and wirefilter delay the visitor's link in user space
# (this kernel has no netem), ping (iputils-ping) measures its round trip and its MTU.
ensure_packages vde2 iputils-ping
# lab.local_servers: real local servers behind the tunnel, each with its own idle limits: nginx
# (nginx-light), PHP's built-in single-threaded server (php-cli) and Puma (puma), beside the
# Node.js and Python above.
ensure_packages nginx-light php-cli puma
# The admin listener's test has Prometheus's own checker, promtool (package prometheus), read a
# scrape of the gateway's metrics; where systemd runs, the package also starts a Prometheus
# server, which the tests never use.
ensure_packages prometheus
# The gateway cluster's tests and lab: a real etcd (etcd-server, etcdctl from etcd-client) and
# nftables to cut a node off from it.
ensure_packages etcd-server etcd-client nftables
# lab.https: openssl makes the lab's CA and certificates and reads the served serial, certutil
# (libnss3-tools) puts that CA in the NSS database that Chromium trusts.
ensure_packages openssl libnss3-tools
# lab.acme: pebble and pebble-challtestsrv (an ACME test server and the DNS it validates
# against) and lego (the ACME client the README's set-up uses) issue and renew a wildcard.
ensure_packages pebble lego
# lab.systemd: systemd-nspawn boots this machine's own /usr under a real systemd for the unit;
# lab.package_upgrade installs and upgrades the gateway's package in it (dpkg-deb, cpack).
ensure_packages systemd-container
[ -d tests/e2e/node_modules ] || (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)

build_and_test() {  # <build dir> <cmake options...>
  local dir="$1"
  shift
  echo "== $dir" >&2
  cmake -S . -B "$dir" -G Ninja -DTUNNEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure -j2
}

build_and_test build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build/asan -DCMAKE_BUILD_TYPE=Debug -DTUNNEL_SANITIZE=ON
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build_and_test build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUNNEL_TSAN=ON
# Every parser of outside input under libFuzzer, a bounded time per target.
scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
# The Windows x64 exe, cross-built and tested under Wine.
scripts/test-windows.sh build/test
# The release: both Debian packages installed, run and removed, the Windows zip under Wine, the
# portable tarball.
scripts/test-release.sh
echo "All tests passed." >&2
