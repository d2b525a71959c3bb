#!/usr/bin/env bash
# run-fuzzers.sh <build dir> <seconds>: runs every fuzz target of the build for a bounded time,
# starting from its seed corpus in fuzz/corpus/<name>/ when there is one. Any crash, leak or
# sanitizer report fails the run.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$build" -j "$(nproc)" --target fuzzers
shopt -s nullglob
status=0
for bin in "$build"/bin/fuzz/*_fuzz; do
  name=$(basename "$bin" _fuzz)
  work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  echo "fuzzing $name for ${seconds}s"
  if ! (cd "$work" && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
        corpus "${seeds[@]}" >"$work/log" 2>&1); then
    echo "fuzz target $name failed:"
    tail -60 "$work/log"
    status=1
  fi
done
exit $status
