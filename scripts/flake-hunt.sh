#!/usr/bin/env bash
# Runs a test suite again and again, in random order and optionally under
# extra CPU load, and prints every test that failed at least once. Not part
# of CI: run it before landing a change that touches timing, threads,
# sockets or child processes.
#
#   scripts/flake-hunt.sh [-n ROUNDS] [-t release|asan|tsan] [-l LOAD] [-j JOBS] [-R REGEX] [-b]
#
#   -n ROUNDS  whole-suite runs (default 10)
#   -t TREE    release (build/release, every test), asan (build/asan, as
#              make asan runs it) or tsan (build/tsan, as make tsan runs it);
#              default release
#   -l LOAD    LOAD processes that keep a core busy while the suite runs
#              (stress-ng --cpu LOAD when installed, else busy shell loops);
#              default 0
#   -j JOBS    tests run in parallel (default: the number of cores)
#   -R REGEX   only the tests whose names match
#   -b         build the tree first (as make build / make asan / make tsan
#              would, without running the suite)
#
# Every round's output goes to build/flake-hunt/<tree>/round-<i>.log; the
# summary lists each test that failed with the number of rounds it failed
# in and the logs that show it. Exits 1 when any test failed.
#
# The tests' deadlines scale with VORN_TEST_TIME_SCALE (default 1; e.g. 3 on
# a slow or very busy machine); the script passes it through unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=10 tree=release load=0 jobs=$(nproc) regex="" build=0
while getopts "n:t:l:j:R:bh" opt; do
  case $opt in
    n) rounds=$OPTARG ;;
    t) tree=$OPTARG ;;
    l) load=$OPTARG ;;
    j) jobs=$OPTARG ;;
    R) regex=$OPTARG ;;
    b) build=1 ;;
    *) sed -n '2,24s/^# \{0,1\}//p' "$0"; exit 2 ;;
  esac
done

# The sanitizer trees are configured as make asan and make tsan do.
sanitize_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
case $tree in
  release)
    dir=build/release timeout=300 env=() labels=()
    configure=(-DCMAKE_BUILD_TYPE=Release) target=all ;;
  asan)
    dir=build/asan timeout=600 env=(ASAN_OPTIONS=detect_leaks=1) labels=(-LE 'ops|fleet|fuzz')
    configure=("${sanitize_flags[@]}" -DVORN_SANITIZE=address) target=test-programs ;;
  tsan)
    dir=build/tsan timeout=600 env=(TSAN_OPTIONS=halt_on_error=1) labels=(-L concurrency)
    configure=("${sanitize_flags[@]}" -DVORN_SANITIZE=thread) target=concurrency-test-programs ;;
  *) echo "flake-hunt: unknown tree '$tree' (release, asan or tsan)" >&2; exit 2 ;;
esac

if [ "$build" -eq 1 ] || [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${configure[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
fi

load_pids=()
# shellcheck disable=SC2317  # called by the EXIT trap
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_load EXIT
if [ "$load" -gt 0 ]; then
  if command -v stress-ng >/dev/null; then
    stress-ng --cpu "$load" --quiet &
    load_pids+=($!)
  else
    for _ in $(seq "$load"); do
      bash -c 'while :; do :; done' &
      load_pids+=($!)
    done
  fi
fi

logs=$PWD/build/flake-hunt/$tree
mkdir -p "$logs"
rm -f "$logs"/round-*.log "$logs"/failed.txt
filter=()
[ -n "$regex" ] && filter=(-R "$regex")

echo "flake-hunt: $rounds rounds of $dir, -j $jobs, $load extra busy cores; logs in $logs"
for i in $(seq "$rounds"); do
  log=$logs/round-$i.log
  start=$SECONDS
  set +e
  (cd "$dir" && env "${env[@]}" ctest --schedule-random --output-on-failure -j "$jobs" --timeout "$timeout" \
    "${labels[@]}" "${filter[@]}") >"$log" 2>&1
  set -e
  # ctest's summary names each failed test after "The following tests
  # FAILED:", one a line: "<n> - <name>[  # GetParam() = ...] (Failed)".
  failed=$(awk '/^The following tests FAILED:/ {on = 1; next} on && $2 == "-" {print $3}' "$log" | sort -u)
  for t in $failed; do echo "$t round-$i.log" >>"$logs/failed.txt"; done
  echo "round $i: $(printf '%s' "$failed" | grep -c . || true) failed, $((SECONDS - start)) s"
done

if [ ! -s "$logs/failed.txt" ]; then
  echo "flake-hunt: no test failed in $rounds rounds"
  exit 0
fi
echo "flake-hunt: tests that failed at least once (rounds failed, logs):"
sort "$logs/failed.txt" | awk '{n[$1]++; l[$1] = l[$1] " " $2} END {for (t in n) printf "  %s  %d %s\n", t, n[t], l[t]}' |
  sort
exit 1
