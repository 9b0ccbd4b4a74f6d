#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a short time from
# its seed corpus: the model-file reader, impulse-response files through the cabinet and the
# reverb, the controller fed page messages, the controller started on damaged stored files,
# junk on the page bridge's socket, and WebAssembly modules through our own runtime.
# Usage: scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
dir="$root/build/fuzz"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-time_macros}"
# Relative paths in the cache keys, so clones in other folders share one cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTONEWELL_FUZZ=ON -DTONEWELL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" --target nam_model_fuzz impulse_file_fuzz ui_message_fuzz stored_files_fuzz bridge_socket_fuzz wasm_module_fuzz -j "${TONEWELL_JOBS:-$(nproc)}"

work="$dir/fuzz-corpus/nam_model_fuzz"
mkdir -p "$work"
cp "$root"/tests/nam/fuzz/corpus/*.json "$work"/
"$dir/tests/nam/nam_model_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 "$work"

work="$dir/fuzz-corpus/impulse_file_fuzz"
mkdir -p "$work"
cp "$root"/tests/cab/fuzz/corpus/*.bin "$work"/
"$dir/tests/cab/impulse_file_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=16384 "$work"

# Page messages: the hand-made flows, one bare message per registered type, and a dictionary
# of the words the controller's sources quote (types, keys, effect and setting names).
fuzzer="$dir/tests/controller/ui_message_fuzz"
work="$dir/fuzz-corpus/ui_message_fuzz"
mkdir -p "$work"
cp "$root"/tests/controller/fuzz/corpus/*.txt "$work"/
QV_UI_FUZZ_LIST_TYPES=1 "$fuzzer" | while read -r type; do
  printf '{"type":"%s"}' "$type" > "$work/type-$type"
done
dict="$dir/ui_message.dict"
grep -rhoE '"[A-Za-z_][A-Za-z0-9_.:-]{1,47}"' "$root/controller" "$root/effects" --include='*.cpp' --include='*.h' |
  sort -u | sed 's/"/\\"/g; s/^/"/; s/$/"/' > "$dict"
# The harness's own line words.
printf '"%s"\n' "zip:" "state:" "midi:" "save" "@Z" >> "$dict"
# Leaks are checked once, at exit, after the controller and its threads are gone: a check
# after each input runs while worker and retire threads are starting, freeing or exiting,
# and the leak checker misses what such a thread holds.
"$fuzzer" -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=8192 -dict="$dict" -detect_leaks=0 "$work"

# Stored files: a controller per input on a fresh data folder (about ten inputs a second).
work="$dir/fuzz-corpus/stored_files_fuzz"
mkdir -p "$work"
cp "$root"/tests/controller/fuzz/stored-corpus/* "$work"/
"$dir/tests/controller/stored_files_fuzz" -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=16384 -detect_leaks=0 "$work"

work="$dir/fuzz-corpus/bridge_socket_fuzz"
mkdir -p "$work"
cp "$root"/tests/bridge/fuzz/corpus/* "$work"/
"$dir/tests/bridge/bridge_socket_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=8192 -len_control=10 \
  -dict="$root/tests/bridge/fuzz/bridge_socket.dict" "$work"

# WebAssembly modules: the seeds are the runtime's test fixtures, assembled here (no binary
# module is kept in the sources).
work="$dir/fuzz-corpus/wasm_module_fuzz"
mkdir -p "$work"
for wat in "$root"/tests/wasm/fixtures/*.wat; do
  wat2wasm "$wat" -o "$work/$(basename "$wat" .wat).wasm"
done
"$dir/tests/wasm/wasm_module_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 "$work"
