#!/bin/bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a bounded time,
# starting from its committed corpus. Exits non-zero on any crash, leak or timeout.
# Usage: tools/run-fuzzers.sh [SECONDS_PER_TARGET]   (default 60)
# The small file-format parsers of photo recovery and its fragment joiners get a third of that
# each: their inputs are short and every one is run whole and split, so they cover their ground
# quickly.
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
  # The photo and video format parsers get a third of the time each; the card-directory and Exif
  # readers are small and fast per input, so half the time suffices for them.
  case $t in
    fuzz_png | fuzz_isomedia | fuzz_tiffraw | fuzz_raf | fuzz_avi | fuzz_isosamples | fuzz_jpegentropy) t_seconds=$(( seconds / 3 > 5 ? seconds / 3 : 5 )) ;;
    fuzz_fatdir | fuzz_exfatdir | fuzz_exif) t_seconds=$(( (seconds + 1) / 2 )) ;;
    *) t_seconds=$seconds ;;
  esac
  echo "== $t: ${t_seconds}s from $seeds"
  # New inputs go to a scratch folder; the committed corpus stays as it is.
  ./build-fuzz/tests/$t -max_total_time="$t_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work/$t" "$seeds" 2>&1 | tail -n 12
  echo "== $t: passed"
done
