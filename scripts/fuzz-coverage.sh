#!/usr/bin/env bash
# Line coverage of the code each fuzz target aims at: builds the corpus
# replay programs with clang 19's source-based coverage (build/fuzz-cov),
# replays each target's checked-in corpus plus what fuzzing added under
# build/fuzz/corpus/<target>/, and prints llvm-cov's report for the target's
# own source files.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --coverage

build=build/fuzz-cov
jobs=${FUZZ_JOBS:-${JOBS:-$(nproc)}}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 -DVORN_FUZZ=replay \
  -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null

declare -A aims=(
  [frame_reader]="src/relay/frame_reader.cc src/protocol/frame.cc"
  [stun]="src/stun/codec.cc"
  [negotiate]="src/metrics/handler.cc"
  [popkey]="src/protocol/popkey.cc src/protocol/pop.cc"
  [flags]="src/vorn/flags.cc"
  [metrics_http]="src/vorn/serve_metrics.cc"
  [allow_list]="src/relay/admission/allow_list.cc"
  [relay_map]="src/client/relay_map.cc"
)
all_targets=(frame_reader stun negotiate popkey flags metrics_http allow_list relay_map)
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"
replays=()
for t in "${targets[@]}"; do replays+=("replay_$t"); done
cmake --build "$build" -j "$jobs" --target "${replays[@]}"

for t in "${targets[@]}"; do
  prof=$build/prof/$t
  rm -rf "$prof"
  mkdir -p "$prof"
  dirs=(fuzz/corpus/"$t")
  [ -d build/fuzz/corpus/"$t" ] && [ -n "$(ls -A build/fuzz/corpus/"$t")" ] && dirs+=(build/fuzz/corpus/"$t")
  # The replay's own lines are kept aside, and shown when it fails.
  if ! LLVM_PROFILE_FILE="$prof/%p.profraw" "$build/fuzz/replay_$t" "${dirs[@]}" 2>"$prof/replay.log"; then
    cat "$prof/replay.log" >&2
    echo "fuzz-coverage: replay_$t failed on its corpus (above)" >&2
    exit 1
  fi
  llvm-profdata-19 merge -sparse "$prof"/*.profraw -o "$prof/merged.profdata"
  echo "== $t ($(find "${dirs[@]}" -type f | wc -l) inputs)"
  read -r -a sources <<<"${aims[$t]}"
  llvm-cov-19 report "$build/fuzz/replay_$t" -instr-profile="$prof/merged.profdata" "${sources[@]}" |
    sed -n '/^Filename/,$p'
done
