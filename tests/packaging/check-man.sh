#!/usr/bin/env bash
# Renders each man page given as it reaches a reader, with groff's warnings
# on; any warning, or an empty page, fails.
set -euo pipefail
export LC_ALL=C.UTF-8 MANWIDTH=80
status=0
for page in "$@"; do
  if ! out=$(man --warnings -l "$page" 2>"$page.warnings"); then
    echo "$page: man failed"; status=1
  fi
  if [ -s "$page.warnings" ]; then
    echo "$page: warnings:"; cat "$page.warnings"; status=1
  fi
  if [ "$(printf '%s\n' "$out" | grep -c .)" -lt 20 ]; then
    echo "$page: rendered to almost nothing"; status=1
  fi
  rm -f "$page.warnings"
done
exit $status
