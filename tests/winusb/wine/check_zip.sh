#!/usr/bin/env bash
# check_zip.sh BUILD_DIR OUT_DIR OBJDUMP: packs the Windows build in BUILD_DIR
# with cpack into OUT_DIR/flasher-winusb-VERSION-win32.zip (win64 for the
# 64-bit build), and checks that it holds the stripped exe, its man page as
# text, the driver package that binds the units to WinUSB, the README with its
# guides and changelog, and the licence, and nothing else. Prints the zip's path.
set -euo pipefail
build=$1 out=$(realpath -m "$2") objdump=$3
fail() { echo "check_zip: $*" >&2; exit 1; }

mkdir -p "$out"
rm -f "$out"/flasher-winusb-*.zip
(cd "$build" && cpack -B "$out" >/dev/null)
zips=("$out"/flasher-winusb-*.zip)
[[ ${#zips[@]} -eq 1 && -f ${zips[0]} ]] || fail "cpack made ${zips[*]}, not one zip"
zip=${zips[0]}
top=$(basename "$zip" .zip)
case $top in
*-win32) format='^PE32 executable \(console\) Intel 80386' ;;
*-win64) format='^PE32\+ executable \(console\) x86-64' ;;
*) fail "$zip is named for neither win32 nor win64" ;;
esac

expected="$top/CHANGELOG.md
$top/LICENSE.txt
$top/README.md
$top/docs/monitoring.md
$top/docs/performance.md
$top/docs/records.md
$top/docs/stations.md
$top/docs/virtual-usb.md
$top/flasher-winusb.exe
$top/flasher-winusb.inf
$top/flasher-winusb.txt"
actual=$(unzip -Z1 "$zip" | grep -v '/$' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || { diff <(echo "$expected") <(echo "$actual") >&2 || true; fail "zip contents differ"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"
exe=$work/$top/flasher-winusb.exe
[[ $(file -b "$exe") =~ $format ]] || fail "the exe is not $format"
! "$objdump" -h "$exe" | grep -q '\.debug' || fail "the exe is not stripped"
text=$work/$top/flasher-winusb.txt
head -n 1 "$text" | grep -q '^FLASHER-WINUSB(1)' || fail "the man page text has no title"
[ "$(grep -c $'\r$' "$text")" -eq "$(wc -l <"$text")" ] || fail "the man page text has lines without CRLF"
! LC_ALL=C grep -q '[^[:print:][:space:]]' "$text" || fail "the man page text is not plain ASCII"
inf=$work/$top/flasher-winusb.inf
cmp -s "$inf" "$build/packaging/flasher-winusb.inf" || fail "the zip's flasher-winusb.inf is not the one the build wrote"
echo "${2%/}/$top.zip: $(stat -c %s "$zip") bytes"
