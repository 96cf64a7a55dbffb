#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and checks that exactly the
# files a user needs land there, and that the installed program runs.
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

cmake --install "$build" --prefix "$root/usr" >/dev/null

expected='usr/bin/flasher-libusb
usr/etc/logrotate.d/flasher-station
usr/lib/systemd/system/flasher-station.service
usr/lib/udev/rules.d/60-flasher.rules
usr/share/bash-completion/completions/flasher-libusb
usr/share/doc/flasher-libusb/CHANGELOG.md
usr/share/doc/flasher-libusb/README.md
usr/share/doc/flasher-libusb/changelog.gz
usr/share/doc/flasher-libusb/copyright
usr/share/doc/flasher-libusb/docs/monitoring.md
usr/share/doc/flasher-libusb/docs/performance.md
usr/share/doc/flasher-libusb/docs/records.md
usr/share/doc/flasher-libusb/docs/stations.md
usr/share/doc/flasher-libusb/docs/virtual-usb.md
usr/share/doc/flasher-libusb/examples/flasher-alerts.yml
usr/share/doc/flasher-libusb/rsyslog/flasher-collector.conf
usr/share/doc/flasher-libusb/rsyslog/flasher-station.conf
usr/share/man/man1/flasher-libusb.1.gz'
actual=$(cd "$root" && find . -type f -printf '%P\n' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "installed files differ:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

fail() { echo "$*"; exit 1; }
[ -x "$root/usr/bin/flasher-libusb" ] || fail "flasher-libusb is not executable"
gzip -t "$root/usr/share/man/man1/flasher-libusb.1.gz" "$root/usr/share/doc/flasher-libusb/changelog.gz"
zcat "$root/usr/share/man/man1/flasher-libusb.1.gz" | grep -q '^\.TH FLASHER\\-LIBUSB 1 ' || fail "man page has no title line"
grep -q '^Permission is hereby granted' "$root/usr/share/doc/flasher-libusb/copyright" || fail "copyright holds no licence"
grep -q 'TAG+="uaccess"' "$root/usr/lib/udev/rules.d/60-flasher.rules" || fail "udev rule grants nothing"
[ "$(bash -c 'source "$1" && complete -p flasher-libusb' bash "$root/usr/share/bash-completion/completions/flasher-libusb")" \
  = "complete -F _flasher_libusb flasher-libusb" ] || fail "the installed bash completion does not complete flasher-libusb"

# The installed program, without arguments: its two usage lines and status 1.
program="$root/usr/bin/flasher-libusb"
set +e
"$program" 2>"$root/stderr" >/dev/null
status=$?
set -e
[ "$status" -eq 1 ] || fail "installed program exited $status without arguments"
printf 'Usage: %s signed_firmware.bin [all] [serial]\nUsage: %s erase [all] [serial]\n' "$program" "$program" \
  | cmp -s - "$root/stderr" || { cat "$root/stderr"; fail "installed program's usage lines differ"; }
echo "installed: $(echo "$actual" | wc -l) files"
