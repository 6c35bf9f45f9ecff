#!/bin/bash
# Proves the set-up on a clean Debian 12 instead of trusting this machine: in a fresh bookworm
# root file system it runs tools/install-deps.sh, configures, builds, runs the unit tests and
# makes the .deb; then it installs that .deb into a second fresh root, where nothing but the
# package's own Depends is present, and runs the programs there.
#
# The bare root (mmdebstrap, minbase) is cached as a tarball under $VORNIK_CI_CACHE (default
# /var/cache/vornik-ci) and rebuilt when missing or when this machine's apt sources change.
# Downloaded .debs and the compiler cache are kept there too, so later runs download and
# compile less; each run still starts from the bare root.
#
# Usage (root): .ci/clean-root.sh [SOURCE_TREE]     default: this checkout
set -euo pipefail
src=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cache=${VORNIK_CI_CACHE:-/var/cache/vornik-ci}
mkdir -p "$cache/apt-archives" "$cache/ccache"

work=$(mktemp -d /var/tmp/vornik-clean-root.XXXXXX)
mounted=()
child= # the process group running in a root, if any
cleanup() {
  local i try ok=1
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    # A process that was ending in the root may hold a mount for a moment.
    for try in 1 2 3 4 5; do
      umount "${mounted[i]}" 2>/dev/null && continue 2
      sleep 1
    done
    umount "${mounted[i]}" || ok=0
  done
  # Only a folder with nothing mounted below it is removed; --one-file-system guards the rest.
  if ((ok)); then
    rm -rf --one-file-system "$work"
  else
    echo "clean-root: left $work behind: could not unmount everything" >&2
  fi
}
on_signal() {
  if [ -n "$child" ]; then
    kill -TERM -- "-$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  exit 130
}
trap cleanup EXIT
trap on_signal INT TERM

bind() { # bind SOURCE TARGET: one mount, recorded for the trap
  mkdir -p "$2"
  mount --bind "$1" "$2"
  mounted+=("$2")
}

# ---- the bare root, cached -------------------------------------------------------------------
# Debian's suites from this machine's apt sources: the only registry reachable here.
sources=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
  'Created-By: Packages' 'Target-Of: deb' | awk '$2 ~ /^bookworm(-updates|-security)?$/' | sort -u)
if [ -z "$sources" ]; then
  echo "clean-root: no bookworm source in this machine's apt lists (run apt-get update)" >&2
  exit 1
fi
mirrors=()
while read -r uri suite component; do
  mirrors+=("deb $uri $suite $component")
done <<<"$sources"
key=$(printf '%s\n' minbase "${mirrors[@]}" | sha256sum | cut -c1-12)
tarball=$cache/bookworm-minbase-$key.tar
{
  flock 9
  if [ ! -f "$tarball" ]; then
    t=$SECONDS
    echo "-- clean-root: creating $tarball"
    # The mirror may serve a fixed snapshot whose Release files are past their date.
    # (mmdebstrap picks the output format from the name's ending.)
    mmdebstrap --quiet --variant=minbase --aptopt='Acquire::Check-Valid-Until "false"' \
      bookworm "$tarball.part.tar" "${mirrors[@]}"
    mv "$tarball.part.tar" "$tarball"
    echo "-- clean-root: bare root made in $((SECONDS - t))s"
  fi
} 9>"$cache/lock"

# new_root DIR: the bare root unpacked, with /proc, /sys and /dev of this machine and name
# resolution for the mirror.
new_root() {
  mkdir -p "$1"
  tar -xf "$tarball" -C "$1"
  cp -L /etc/resolv.conf /etc/hosts "$1/etc/"
  bind /proc "$1/proc"
  bind /sys "$1/sys"
  bind /dev "$1/dev"
  bind /dev/pts "$1/dev/pts"
  # Packages downloaded by earlier runs, linked in (not mounted: concurrent runs would wait on
  # apt's lock in a shared folder).
  find "$cache/apt-archives" -maxdepth 1 -name '*.deb' -exec cp -l -t "$1/var/cache/apt/archives" {} +
}
keep_downloads() { # keep_downloads DIR: the root's new .debs into the cache
  find "$1/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec cp -n -l -t "$cache/apt-archives" {} +
}
# in_root DIR COMMAND: runs COMMAND in the root with a login-like environment, nothing inherited
# from CI, in a process group of its own so that a signal to this script ends all of it.
in_root() {
  local root=$1 rc=0
  shift
  setsid chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    TERM=dumb CCACHE_DIR=/ccache /bin/bash -euo pipefail -c "$*" &
  child=$!
  wait "$child" || rc=$?
  child=
  return "$rc"
}

# step NAME DIR COMMAND: runs COMMAND in the root DIR with its output in a log; prints the log's
# last lines (all of the error's context when it fails) and the time taken.
step() {
  local name=$1 root=$2 log=$work/$1.log t=$SECONDS
  shift 2
  if ! in_root "$root" "$*" >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "-- clean-root: $name FAILED after $((SECONDS - t))s"
    return 1
  fi
  tail -n "${VORNIK_CLEAN_ROOT_TAIL:-4}" "$log"
  echo "-- clean-root: $name: $((SECONDS - t))s"
}

# ---- build root: install-deps, build, unit tests, package -------------------------------------
t=$SECONDS
build=$work/build-root
new_root "$build"
bind "$cache/ccache" "$build/ccache"
mkdir -p "$build/src"
# The files of the checkout as they are (tracked and new, not ignored ones such as build/).
git -C "$src" ls-files -z --cached --others --exclude-standard |
  (cd "$src" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
  tar -C "$src" --null -T - -cf - | tar -C "$build/src" -xf -
echo "-- clean-root: bare root unpacked: $((SECONDS - t))s"

step install-deps "$build" 'cd /src && ./tools/install-deps.sh'
keep_downloads "$build"
step build "$build" "cd /src && cmake -S . -B build -G Ninja && cmake --build build -j$(nproc)"
step unit-tests "$build" 'cd /src && ctest --test-dir build -L unit --output-on-failure -j2'
step package "$build" 'cd /src/build && cpack -G DEB && dpkg-deb --field vornik_*.deb Package Version Depends'

# ---- package root: only the .deb and what it depends on ---------------------------------------
t=$SECONDS
pkg=$work/package-root
new_root "$pkg"
cp "$build"/src/build/vornik_*.deb "$pkg/tmp/"
echo "-- clean-root: second bare root unpacked: $((SECONDS - t))s"
step install-package "$pkg" 'apt-get update && DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends /tmp/vornik_*.deb'
keep_downloads "$pkg"
VORNIK_CLEAN_ROOT_TAIL=20 step run-package "$pkg" 'set -x; vornik-cli --version; vornik-cli list
  # The report charts come from the packaged module, loaded with only what the package depends on.
  truncate -s 16M /tmp/card.img
  vornik-cli speed /tmp/card.img --direct --no-range --yes --html /tmp/card.html </dev/null
  test -s /tmp/carddatapacket.bmp && test -s /tmp/cardrange.bmp
  vornik --version
  # A first start copies the installed default pattern file into the configuration folder.
  QT_QPA_PLATFORM=offscreen vornik --no-demo >/tmp/vornik.log 2>&1 &
  pid=$!
  for _ in $(seq 300); do [ -s ~/.config/vornik/PATTERNS.TXT ] && break; sleep 0.1; done
  kill $pid; wait $pid || true
  cmp /usr/share/vornik/PATTERNS.TXT ~/.config/vornik/PATTERNS.TXT || { cat /tmp/vornik.log; exit 1; }'
