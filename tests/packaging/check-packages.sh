#!/usr/bin/env bash
# Builds the .deb and the .tar.gz with cpack and checks them: the .deb's
# contents, modes and owners, its dependency on libusb, a stripped binary, and
# lintian; the tarball's contents.
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "$*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack failed"; }
deb=$(ls "$out"/*.deb)
tgz=$(ls "$out"/*.tar.gz)
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes; $(basename "$tgz"): $(stat -c %s "$tgz") bytes"

expected='drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/flasher-libusb
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/udev/
drwxr-xr-x root/root ./usr/lib/udev/rules.d/
-rw-r--r-- root/root ./usr/lib/udev/rules.d/60-flasher.rules
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/flasher-libusb/
-rw-r--r-- root/root ./usr/share/doc/flasher-libusb/README.md
-rw-r--r-- root/root ./usr/share/doc/flasher-libusb/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/flasher-libusb/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/flasher-libusb.1.gz'
actual=$(dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }' | LC_ALL=C sort -k3)
if [ "$actual" != "$expected" ]; then
  echo ".deb contents differ:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -Eq '(^|, )libusb-1\.0-0( |,|$)' <<<"$depends" || fail "the .deb does not depend on libusb-1.0-0"
[ "$(dpkg-deb -f "$deb" Section)" = electronics ] || fail "wrong section"

mkdir "$out/deb"
dpkg-deb -x "$deb" "$out/deb"
file "$out/deb/usr/bin/flasher-libusb" | grep -q ', stripped' || fail "binary in the .deb is not stripped"

# Errors and warnings fail; the informational and pedantic tags are shown.
lintian -I --pedantic --fail-on error,warning "$deb" >"$out/lintian.log" 2>&1 || { cat "$out/lintian.log"; fail "lintian failed"; }
grep -E '^[EW]: ' "$out/lintian.log" && fail "lintian errors or warnings above"
tags=$(grep -E '^[IPX]: ' "$out/lintian.log" || true)
echo "lintian: no errors or warnings${tags:+; other tags:}"
[ -z "$tags" ] || echo "$tags"

top=$(basename "$tgz" .tar.gz)
expected_tgz="$top/bin/flasher-libusb
$top/lib/udev/rules.d/60-flasher.rules
$top/share/doc/flasher-libusb/README.md
$top/share/doc/flasher-libusb/changelog.gz
$top/share/doc/flasher-libusb/copyright
$top/share/man/man1/flasher-libusb.1.gz"
actual_tgz=$(tar -tzf "$tgz" | grep -v '/$' | LC_ALL=C sort)
if [ "$actual_tgz" != "$expected_tgz" ]; then
  echo "tarball contents differ:"
  diff <(echo "$expected_tgz") <(echo "$actual_tgz") || true
  exit 1
fi
