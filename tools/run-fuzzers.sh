#!/bin/bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a bounded time,
# starting from its committed corpus. Exits non-zero on any crash, leak or timeout.
# Usage: tools/run-fuzzers.sh [SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVORNIK_FUZZ=ON -DVORNIK_BUILD_GUI=OFF \
  -DVORNIK_BUILD_BENCH=OFF -DVORNIK_WERROR=OFF >/dev/null
targets=$(ninja -C build-fuzz -t targets all | grep -oE '^fuzz_[A-Za-z0-9_]+' | sort -u)
ninja -C build-fuzz $targets
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for t in $targets; do
  seeds="tests/fuzz/corpus/${t#fuzz_}"
  mkdir -p "$work/$t"
  # The card-directory and Exif readers are small and fast per input: half the time suffices.
  case $t in
    fuzz_fatdir|fuzz_exfatdir|fuzz_exif) secs=$(( (seconds + 1) / 2 )) ;;
    *) secs=$seconds ;;
  esac
  echo "== $t: ${secs}s from $seeds"
  # New inputs go to a scratch folder; the committed corpus stays as it is.
  ./build-fuzz/tests/$t -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work/$t" "$seeds" 2>&1 | tail -n 12
  echo "== $t: passed"
done
