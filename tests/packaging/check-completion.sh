#!/usr/bin/env bash
# Drives the bash completion of flasher-libusb as bash does: COMP_WORDS and
# COMP_CWORD for a command line, then what it offers, sorted. The program it
# asks for --list is a stub on PATH with fixed lines; ../none/flasher-libusb is
# one with no unit attached.
set -euo pipefail
completion=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

mkdir "$work/bin" "$work/none" "$work/files" "$work/files/images"
cat >"$work/bin/flasher-libusb" <<'EOF'
#!/bin/sh
[ "$1" = --list ] || exit 1
printf '1-3.2\t2dff:d501\tA1\tready\n'
printf '1-4\t2dff:d501\tB2 two\tno permission\n'
printf '2-1\t2dff:d501\t\tready\n'
printf '2-2\t2dff:d501\tC\\x01\tbusy\n'
EOF
printf '#!/bin/sh\necho "no unit attached" >&2\nexit 1\n' >"$work/none/flasher-libusb"
chmod +x "$work/bin/flasher-libusb" "$work/none/flasher-libusb"
touch "$work/files/sample.bin" "$work/files/erasure.bin" "$work/files/other.txt"
cd "$work/files"
export PATH="$work/bin:$PATH"

# As an interactive shell runs it: no -e, -u or pipefail.
set +euo pipefail
# shellcheck source=/dev/null
source "$completion"
[ "$(complete -p flasher-libusb)" = "complete -F _flasher_libusb flasher-libusb" ] \
  || fail "the completion is not registered for flasher-libusb"

# The words of LINE, the last one being completed (empty after a trailing space).
offered() {
  local line=$1
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  _flasher_libusb "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' '
}

status=0
cases=0
# command line | what is offered
while IFS='|' read -r line expected; do
  [[ -z $line || $line == '#'* ]] && continue
  cases=$((cases + 1))
  actual=$(offered "$line")
  if [ "$actual" != "$expected" ]; then
    echo "'$line': offered '$actual', expected '$expected'"
    status=1
  fi
done <<'EOF'
# Options, only while every word before is one
flasher-libusb -|--count --each --help --list --metrics --port --report --service --strict --version --watch
flasher-libusb --s|--service --strict
flasher-libusb --strict -|--count --each --metrics --port --report --service --watch
flasher-libusb --each --|--metrics --report --strict
flasher-libusb --watch --|--count --metrics --report --service --strict
flasher-libusb --service --watch --|--count --metrics --report --strict
flasher-libusb --count 2 --|--metrics --report --service --strict --watch
flasher-libusb --watch --count |
flasher-libusb --strict --port 1-4 --|--report
flasher-libusb --report runs.jsonl --strict --port 1-4 --|
# --report: a file name, then the rest as before
flasher-libusb --report s|sample.bin
flasher-libusb --report runs.jsonl --each im|images
flasher-libusb --report runs.jsonl sample.bin |A1 B2\ two all
flasher-libusb sample.bin -|
flasher-libusb --help |
flasher-libusb --list |
flasher-libusb -x |
# --port: the first field of each --list line
flasher-libusb --port |1-3.2 1-4 2-1 2-2
flasher-libusb --strict --port 1-|1-3.2 1-4
../none/flasher-libusb --port |
# --metrics: a file name; a station's, so no --port with it
flasher-libusb --metrics s|sample.bin
flasher-libusb --metrics m.prom --|--count --each --report --service --strict --watch
flasher-libusb --watch --metrics m.prom --report r.jsonl --|--count --service --strict
flasher-libusb --metrics m.prom --watch sample.bin |all
# IMAGE or erase
flasher-libusb |erase erasure.bin images other.txt sample.bin
flasher-libusb e|erase erasure.bin
flasher-libusb --port 1-4 s|sample.bin
flasher-libusb --each im|images
# all, and the serials: the third field, quoted; none empty or escaped
flasher-libusb sample.bin |A1 B2\ two all
flasher-libusb erase B|B2\ two
flasher-libusb sample.bin all |A1 B2\ two
flasher-libusb sample.bin all a|
flasher-libusb sample.bin A1 |
flasher-libusb erase all A1 |
flasher-libusb --port 1-4 sample.bin |B2\ two all
flasher-libusb --port 2-1 erase all |
flasher-libusb --each sample.bin |all
flasher-libusb --each erase all |
flasher-libusb --watch --count 2 sample.bin |all
flasher-libusb --watch erase all |
../none/flasher-libusb sample.bin |all
EOF
echo "completion: $cases command lines"
exit $status
