#!/usr/bin/env bash
# The report rotated by the real logrotate, by rename (no copytruncate), while
# eight single runs flash eight virtual units: every record lands whole in
# exactly one file, and none in the file renamed away before it was written.
# Each run stops itself at its first chunk (the unit sends it SIGSTOP), past
# its search and its report's opening; the first rotation comes once all eight
# have stopped, and they go on after it two at a time, the report rotated
# again whenever it holds a record.
#   check-rotation.sh VIRTUAL_USB FLASHER_LIBUSB LOGROTATE_FILE
set -euo pipefail
virtual_usb=$1
flasher=$2
shipped=$3
command -v logrotate >/dev/null || { echo "logrotate is not installed"; exit 77; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
units=8
head -c $((11 + 3 * 2048 + 16)) /dev/zero >"$dir/image.bin"
report=$dir/records.jsonl
# A line that no run writes, to find the file the first rotation renamed.
echo '{"marker":"before the first rotation"}' >"$report"
# The shipped file, for this report, every rotated file kept so that the
# check finds every record.
sed -e "s|^/var/lib/flasher-station/records.jsonl |$report |" -e 's/^\( *rotate\) [0-9]*$/\1 1000/' "$shipped" \
  >"$dir/logrotate.conf"
grep -q "^$report {" "$dir/logrotate.conf" || { echo "the shipped file names no report"; exit 1; }

# What runs inside virtual-usb: the eight runs, and the rotations between them.
cat >"$dir/line.sh" <<'EOF'
set -euo pipefail
flasher=$1 report=$2 image=$3 units=$4 dir=$5
pids=()
for port in $(seq 1 "$units"); do
  "$flasher" --report "$report" --port "$port" "$image" 2>"$dir/err.$port" &
  pids+=($!)
done
stopped() { [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = T ]; }
for pid in "${pids[@]}"; do
  until stopped "$pid"; do sleep 0.05; done
done
rotate() { logrotate -f -s "$dir/logrotate.state" "$dir/logrotate.conf"; }
rotate
# Two at a time, so that records are written side by side and rotations come
# between them and in the midst of them.
for ((first = 0; first < units; first += 2)); do
  pair=("${pids[@]:first:2}")
  kill -CONT "${pair[@]}"
  while kill -0 "${pair[0]}" 2>/dev/null || kill -0 "${pair[1]}" 2>/dev/null; do
    if [ -s "$report" ]; then rotate; fi
    sleep 0.05
  done
  if [ -s "$report" ]; then rotate; fi
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit "$status"
EOF
unit_settings=()
for i in $(seq 1 $units); do unit_settings+=(--unit "serial=U$i,fault=4:signal:STOP"); done
# The bound only catches a hang.
if ! timeout 120 "$virtual_usb" "${unit_settings[@]}" -- bash "$dir/line.sh" "$flasher" "$report" "$dir/image.bin" \
  "$units" "$dir"; then
  echo "a run failed:"
  tail -n 3 "$dir"/err.*
  exit 1
fi

fail=0
files=("$dir"/records.jsonl*)
marked=$(zgrep -l marker "${files[@]}")
if [ "$(zcat -f "$marked" | wc -l)" -ne 1 ]; then
  echo "the file renamed before any record was written holds records:"
  zcat -f "$marked"
  fail=1
fi
for i in $(seq 1 $units); do
  count=0
  for file in "${files[@]}"; do
    count=$((count + $(zcat -f "$file" | grep -c "\"serial\":\"U$i\"" || true)))
  done
  if [ "$count" -ne 1 ]; then
    echo "U$i: $count records"
    fail=1
  fi
done
if ! zcat -f "${files[@]}" | grep -v marker | jq -se --argjson units $units 'length == $units and all(.result == "done")' \
  >/dev/null; then
  echo "the records are not $units whole ones, each of a run done"
  fail=1
fi
[ $fail -eq 0 ] && echo "every record of $units units in exactly one of ${#files[@]} files"
exit $fail
