#!/bin/bash
# Installs the build into a scratch prefix and checks what lands there (every file the desktop,
# man and the programs look for, and nothing else such as tests or rigs); then starts the window
# program once from the build folder and once installed, each with empty configuration and
# cache folders: the first start must copy the default pattern file into the configuration
# folder, from the copy that belongs to that program. The installed vornik-cli must find its chart
# module where the install put it.
# Usage: first-start.sh BUILD_DIR SOURCE_DIR PROGRAM_IN_BUILD_DIR MODULE_DIR
#   MODULE_DIR: the chart module's folder relative to the prefix (lib/vornik)
set -euo pipefail
build=$1 src=$2 program=$3 moduledir=$4
work=$(mktemp -d "${TMPDIR:-/var/tmp}/vornik-first-start.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
expected=$(LC_ALL=C sort <<EOF
bin/vornik
bin/vornik-cli
$moduledir/vornik-speed-charts.so
$moduledir/vornik-certificate.so
share/applications/vornik.desktop
share/icons/hicolor/scalable/apps/vornik.svg
share/man/man1/vornik-cli.1.gz
share/man/man1/vornik.1.gz
share/metainfo/org.vornik.vornik.metainfo.xml
share/vornik/PATTERNS.TXT
share/vornik/VornikHlp.html
EOF
)
installed=$(cd "$work/prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$installed" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$installed") || true
  echo "FAIL: installed files differ from the expected list (< expected, > installed)"
  exit 1
fi
gzip -t "$work/prefix/share/man/man1/"*.gz

# The installed vornik-cli draws a report's charts with the installed module (the build folder's
# copy is out of its reach: the program looks only relative to itself).
truncate -s 16M "$work/card.img"
if ! XDG_CACHE_HOME="$work/cli-cache" "$work/prefix/bin/vornik-cli" speed "$work/card.img" --direct \
  --no-range --yes --html "$work/card.html" </dev/null >"$work/cli.log" 2>&1 ||
  [ ! -s "$work/carddatapacket.bmp" ] || [ ! -s "$work/cardrange.bmp" ]; then
  cat "$work/cli.log"
  echo "FAIL: the installed vornik-cli did not write the report's charts"
  exit 1
fi
echo "installed vornik-cli: report charts drawn"

# first_start NAME PROGRAM: starts PROGRAM offscreen in an empty folder until its configuration
# folder holds PATTERNS.TXT (at most 60 s), ends it, and compares that file with DEFAULT.
first_start() {
  local home=$work/$1
  mkdir -p "$home/cwd"
  env -C "$home/cwd" -u VORNIK_DATA_DIR HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" QT_QPA_PLATFORM=offscreen "$2" --no-demo >"$home/log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    [ -s "$home/config/vornik/PATTERNS.TXT" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  if ! cmp "$3" "$home/config/vornik/PATTERNS.TXT"; then
    cat "$home/log"
    echo "FAIL: $1: the first start did not copy the default pattern file"
    exit 1
  fi
  echo "$1: default pattern file copied"
}
first_start build-folder "$program" "$src/resources/PATTERNS.TXT"
# The installed program must take its own copy: mark it so it differs from the build folder's.
sed -i '1s/$/ (installed)/' "$work/prefix/share/vornik/PATTERNS.TXT"
first_start installed "$work/prefix/bin/vornik" "$work/prefix/share/vornik/PATTERNS.TXT"
