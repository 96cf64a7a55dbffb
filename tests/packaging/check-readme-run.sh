#!/usr/bin/env bash
# Runs the first `console` block of a section of the README or a guide as
# printed (the section is the heading's line up to the next "## "), in a fresh
# folder where build/packaging/ and build/release/ hold the programs under test,
# and checks what it shows. Each "$ " line is a command that must succeed; the
# other lines are what the last command prints (standard output and error
# together). Lines above a "..." line must each be among its lines, in any
# order (the runs of several units interleave); the lines below the last "..."
# must be its last lines, exactly. Without "...", the whole output is exact.
set -euo pipefail
doc=$1 heading=$2 virtual_usb=$3 flasher=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

awk -v heading="$heading" '$0 == heading { section = 1; next }
     section && /^## / { exit }
     section && /^```console$/ { code = 1; next }
     code && /^```$/ { exit }
     code' "$doc" >"$work/block"
grep -q '^\$ ' "$work/block" || fail "no console block with a command under '$heading'"
sed -n 's/^\$ //p' "$work/block" >"$work/commands"
grep -v '^\$ ' "$work/block" >"$work/shown" || true

for preset in packaging release; do
  mkdir -p "$work/run/build/$preset/virtual_usb"
  ln -s "$flasher" "$work/run/build/$preset/flasher-libusb"
  ln -s "$virtual_usb" "$work/run/build/$preset/virtual_usb/virtual-usb"
done
cd "$work/run"
while IFS= read -r command; do
  echo "\$ $command"
  status=0
  bash -c "$command" >"$work/out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { cat "$work/out"; fail "exited $status: $command"; }
done <"$work/commands"
cat "$work/out"

if grep -qx '\.\.\.' "$work/shown"; then
  last=$(grep -nx '\.\.\.' "$work/shown" | tail -n 1 | cut -d: -f1)
  head -n "$((last - 1))" "$work/shown" | grep -vx '\.\.\.' | while IFS= read -r line; do
    grep -qxF -- "$line" "$work/out" || fail "$doc shows a line the command did not print: $line"
  done
  tail -n "+$((last + 1))" "$work/shown" >"$work/tail"
  tail -n "$(wc -l <"$work/tail")" "$work/out" | cmp -s - "$work/tail" \
    || { diff "$work/tail" <(tail -n "$(wc -l <"$work/tail")" "$work/out") || true; fail "the last lines differ from those of $doc"; }
else
  cmp -s "$work/shown" "$work/out" || { diff "$work/shown" "$work/out" || true; fail "the output differs from that of $doc"; }
fi
