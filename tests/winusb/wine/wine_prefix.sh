#!/usr/bin/env bash
# The Wine prefix of the build's Windows tests, given by WINEPREFIX and WINEARCH:
#   wine_prefix.sh up WINE...   makes it or brings it up to date, and starts one
#                               wineserver that stays for every run
#   wine_prefix.sh down         stops that server
# WINE is the loader that runs the exes (CMAKE_CROSSCOMPILING_EMULATOR).
set -euo pipefail
case ${1-} in
up)
  shift
  # A server left by an earlier run, or by listing the tests, goes first: the
  # one started here must be the one that stays.
  mkdir -p "$WINEPREFIX"
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w
  # The server must not hold CTest's streams open, or this step never ends.
  wineserver -p </dev/null >/dev/null 2>&1
  # No Mono or Gecko: their installers would ask.
  if ! WINEDLLOVERRIDES="mscoree,mshtml=" "$@" wineboot --init </dev/null >"$WINEPREFIX.log" 2>&1; then
    cat "$WINEPREFIX.log"
    exit 1
  fi
  ;;
down)
  wineserver -k || true
  ;;
*)
  echo "usage: $0 up WINE... | down" >&2
  exit 2
  ;;
esac
