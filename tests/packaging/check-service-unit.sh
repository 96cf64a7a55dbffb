#!/usr/bin/env bash
# The station's service unit: systemd-analyze verify finds nothing to say of it
# (its program is a stand-in in a scratch folder, named there in a copy), and the
# copy in the stations guide (its first ini block) is the unit's own lines,
# comments aside.
set -euo pipefail
analyze=$1 unit=$2 doc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

printf '#!/bin/sh\n' >"$work/flasher-libusb"
chmod +x "$work/flasher-libusb"
sed "s|/usr/bin/flasher-libusb|$work/flasher-libusb|" "$unit" >"$work/$(basename "$unit")"
grep -q "^ExecStart=$work/flasher-libusb " "$work/$(basename "$unit")" || fail "no ExecStart of /usr/bin/flasher-libusb in $unit"
out=$("$analyze" verify "$work/$(basename "$unit")" 2>&1) || { echo "$out"; fail "systemd-analyze verify failed"; }
[ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify had something to say"; }

awk '/^```ini$/ { code = 1; next } code && /^```$/ { exit } code' "$doc" >"$work/shown"
grep -v '^#' "$unit" >"$work/lines"
cmp -s "$work/shown" "$work/lines" || { diff "$work/lines" "$work/shown" || true; fail "the unit shown in $doc differs from $unit"; }
