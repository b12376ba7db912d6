#!/usr/bin/env bash
# A quiet client's latency beside a heavy one.
#
# Runs two vorn-bench processes side by side:
#   - quiet: 10 pairs sending 64-byte messages, 100 per second per sender,
#     reporting the p99 of their one-way latency;
#   - heavy: 8 pairs sending 1 KiB messages, either paced at 15,000 msg/s per
#     sender or flooding (as fast as TCP allows).
# The quiet run is measured alone, beside the paced heavy run and beside the
# flooding one, through a relay (the vorn program of the build directory, a
# fresh one per case, on free loopback ports) and with --direct (the same
# harnesses connected to each other with no relay: the machine's floor).
# Each case is run ROUNDS times, the relay and direct runs interleaved;
# every figure is printed, then the median per case.
#
# With TRACE=1 (needs perf and the rights for `perf sched record`), each
# case also records the scheduler's events for 2 s of the quiet run's
# window and prints, for the relay's threads and for the quiet harness's,
# how long they waited for a core once woken (p99, max, waits over 1 ms)
# and the longest the relay's threads ran without sleeping, and the same
# for the kernel's softirq threads: where a quiet frame waited, in the
# relay's loop or for a core.
#
# usage: bench/quiet-neighbour.sh [BUILD_DIR]
#   BUILD_DIR defaults to $VORN_BUILD_DIR, else build/release.
#   Environment: VORN, VORN_BENCH (programs, default from BUILD_DIR),
#   ROUNDS (3), DURATION (10s), WARMUP (2s), HEAVY_SIZE (1024),
#   HEAVY_RATE (15000), MODES ("relay direct"), TRACE (0).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${VORN_BUILD_DIR:-$root/build/release}}
vorn=${VORN:-$build/src/vorn/vorn}
bench=${VORN_BENCH:-$build/src/programs/vorn-bench}
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
warmup=${WARMUP:-2s}
heavy_size=${HEAVY_SIZE:-1024}
heavy_rate=${HEAVY_RATE:-15000}
modes=${MODES:-relay direct}
trace=${TRACE:-0}

for bin in "$vorn" "$bench"; do
  [ -x "$bin" ] || { echo "quiet-neighbour: $bin not built (build the vorn and vorn-bench targets)" >&2; exit 1; }
done

secs() { echo "${1%s}"; }
# The heavy run covers the quiet run's warm-up and window with a second to
# spare at each end.
heavy_secs=$(($(secs "$warmup") + $(secs "$duration") + 2))

work=$(mktemp -d)
relay_pid=""
stop_relay() {
  if [ -n "$relay_pid" ]; then
    kill -TERM "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=""
  fi
}
cleanup() { stop_relay; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

start_relay() {
  "$vorn" --addr 127.0.0.1:0 --metrics-addr '' --stun-listen '' 2>"$work/relay.log" &
  relay_pid=$!
  relay_addr=""
  for _ in $(seq 1 100); do
    relay_addr=$(sed -n 's/.* listening on \(127\.0\.0\.1:[0-9]*\).*/\1/p' "$work/relay.log" | head -n1)
    [ -n "$relay_addr" ] && return 0
    sleep 0.1
  done
  echo "quiet-neighbour: the relay did not start:" >&2
  cat "$work/relay.log" >&2
  exit 1
}

field() { sed -n "s/.*\"$1\":\([0-9.e+-]*\).*/\1/p" "$2" | tail -n1; }

# run MODE NEIGHBOUR OUT: one quiet run in MODE (relay or direct) beside
# NEIGHBOUR (none, paced or flood); the quiet report goes to OUT, the heavy
# one to OUT.heavy.
run() {
  local mode=$1 neighbour=$2 out=$3 target=() heavy_pid=""
  if [ "$mode" = relay ]; then
    start_relay
    target=("$relay_addr" --relay-pid "$relay_pid")
  else
    target=(--direct)
  fi
  if [ "$neighbour" != none ]; then
    local pace=()
    [ "$neighbour" = paced ] && pace=(--rate "$heavy_rate")
    "$bench" "${target[@]}" -q --pairs 8 --size "$heavy_size" "${pace[@]}" --warmup 1s \
      --duration "${heavy_secs}s" >"$out.heavy" &
    heavy_pid=$!
    sleep 1
  fi
  "$bench" "${target[@]}" -q --pairs 10 --size 64 --rate 100 --warmup "$warmup" --duration "$duration" >"$out" &
  local quiet_pid=$!
  if [ "$trace" = 1 ]; then
    sleep "$(secs "$warmup")"
    perf sched record -a -o "$out.sched" -- sleep 2 >/dev/null 2>&1 || true
  fi
  wait "$quiet_pid"
  if [ -n "$heavy_pid" ]; then wait "$heavy_pid"; fi
  if [ "$trace" = 1 ] && [ -f "$out.sched" ]; then
    {
      if [ -n "$relay_pid" ]; then waits "$out.sched" "$relay_pid" relay; fi
      waits "$out.sched" "$quiet_pid" "quiet harness"
      waits "$out.sched" ksoftirqd "kernel softirq (ksoftirqd)"
    } >"$out.waits"
  fi
  stop_relay
}

# waits DATA PID|ksoftirqd WHO: how long the threads of PID (or the
# kernel's softirq threads, which carry loopback packets when the stack is
# busy) waited for a core once woken, and the longest they ran without
# sleeping.
waits() {
  local select=(-p "$2") name=.
  if [ "$2" = ksoftirqd ]; then select=(); name=ksoftirqd; fi
  perf sched timehist -i "$1" "${select[@]}" 2>/dev/null | awk -v name="$name" 'NR > 3 && $3 ~ name { print $5, $6 }' | sort -n |
    awk -v who="$3" '{ n++; d[n] = $1; if ($1 > 1) over++; if ($2 > run) run = $2 }
      END {
        if (n == 0) { printf "    %s: no events\n", who; exit }
        i = int(n * 0.99); if (i < 1) i = 1
        printf "    %s threads: waited for a core p99 %.3f ms, max %.3f ms, %d of %d waits over 1 ms; longest run %.3f ms\n",
          who, d[i], d[n], over, n, run }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'; }

echo "quiet-neighbour: quiet 10 pairs x 64 B x 100 msg/s; heavy 8 pairs x $heavy_size B, paced $heavy_rate msg/s" \
  "per sender or flooding; $rounds rounds of ${duration} (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
for r in $(seq 1 "$rounds"); do
  for neighbour in none paced flood; do
    for mode in $modes; do
      out="$work/$mode-$neighbour-$r"
      run "$mode" "$neighbour" "$out"
      line="round $r $mode quiet beside $neighbour: p99 $(field p99_us "$out") us, p50 $(field p50_us "$out") us"
      if [ -f "$out.heavy" ]; then
        line+="; heavy $(field msgs_per_s "$out.heavy") msg/s, loss $(field loss_ratio "$out.heavy")"
      fi
      echo "$line (load $(cut -d' ' -f1 /proc/loadavg))"
      if [ -f "$out.waits" ]; then cat "$out.waits"; fi
    done
  done
done

echo "median quiet p99 (us):"
printf '  %-7s %10s %10s %10s %8s %8s\n' mode alone paced flood paced/a flood/a
for mode in $modes; do
  declare -A p99=()
  for neighbour in none paced flood; do
    p99[$neighbour]=$(for r in $(seq 1 "$rounds"); do field p99_us "$work/$mode-$neighbour-$r"; done | median)
  done
  awk -v m="$mode" -v a="${p99[none]}" -v p="${p99[paced]}" -v f="${p99[flood]}" 'BEGIN {
    printf "  %-7s %10s %10s %10s %7.1fx %7.1fx\n", m, a, p, f, (a > 0 ? p / a : 0), (a > 0 ? f / a : 0) }'
done
echo "median heavy msg/s beside the quiet run:"
for mode in $modes; do
  for neighbour in paced flood; do
    echo "  $mode $neighbour: $(for r in $(seq 1 "$rounds"); do field msgs_per_s "$work/$mode-$neighbour-$r.heavy"; done | median)"
  done
done
