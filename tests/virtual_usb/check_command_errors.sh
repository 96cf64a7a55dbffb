#!/usr/bin/env bash
# virtual-usb with a command it cannot start: one line that names the command
# and why, nothing on standard output, status 127 when there is no such
# command and 126 when it cannot be run. As root, the same for a command that
# the --user may not run; one in a folder the user cannot enter runs from a copy.
set -euo pipefail
virtual_usb=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# expect STATUS LINE [--user NAME] COMMAND; an empty LINE: nothing on standard error
expect() {
  local status=$1 line=$2
  shift 2
  local got=0
  "$virtual_usb" --unit serial=A1 "${@:1:$(($# - 1))}" -- "${@: -1}" >"$work/out" 2>"$work/err" || got=$?
  local want=""
  [ -z "$line" ] || want="$line"$'\n'
  if [ "$got" -ne "$status" ] || [ -s "$work/out" ] || ! printf '%s' "$want" | cmp -s - "$work/err"; then
    echo "for ${*}: expected status $status and: $line"
    echo "got status $got, standard error:"; cat "$work/err"
    echo "standard output:"; cat "$work/out"
    failed=1
  fi
}

printf 'not a program\n' >"$work/text"
chmod 644 "$work/text"
expect 127 "virtual-usb: cannot start /nonexistent: not found" /nonexistent
expect 127 "virtual-usb: cannot start no-such-command-here: not found" no-such-command-here
expect 126 "virtual-usb: cannot start $work/text: not executable" "$work/text"
expect 126 "virtual-usb: cannot start $work: not executable" "$work"

if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  # A folder that only root may enter, as /root is, and a program only root may run.
  mkdir -m 700 "$work/private"
  cp "$(type -P true)" "$work/private/true"
  cp "$(type -P true)" "$work/own-true"
  chmod 755 "$work"
  chmod 700 "$work/own-true"
  cp "$(type -P true)" "$work/private/own-true"
  chmod 700 "$work/private/own-true"
  expect 126 "virtual-usb: cannot start $work/own-true: not executable as user nobody" --user nobody "$work/own-true"
  expect 126 "virtual-usb: cannot start $work/private/own-true: not executable as user nobody" \
    --user nobody "$work/private/own-true"
  # A program in a folder the user cannot enter (a clone under /root) runs
  # from a copy that the user reaches, as that user, with its arguments.
  expect 0 "" --user nobody "$work/private/true"
  # shellcheck disable=SC2016 # the script's own expansions
  printf '#!/bin/sh\necho "$(id -un) $*"\n' >"$work/private/who"
  chmod 755 "$work/private/who"
  got=$("$virtual_usb" --unit serial=A1 --user nobody -- "$work/private/who" one two 2>&1) || got="status $?: $got"
  [ "$got" = "nobody one two" ] || { echo "a private script as nobody said: $got"; failed=1; }
  expect 127 "virtual-usb: cannot start /nonexistent: not found" --user nobody /nonexistent
  # What the user can reach runs as that user.
  expect 0 "" --user nobody "$(type -P true)"
fi
exit $failed
