#!/usr/bin/env bash
# A local fleet of three relays, proven: homing by latency, failover after a
# SIGKILL, no flapping between two equally close relays, and a rolling
# restart.
#
# Starts three relays (the vorn program of the build directory) on loopback
# with the region ids eu, us and ap. eu is reached directly; us and ap
# through vorn-delay-proxy (TCP and UDP), each adding DELAY in each
# direction, so they are equally far and eu is the closest. Then two runs of
# vorn-bench --relay-map:
#
#   1. failover: CLIENTS clients homed by latency and PAIRS cross-relay
#      pairs sending RATE messages/s each; after a few seconds eu is killed
#      with SIGKILL, left down for DOWN (several probe rounds, while its
#      clients sit on us and ap, which are equally close), then started
#      again, and the clients move back.
#   2. rolling upgrade: the same clients; eu, us and ap are restarted one
#      after another (SIGTERM, then started at once), GAP apart.
#   3. rolling upgrade with drain: the relays run with --drain-period DRAIN;
#      each in turn gets SIGTERM, closes its clients spread over DRAIN, exits
#      and is started again, GAP apart. Its summary gives, per step, the
#      peak / average new-connection rate at the survivors (against the
#      failover's SIGKILL figure), the packets lost between peers whose
#      homes stayed up, and the time to 99% re-homed.
#
# Each run's report is printed; at the end a summary, checked: every client
# homed on the relay its probe found closest (and how many on eu), no packet
# lost between peers whose homes stayed up, no client going back by choice
# to a relay it had left by choice (flapping), every outage fully
# registered again. The exit status
# is 1 when a check fails. The timing targets (99% again within 3 s, peak
# new-connection rate at most 3x the average) are reported, and checked too
# with STRICT=1.
#
# usage: bench/local-fleet.sh [BUILD_DIR]
#   BUILD_DIR defaults to $VORN_BUILD_DIR, else build/release.
#   Environment: CLIENTS (1000), PAIRS (12), RATE (50), DELAY (20ms),
#   DOWN (12s), GAP (5s), REPROBE (4s), THREADS (2, of vorn-bench), STRICT (0),
#   DRAIN (5, seconds of --drain-period in run 3; 0 skips run 3),
#   BASE_PORT (random),
#   VERBOSE (a path prefix: keep every client event in PREFIX.RUN.err).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${VORN_BUILD_DIR:-$root/build/release}}
vorn=$build/src/vorn/vorn
bench=$build/src/programs/vorn-bench
proxy=$build/src/programs/vorn-delay-proxy
clients=${CLIENTS:-1000}
pairs=${PAIRS:-12}
rate=${RATE:-50}
delay=${DELAY:-20ms}
down=${DOWN:-12}
gap=${GAP:-5}
reprobe=${REPROBE:-4s}
base=${BASE_PORT:-$((20000 + RANDOM % 20000))}

for bin in "$vorn" "$bench" "$proxy"; do
  [ -x "$bin" ] || { echo "local-fleet: $bin not built (build vorn, vorn-bench and vorn-delay-proxy)" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "local-fleet: python3 is needed for the summary" >&2; exit 1; }

work=$(mktemp -d)
declare -A relay_pid port
regions=(eu us ap)
port[eu]=$base; port[us]=$((base + 1)); port[ap]=$((base + 2))
proxy_pids=()
bench_pid=""
stop() {  # stop PID [SIGNAL]: the signal (TERM), a bounded wait, then KILL
  kill -"${2:-TERM}" "$1" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  [ -n "$bench_pid" ] && stop "$bench_pid"
  for r in "${regions[@]}"; do [ -n "${relay_pid[$r]:-}" ] && stop "${relay_pid[$r]}"; done
  for p in "${proxy_pids[@]}"; do stop "$p"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until something listens on TCP port $1 of 127.0.0.1.
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "local-fleet: nothing listens on 127.0.0.1:$1" >&2
  return 1
}

start_relay() {  # start_relay REGION [FLAG...]
  local p=${port[$1]}
  "$vorn" --addr "127.0.0.1:$p" --stun-listen "127.0.0.1:$p" --metrics-addr '' --region-id "$1" "${@:2}" \
    2>>"$work/relay-$1.log" &
  relay_pid[$1]=$!
  wait_port "$p"
}

for r in "${regions[@]}"; do start_relay "$r"; done
# us and ap behind equal delays, on ports base+11 and base+12.
for r in us ap; do
  "$proxy" --listen "127.0.0.1:$((port[$r] + 10))" --to "127.0.0.1:${port[$r]}" --delay "$delay" 2>>"$work/proxy.log" &
  proxy_pids+=($!)
  wait_port $((port[$r] + 10))
done
cat >"$work/map.json" <<JSON
{"relays": [
  {"region": "eu", "addr": "127.0.0.1:${port[eu]}", "stun": "127.0.0.1:${port[eu]}"},
  {"region": "us", "addr": "127.0.0.1:$((port[us] + 10))", "stun": "127.0.0.1:$((port[us] + 10))"},
  {"region": "ap", "addr": "127.0.0.1:$((port[ap] + 10))", "stun": "127.0.0.1:$((port[ap] + 10))"}
]}
JSON

# run_bench NAME DURATION: starts vorn-bench in the background and waits
# until all its clients are registered.
run_bench() {
  "$bench" --relay-map "$work/map.json" --idle "$clients" --pairs "$pairs" --rate "$rate" --reprobe "$reprobe" \
    --duration "$2" --threads "${THREADS:-2}" --connect-timeout 120s ${VERBOSE:+-v} >"$work/$1.out" 2>"$work/$1.err" &
  bench_pid=$!
  for _ in $(seq 1 1200); do
    grep -q "homes at start" "$work/$1.out" 2>/dev/null && return 0
    kill -0 "$bench_pid" 2>/dev/null || { cat "$work/$1.err" >&2; echo "local-fleet: vorn-bench failed" >&2; exit 1; }
    sleep 0.1
  done
  echo "local-fleet: clients not registered after 120s" >&2
  exit 1
}
finish_bench() {
  wait "$bench_pid" || { cat "$work/$1.err" >&2; echo "local-fleet: vorn-bench $1 failed" >&2; exit 1; }
  bench_pid=""
  echo "== $1"
  cat "$work/$1.out"
  [ -z "${VERBOSE:-}" ] || cp "$work/$1.err" "${VERBOSE}.$1.err"
}

# 1. failover
run_bench failover $((3 + down + 16))s
sleep 3
stop "${relay_pid[eu]}" KILL
sleep "$down"
start_relay eu
finish_bench failover

# 2. rolling upgrade
run_bench rolling $((2 + 3 * gap + 3))s
sleep 2
for r in "${regions[@]}"; do
  stop "${relay_pid[$r]}" TERM
  start_relay "$r"
  sleep "$gap"
done
finish_bench rolling

# 3. rolling upgrade with drain: every relay restarted with --drain-period
# first (no clients yet), then, with the clients on, each in turn drained
# (SIGTERM, waited for until it exits after the drain) and started again.
rolling_drain() {
  local d=$1 r pid
  for r in "${regions[@]}"; do
    stop "${relay_pid[$r]}" TERM
    start_relay "$r" --drain-period "${d}s"
  done
  run_bench drain $((2 + 3 * (d + gap) + 12))s
  sleep 2
  for r in "${regions[@]}"; do
    pid=${relay_pid[$r]}
    kill -TERM "$pid"
    # The drain takes d seconds; more than twice that is a fault.
    for _ in $(seq 1 $((20 * d + 50))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then echo "local-fleet: $r still running $((2 * d + 5))s after SIGTERM" >&2; exit 1; fi
    wait "$pid" || { echo "local-fleet: $r exited with status $? after its drain" >&2; exit 1; }
    grep "vorn: drain ended" "$work/relay-$r.log" | tail -1 | sed "s/^/  $r: /"
    start_relay "$r" --drain-period "${d}s"
    sleep "$gap"
  done
  finish_bench drain
}
runs=("$work/failover.out" "$work/rolling.out")
if [ "${DRAIN:-5}" != 0 ]; then
  rolling_drain "${DRAIN:-5}"
  runs+=("$work/drain.out")
fi

python3 - "$clients" "${STRICT:-0}" "${runs[@]}" <<'PY'
import json, sys
fail = []
def report(path):
    return json.loads([l for l in open(path) if l.startswith('{"mode":"fleet"')][-1])
clients, strict = int(sys.argv[1]), sys.argv[2] == "1"
runs = [report(p) for p in sys.argv[3:]]
a = runs[0]
print("== summary")
for name, r in zip(("failover", "rolling", "rolling with drain"), runs):
    print(f"{name}: {r['on_lowest_latency']} of {r['clients']} clients homed on the lowest-latency relay "
          f"(homes {r['homes_start']})")
    # Each client homes on the relay its own probe found closest; on a
    # loaded machine a probe of eu can come back slower than the delay
    # added to us and ap, so the count on eu is reported, not required.
    if r['on_lowest_latency'] != clients:
        fail.append(f"{name}: {clients - r['on_lowest_latency']} clients not homed on their lowest-latency relay")
    for o in r['outages']:
        surv = ", ".join(f"{s['region']} peak {s['peak_per_s']:.0f}/s vs average {s['avg_per_s']:.0f}/s = {s['ratio']:.2f}x"
                         for s in o['survivors'])
        print(f"  {o['region']} down at {o['at_s']:.1f}s: {o['clients']} clients, 99% again after {o['t99_s']:.2f}s, "
              f"all after {o['t100_s']:.2f}s; {surv or 'no survivor took more than 10 connections'}")
        if o['t100_s'] < 0: fail.append(f"{name}: clients of {o['region']} never registered again")
        if strict and o['clients'] >= 100 and o['t99_s'] > 3: fail.append(f"{name}: 99% after {o['t99_s']:.2f}s > 3s")
        for s in o['survivors']:
            if strict and s['connects'] >= 100 and s['ratio'] > 3: fail.append(f"{name}: peak {s['ratio']:.2f}x at {s['region']}")
    print(f"  homes up: {r['lost_homes_up']} lost of {r['sent_homes_up']}; a home down: {r['lost_home_down']} lost "
          f"of {r['sent_home_down']}, {r['refused_home_down']} refused; moves by choice {r['moves_by_choice']}; "
          f"flapping clients {r['flapping_clients']}")
    if r['lost_homes_up'] or r['refused_homes_up']: fail.append(f"{name}: packets lost between peers whose homes stayed up")
    if r['flapping_clients']: fail.append(f"{name}: {r['flapping_clients']} clients flapped")
def peak(r):
    return max((s['ratio'] for o in r['outages'] for s in o['survivors']), default=0)
if len(runs) > 2:
    print(f"peak / average new-connection rate at the survivors: SIGKILL {peak(runs[0]):.2f}x, "
          f"rolling {peak(runs[1]):.2f}x, rolling with drain {peak(runs[2]):.2f}x (target 2x)")
if a['sent_homes_up'] == 0: fail.append("failover: no pair kept its homes up (PAIRS too small?)")
between = sum(n for k, n in a['moves_by_choice'].items() if k in ('us->ap', 'ap->us'))
print(f"failover: {between} moves by choice between the equally close us and ap while eu was down")
for f in fail: print("FAIL", f)
sys.exit(1 if fail else 0)
PY
