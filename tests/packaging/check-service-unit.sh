#!/usr/bin/env bash
# The station's service unit: systemd-analyze verify finds nothing to say of it
# (its program is a stand-in in a scratch folder, named there in a copy), its
# exposure by systemd-analyze security is at most 2.5, and the guide shows the
# unit as it is, comments and all.
set -euo pipefail
analyze=$1 unit=$2 guide=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

printf '#!/bin/sh\n' >"$work/flasher-libusb"
chmod +x "$work/flasher-libusb"
copy=$work/$(basename "$unit")
sed "s|/usr/bin/flasher-libusb|$work/flasher-libusb|" "$unit" >"$copy"
grep -q "^ExecStart=$work/flasher-libusb " "$copy" || fail "no ExecStart of /usr/bin/flasher-libusb in $unit"
# The man page the unit names comes with the package and is not installed here.
out=$("$analyze" verify --man=no "$copy" 2>&1) || { echo "$out"; fail "systemd-analyze verify failed"; }
[ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify had something to say"; }

# --threshold is in tenths: the verdict is systemd-analyze's own.
security=$("$analyze" security --offline=true --threshold=25 "$copy" 2>&1) \
  || { echo "$security"; fail "exposure above 2.5"; }
grep -E '^→ Overall exposure level' <<<"$security" || { echo "$security"; fail "no exposure figure"; }

awk '$0 == "## Running as a service" { part = 1; next } part && /^## / { exit }
     part && /^```ini$/ { code = 1; next } code && /^```$/ { exit } code' "$guide" >"$work/shown"
[ -s "$work/shown" ] || fail "$guide shows no unit under \"## Running as a service\""
cmp -s "$work/shown" "$unit" || { diff "$unit" "$work/shown" || true; fail "the unit in $guide differs from $unit"; }
