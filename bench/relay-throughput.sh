#!/usr/bin/env bash
# Relay throughput against the ceiling of this machine.
#
# Starts the relay (the vorn program of the build directory, on a free
# loopback port, without metrics endpoint or STUN responder), runs vorn-bench
# through it and then vorn-bench --direct with the same workload (no relay),
# and prints both and their ratio: for the default workload (50 pairs, 1 KiB
# messages, 10 s), for 64-byte and 16 KiB messages, and at half of the
# relay's measured saturation rate, where it reports losses and the p99
# latency against the direct p99.
#
# The scheduler places the relay and the generator freely. With PIN=1, on a
# machine with two or more cores, the generator runs on core 0 and the relay
# on the others (taskset), in both modes, so that neither takes the other's
# core; the relay then runs one event loop per core it was given.
#
# usage: bench/relay-throughput.sh [BUILD_DIR]
#   BUILD_DIR defaults to $VORN_BUILD_DIR, else build/release.
#   Environment: PAIRS (50), DURATION (10s), WARMUP (2s), THREADS (1),
#   PIN (0), SIZES ("1024 64 16384": the message sizes compared; the half
#   saturation run needs 1024 among them).
#
# Relay runs also report the relay's CPU time in the measured window per
# delivered message (vorn-bench --relay-pid).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${VORN_BUILD_DIR:-$root/build/release}}
vorn=$build/src/vorn/vorn
bench=$build/src/programs/vorn-bench
pairs=${PAIRS:-50}
duration=${DURATION:-10s}
warmup=${WARMUP:-2s}
threads=${THREADS:-1}
cores=$(nproc)
relay_on=()
bench_on=()
if [ "${PIN:-0}" = 1 ] && [ "$cores" -ge 2 ]; then
  relay_on=(taskset -c "1-$((cores - 1))")
  bench_on=(taskset -c 0)
fi

for bin in "$vorn" "$bench"; do
  [ -x "$bin" ] || { echo "relay-throughput: $bin not built (build the vorn and vorn-bench targets)" >&2; exit 1; }
done

work=$(mktemp -d)
relay_pid=""
stop_relay() {
  if [ -n "$relay_pid" ]; then
    kill -TERM "$relay_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$relay_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=""
  fi
}
cleanup() { stop_relay; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts a fresh relay; sets relay_pid and relay_addr.
start_relay() {
  "${relay_on[@]}" "$vorn" --addr 127.0.0.1:0 --metrics-addr '' --stun-listen '' 2>"$work/relay.log" &
  relay_pid=$!
  relay_addr=""
  for _ in $(seq 1 100); do
    relay_addr=$(sed -n 's/.* listening on \(127\.0\.0\.1:[0-9]*\).*/\1/p' "$work/relay.log" | head -n1)
    [ -n "$relay_addr" ] && return 0
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "relay-throughput: the relay did not start:" >&2
  cat "$work/relay.log" >&2
  exit 1
}

# CPU seconds (user + system) the relay has used so far.
relay_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$relay_pid/stat"
}

# The number for "key" in the JSON line of a vorn-bench output file.
jnum() { grep -o "\"$2\":[-0-9.e]*" "$1" | tail -n1 | cut -d: -f2; }

# Seconds of a duration text, for the time bound of one run.
secs() { awk -v d="$1" 'BEGIN { n = d + 0; if (d ~ /ms$/) n /= 1000; else if (d ~ /m$/) n *= 60; print int(n) + 1 }'; }
run_limit=$(( $(secs "$duration") + $(secs "$warmup") + 90 ))

# run NAME MODE SIZE RATE: one vorn-bench run; output in $work/NAME.out.
run() {
  local name=$1 mode=$2 size=$3 rate=$4 out=$work/$1.out
  local args=(--pairs "$pairs" --size "$size" --duration "$duration" --warmup "$warmup" --threads "$threads" --rate "$rate" -q)
  if [ "$mode" = relay ]; then
    start_relay
    local cpu0; cpu0=$(relay_cpu)
    timeout -k 5 "$run_limit" "${bench_on[@]}" "$bench" "$relay_addr" "${args[@]}" --relay-pid "$relay_pid" >"$out" || { echo "relay-throughput: $name failed" >&2; cat "$out" >&2; exit 1; }
    local cpu1; cpu1=$(relay_cpu)
    echo "  relay process cpu: $(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { printf "%.2fs", b - a }') over the whole run" >>"$out"
    stop_relay
  else
    timeout -k 5 "$run_limit" "${bench_on[@]}" "$bench" --direct "${args[@]}" >"$out" || { echo "relay-throughput: $name failed" >&2; cat "$out" >&2; exit 1; }
  fi
  grep -v '^{' "$out"
  grep '^{' "$out"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }

compare() {  # compare SIZE LABEL
  local size=$1 label=$2
  echo "== $label: $pairs pairs, $size-byte messages, $duration after $warmup warm-up, $threads generator thread(s) =="
  run "relay-$size" relay "$size" 0
  run "direct-$size" direct "$size" 0
  local r d
  r=$(jnum "$work/relay-$size.out" msgs_per_s)
  d=$(jnum "$work/direct-$size.out" msgs_per_s)
  echo "ratio relay/direct ($label): $(ratio "$r" "$d")"
  echo
}

echo "relay-throughput: $vorn, $bench on $cores cores"
if [ ${#relay_on[@]} -gt 0 ]; then
  echo "pinned: the generator on core 0, the relay on cores 1-$((cores - 1))"
fi
echo
sizes=${SIZES:-1024 64 16384}
for size in $sizes; do
  case $size in
    1024) compare 1024 "default workload" ;;
    64) compare 64 "64-byte messages" ;;
    16384) compare 16384 "16 KiB messages" ;;
    *) compare "$size" "$size-byte messages" ;;
  esac
done
[ -f "$work/relay-1024.out" ] || exit 0

# Half of the relay's saturation rate on the default workload.
sat=$(jnum "$work/relay-1024.out" msgs_per_s)
rate=$(awk -v s="$sat" -v p="$pairs" 'BEGIN { printf "%.0f", s / 2 / p }')
echo "== half saturation: $rate msg/s per sender ($pairs pairs, 1024-byte messages; relay saturation $sat msg/s) =="
run half-relay relay 1024 "$rate"
run half-direct direct 1024 "$rate"
lost=$(jnum "$work/half-relay.out" lost)
rp99=$(jnum "$work/half-relay.out" p99_us)
dp99=$(jnum "$work/half-direct.out" p99_us)
echo "half saturation: relay lost $lost, relay p99 ${rp99}us, direct p99 ${dp99}us, p99 ratio relay/direct $(ratio "$rp99" "$dp99")"
echo
echo "summary:"
for size in $sizes; do
  echo "  $size B  relay/direct $(ratio "$(jnum "$work/relay-$size.out" msgs_per_s)" "$(jnum "$work/direct-$size.out" msgs_per_s)"), relay cpu $(jnum "$work/relay-$size.out" relay_cpu_ns_per_msg) ns per delivered message, lost $(jnum "$work/relay-$size.out" lost)"
done
echo "  half saturation: lost $lost (target 0), p99 relay/direct $(ratio "$rp99" "$dp99") (target <= 2)"
