# Sourced by the build and test scripts: the compiler cache settings, the job counts and the
# stage timer.

# Relative paths in the cache keys, so clones in other folders share one cache; the tests'
# precompiled header is cached as well.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
jobs="${TONEWELL_JOBS:-$(nproc)}"

# TONEWELL_WARNINGS_AS_ERRORS=ON (scripts/test.sh sets it for its trees): a warning in our own
# code stops the build. Unset, a tree keeps what it was configured with (off by default).
werror_args=()
[ -z "${TONEWELL_WARNINGS_AS_ERRORS:-}" ] || werror_args=(-DTONEWELL_WARNINGS_AS_ERRORS="$TONEWELL_WARNINGS_AS_ERRORS")

# Test processes of a sanitizer tree take up to about 1.5 GB each (a ThreadSanitizer one up to
# 2 GB): no more at once than memory holds.
mem_gb=$(awk '/^MemTotal:/ {print int($2 / 1048576)}' /proc/meminfo)
test_jobs=$(( mem_gb / 2 ))
[ "$test_jobs" -ge 1 ] || test_jobs=1
[ "$test_jobs" -le "$jobs" ] || test_jobs=$jobs

# timed <label> <command...>: runs the command; when TONEWELL_STAGE_TIMES names a file, adds
# "<seconds> <label> <ok|failed>" to it, so the whole run can print where its time went
# (TONEWELL_STAGE_NOTE is added to the label).
timed() {
  local label="$1${TONEWELL_STAGE_NOTE:-}"; shift
  local start=$SECONDS status=0
  "$@" || status=$?
  if [ -n "${TONEWELL_STAGE_TIMES:-}" ]; then
    printf '%d\t%s\t%s\n' $(( SECONDS - start )) "$label" "$([ $status -eq 0 ] && echo ok || echo failed)" \
      >> "$TONEWELL_STAGE_TIMES"
  fi
  return $status
}

# GCC 12's sanitizer runtimes now and then meet their own shadow memory when the kernel
# randomises mmap with more than 28 bits; their processes then run under `setarch -R` (no
# address randomisation for that process tree only, no root needed). The build too: the test
# discovery runs every test binary while the tree builds.
sanitizer_runner=()
rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)
if [ "$rnd_bits" -gt 28 ] && setarch "$(uname -m)" -R true 2>/dev/null; then
  sanitizer_runner=(setarch "$(uname -m)" -R)
fi
