#!/bin/bash
# A private system bus with udisksd (and the udevd it needs to see block devices) for the udisks
# tests, so they never touch the machine's own bus or service.
#
#   udisks-test-env.sh start DIR      start; prints the bus address; PIDs go to DIR/pids
#   udisks-test-env.sh stop DIR       stops exactly the PIDs recorded in DIR/pids
#   udisks-test-env.sh run -- CMD...  start in a fresh folder, run CMD with
#                                     DBUS_SYSTEM_BUS_ADDRESS set, stop, exit with CMD's code
#
# Where the programs or root are missing, `run` still runs CMD, with VORNIK_UDISKS_UNAVAILABLE
# holding the reason, so the tests decide to skip or (VORNIK_REQUIRE_DEVICES=1) to fail.
# udevd probes every block device it hears about and may hold a node just when another test
# wants it exclusively: it lives only as long as the udisks tests (CTest runs them alone).
set -u

UDISKSD=${VORNIK_UDISKSD:-/usr/libexec/udisks2/udisksd}
UDEVD=${VORNIK_UDEVD:-/lib/systemd/systemd-udevd}
WAIT_SECONDS=20

why_not() {
  [ "$(id -u)" = 0 ] || { echo "the udisks tests need root"; return; }
  command -v dbus-daemon >/dev/null || { echo "dbus-daemon is not installed (package dbus-daemon)"; return; }
  [ -x "$UDISKSD" ] || { echo "udisksd is not installed (package udisks2)"; return; }
  [ -x "$UDEVD" ] || { echo "systemd-udevd is not installed (package udev)"; return; }
  command -v udevadm >/dev/null || { echo "udevadm is not installed (package udev)"; return; }
  command -v busctl >/dev/null || { echo "busctl is not installed (package systemd)"; return; }
}

# Polls CMD until it succeeds, at most WAIT_SECONDS.
wait_for() {
  local i
  for ((i = 0; i < WAIT_SECONDS * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

start() {
  local dir=$1
  mkdir -p "$dir" && chmod 755 "$dir"
  : >"$dir/pids"
  # A system bus of our own: anyone may connect and call (the service itself asks polkit, and
  # without a polkit authority it lets only uid 0 through, which the refusal tests rely on).
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  local address="unix:path=$dir/bus"
  dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/dbus.log" 2>&1 &
  echo $! >>"$dir/pids"
  wait_for test -S "$dir/bus" || { echo "dbus-daemon did not start: $(cat "$dir/dbus.log")" >&2; return 1; }
  chmod 666 "$dir/bus"

  # A worker stuck on a device that never answers (a hung FUSE-backed loop) is given up on.
  "$UDEVD" --event-timeout=10 >"$dir/udevd.log" 2>&1 &
  echo $! >>"$dir/pids"
  wait_for udevadm control --ping || { echo "udevd did not answer" >&2; return 1; }
  # udisksd learns of block devices only from udev events: announce the ones already there.
  udevadm trigger --subsystem-match=block --action=add
  udevadm settle --timeout=$WAIT_SECONDS

  DBUS_SYSTEM_BUS_ADDRESS=$address "$UDISKSD" >"$dir/udisksd.log" 2>&1 &
  echo $! >>"$dir/pids"
  wait_for busctl --address="$address" get-property org.freedesktop.UDisks2 \
    /org/freedesktop/UDisks2/Manager org.freedesktop.UDisks2.Manager Version ||
    { echo "udisksd did not come up: $(cat "$dir/udisksd.log")" >&2; return 1; }
  echo "$address"
}

stop() {
  local dir=$1 pid i
  [ -f "$dir/pids" ] || return 0
  # Reverse order: the service before udevd and the bus it talks to.
  for pid in $(tac "$dir/pids"); do
    kill -TERM "$pid" 2>/dev/null || continue
    for ((i = 0; i < 50; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -f "$dir/pids"
}

case "${1:-}" in
start) start "$2" ;;
stop) stop "$2" ;;
run)
  shift
  [ "${1:-}" = "--" ] && shift
  reason=$(why_not)
  if [ -n "$reason" ]; then
    VORNIK_UDISKS_UNAVAILABLE=$reason "$@"
    exit $?
  fi
  dir=$(mktemp -d /tmp/vornik-udisks.XXXXXX)
  trap 'stop "$dir"; rm -rf "$dir"' EXIT
  trap 'exit 130' INT TERM
  if ! address=$(start "$dir"); then
    VORNIK_UDISKS_UNAVAILABLE="the private bus with udisksd did not start (see above)" "$@"
    exit $?
  fi
  DBUS_SYSTEM_BUS_ADDRESS=$address VORNIK_UDISKS_ENV_DIR=$dir "$@"
  exit $?
  ;;
*)
  echo "usage: $0 start DIR | stop DIR | run -- COMMAND..." >&2
  exit 2
  ;;
esac
