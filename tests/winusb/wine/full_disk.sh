#!/usr/bin/env bash
# A full file system for the Wine runs' report: a small tmpfs, filled, at DIR.
# Mounting needs root; elsewhere nothing is mounted and the case that needs it
# is skipped.
#   full_disk.sh up|down DIR
set -euo pipefail
dir=$2
case $1 in
  up)
    [ "$(id -u)" -eq 0 ] || { echo "not root: no full file system"; exit 0; }
    mkdir -p "$dir"
    mountpoint -q "$dir" || mount -t tmpfs -o size=64k,mode=0755 tmpfs "$dir"
    head -c 1M /dev/zero >"$dir/filler" 2>/dev/null || true
    ;;
  down)
    if mountpoint -q "$dir"; then umount "$dir"; fi
    ;;
  *) echo "usage: full_disk.sh up|down DIR" >&2; exit 2 ;;
esac
