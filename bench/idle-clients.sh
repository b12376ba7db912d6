#!/usr/bin/env bash
# Relay memory per idle registered client.
#
# Starts the relay (the vorn program of the build directory, on a free
# loopback port, without metrics endpoint or STUN responder), reads its
# resident memory (VmRSS in /proc/<pid>/status), registers CLIENTS idle
# clients from GENERATORS vorn-bench --idle processes (each process may hold
# at most 20,000 open files), reads VmRSS again once all are registered, and
# prints the difference per client in KiB.
#
# With TLS=1 the relay serves TLS (a throw-away self-signed ECDSA P-256
# certificate made with openssl) and the clients connect with --tls
# --insecure.
#
# usage: bench/idle-clients.sh [BUILD_DIR]
#   BUILD_DIR defaults to $VORN_BUILD_DIR, else build/release.
#   Environment: CLIENTS (15000), GENERATORS (2), TLS (0).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${VORN_BUILD_DIR:-$root/build/release}}
vorn=$build/src/vorn/vorn
bench=$build/src/programs/vorn-bench
clients=${CLIENTS:-15000}
generators=${GENERATORS:-2}

for bin in "$vorn" "$bench"; do
  [ -x "$bin" ] || { echo "idle-clients: $bin not built (build the vorn and vorn-bench targets)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
relay_pid=""
stop() {  # stop PID: TERM, a bounded wait, then KILL
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  for p in "${pids[@]}"; do stop "$p"; done
  [ -n "$relay_pid" ] && stop "$relay_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

relay_tls=()
client_tls=()
if [ "${TLS:-0}" = 1 ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  relay_tls=(--tls-cert "$work/cert.pem" --tls-key "$work/key.pem")
  client_tls=(--tls --insecure)
fi

"$vorn" --addr 127.0.0.1:0 --metrics-addr '' --stun-listen '' "${relay_tls[@]}" 2>"$work/relay.log" &
relay_pid=$!
addr=""
for _ in $(seq 1 100); do
  addr=$(sed -n 's/.* listening on \(127\.0\.0\.1:[0-9]*\).*/\1/p' "$work/relay.log" | head -n1)
  [ -n "$addr" ] && break
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$addr" ] || { echo "idle-clients: the relay did not start:" >&2; cat "$work/relay.log" >&2; exit 1; }

rss() { awk -v f="$2" '$1 == f":" { print $2 }' "/proc/$1/status"; }
sleep 1
before=$(rss "$relay_pid" VmRSS)
echo "idle-clients: relay $addr (pid $relay_pid, TLS ${TLS:-0}), VmRSS before: $before KiB"

per=$(( clients / generators ))
for i in $(seq 1 "$generators"); do
  n=$per
  [ "$i" -eq "$generators" ] && n=$(( clients - per * (generators - 1) ))
  "$bench" "$addr" --idle "$n" -q --connect-timeout 120s "${client_tls[@]}" >"$work/gen$i.out" 2>"$work/gen$i.err" &
  pids+=($!)
done

# Every generator prints one JSON line once its clients are registered.
deadline=$(( $(date +%s) + 150 ))
for i in $(seq 1 "$generators"); do
  until grep -q '^{' "$work/gen$i.out" 2>/dev/null; do
    if [ "$(date +%s)" -gt "$deadline" ] || ! kill -0 "${pids[$((i - 1))]}" 2>/dev/null; then
      echo "idle-clients: generator $i did not finish registering:" >&2
      cat "$work/gen$i.out" "$work/gen$i.err" >&2
      exit 1
    fi
    sleep 0.2
  done
  grep -q '"ok":true' "$work/gen$i.out" || { echo "idle-clients: generator $i failed:" >&2; cat "$work/gen$i.out" "$work/gen$i.err" >&2; exit 1; }
done
registered=0
for i in $(seq 1 "$generators"); do
  r=$(grep -o '"registered":[0-9]*' "$work/gen$i.out" | cut -d: -f2)
  registered=$(( registered + r ))
done

sleep 2  # let the relay settle
after=$(rss "$relay_pid" VmRSS)
hwm=$(rss "$relay_pid" VmHWM)
fds=$(ls "/proc/$relay_pid/fd" | wc -l)
echo "idle-clients: $registered clients registered; relay VmRSS after: $after KiB (peak $hwm KiB, $fds open files)"
awk -v b="$before" -v a="$after" -v n="$registered" \
  'BEGIN { printf "idle-clients: %.2f KiB of relay RSS per idle client\n", (a - b) / n }'
