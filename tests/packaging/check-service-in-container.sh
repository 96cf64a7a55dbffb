#!/usr/bin/env bash
# The station's service under a real systemd: a Debian container booted with
# systemd-nspawn, the project's .deb installed in it, and a drop-in that runs
# the unit's own command inside virtual-usb. Checks that the unit takes units
# as they are attached and keeps their records in its state directory, that
# `systemctl stop` interrupts the runs and ends the unit as stopped, not failed,
# and that a station killed with SIGKILL is restarted and takes new units.
#   check-service-in-container.sh BUILD_DIR VIRTUAL_USB [--station-death]
# --station-death also checks what a station's death must not cost: the runs
# it had started go on to their ends, one record each, and that only failed
# units reach the journal at warning priority or above.
# The container's root is made once with debootstrap and kept in
# $FLASHER_CONTAINER_ROOT (default /var/cache/flasher-tests/container-root);
# each boot runs on a throw-away overlay of it. Exits 77 (skipped) where this
# machine cannot boot a container.
set -euo pipefail
build=$1 virtual_usb=$2 station_death=${3:-}
root=${FLASHER_CONTAINER_ROOT:-/var/cache/flasher-tests/container-root}
mirror=${FLASHER_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# The .deb's own dependencies, systemd to boot, umockdev's runtime for
# virtual-usb, and logrotate for the records' rotation by the shipped file.
packages=(systemd systemd-sysv dbus libusb-1.0-0 libssl3 umockdev logrotate)
# Only a hang guard: every wait below ends on an event long before it.
guard=${FLASHER_CONTAINER_GUARD:-180}

skip() { echo "skipped: $*"; exit 77; }
init='' work=''
# Says why, with what the container said, before the clean-up removes it.
fail() {
  echo "FAILED: $*"
  if [ -n "$work" ] && [ -s "$work/boot.log" ]; then
    echo "--- the container's console (its boot), last lines:"
    tail -40 "$work/boot.log"
    echo  # its last line, a login prompt, has no newline
  fi
  if [ -n "$init" ]; then
    echo "--- the unit's journal, page lines aside:"
    inside journalctl -u flasher-station -o short-monotonic --no-pager 2>&1 | grep -v ' page: ' | tail -40
    echo "--- the container's journal, last lines:"
    inside journalctl -o short-monotonic --no-pager -n 30 2>&1
  fi
  exit 1
}

[ "$(uname -s)" = Linux ] || skip "not Linux"
[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
for tool in systemd-nspawn debootstrap nsenter flock cpack; do
  command -v "$tool" >/dev/null || skip "no $tool (scripts/install-deps installs it)"
done
# shellcheck source=/dev/null # the host's, read for its release name
. /etc/os-release
suite=${VERSION_CODENAME:-}
[ -n "$suite" ] || skip "no Debian release named in /etc/os-release"

# Can this machine run a container at all? Asked before anything is downloaded,
# on a throw-away root of the machine's own /usr. Named for this run, as the
# boot below is: without a name, systemd-nspawn takes the root folder's, the
# same for every run on this root, another checkout's too.
probe_log=$(mktemp)
systemd-nspawn --quiet --register=no --keep-unit --private-network --volatile=yes --machine="flasher-probe-$$" \
  -D / /usr/bin/true >"$probe_log" 2>&1 \
  || { cat "$probe_log"; rm -f "$probe_log"; skip "systemd-nspawn cannot run a container here"; }
rm -f "$probe_log"

# The root: made once, its packages brought up to the list above when it grows.
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
stamp="$suite ${packages[*]}"
if [ ! -f "$root/.flasher-test-root" ] || [ "$(head -1 "$root/.flasher-test-root")" != "$suite" ]; then
  echo "making the container's root in $root (debootstrap $suite; takes minutes once)"
  rm -rf "$root.new"
  include=$(IFS=,; echo "${packages[*]}")
  debootstrap --variant=minbase --include="$include" "$suite" "$root.new" "$mirror" >"$root.new.log" 2>&1 \
    || { tail -5 "$root.new.log"; skip "debootstrap could not make the container's root (is $mirror reachable?)"; }
  echo flasher-test >"$root.new/etc/hostname"
  printf '%s\n%s\n' "$suite" "$stamp" >"$root.new/.flasher-test-root"
  rm -rf "$root" "$root.new.log"
  mv "$root.new" "$root"
fi
if [ "$(sed -n 2p "$root/.flasher-test-root")" != "$stamp" ]; then
  chroot "$root" env DEBIAN_FRONTEND=noninteractive sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends "$@"' \
    sh "${packages[@]}" >"$root.apt.log" 2>&1 || { tail -5 "$root.apt.log"; fail "cannot install ${packages[*]} in $root"; }
  printf '%s\n%s\n' "$suite" "$stamp" >"$root/.flasher-test-root"
fi
# Held shared while the container runs on it, so that no other run remakes it meanwhile.
flock -s 9

work=$(mktemp -d)
# Read by the service's own user too.
chmod 755 "$work"
nspawn_pid=
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM to systemd-nspawn shuts the container down; then it ends.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    timeout 60 tail --pid="$nspawn_pid" -f /dev/null || kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# What the container gets, read-only under /run/flasher-test: the .deb,
# virtual-usb with the library it preloads, and a 150-page image, whose runs
# last long enough past the erase that the stop finds them going.
mkdir "$work/pkg" "$work/bin"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack failed"; }
cp "$work"/pkg/*.deb "$work/flasher.deb"
rm -rf "$work/pkg"
cp "$virtual_usb" "$(dirname "$virtual_usb")/libvirtual_usb_bind_retry.so" "$work/bin/"
head -c $((11 + 150 * 2048 + 16)) /dev/urandom >"$work/firmware.bin"

systemd-nspawn --boot --register=no --keep-unit --private-network --volatile=overlay \
  --machine="flasher-test-$$" --bind-ro="$work:/run/flasher-test" -D "$root" \
  </dev/null >"$work/boot.log" 2>&1 &
nspawn_pid=$!

# Waits until the command succeeds: a state, a line or a record has come.
wait_for() { # WHAT COMMAND...
  local what=$1 start=$SECONDS
  shift
  until "$@"; do
    [ $((SECONDS - start)) -lt "$guard" ] || fail "no $what after ${guard}s (hang guard)"
    kill -0 "$nspawn_pid" 2>/dev/null || fail "the container ended while waiting for $what"
    sleep 0.2
  done
}
# The container's PID 1, as the host numbers it.
leader() {
  local pid
  # shellcheck disable=SC2013 # the file holds PIDs, one word each
  for pid in $(cat "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null); do
    grep -qE '^NSpid:.*[[:space:]]1$' "/proc/$pid/status" 2>/dev/null && { echo "$pid"; return 0; }
  done
  return 1
}
wait_for "booting container" leader >/dev/null
init=$(leader)
# In by the container's own root and working folder (-r, -w): its mount
# namespace's root is the host's where the host is itself a chroot.
inside() { nsenter -t "$init" -a -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
# Until systemd has its socket, systemctl cannot ask; then --wait waits for the boot's end.
booted() {
  state=$(inside timeout "$guard" systemctl is-system-running --wait 2>/dev/null || true)
  [ "$state" = running ] || [ "$state" = degraded ]
}
state=
wait_for "end of the container's boot" booted
[ "$state" = running ] || inside systemctl --failed --no-legend

inside dpkg -i /run/flasher-test/flasher.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "the .deb does not install"; }
inside install -D -m 644 /run/flasher-test/firmware.bin /srv/flasher/firmware.bin
unit_file=/lib/systemd/system/flasher-station.service
own=$(inside sed -n 's/^ExecStart=//p' "$unit_file")
[ -n "$own" ] || fail "no ExecStart in the installed $unit_file"
records=/var/lib/flasher-station/records.jsonl

# The unit's own command inside virtual-usb, with units that come on SIGUSR1s
# to virtual-usb (the unit's main process), in the order given.
use_units() { # UNIT_SETTINGS...
  local units=() settings
  for settings in "$@"; do units+=(--unit "$settings"); done
  inside mkdir -p /etc/systemd/system/flasher-station.service.d
  printf '[Service]\nExecStart=\nExecStart=/run/flasher-test/bin/virtual-usb --account %s -- %s\n' \
    "${units[*]}" "$own" | inside sh -c 'cat >/etc/systemd/system/flasher-station.service.d/virtual-units.conf'
  inside systemctl daemon-reload
}
unit_lines() { journal | grep -cE "^\[[^]]* $1\] " || true; }
# The next unit attached, and its run's first line come: a second SIGUSR1 sent
# before virtual-usb took the first would merge with it.
attach() { # SERIAL
  local before
  before=$(unit_lines "$1")
  inside systemctl kill --kill-whom=main -s USR1 flasher-station
  wait_for "line of $1's run" more_lines "$1" "$before"
}
more_lines() { [ "$(unit_lines "$1")" -gt "$2" ]; }
journal() { inside journalctl -u flasher-station -o cat --no-pager; }
# grep reads the whole journal: with -q it could stop early, and the pipe's status
# would then be journalctl's SIGPIPE.
journal_has() { journal | grep -xF -- "$1" >/dev/null; }
journal_count() { journal | grep -cxF -- "$1" || true; }
erased() { journal | grep -E "^\[[^]]* $1\] erased$" >/dev/null; }
records_of() { inside sh -c "[ ! -e $records ] || cat $records" | jq -c --arg s "$1" 'select(.serial == $s)'; }
record_count() { records_of "$1" | wc -l; }
has_records() { [ "$(record_count "$1")" -ge "$2" ]; }
result_of() { records_of "$1" | jq -r .result | paste -sd' '; }
is() { [ "$(inside systemctl show -P "$1" flasher-station)" = "$2" ]; }
waiting='waiting for units; Ctrl-C stops'

# 1. Units taken as they come, each one's record in the state directory; a
# failing unit among them. Then a stop while two units flash.
use_units serial=A1,attach=USR1 serial=D4,attach=USR1,fault=40:stall serial=B2,attach=USR1 serial=C3,attach=USR1
inside systemctl start flasher-station || fail "the unit does not start"
wait_for "waiting line" journal_has "$waiting"
attach A1
wait_for "record of A1" has_records A1 1
[ "$(result_of A1)" = "done" ] || fail "A1's run ended $(result_of A1), not done"
[ "$(records_of A1 | jq .pages)" = 150 ] || fail "A1's record counts other than 150 pages"
# The records rotated by the installed logrotate file while the station runs:
# A1's record goes with the renamed file, and the next unit's lands alone in a
# new one, which the station makes with the records' own mode and owner.
rotate=; [ "$station_death" = --station-death ] || rotate=yes
if [ -n "$rotate" ]; then
  first=$(inside stat -c '%a %u:%g' "$records")
  inside logrotate --force /etc/logrotate.d/flasher-station || fail "logrotate failed on the shipped file"
fi
attach D4
wait_for "record of D4" has_records D4 1
[ "$(result_of D4)" = failed ] || fail "D4's run ended $(result_of D4), not failed"
if [ -n "$rotate" ]; then
  rotated=$(inside cat "$records.1" | jq -r .serial | paste -sd' ') || true
  [ "$rotated" = A1 ] || fail "$records.1 holds the records of '$rotated', not A1's alone"
  fresh=$(inside cat "$records" | jq -r .serial | paste -sd' ') || true
  [ "$fresh" = D4 ] || fail "the new $records holds the records of '$fresh', not D4's alone"
  for file in "$records" "$records.1"; do
    [ "$(inside stat -c '%a %u:%g' "$file")" = "$first" ] || fail "$file is $(inside stat -c '%a %u:%g' "$file"), not $first as the records were"
  done
  echo "rotated by the shipped logrotate file: A1's record in $records.1, D4's alone in the new file, both $first"
fi
attach B2
attach C3
wait_for "erase of B2" erased B2
wait_for "erase of C3" erased C3
inside timeout "$guard" systemctl stop flasher-station || fail "systemctl stop did not end"
is ActiveState inactive || fail "after the stop the unit is $(inside systemctl show -P ActiveState flasher-station)"
is Result success || fail "the stop ended in $(inside systemctl show -P Result flasher-station)"
totals='1 done, 1 failed, 2 interrupted'
wait_for "totals line" journal_has "$totals"
for serial in B2 C3; do
  [ "$(result_of "$serial")" = interrupted ] || fail "$serial's record: $(result_of "$serial"), not one interrupted"
  journal | grep -E "^[^ ]+ $serial: interrupted$" >/dev/null || fail "no result line of $serial in the journal"
done
# The records are the station's alone.
mode=$(inside stat -c '%a' "$records")
[ "$mode" = 600 ] || fail "$records is mode $mode, not 600"
echo "started, took A1 (done) and D4 (failed) as attached, stopped B2 and C3 (interrupted): stopped, not failed"

# 2. The station killed while two units flash (as the OOM killer or a crash
# would: the station alone), then restarted by systemd, taking new units.
use_units serial=E5,attach=USR1 serial=F6,attach=USR1
starts=$(journal_count "$waiting")
inside systemctl start flasher-station || fail "the unit does not start"
waited() { [ "$(journal_count "$waiting")" -gt "$starts" ]; }
wait_for "waiting line" waited
starts=$(journal_count "$waiting")
restarts=$(inside systemctl show -P NRestarts flasher-station)
attach E5
attach F6
wait_for "erase of E5" erased E5
wait_for "erase of F6" erased F6
main=$(inside systemctl show -P MainPID flasher-station)
station=$(inside cat "/proc/$main/task/$main/children")
[ -n "$station" ] || fail "no station under virtual-usb"
# shellcheck disable=SC2016 # $1 is the inner shell's
inside sh -c 'kill -KILL "$1"' sh "$station"
restarted() { [ "$(inside systemctl show -P NRestarts flasher-station)" -gt "$restarts" ] && is ActiveState active; }
wait_for "restart" restarted
wait_for "waiting line of the restarted station" waited
before=$(record_count E5)
attach E5
wait_for "record of E5 after the restart" has_records E5 $((before + 1))
[ "$(records_of E5 | tail -1 | jq -r .result)" = "done" ] || fail "E5's run after the restart did not end done"
echo "killed while E5 and F6 flashed; restarted ($(inside systemctl show -P NRestarts flasher-station) restarts), took E5 anew (done)"

if [ "$station_death" = --station-death ]; then
  # Each unit the killed station had started got all of its image, and one
  # record: done. The killed instance's account is the first of E5's and F6's.
  for serial in E5 F6; do
    account=$(journal | awk -v s="serial \"$serial\")" '/^unit [0-9]+ \(/ { on = index($0, s) > 0; seen += on; if (seen > 1) on = 0; next } /^[^ ]/ { on = 0 } on')
    grep -qxF '  150 whole pages, numbered 0 to 149' <<<"$account" || { echo "$account"; fail "$serial was left half-flashed"; }
    grep -q '^  trailer ' <<<"$account" || { echo "$account"; fail "$serial got no trailer"; }
  done
  [ "$(records_of E5 | head -n -1 | jq -r .result | paste -sd' ')" = "done" ] || fail "E5's killed run: records $(result_of E5)"
  [ "$(result_of F6)" = "done" ] || fail "F6's killed run: records $(result_of F6), not one done"
  # Only failed units at warning or above, from the station's own processes.
  warnings=$(inside journalctl _SYSTEMD_UNIT=flasher-station.service -p warning -o cat --no-pager)
  expected=$(journal | grep -E '^[^ ]+ [^ ]+: failed' || true)
  [ -n "$expected" ] || fail "no failed result line to search for"
  [ "$warnings" = "$expected" ] || { echo "at warning or above:"; echo "$warnings"; fail "the journal's warnings are not the failed units' lines"; }
  echo "the killed runs ended whole, one record each; the journal's warnings are D4's failure alone"
fi
inside timeout "$guard" systemctl stop flasher-station || fail "systemctl stop did not end"

# 3. The figures for the line's monitoring, as docs/monitoring.md has the unit
# keep them: the documented --metrics path in the runtime directory, which a
# user other than the station's (nobody here, node_exporter's own user there)
# can read; it shows a unit's end before the result line says it, and goes
# when the unit stops.
metrics=/run/flasher-station/flasher.prom
own=${own/ \/srv\/flasher\/firmware.bin/ --metrics $metrics \/srv\/flasher\/firmware.bin}
use_units serial=G7,attach=USR1
starts=$(journal_count "$waiting")
inside systemctl start flasher-station || fail "the unit does not start with --metrics"
wait_for "waiting line of the station with --metrics" waited
attach G7
done_line() { journal | grep -E '^[^ ]+ G7: done$' >/dev/null; }
wait_for "result line of G7" done_line
shown=$(inside setpriv --reuid=nobody --regid=nogroup --clear-groups cat "$metrics") \
  || fail "$metrics cannot be read by another user"
for sample in 'flasher_units_total{result="done"} 1' 'flasher_units_total{result="failed"} 0' \
  'flasher_units_running 0' 'flasher_unit_duration_seconds_count 1'; do
  grep -qxF "$sample" <<<"$shown" || { echo "$shown"; fail "$metrics has no line $sample"; }
done
inside timeout "$guard" systemctl stop flasher-station || fail "systemctl stop did not end"
inside test ! -e "$metrics" || fail "$metrics is left after the unit stopped"
echo "with --metrics $metrics: G7 done, the figures readable by nobody, gone once the unit stopped"
