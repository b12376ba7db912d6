#!/usr/bin/env bash
# A region of two relays on a two-server NATS cluster, against the same
# cluster used directly and against one relay.
#
# Starts two nats-server processes with routes between them (the shipped
# settings of contrib/nats/relays.conf), relay A on the first and relay B
# on the second (the vorn program of the build directory, on free loopback
# ports), and runs with one vorn-bench workload (PAIRS pairs, SIZE-byte
# messages, unpaced):
#   region  senders on relay A, receivers on relay B: every message crosses
#           the backplane (A's batches through both servers and the route);
#           CPU of both relays and both NATS servers
#   nats    the same pairs on the NATS cluster directly (vorn-bench
#           --nats-direct: published on the first server, subscribed on the
#           second); CPU of both NATS servers
#   single  both ends on relay A alone; CPU of relay A
# and prints each run, then delivered messages/s and CPU per delivered
# message side by side. ROUNDS rounds, the three interleaved.
#
# usage: bench/region-throughput.sh [BUILD_DIR]
#   BUILD_DIR defaults to $VORN_BUILD_DIR, else build/release.
#   Environment: PAIRS (50), SIZE (1024), DURATION (10s), WARMUP (2s),
#   ROUNDS (2), THREADS (1), RATE (0: unpaced; else messages/s per sender).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${VORN_BUILD_DIR:-$root/build/release}}
vorn=$build/src/vorn/vorn
bench=$build/src/programs/vorn-bench
pairs=${PAIRS:-50}
size=${SIZE:-1024}
duration=${DURATION:-10s}
warmup=${WARMUP:-2s}
rounds=${ROUNDS:-2}
threads=${THREADS:-1}
pace=${RATE:-0}
nats_server=$(command -v nats-server || echo /usr/sbin/nats-server)

for bin in "$vorn" "$bench" "$nats_server"; do
  [ -x "$bin" ] || { echo "region-throughput: $bin not found (build vorn and vorn-bench; install nats-server)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "region-throughput: nothing listens on port $1" >&2
  return 1
}

password=pw$RANDOM$RANDOM
export VORN_NATS_RELAY_PASSWORD=$password
n1=$(free_port); c1=$(free_port); n2=$(free_port); c2=$(free_port)
start_nats() {  # name client-port cluster-port route-port
  cat >"$work/$1.conf" <<CONF
server_name: $1
listen: 127.0.0.1:$2
cluster {
  name: vorn
  listen: 127.0.0.1:$3
  routes: [ nats-route://127.0.0.1:$4 ]
}
CONF
  cat "$root/contrib/nats/relays.conf" >>"$work/$1.conf"
  "$nats_server" -c "$work/$1.conf" 2>"$work/$1.log" >/dev/null &
  pids+=($!)
}
start_nats n1 "$n1" "$c1" "$c2"
nats1_pid=${pids[-1]}
start_nats n2 "$n2" "$c2" "$c1"
nats2_pid=${pids[-1]}
wait_port "$n1"
wait_port "$n2"
url1=nats://relay:$password@127.0.0.1:$n1
url2=nats://relay:$password@127.0.0.1:$n2

start_relay() {  # name port nats-url
  "$vorn" --addr "127.0.0.1:$2" --metrics-addr= --stun-listen= --nats "$3" 2>"$work/$1.log" >/dev/null &
  pids+=($!)
  wait_port "$2"
  for _ in $(seq 1 100); do grep -q "backplane: connected" "$work/$1.log" && break; sleep 0.05; done
}
a_port=$(free_port)
start_relay a "$a_port" "$url1"
a_pid=${pids[-1]}
b_port=$(free_port)
start_relay b "$b_port" "$url2"
b_pid=${pids[-1]}
# The relays know each other (their first heartbeats).
sleep 2

common=(--pairs "$pairs" --size "$size" --duration "$duration" --warmup "$warmup" --threads "$threads" --rate "$pace" -q)
json() { grep '^{' | tail -1; }
field() { python3 -c "import json,sys; print(json.loads(sys.stdin.read())['$1'])"; }
declare -A rate cpu lost
for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  out=$("$bench" "127.0.0.1:$a_port" --receivers-at "127.0.0.1:$b_port" "${common[@]}" \
    --relay-pid "$a_pid,$b_pid,$nats1_pid,$nats2_pid")
  echo "$out" | grep -v '^{'
  rate[region.$round]=$(echo "$out" | json | field msgs_per_s)
  lost[region.$round]=$(echo "$out" | json | field loss_ratio)
  cpu[region.$round]=$(echo "$out" | json | field relay_cpu_ns_per_msg)
  out=$("$bench" --nats-direct "$url1,$url2" "${common[@]}" --relay-pid "$nats1_pid,$nats2_pid")
  echo "$out" | grep -v '^{'
  rate[nats.$round]=$(echo "$out" | json | field msgs_per_s)
  lost[nats.$round]=$(echo "$out" | json | field loss_ratio)
  cpu[nats.$round]=$(echo "$out" | json | field relay_cpu_ns_per_msg)
  out=$("$bench" "127.0.0.1:$a_port" "${common[@]}" --relay-pid "$a_pid")
  echo "$out" | grep -v '^{'
  rate[single.$round]=$(echo "$out" | json | field msgs_per_s)
  lost[single.$round]=$(echo "$out" | json | field loss_ratio)
  cpu[single.$round]=$(echo "$out" | json | field relay_cpu_ns_per_msg)
done
echo
echo "== $pairs pairs, $size-byte messages, rate $pace per sender (0: unpaced); CPU is the servers' (relays and NATS) per delivered message"
printf '%-8s %-6s %14s %14s %10s\n' run round "msg/s" "ns/msg" "lost"
for round in $(seq 1 "$rounds"); do
  for run in region nats single; do
    printf '%-8s %-6s %14.0f %14.0f %10.4f\n' "$run" "$round" "${rate[$run.$round]}" "${cpu[$run.$round]}" "${lost[$run.$round]}"
  done
done
