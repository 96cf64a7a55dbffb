#!/usr/bin/env bash
# CHANGELOG.md states each release's date, and what the build makes says the
# same: both man pages carry this version's date, and the Debian changelog has
# one entry per release, newest first, each with its version and its date.
set -euo pipefail
changelog=$1 version=$2 debian=$3
shift 3
fail() { echo "$*"; exit 1; }

date=$(sed -nE "s/^## ${version//./\\.} - ([0-9]{4}-[0-9]{2}-[0-9]{2})$/\\1/p" "$changelog")
[ -n "$date" ] || fail "$changelog has no section for $version"
for page in "$@"; do
  grep -q "^\.TH [^ ]* 1 \"$date\" \"flasher $version\"" "$page" || fail "$page does not carry $version's date $date"
done

releases=$(sed -nE 's/^## ([0-9]+\.[0-9]+\.[0-9]+) - ([0-9-]+)$/\1 \2/p' "$changelog")
entries=$(sed -nE 's/^[a-z-]+ \(([^)]*)\) .*/\1/p' "$debian")
[ "$(cut -d' ' -f1 <<<"$releases")" = "$entries" ] \
  || fail "the Debian changelog's versions ($(xargs <<<"$entries")) are not CHANGELOG.md's ($(cut -d' ' -f1 <<<"$releases" | xargs))"
expected_dates=$(while read -r _ day; do LC_ALL=C date -u -R -d "$day 12:00"; done <<<"$releases")
dates=$(sed -nE 's/^ -- .*>  (.*)$/\1/p' "$debian")
[ "$dates" = "$expected_dates" ] || { diff <(echo "$expected_dates") <(echo "$dates") || true; fail "the Debian changelog's dates differ from CHANGELOG.md's"; }
echo "$version: $date; $(wc -l <<<"$releases") release(s) in the Debian changelog"
