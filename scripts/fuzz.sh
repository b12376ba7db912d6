#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang 19, libFuzzer, AddressSanitizer
# and UBSan (in build/fuzz), then runs each for FUZZ_SECONDS seconds (default
# 60), side by side, starting from its checked-in corpus. Prints one line
# per target:
#   fuzz <target>: <N> execs, <C> crashes
# where crashes count every failing input libFuzzer reports (sanitizer
# reports, failed checks, time-outs, out-of-memory). Each such input is
# written into the target's corpus directory, fuzz/corpus/<target>/, so
# that the ordinary build replays it in `make test` until it is fixed and
# afterwards. Exits 1 when any target crashed. The targets run side by
# side, FUZZ_PARALLEL at a time (default: one per core).
#
# FUZZ_RUNS, when set, also ends each target after that many executions
# (for a long run: FUZZ_SECONDS=1800 FUZZ_RUNS=10000000, whichever comes
# first). FUZZ_TARGETS limits the run to some targets; FUZZ_JOBS (default JOBS or
# the number of cores) bounds the build's parallelism. New inputs that add
# coverage go to build/fuzz/corpus/<target>/, not into the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
runs=()
[ -n "${FUZZ_RUNS:-}" ] && runs=(-runs="$FUZZ_RUNS")
jobs=${FUZZ_JOBS:-${JOBS:-$(nproc)}}
build=build/fuzz
all_targets=(frame_reader stun negotiate popkey flags metrics_http allow_list relay_map backplane)
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"

# Line tables only (-g1) and -O1, as in the sanitizer trees and as libFuzzer
# and OSS-Fuzz build their targets: reports still name file and line, and
# compiling takes less time than at -O2.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DVORN_FUZZ=libfuzzer >/dev/null
fuzzers=()
for t in "${targets[@]}"; do fuzzers+=("fuzz_$t"); done
cmake --build "$build" -j "$jobs" --target "${fuzzers[@]}"

# One target's run; its summary goes to $build/logs/<target>.result.
fuzz_one() {
  local t=$1 corpus=fuzz/corpus/$1 work=$build/corpus/$1 log=$build/logs/$1.log
  mkdir -p "$work" "$(dirname "$log")"
  local before rc execs new crashes
  before=$(ls "$corpus" | sort)
  set +e
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" "${runs[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$corpus/" "$work" "$corpus" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  new=$(comm -13 <(echo "$before") <(ls "$corpus" | sort) | grep -E '^(crash|leak|timeout|oom)-' || true)
  crashes=$(printf '%s' "$new" | grep -c . || true)
  if [ "$rc" -ne 0 ] && [ "$crashes" -eq 0 ]; then
    crashes=1  # failed without leaving an input (e.g. at start-up); see the log
  fi
  {
    echo "fuzz $t: ${execs:-0} execs, $crashes crashes"
    if [ "$crashes" -ne 0 ]; then
      echo "  log: $log"
      for f in $new; do echo "  reproducer: $corpus/$f"; done
    fi
  } >"$build/logs/$t.result"
}

# The targets run FUZZ_PARALLEL at a time (default: one per core), each for
# its full FUZZ_SECONDS; the summaries are printed in target order.
parallel=${FUZZ_PARALLEL:-$(nproc)}
mkdir -p "$build/logs"
for t in "${targets[@]}"; do
  rm -f "$build/logs/$t.result"
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  fuzz_one "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  if [ ! -f "$build/logs/$t.result" ]; then
    echo "fuzz $t: no result (the run itself failed)"
    failed=1
    continue
  fi
  head -n 1 "$build/logs/$t.result"
  if [ "$(wc -l <"$build/logs/$t.result")" -gt 1 ]; then
    failed=1
    tail -n +2 "$build/logs/$t.result" >&2
  fi
done
exit "$failed"
