#!/usr/bin/env bash
# Checks on the cross-built files, without running them:
#   check_pe.sh format FILE PATTERN  FILE's `file` description matches PATTERN
#   check_pe.sh imports OBJDUMP EXE  EXE loads nothing beyond Windows' own DLLs,
#                                    and takes CM_Get_Device_IDA from CfgMgr32.dll
set -euo pipefail
case ${1-} in
format)
  description=$(file -b "$2")
  [[ $description =~ $3 ]] || { echo "$2: $description, not /$3/" >&2; exit 1; }
  ;;
imports)
  imports=$("$2" -p "$3")
  dll_names=$(sed -n 's/^\s*DLL Name: //p' <<<"$imports" | tr '[:lower:]' '[:upper:]' | LC_ALL=C sort | tr '\n' ' ')
  expected="ADVAPI32.DLL BCRYPT.DLL CFGMGR32.DLL KERNEL32.DLL MSVCRT.DLL SETUPAPI.DLL WINUSB.DLL "
  [ "$dll_names" = "$expected" ] || { echo "$3 imports $dll_names, not $expected" >&2; exit 1; }
  from=$(awk '/DLL Name:/ { dll = toupper($3) } /CM_Get_Device_IDA/ { print dll }' <<<"$imports")
  [ "$from" = CFGMGR32.DLL ] || { echo "$3 takes CM_Get_Device_IDA from '$from', not CFGMGR32.DLL" >&2; exit 1; }
  ;;
*)
  echo "usage: $0 format FILE PATTERN | imports OBJDUMP EXE" >&2
  exit 2
  ;;
esac
