#!/bin/sh
# Installs everything Vornik needs to build, run, test and package on Debian 12, and what CI
# needs besides (mmdebstrap for the clean-root stage). Run as root.
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config ccache \
  qt6-base-dev libqt6opengl6-dev qt6-charts-dev qt6-svg-dev qt6-image-formats-plugins libgl-dev \
  libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev libblkid-dev liburing-dev \
  libfuse3-dev fuse3 \
  util-linux fdisk e2fsprogs dosfstools mtools exfatprogs exfat-fuse \
  xvfb xauth fonts-dejavu-core \
  clang clang-format libclang-rt-14-dev fio \
  appstream dpkg-dev file git mmdebstrap >/dev/null
# Access without root through the udisks2 service (sd-bus from libsystemd), and what its tests
# start on a private system bus: dbus-daemon, udisksd, systemd-udevd.
apt-get install -y -qq --no-install-recommends \
  libsystemd-dev dbus-daemon udisks2 udev >/dev/null
# Photo recovery checks JPEG finds with libjpeg-turbo; its tests make sample photos and videos
# of every recovered format with ffmpeg, heif-enc and the libtiff tools.
apt-get install -y -qq --no-install-recommends \
  libjpeg62-turbo-dev zlib1g-dev \
  ffmpeg libheif-examples libtiff-tools >/dev/null
# Card certificates: the SHA-256 of their facts (nettle); their tests read the PDF back as text
# (pdftotext, from poppler-utils).
apt-get install -y -qq --no-install-recommends \
  nettle-dev poppler-utils >/dev/null
# The recovery benchmark sets the scan's peak memory against PhotoRec's on the same image.
apt-get install -y -qq --no-install-recommends testdisk >/dev/null
