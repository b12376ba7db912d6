#!/usr/bin/env bash
# A local fleet of three relays, proven: homing by latency, failover after a
# SIGKILL, no flapping between two equally close relays, a rolling restart,
# and failover from a relay that goes silent (a partition).
#
# Starts three relays (the vorn program of the build directory) on loopback
# with the region ids eu, us and ap, each behind vorn-delay-proxy (TCP and
# UDP): eu's adds no delay, us's and ap's add DELAY in each direction, so
# they are equally far and eu is the closest. Then three runs of
# vorn-bench --relay-map:
#
#   1. failover: CLIENTS clients homed by latency and PAIRS cross-relay
#      pairs sending RATE messages/s each; after a few seconds eu is killed
#      with SIGKILL, left down for DOWN (several probe rounds, while its
#      clients sit on us and ap, which are equally close), then started
#      again, and the clients move back.
#   2. rolling upgrade: the same clients; eu, us and ap are restarted one
#      after another (SIGTERM, then started at once), GAP apart.
#   3. partition: the same clients; eu's proxy stops forwarding both ways,
#      keeping every connection open (SIGUSR1), for PART; vorn-bench gets
#      the same signal as a mark, and reports the time from it until 99% of
#      eu's clients are registered elsewhere (they notice through the fleet
#      client's liveness rule, 10 s without a byte).
#   4. rolling upgrade with drain: the relays run with --drain-period DRAIN;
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
# new-connection rate at most 3x the average; after a partition, 99%
# elsewhere within 13 s of it) are reported, and checked too with STRICT=1.
#
# usage: bench/local-fleet.sh [BUILD_DIR]
#   BUILD_DIR defaults to $VORN_BUILD_DIR, else build/release.
#   Environment: CLIENTS (1000), PAIRS (12), RATE (50), DELAY (20ms),
#   DOWN (12s), GAP (5s), PART (20s), REPROBE (4s), THREADS (2, of vorn-bench), STRICT (0),
#   STEPS (the runs to make: "failover rolling partition drain"),
#   DRAIN (5, seconds of --drain-period in the drain run),
#   BASE_PORT (random, below the kernel's ephemeral range: base..base+12 are
#   used, each of the three relays on TCP and UDP, its proxy on TCP),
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
part=${PART:-20}
steps=" ${STEPS:-failover rolling partition drain} "
reprobe=${REPROBE:-4s}
command -v python3 >/dev/null || { echo "local-fleet: python3 is needed for the ports and the summary" >&2; exit 1; }
# A base below the ephemeral range, where no outgoing connection of another
# process (a test beside this run) can take a port between our check and our
# bind, with base..base+12 free on TCP and UDP now.
pick_base() {
  python3 - <<'PY'
import random, socket
lo = int(open('/proc/sys/net/ipv4/ip_local_port_range').read().split()[0])
for _ in range(200):
    base = random.randrange(10000, max(10001, lo - 13))
    try:
        for off in (0, 1, 2, 10, 11, 12):
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                with socket.socket(socket.AF_INET, kind) as s:
                    s.bind(('127.0.0.1', base + off))
    except OSError:
        continue
    print(base)
    break
else:
    raise SystemExit('local-fleet: no free base port found')
PY
}
base=${BASE_PORT:-$(pick_base)}

for bin in "$vorn" "$bench" "$proxy"; do
  [ -x "$bin" ] || { echo "local-fleet: $bin not built (build vorn, vorn-bench and vorn-delay-proxy)" >&2; exit 1; }
done

work=$(mktemp -d)
declare -A relay_pid port
regions=(eu us ap)
port[eu]=$base; port[us]=$((base + 1)); port[ap]=$((base + 2))
proxy_pids=()
declare -A proxy_pid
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

# Lines in file $1 so far (0 when it does not exist yet).
log_lines() { if [ -e "$1" ]; then wc -l <"$1"; else echo 0; fi; }

# wait_ready PID LOG SKIP TEXT: waits (10 s at most) until process PID has
# written a line containing TEXT to LOG, past its first SKIP lines (those of
# earlier runs). The process's own line, not a port that answers, so a
# process that failed to bind is never mistaken for one that serves on a
# port some other process holds.
wait_ready() {
  for _ in $(seq 1 200); do
    tail -n "+$(($3 + 1))" "$2" 2>/dev/null | grep -qF -- "$4" && return 0
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  echo "local-fleet: process $1 never logged \"$4\"; the end of $2:" >&2
  tail -n 5 "$2" >&2
  return 1
}

start_relay() {  # start_relay REGION [FLAG...]
  local p=${port[$1]} log=$work/relay-$1.log skip
  skip=$(log_lines "$log")
  "$vorn" --addr "127.0.0.1:$p" --stun-listen "127.0.0.1:$p" --metrics-addr '' --region-id "$1" "${@:2}" \
    2>>"$log" &
  relay_pid[$1]=$!
  # Its last start-up line: the relay port and then the STUN port are bound.
  wait_ready "${relay_pid[$1]}" "$log" "$skip" "vorn STUN responder listening on 127.0.0.1:$p"
}

for r in "${regions[@]}"; do start_relay "$r"; done
# Every relay behind a proxy on port base+10, +11, +12: eu's adds nothing,
# us's and ap's equal delays.
for r in "${regions[@]}"; do
  d=$delay
  [ "$r" = eu ] && d=0s
  front=$((port[$r] + 10))
  skip=$(log_lines "$work/proxy.log")
  "$proxy" --listen "127.0.0.1:$front" --to "127.0.0.1:${port[$r]}" --delay "$d" 2>>"$work/proxy.log" &
  proxy_pids+=($!)
  proxy_pid[$r]=$!
  wait_ready $! "$work/proxy.log" "$skip" "vorn-delay-proxy: 127.0.0.1:$front -> "
done
front_eu=$((port[eu] + 10)); front_us=$((port[us] + 10)); front_ap=$((port[ap] + 10))
cat >"$work/map.json" <<JSON
{"relays": [
  {"region": "eu", "addr": "127.0.0.1:$front_eu", "stun": "127.0.0.1:$front_eu"},
  {"region": "us", "addr": "127.0.0.1:$front_us", "stun": "127.0.0.1:$front_us"},
  {"region": "ap", "addr": "127.0.0.1:$front_ap", "stun": "127.0.0.1:$front_ap"}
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
if [[ $steps == *" failover "* ]]; then
run_bench failover $((3 + down + 16))s
sleep 3
stop "${relay_pid[eu]}" KILL
sleep "$down"
start_relay eu
finish_bench failover
fi

# 2. rolling upgrade
if [[ $steps == *" rolling "* ]]; then
run_bench rolling $((2 + 3 * gap + 3))s
sleep 2
for r in "${regions[@]}"; do
  stop "${relay_pid[$r]}" TERM
  start_relay "$r"
  sleep "$gap"
done
finish_bench rolling
fi

# 3. partition
if [[ $steps == *" partition "* ]]; then
run_bench partition $((3 + part + 8))s
sleep 3
kill -USR1 "${proxy_pid[eu]}" "$bench_pid"
sleep "$part"
kill -USR1 "${proxy_pid[eu]}"
finish_bench partition
fi

# 4. rolling upgrade with drain: every relay restarted with --drain-period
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
if [[ $steps == *" drain "* ]] && [ "${DRAIN:-5}" != 0 ]; then
  rolling_drain "${DRAIN:-5}"
fi

python3 - "$clients" "${STRICT:-0}" "$work/partition.out" "$work/failover.out" "$work/rolling.out" "$work/drain.out" <<'PY'
import json, os, sys
fail = []
def report(path):
    if not os.path.exists(path): return None
    return json.loads([l for l in open(path) if l.startswith('{"mode":"fleet"')][-1])
clients, strict = int(sys.argv[1]), sys.argv[2] == "1"
runs = [report(p) for p in sys.argv[4:]]
a = runs[0]
print("== summary")
for name, r in zip(("failover", "rolling", "rolling with drain"), runs):
    if r is None: continue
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
if a and a['sent_homes_up'] == 0: fail.append("failover: no pair kept its homes up (PAIRS too small?)")
c = report(sys.argv[3]) or {'outages': []}
if len(c) > 1: print(f"partition: {c['on_lowest_latency']} of {c['clients']} clients homed on the lowest-latency relay (homes {c['homes_start']})")
eu = [o for o in c['outages'] if o['region'] == 'eu']
if len(c) > 1 and not eu: fail.append("partition: no client noticed eu going silent")
for o in eu:
    surv = ", ".join(f"{s['region']} peak {s['peak_per_s']:.0f}/s vs average {s['avg_per_s']:.0f}/s = {s['ratio']:.2f}x"
                     for s in o['survivors'])
    print(f"  eu silent: {o['clients']} clients lost it, 99% registered elsewhere {o['t99_mark_s']:.2f}s after the "
          f"partition ({o['t99_s']:.2f}s after the first noticed); {surv or 'no survivor took more than 10 connections'}")
    if o['t100_s'] < 0: fail.append("partition: clients of eu never registered elsewhere")
    if strict and o['clients'] >= 100 and not 0 <= o['t99_mark_s'] <= 13: fail.append(f"partition: 99% after {o['t99_mark_s']:.2f}s > 13s")
    for s in o['survivors']:
        if strict and s['connects'] >= 100 and s['ratio'] > 3: fail.append(f"partition: peak {s['ratio']:.2f}x at {s['region']}")
if len(c) > 1:
    print(f"  homes up: {c['lost_homes_up']} lost of {c['sent_homes_up']}; a home down: {c['lost_home_down']} lost "
          f"of {c['sent_home_down']}, {c['refused_home_down']} refused")
    if c['lost_homes_up'] or c['refused_homes_up']: fail.append("partition: packets lost between peers whose homes stayed up")
if a:
    between = sum(n for k, n in a['moves_by_choice'].items() if k in ('us->ap', 'ap->us'))
    print(f"failover: {between} moves by choice between the equally close us and ap while eu was down")
def peak(r):
    return max((s['ratio'] for o in r['outages'] for s in o['survivors']), default=0)
if all(runs):
    print(f"peak / average new-connection rate at the survivors: SIGKILL {peak(runs[0]):.2f}x, "
          f"rolling {peak(runs[1]):.2f}x, rolling with drain {peak(runs[2]):.2f}x (target 2x)")
for f in fail: print("FAIL", f)
sys.exit(1 if fail else 0)
PY
