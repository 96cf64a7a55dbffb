#!/usr/bin/env bash
# Runs the script for flashing several units by hand, exactly as a guide's
# section prints it, on two virtual units, the second of which stops taking
# data inside the first page.
# Each unit's line, the script's status and what each unit received must show
# that every process flashed its own unit.
set -euo pipefail
doc=$1 heading=$2 virtual_usb=$3 flasher=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

# The section's script is its sh block that starts with #!.
awk -v heading="$heading" '$0 == heading { section = 1; next }
     section && !code && /^## / { exit }
     section && /^```sh$/ { code = 1; first = 1; next }
     code && first && !/^#!/ { code = 0 }
     code && /^```$/ { exit }
     code { first = 0; print }' "$doc" >"$work/flash-all"
grep -q flasher-libusb "$work/flash-all" || fail "no script found under '$heading' in $doc"

mkdir "$work/bin"
ln -s "$flasher" "$work/bin/flasher-libusb"
head -c $((11 + 2048 + 16)) /dev/urandom >"$work/image.bin"
mkdir "$work/record"
cd "$work"
set +e
PATH="$work/bin:$PATH" "$virtual_usb" --record "$work/record" \
  --unit serial=0123 --unit serial=0456,fault=5:zero \
  -- bash "$work/flash-all" image.bin 0123 0456 >"$work/out" 2>"$work/err"
status=$?
set -e

printf '0123: done\n0456: failed: error during flashing\n' | cmp -s - "$work/out" \
  || { cat "$work/out" "$work/err"; fail "the script's report differs"; }
[ "$status" -eq 1 ] || fail "the script exited $status with one unit failed"
# Erase, two zero bytes, a page header, 32 chunks and the trailer; the failing
# unit stops at its sixth transfer, the second chunk.
bulk() { grep -c '^bulk ' "$work/record/$1"; }
[ "$(bulk unit1)" -eq 37 ] || fail "unit 0123 received $(bulk unit1) transfers, not 37"
[ "$(bulk unit2)" -eq 6 ] || fail "unit 0456 received $(bulk unit2) transfers, not 6"
