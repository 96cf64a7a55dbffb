#!/usr/bin/env bash
# virtual-usb --account after runs that stop inside a page: only whole pages
# count as pages, and the page cut short says how many of its bytes came in.
set -euo pipefail
virtual_usb=$1 flasher=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# An 11-byte header, pages of A, B and C, and a 16-byte trailer.
{
  printf 'SAMPLE-HDR!'
  for letter in A B C; do head -c 2048 /dev/zero | tr '\0' "$letter"; done
  printf 'TRAILER-16-BYTES'
} >"$work/image.bin"

# expect UNIT-SETTINGS ACCOUNT-LINES: the account, the lines after the flasher's own.
expect() {
  "$virtual_usb" --account --unit "$1" -- "$flasher" "$work/image.bin" >/dev/null 2>"$work/err" || true
  sed -n '/^unit 1 /,$p' "$work/err" >"$work/account"
  if ! printf '%s' "$2" | cmp -s - "$work/account"; then
    echo "for --unit $1, expected:"; printf '%s' "$2"
    echo "got:"; cat "$work/err"
    failed=1
  fi
}

# Transfers: 0 the erase, 1 and 2 the zero bytes, 3 page 0's header, 4 to 35
# its chunks, 36 page 1's header, 37 on its chunks.
expect serial=A1 'unit 1 (2dff:d501, serial "A1"): opened 1 time, 103 bulk OUT transfers
  erase, header 53414d504c452d48445221
  2 zero bytes
  3 whole pages, numbered 0 to 2
  trailer 545241494c45522d31362d4259544553
'
# Interrupted as transfer 50 came in: 14 chunks of page 1 arrived.
expect serial=A1,fault=50:signal-all:INT 'unit 1 (2dff:d501, serial "A1"): opened 1 time, 51 bulk OUT transfers
  erase, header 53414d504c452d48445221
  2 zero bytes
  1 whole page, numbered 0 to 0
  part of page 1: 896 of 2048 bytes
'
# Three chunks of page 1, then half of the fourth.
expect serial=A1,fault=40:short:32 'unit 1 (2dff:d501, serial "A1"): opened 1 time, 41 bulk OUT transfers
  erase, header 53414d504c452d48445221
  transfer 40: moved 32 of 64 (short)
  2 zero bytes
  1 whole page, numbered 0 to 0
  part of page 1: 224 of 2048 bytes
'
# Only page 0's header came through.
expect serial=A1,fault=4:stall 'unit 1 (2dff:d501, serial "A1"): opened 1 time, 5 bulk OUT transfers
  erase, header 53414d504c452d48445221
  transfer 4: moved 0 of 64 (stall)
  2 zero bytes
  part of page 0: 0 of 2048 bytes
'
exit $failed
