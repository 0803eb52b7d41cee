#!/usr/bin/env bash
# Cross-builds the Windows x64 exe (static, stripped), checks that it needs only Windows' own
# DLLs, and runs the test suite under Wine through CTest; the process tests of the Linux build
# named as the argument (default build/test) run against the exe there too.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/lib/packages.sh
ensure_build_tools
ensure_packages g++-mingw-w64-x86-64-posix wine wine64

host_build="${1:-build/test}"
dir=build/win-release
echo "== $dir" >&2
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTUNNEL_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DTUNNEL_HOST_PROCESS_TEST="$root/$host_build/tests/app/client_process_test" >/dev/null
cmake --build "$dir"

exe="$dir/src/app/ombrelian-tunnel.exe"
x86_64-w64-mingw32-strip --strip-all "$exe"
imports="$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')"
foreign="$(grep -viE '^(kernel32|msvcrt|ws2_32|shell32)\.dll$' <<<"$imports" || true)"
if [ -n "$foreign" ]; then
  echo "$exe needs DLLs that Windows does not ship: $foreign" >&2
  exit 1
fi
echo "$exe: $(stat -c %s "$exe") bytes, imports $(tr '\n' ' ' <<<"$imports")" >&2

# One persistent wineserver for the whole run, detached from our output (CTest would otherwise
# wait for the services it starts), ended on the way out.
export WINEPREFIX="$root/build/win-wineprefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineserver -p </dev/null >/dev/null 2>&1
wineboot --init </dev/null >/dev/null 2>&1
ctest --test-dir "$dir" --output-on-failure -j2
