#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a short time from
# its seed corpus: the model-file reader, impulse-response files through the cabinet and the
# reverb, the controller fed page messages, the controller started on damaged stored files,
# junk on the page bridge's socket, and WebAssembly modules through our own runtime. The
# fuzzers run side by side (each is one process on one core); their output goes to
# build/fuzz/logs and is printed for a fuzzer that fails.
# Usage: scripts/fuzz.sh [--build-only|--run-only] [seconds-per-target]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/common.sh"
phase=all
case "${1:-}" in
  --build-only) phase=build; shift ;;
  --run-only) phase=run; shift ;;
esac
seconds="${1:-20}"
dir="$root/build/fuzz"
fuzzers=(nam_model_fuzz impulse_file_fuzz ui_message_fuzz stored_files_fuzz bridge_socket_fuzz wasm_module_fuzz)
if [ "$phase" != run ]; then
  CC=clang CXX=clang++ timed "fuzz configure" cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTONEWELL_FUZZ=ON -DTONEWELL_BUILD_BENCHMARKS=OFF "${werror_args[@]}" >/dev/null
  timed "fuzz build" cmake --build "$dir" --target "${fuzzers[@]}" -j "$jobs"
fi
[ "$phase" != build ] || exit 0

corpus() {
  local work="$dir/fuzz-corpus/$1"
  mkdir -p "$work"
  echo "$work"
}

work=$(corpus nam_model_fuzz)
cp "$root"/tests/nam/fuzz/corpus/*.json "$work"/
work=$(corpus impulse_file_fuzz)
cp "$root"/tests/cab/fuzz/corpus/*.bin "$work"/
# Page messages: the hand-made flows, one bare message per registered type, and a dictionary
# of the words the controller's sources quote (types, keys, effect and setting names).
work=$(corpus ui_message_fuzz)
cp "$root"/tests/controller/fuzz/corpus/*.txt "$work"/
QV_UI_FUZZ_LIST_TYPES=1 "$dir/tests/controller/ui_message_fuzz" | while read -r type; do
  printf '{"type":"%s"}' "$type" > "$work/type-$type"
done
dict="$dir/ui_message.dict"
grep -rhoE '"[A-Za-z_][A-Za-z0-9_.:-]{1,47}"' "$root/controller" "$root/effects" --include='*.cpp' --include='*.h' |
  sort -u | sed 's/"/\\"/g; s/^/"/; s/$/"/' > "$dict"
# The harness's own line words.
printf '"%s"\n' "zip:" "state:" "midi:" "save" "@Z" >> "$dict"
work=$(corpus stored_files_fuzz)
cp "$root"/tests/controller/fuzz/stored-corpus/* "$work"/
work=$(corpus bridge_socket_fuzz)
cp "$root"/tests/bridge/fuzz/corpus/* "$work"/
# WebAssembly modules: the seeds are the runtime's test fixtures, assembled here (no binary
# module is kept in the sources).
work=$(corpus wasm_module_fuzz)
for wat in "$root"/tests/wasm/fixtures/*.wat; do
  wat2wasm "$wat" -o "$work/$(basename "$wat" .wat).wasm"
done

c="$dir/fuzz-corpus"
declare -A args=(
  [nam_model_fuzz]="$dir/tests/nam/nam_model_fuzz -rss_limit_mb=2048 -max_len=65536 $c/nam_model_fuzz"
  [impulse_file_fuzz]="$dir/tests/cab/impulse_file_fuzz -rss_limit_mb=2048 -max_len=16384 $c/impulse_file_fuzz"
  # Leaks are checked once, at exit, after the controller and its threads are gone: a check
  # after each input runs while worker and retire threads are starting, freeing or exiting,
  # and the leak checker misses what such a thread holds.
  [ui_message_fuzz]="$dir/tests/controller/ui_message_fuzz -rss_limit_mb=4096 -max_len=8192 -dict=$dict -detect_leaks=0 $c/ui_message_fuzz"
  # Stored files: a controller per input on a fresh data folder (about ten inputs a second).
  [stored_files_fuzz]="$dir/tests/controller/stored_files_fuzz -rss_limit_mb=4096 -max_len=16384 -detect_leaks=0 $c/stored_files_fuzz"
  [bridge_socket_fuzz]="$dir/tests/bridge/bridge_socket_fuzz -rss_limit_mb=2048 -max_len=8192 -len_control=10 -dict=$root/tests/bridge/fuzz/bridge_socket.dict $c/bridge_socket_fuzz"
  [wasm_module_fuzz]="$dir/tests/wasm/wasm_module_fuzz -rss_limit_mb=2048 -max_len=65536 $c/wasm_module_fuzz"
)

run_all() {
  local logs="$dir/logs" f failed=0
  mkdir -p "$logs"
  declare -A pids=()
  for f in "${fuzzers[@]}"; do
    # shellcheck disable=SC2086
    ${args[$f]} -max_total_time="$seconds" > "$logs/$f.log" 2>&1 &
    pids[$f]=$!
  done
  for f in "${fuzzers[@]}"; do
    if wait "${pids[$f]}"; then
      echo "fuzz: $f: $(grep -E 'DONE|Done' "$logs/$f.log" | tail -1)"
    else
      echo "== fuzz: $f failed; its log:"
      tail -n 80 "$logs/$f.log"
      failed=1
    fi
  done
  return $failed
}
timed "fuzz run" run_all
