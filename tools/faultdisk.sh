#!/bin/bash
# Attaches the faultdisk rig to a loop device for scripts and benchmarks, and takes down exactly
# what it attached. Needs root, /dev/fuse and loop devices.
#
#   faultdisk.sh attach [--sector-size 512|4096] [--partscan] --image FILE [faultdisk options]
#       prints the loop node, e.g. /dev/loop3. faultdisk options (sectors of 512 bytes, whatever
#       --sector-size; ranges inclusive, options marked * may be repeated):
#         --size BYTES                 claimed size; past the image offsets wrap round (fake capacity)
#         --limbo zero|stale           past the image writes are dropped, reads give zeros or stale bytes
#         --cache MIB[:keep]           write-back cache in front of the whole card serving the last
#                                      MIB MiB written; emptied when the rig's file is reopened unless :keep
#         --cache-beyond MIB[:keep]    the same for writes past the real size only (a fake card that
#                                      fools a probe writing past the boundary); writes below the real
#                                      size go straight to the medium. Not together with --cache
#         --bad FIRST-LAST[:r|w|rw] *  EIO on read, write or both
#         --slow FIRST-LAST:USEC_PER_MIB *  extra delay for transfers there
#         --vanish-after MIB, --vanish-errno eio|enxio  every request fails after MIB MiB of traffic
#         --flaky FIRST-LAST:PERCENT * reads touching the range fail with EIO with that probability,
#                                      one draw per request; writes always work
#         --seed N                     seed of the --flaky draws (default 1): the same seed and the
#                                      same requests give the same failures
#         --flip FIRST-LAST *          each sector there reads back with one bit flipped, always the
#                                      same bit; what is stored stays as written
#         --stop-storing-after MIB     silently read-only: once MIB MiB have been written, writes are
#                                      acknowledged but no longer stored (nor cached); reads give the
#                                      older data
#         --slc MIB:USEC_PER_MIB[:IDLE_MS]  SLC-style cache: the first MIB MiB of a burst of writes go at
#                                      full speed, the rest at USEC_PER_MIB; after IDLE_MS (default
#                                      1000) without a write the next burst is fast again (no partial
#                                      refill)
#   faultdisk.sh stats NODE      what the faults did so far, "name value" lines: flaky_failures,
#                                flipped_sectors, written_bytes, unstored_bytes, slc_slept_us, slow_slept_us
#   faultdisk.sh detach NODE     detaches NODE, unmounts the rig, ends its process (only if attached here)
#   faultdisk.sh vanish NODE     the device drops off: every later request fails
#   faultdisk.sh freeze NODE     the rig stops answering (I/O blocks until abort)
#   faultdisk.sh abort NODE      aborts the FUSE connection: blocked and later I/O fails with EIO
#
# The rig binary is $FAULTDISK, else build/faultdisk in this repository, else faultdisk on PATH.
# State (what was attached where) lives in $FAULTDISK_STATE_DIR (default /run/vornik-faultdisk).
set -euo pipefail

STATE_DIR=${FAULTDISK_STATE_DIR:-/run/vornik-faultdisk}
BOUND=10 # seconds any single wait may take

die() { echo "faultdisk.sh: $*" >&2; exit 1; }

find_rig() {
  if [ -n "${FAULTDISK:-}" ]; then echo "$FAULTDISK"; return; fi
  local here; here=$(cd "$(dirname "$0")/.." && pwd)
  if [ -x "$here/build/faultdisk" ]; then echo "$here/build/faultdisk"; return; fi
  command -v faultdisk || die "faultdisk not built (set FAULTDISK=path)"
}

# The fuse control file system holds each connection's abort switch.
ensure_fusectl() {
  mountpoint -q /sys/fs/fuse/connections || mount -t fusectl fusectl /sys/fs/fuse/connections 2>/dev/null || true
}

connection_of() { # mount point -> /sys/fs/fuse/connections/N
  local dev; dev=$(mountpoint -d "$1") || return 1
  echo "/sys/fs/fuse/connections/$(( (${dev%%:*} << 20) | ${dev##*:} ))"
}

# The rig is reparented once attach returns, and a lazy reaper may leave it a zombie for a while:
# a zombie counts as gone, and a PID now naming another program is never signalled.
rig_alive() { # pid
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$(cat "/proc/$1/comm" 2>/dev/null)" = faultdisk ] || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

wait_gone() { # pid seconds
  local i
  for ((i = 0; i < $2 * 20; i++)); do rig_alive "$1" || return 0; sleep 0.05; done
  return 1
}

# Stops a started rig that has no loop device (yet): used on failed attaches and by detach.
stop_rig() { # work dir
  local work=$1 pid="" conn=""
  [ -f "$work/pid" ] && pid=$(cat "$work/pid")
  [ -f "$work/conn" ] && conn=$(cat "$work/conn")
  # With partitions the loop device lets go of the served file a moment after the detach.
  local i
  for ((i = 0; i < 40; i++)); do
    mountpoint -q "$work/mnt" || break
    umount "$work/mnt" 2>/dev/null && break
    sleep 0.05
  done
  if mountpoint -q "$work/mnt"; then umount -l "$work/mnt" || true; fi
  if [ -n "$pid" ] && rig_alive "$pid"; then
    kill -CONT "$pid" 2>/dev/null || true
    if ! wait_gone "$pid" 3; then
      rig_alive "$pid" && kill -TERM "$pid" 2>/dev/null || true
      if ! wait_gone "$pid" 3; then
        [ -n "$conn" ] && echo 1 >"$conn/abort" 2>/dev/null || true
        rig_alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
        wait_gone "$pid" 3 || true
      fi
    fi
  fi
  # Never remove the folder while the rig is still mounted in it.
  mountpoint -q "$work/mnt" || rm -rf "$work"
}

cmd_attach() {
  local sector=512 partscan="" image="" rigargs=()
  while [ $# -gt 0 ]; do
    case $1 in
      --sector-size) sector=$2; shift 2 ;;
      --partscan) partscan=1; shift ;;
      --image) image=$2; rigargs+=(--image "$2"); shift 2 ;;
      --size|--limbo|--cache|--cache-beyond|--bad|--slow|--vanish-after|--vanish-errno|\
      --flaky|--seed|--flip|--stop-storing-after|--slc) rigargs+=("$1" "$2"); shift 2 ;;
      *) die "unknown option $1" ;;
    esac
  done
  [ -n "$image" ] || die "--image FILE is required"
  [ -f "$image" ] || die "no image $image"
  local rig; rig=$(find_rig)
  mkdir -p "$STATE_DIR"
  ensure_fusectl
  local work; work=$(mktemp -d "${TMPDIR:-/var/tmp}/faultdisk-XXXXXX")
  mkdir "$work/mnt"
  # setsid: the rig must not get this shell's SIGHUP. It writes its pid file once mounted.
  setsid "$rig" "${rigargs[@]}" --pidfile "$work/pid" "$work/mnt" </dev/null >"$work/log" 2>&1 &
  local starter=$! i
  for ((i = 0; i < BOUND * 20; i++)); do
    [ -f "$work/pid" ] && break
    if ! kill -0 "$starter" 2>/dev/null && [ ! -f "$work/pid" ]; then break; fi
    sleep 0.05
  done
  if [ ! -f "$work/pid" ]; then
    local log; log=$(cat "$work/log" 2>/dev/null || true)
    kill -0 "$starter" 2>/dev/null && kill -TERM "$starter" 2>/dev/null
    stop_rig "$work"
    die "faultdisk did not start: $log"
  fi
  connection_of "$work/mnt" >"$work/conn" || true
  local node
  if ! node=$(timeout "$BOUND" losetup -f --show --direct-io=on --sector-size "$sector" ${partscan:+--partscan} "$work/mnt/disk"); then
    stop_rig "$work"
    die "losetup failed"
  fi
  echo "$work" >"$STATE_DIR/${node#/dev/}"
  if [ "$(cat "/sys/block/${node#/dev/}/loop/dio" 2>/dev/null)" != 1 ]; then
    cmd_detach "$node"
    die "$node did not get direct I/O"
  fi
  [ -n "$partscan" ] && { partx -a "$node" 2>/dev/null || true; }
  echo "$node"
}

work_of() { # node -> work dir recorded at attach
  local state="$STATE_DIR/${1#/dev/}"
  [ -f "$state" ] || die "$1 was not attached by faultdisk.sh"
  cat "$state"
}

cmd_detach() {
  local node=$1 work; work=$(work_of "$node")
  # A frozen rig holds up the detach: release it through the connection's abort switch.
  if ! timeout "$BOUND" losetup -d "$node"; then
    [ -f "$work/conn" ] && echo 1 >"$(cat "$work/conn")/abort" 2>/dev/null || true
    timeout "$BOUND" losetup -d "$node" 2>/dev/null || true
  fi
  stop_rig "$work"
  rm -f "$STATE_DIR/${node#/dev/}"
}

cmd_signal() { # signal node
  local work pid; work=$(work_of "$2"); pid=$(cat "$work/pid")
  rig_alive "$pid" || die "the rig of $2 is gone"
  kill "-$1" "$pid"
}

cmd_stats() {
  local work; work=$(work_of "$1")
  cat "$work/mnt/stats"
}

cmd_abort() {
  local work; work=$(work_of "$1")
  echo 1 >"$(cat "$work/conn")/abort"
}

[ $# -ge 1 ] || die "usage: faultdisk.sh attach|detach|stats|vanish|freeze|abort ..."
verb=$1; shift
case $verb in
  attach) cmd_attach "$@" ;;
  detach) [ $# -eq 1 ] || die "detach NODE"; cmd_detach "$1" ;;
  vanish) [ $# -eq 1 ] || die "vanish NODE"; cmd_signal USR1 "$1" ;;
  freeze) [ $# -eq 1 ] || die "freeze NODE"; cmd_signal STOP "$1" ;;
  abort) [ $# -eq 1 ] || die "abort NODE"; cmd_abort "$1" ;;
  stats) [ $# -eq 1 ] || die "stats NODE"; cmd_stats "$1" ;;
  *) die "unknown verb $verb" ;;
esac
