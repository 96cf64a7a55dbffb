#!/usr/bin/env bash
# virtual-usb --account of transfers spelled out byte for byte: the unit reads
# each request from its own knowledge of the wire, so a flasher whose requests
# went wrong in the same way as the account could not pass.
set -euo pipefail
virtual_usb=$1 send=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# chunk BYTE: one chunk of a page, 64 times BYTE, in hex.
chunk() {
  local bytes=
  for _ in $(seq 64); do bytes+=$1; done
  printf '%s' "$bytes"
}
# page_of BYTE: a page's 32 chunks, one transfer a word.
page_of() {
  for _ in $(seq 32); do printf '%s ' "$(chunk "$1")"; done
}

# expect ACCOUNT-LINES TRANSFERS: the account after its first line, of the
# transfers in hex, one a word.
expect() {
  local transfers
  read -ra transfers <<<"$2"
  "$virtual_usb" --account --unit serial=A1 -- "$send" "${transfers[@]}" 2>"$work/err" || true
  sed -n '/^unit 1 /,$p' "$work/err" | tail -n +2 >"$work/account"
  if ! printf '%s' "$1" | cmp -s - "$work/account"; then
    echo "for transfers ${transfers[*]:0:4} ..., expected:"; printf '%s' "$1"
    echo "got:"; cat "$work/err"
    failed=1
  fi
}

header=000102030405060708090a
# The page number is big-endian: e4 01 00 is page 256, e4 00 02 page 2.
expect '  erase all, header 000102030405060708090a
  2 zero bytes
  2 whole pages, numbered 256 to 2
  trailer 101112131415161718191a1b1c1d1e1f
'   "e2$header 00 00 e40100 $(page_of 5a) e40002 $(page_of a5) e0101112131415161718191a1b1c1d1e1f"
# A page header past the unit's 1 MiB is no page's: its chunks count for none.
expect '  erase, header 000102030405060708090a
  1 whole page, numbered 511 to 511
'   "e1$header e401ff $(page_of 11) e40200 $(page_of 22)"
# Requests one byte long or short of their layout are no requests.
expect '  part of page 3: 64 of 2048 bytes
'   "e1${header}ff e0$header e40003 $(chunk 33) e4000300"
exit $failed
