#!/usr/bin/env bash
# Builds the fuzz targets (clang 14, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for a bounded time, starting from its seed corpus in fuzz/corpus/<target>.
# Fails on any crash, leak, time-out or sanitizer report; the input that caused it is kept in
# build/fuzz-libfuzzer/artifacts/. Usage: scripts/fuzz.sh [seconds per target, default 30]
#                                          [target...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/lib/packages.sh
ensure_packages cmake ninja-build clang-14 libclang-rt-14-dev libasio-dev libboost-dev \
  nlohmann-json3-dev libsystemd-dev pkgconf

seconds="${1:-30}"
shift || true
targets=("$@")
((${#targets[@]})) ||
  targets=(line_reader trim flag_set display_text messages framing forwarded proxy_header form
    store_json handover)

dir=build/fuzz-libfuzzer
cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j2
mkdir -p "$dir/artifacts"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
summary=""
for t in "${targets[@]}"; do
  echo "== fuzz_$t for ${seconds} s" >&2
  # The working corpus grows in the build directory; the seeds in the repository stay as they are.
  mkdir -p "$dir/corpus/$t"
  log="$dir/fuzz_$t.log"
  if ! "$dir/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" \
      "$dir/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz_$t failed; the log is $log, the input in $dir/artifacts/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  summary+="  fuzz_$t: ${runs:-?} executions in ${seconds} s"$'\n'
done
printf 'Fuzzing passed:\n%s' "$summary" >&2
