#!/usr/bin/env bash
# The Wine prefix of the build's Windows tests, given by WINEPREFIX and WINEARCH:
#   wine_prefix.sh up WINE...   starts one wineserver that stays for every run,
#                               and boots its session once, which makes the
#                               prefix or brings it up to date
#   wine_prefix.sh down         stops that server, and fails when it had gone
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
  # The session's first process boots it: Wine runs wineboot --init for it,
  # which makes or updates the prefix and starts the service manager, and lets
  # that process go on only once wineboot has ended, which is once the service
  # manager has started its own services. So the process run here does nothing
  # else. (wineboot --init run as that process would boot the session a second
  # time, and start a second service manager beside the first: the two share
  # the services' pipe names, so starts are refused as locked, or time out
  # while the service reaches the other manager.) No Mono or Gecko: their
  # installers would ask.
  if ! WINEDLLOVERRIDES="mscoree,mshtml=" "$@" cmd.exe /c exit 0 </dev/null >"$WINEPREFIX.log" 2>&1; then
    cat "$WINEPREFIX.log"
    exit 1
  fi
  ;;
down)
  # The server that up started must have served the whole run: one gone
  # part-way (it crashed, or something stopped it) left each later exe to
  # start a server of its own. -k fails when no server runs for the prefix.
  if ! wineserver -k; then
    echo "no wineserver ran for $WINEPREFIX at the end: the one started before the tests went away" >&2
    exit 1
  fi
  wineserver -w
  ;;
*)
  echo "usage: $0 up WINE... | down" >&2
  exit 2
  ;;
esac
