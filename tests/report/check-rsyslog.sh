#!/usr/bin/env bash
# The records of two stations brought to one collector by real rsyslogd
# processes with the shipped configurations: each station's rsyslog follows
# its report (imfile) and sends over RELP; the collector keeps a file per
# station. Sixteen units are flashed, eight a station in two rounds of four:
# once the first rounds have reached the collector, station A's report is
# rotated by the shipped logrotate file, and the collector is stopped for the
# outage of 30 s while station A flashes its second round, and started again;
# then station B's rsyslog is stopped while B flashes its second round, and
# started again. (Where a station's rsyslog is restarted during an outage,
# rsyslog 8.2302's RELP output can lose or repeat one record: docs/records.md.) At the end each station's file at the
# collector holds every record of that station's report exactly once, byte for
# byte. Every daemon has its own config, pid file, work folder and loopback
# port, runs in the foreground, and is stopped here.
#   check-rsyslog.sh VIRTUAL_USB FLASHER_LIBUSB STATION_CONF COLLECTOR_CONF LOGROTATE_FILE
set -euo pipefail
virtual_usb=$1
flasher=$2
station_conf=$3
collector_conf=$4
logrotate_file=$5
command -v logrotate >/dev/null || { echo "logrotate is not installed"; exit 77; }
rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
[ -x "$rsyslogd" ] || { echo "rsyslogd is not installed"; exit 77; }
for module in imfile omrelp imrelp; do
  [ -n "$(find /usr/lib -path '*rsyslog*' -name "$module.so" -print -quit)" ] ||
    { echo "rsyslog's $module is not installed (rsyslog-relp has the RELP ones)"; exit 77; }
done

dir=$(mktemp -d)
pids=()
# shellcheck disable=SC2317  # called by the trap
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap 'stop_all; rm -rf "$dir"' EXIT
# Bounds that only catch a hang.
guard=90
outage=30

# A free loopback port for the collector, of those the kernel hands out.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# One rsyslogd: its own folder with config, pid file and work folder; the
# shipped file included with this test's paths and port.
declare -A daemon
make_daemon() {
  local name=$1 shipped=$2 report=$3
  mkdir -p "$dir/$name/work"
  sed -e "s|/var/lib/flasher-station/records.jsonl|$report|" \
      -e "s|/var/log/flasher/|$dir/collected/|" \
      -e "s|collector.example.net|127.0.0.1|" \
      -e "s|port=\"2514\"|port=\"$port\"|" "$shipped" >"$dir/$name/flasher.conf"
  cat >"$dir/$name/rsyslog.conf" <<EOF
global(workDirectory="$dir/$name/work" localHostName="$name" maxMessageSize="64k")
include(file="$dir/$name/flasher.conf")
EOF
}
start_daemon() {
  local name=$1
  "$rsyslogd" -n -f "$dir/$name/rsyslog.conf" -i "$dir/$name/rsyslogd.pid" >>"$dir/$name/log" 2>&1 &
  daemon[$name]=$!
  pids+=("${daemon[$name]}")
}
# Until the collector listens: a station's rsyslog that starts while the
# collector is away sends its first record twice (docs/records.md).
wait_listening() {
  local bound=$((SECONDS + guard))
  until [ -n "$(ss -Hltn "sport = :$port")" ]; do
    [ $SECONDS -lt $bound ] || { echo "the collector does not listen on $port"; exit 1; }
    sleep 0.1
  done
}
stop_daemon() {
  local name=$1
  kill "${daemon[$name]}"
  wait "${daemon[$name]}" || true
}

# Waits until the collector's file for the station holds `count` lines.
collected() { local file="$dir/collected/$1.jsonl"; [ -f "$file" ] && wc -l <"$file" || echo 0; }
wait_collected() {
  local station=$1 count=$2 bound=$((SECONDS + guard))
  until [ "$(collected "$station")" -ge "$count" ]; do
    [ $SECONDS -lt $bound ] || { echo "the collector holds $(collected "$station") of $count records of $station"; exit 1; }
    sleep 0.1
  done
}

head -c $((11 + 3 * 2048 + 16)) /dev/zero >"$dir/image.bin"
# One round of a station: four units flashed with --each.
flash_round() {
  local station=$1 round=$2 units=()
  for i in 1 2 3 4; do units+=(--unit "serial=$station-$round-$i"); done
  timeout "$guard" "$virtual_usb" "${units[@]}" -- "$flasher" --report "$dir/$station/records.jsonl" --each \
    "$dir/image.bin" 2>"$dir/$station/err.$round" || { echo "$station round $round failed:"; cat "$dir/$station/err.$round"; exit 1; }
}

make_daemon collector "$collector_conf" ""
make_daemon station-a "$station_conf" "$dir/station-a/records.jsonl"
make_daemon station-b "$station_conf" "$dir/station-b/records.jsonl"
start_daemon collector
wait_listening
start_daemon station-a
start_daemon station-b

flash_round station-a 1 & round_a=$!
flash_round station-b 1 & round_b=$!
wait $round_a
wait $round_b
wait_collected station-a 4
wait_collected station-b 4

# Station A's report rotated by the shipped logrotate file: its second round
# goes to a new file, which its rsyslog follows.
sed -e "s|^/var/lib/flasher-station/records.jsonl |$dir/station-a/records.jsonl |" "$logrotate_file" >"$dir/logrotate.conf"
logrotate -f -s "$dir/logrotate.state" "$dir/logrotate.conf"
[ -f "$dir/station-a/records.jsonl.1" ] || { echo "station A's report was not rotated"; exit 1; }

# The outage: station A's second round is flashed while the collector is
# away, its first record sent into the broken connection and the rest queued.
stop_daemon collector
outage_ends=$((SECONDS + outage))
flash_round station-a 2
while [ $SECONDS -lt $outage_ends ]; do sleep 1; done
start_daemon collector
wait_listening
wait_collected station-a 8

# Station B's rsyslog is down while its second round is written: started
# again, it takes up the report where it left it, none read twice, none
# skipped.
stop_daemon station-b
flash_round station-b 2
start_daemon station-b
wait_collected station-b 8
stop_daemon station-a
stop_daemon station-b
stop_daemon collector

fail=0
for station in station-a station-b; do
  got=$dir/collected/$station.jsonl
  zcat -f "$dir/$station"/records.jsonl* >"$dir/$station/kept"
  kept=$dir/$station/kept
  [ "$(wc -l <"$kept")" -eq 8 ] || { echo "$station's report holds $(wc -l <"$kept") records"; fail=1; }
  if ! diff <(sort "$kept") <(sort "$got") >"$dir/diff"; then
    echo "the collector's file of $station differs from its report (< report, > collector):"
    cat "$dir/diff"
    fail=1
  fi
done
if [ $fail -ne 0 ]; then
  for name in collector station-a station-b; do
    echo "$name's rsyslogd said:"
    cat "$dir/$name/log"
  done
  exit 1
fi
echo "16 records of 2 stations at the collector, each once"
