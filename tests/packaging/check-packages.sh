#!/usr/bin/env bash
# Builds the .deb and the .tar.gz with cpack and checks them: the .deb's
# contents, modes and owners, its dependency on libusb, a stripped binary, its
# postinst, and lintian; the tarball's contents.
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "$*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack failed"; }
deb=$(ls "$out"/*.deb)
tgz=$(ls "$out"/*.tar.gz)
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes; $(basename "$tgz"): $(stat -c %s "$tgz") bytes"

expected='drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/logrotate.d/
-rw-r--r-- root/root ./etc/logrotate.d/flasher-station
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/flasher-libusb
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/flasher-station.service
drwxr-xr-x root/root ./usr/lib/udev/
drwxr-xr-x root/root ./usr/lib/udev/rules.d/
-rw-r--r-- root/root ./usr/lib/udev/rules.d/60-flasher.rules
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/flasher-libusb
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/flasher-libusb/
-rw-r--r-- root/root ./usr/share/doc/flasher-libusb/CHANGELOG.md
-rw-r--r-- root/root ./usr/share/doc/flasher-libusb/README.md
-rw-r--r-- root/root ./usr/share/doc/flasher-libusb/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/flasher-libusb/copyright
drwxr-xr-x root/root ./usr/share/doc/flasher-libusb/docs/
-rw-r--r-- root/root ./usr/share/doc/flasher-libusb/docs/monitoring.md
-rw-r--r-- root/root ./usr/share/doc/flasher-libusb/docs/performance.md
-rw-r--r-- root/root ./usr/share/doc/flasher-libusb/docs/records.md
-rw-r--r-- root/root ./usr/share/doc/flasher-libusb/docs/stations.md
-rw-r--r-- root/root ./usr/share/doc/flasher-libusb/docs/virtual-usb.md
drwxr-xr-x root/root ./usr/share/doc/flasher-libusb/examples/
-rw-r--r-- root/root ./usr/share/doc/flasher-libusb/examples/flasher-alerts.yml
drwxr-xr-x root/root ./usr/share/doc/flasher-libusb/rsyslog/
-rw-r--r-- root/root ./usr/share/doc/flasher-libusb/rsyslog/flasher-collector.conf
-rw-r--r-- root/root ./usr/share/doc/flasher-libusb/rsyslog/flasher-station.conf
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
[ "$(dpkg-deb -f "$deb" Recommends)" = bash-completion ] || fail "the .deb does not recommend bash-completion"
[ "$(dpkg-deb -f "$deb" Section)" = electronics ] || fail "wrong section"

mkdir "$out/deb"
dpkg-deb -x "$deb" "$out/deb"
file "$out/deb/usr/bin/flasher-libusb" | grep -q ', stripped' || fail "binary in the .deb is not stripped"

# The man page names only what the package installs: under SEE ALSO no page
# of another package, and every path under FILES and SEE ALSO is in the .deb.
page=$(zcat "$out/deb/usr/share/man/man1/flasher-libusb.1.gz" | sed 's/\\-/-/g')
part() { awk -v name="$1" '$0 == ".SH " name { on = 1; next } /^\.SH / { on = 0 } on' <<<"$page"; }
see_also=$(part '"SEE ALSO"')
[ -n "$see_also" ] || fail "the man page has no SEE ALSO"
while read -r name number; do
  [ -z "$name" ] || [ -e "$out/deb/usr/share/man/man$number/$name.$number.gz" ] \
    || fail "the man page's SEE ALSO names $name($number), which the package does not install"
done < <(sed -nE 's/^\.B?R? *([A-Za-z0-9._-]+) \(([0-9])\).*/\1 \2/p' <<<"$see_also")
for path in $( (part FILES; echo "$see_also") | grep -oE '/usr/[^ ]+' | sort -u); do
  [ -e "$out/deb$path" ] || fail "the man page names $path, which the package does not install"
done

# The postinst, run as dpkg runs it, against a stub udevadm that logs its
# arguments and answers with $UDEVADM_STATUS. Each case gets a /run of its own
# (a private mount namespace), with or without the folder a running udev keeps.
mkdir "$out/control" "$out/stub"
dpkg-deb -e "$deb" "$out/control"
[ "$(stat -c %a "$out/control/postinst")" = 755 ] || fail "postinst is not mode 755"
# The logrotate file is the package's one file in /etc: a conffile.
[ "$(cat "$out/control/conffiles")" = /etc/logrotate.d/flasher-station ] || fail "the conffiles are not the logrotate file alone"
# $* and ${UDEVADM_STATUS} are the stub's own, expanded when it runs.
# shellcheck disable=SC2016
printf '#!/bin/sh\necho "udevadm $*" >>"%s/udevadm.log"\nexit "${UDEVADM_STATUS:-0}"\n' "$out" >"$out/stub/udevadm"
chmod +x "$out/stub/udevadm"
with_stub=$out/stub:/usr/bin:/bin
triggered='udevadm control --reload-rules
udevadm trigger --subsystem-match=usb --attr-match=idVendor=2dff --attr-match=idProduct=d501'
postinst_case() { # UDEV_RUNNING(yes|no) PATH UDEVADM_STATUS ARGUMENT EXPECTED_CALLS
  : >"$out/udevadm.log"
  # The script is the inner shell's: its $1 to $5 are the arguments after it.
  # shellcheck disable=SC2016
  unshare --map-root-user --mount sh -c '
    mount -t tmpfs tmpfs /run && { [ "$1" = no ] || mkdir /run/udev; } &&
      PATH=$2 UDEVADM_STATUS=$3 /bin/sh "$4" "$5"' sh "$1" "$2" "$3" "$out/control/postinst" "$4" \
    || fail "postinst $4 failed (udev running: $1, PATH $2, udevadm status $3)"
  [ "$(cat "$out/udevadm.log")" = "$5" ] \
    || { cat "$out/udevadm.log"; fail "postinst $4 (udev running: $1, PATH $2, udevadm status $3) called other than expected"; }
}
if unshare --map-root-user --mount true 2>/dev/null; then
  postinst_case yes "$with_stub" 0 configure "$triggered"
  postinst_case yes "$with_stub" 1 configure "$triggered"  # udevadm failing (no udevd)
  postinst_case no "$with_stub" 0 configure ""             # a chroot or container: no udev
  postinst_case yes /nonexistent 0 configure ""            # no udevadm at all
  postinst_case yes "$with_stub" 0 abort-upgrade ""
  echo "postinst: triggers the table's units where udev runs, never fails"
else
  echo "postinst: not run (no private mount namespace here)"
fi

# Errors and warnings fail; the informational and pedantic tags are shown.
lintian -I --pedantic --fail-on error,warning "$deb" >"$out/lintian.log" 2>&1 || { cat "$out/lintian.log"; fail "lintian failed"; }
grep -E '^[EW]: ' "$out/lintian.log" && fail "lintian errors or warnings above"
tags=$(grep -E '^[IPX]: ' "$out/lintian.log" || true)
echo "lintian: no errors or warnings${tags:+; other tags:}"
[ -z "$tags" ] || echo "$tags"

top=$(basename "$tgz" .tar.gz)
expected_tgz="$top/bin/flasher-libusb
$top/etc/logrotate.d/flasher-station
$top/lib/systemd/system/flasher-station.service
$top/lib/udev/rules.d/60-flasher.rules
$top/share/bash-completion/completions/flasher-libusb
$top/share/doc/flasher-libusb/CHANGELOG.md
$top/share/doc/flasher-libusb/README.md
$top/share/doc/flasher-libusb/changelog.gz
$top/share/doc/flasher-libusb/copyright
$top/share/doc/flasher-libusb/docs/monitoring.md
$top/share/doc/flasher-libusb/docs/performance.md
$top/share/doc/flasher-libusb/docs/records.md
$top/share/doc/flasher-libusb/docs/stations.md
$top/share/doc/flasher-libusb/docs/virtual-usb.md
$top/share/doc/flasher-libusb/examples/flasher-alerts.yml
$top/share/doc/flasher-libusb/rsyslog/flasher-collector.conf
$top/share/doc/flasher-libusb/rsyslog/flasher-station.conf
$top/share/man/man1/flasher-libusb.1.gz"
actual_tgz=$(tar -tzf "$tgz" | grep -v '/$' | LC_ALL=C sort)
if [ "$actual_tgz" != "$expected_tgz" ]; then
  echo "tarball contents differ:"
  diff <(echo "$expected_tgz") <(echo "$actual_tgz") || true
  exit 1
fi
