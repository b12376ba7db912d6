#!/usr/bin/env bash
# A flooding client held to --client-rate, and what it does to a quiet pair
# on the same relay.
#
# Starts the relay (the vorn program of the build directory, on free
# loopback ports, metrics on) with --client-rate RATE, then runs at once
#   - a flooder: vorn-bench with one pair sending SIZE-byte messages as fast
#     as TCP allows (its warm-up spends the burst), and
#   - a quiet pair: vorn-bench with one pair sending 64-byte messages 100
#     times a second, reporting its latency percentiles,
# and afterwards the quiet pair alone on a fresh relay. Prints the flooder's
# delivered payload rate and the relay's frame-byte rate it implies, the
# relay's slow_client drops and pause counters, and the quiet pair's p99
# with and without the flooder.
#
# usage: bench/client-rate.sh [BUILD_DIR]
#   BUILD_DIR defaults to $VORN_BUILD_DIR, else build/release.
#   Environment: RATE (1000000 bytes/s), SIZE (16384), DURATION (10s),
#   WARMUP (3s).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${VORN_BUILD_DIR:-$root/build/release}}
vorn=$build/src/vorn/vorn
bench=$build/src/programs/vorn-bench
rate=${RATE:-1000000}
size=${SIZE:-16384}
duration=${DURATION:-10s}
warmup=${WARMUP:-3s}

for bin in "$vorn" "$bench"; do
  [ -x "$bin" ] || { echo "client-rate: $bin not built (build the vorn and vorn-bench targets)" >&2; exit 1; }
done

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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts a fresh relay with the given flags; sets relay_pid, relay_addr, metrics_port.
start_relay() {
  metrics_port=$(free_port)
  "$vorn" --addr 127.0.0.1:0 --metrics-addr "127.0.0.1:$metrics_port" --stun-listen '' "$@" 2>"$work/relay.log" &
  relay_pid=$!
  relay_addr=""
  for _ in $(seq 1 100); do
    relay_addr=$(sed -n 's/.* listening on \(127\.0\.0\.1:[0-9]*\).*/\1/p' "$work/relay.log" | head -n1)
    [ -n "$relay_addr" ] && grep -q "metrics: serving" "$work/relay.log" && return 0
    sleep 0.1
  done
  echo "client-rate: the relay did not start:" >&2
  cat "$work/relay.log" >&2
  exit 1
}

metric() { curl -s "http://127.0.0.1:$metrics_port/metrics" | awk -v n="$1" '$1 == n { print $2 }'; }
field() { sed -n "s/.*\"$1\":\([0-9.e+-]*\).*/\1/p" "$2" | tail -n1; }

quiet_pair() {
  "$bench" "$relay_addr" -q --pairs 1 --size 64 --rate 100 --duration "$duration" --warmup "$warmup" >"$1"
}

start_relay --client-rate "$rate"
"$bench" "$relay_addr" -q --pairs 1 --size "$size" --duration "$duration" --warmup "$warmup" >"$work/flood.out" &
flood_pid=$!
quiet_pair "$work/quiet-flood.out"
wait "$flood_pid"
slow=$(metric 'qel_vorn_dropped_packets_total{reason="slow_client"}')
pauses=$(metric qel_vorn_client_rate_paused_total)
paused=$(metric qel_vorn_client_rate_paused_seconds_total)
stop_relay

start_relay --client-rate "$rate"
quiet_pair "$work/quiet-alone.out"
stop_relay

msgs=$(field msgs_per_s "$work/flood.out")
echo "flooder: $(tail -n1 "$work/flood.out")"
echo "quiet pair with flooder: $(tail -n1 "$work/quiet-flood.out")"
echo "quiet pair alone:        $(tail -n1 "$work/quiet-alone.out")"
awk -v msgs="$msgs" -v size="$size" -v rate="$rate" 'BEGIN {
  frame = size + 32 + 7
  printf "flooder frame bytes/s: %.0f (%.3f of --client-rate %d)\n", msgs * frame, msgs * frame / rate, rate }'
echo "slow_client drops: $slow; reader pauses: $pauses, $paused s paused"
echo "quiet pair p99: with flooder $(field p99_us "$work/quiet-flood.out") us, alone $(field p99_us "$work/quiet-alone.out") us"
