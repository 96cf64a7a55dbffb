#!/usr/bin/env bash
# The README's macOS steps read against what the build needs: the `brew install`
# line of the block that configures the macos preset must list exactly the
# packages the build found (packages-used.tsv, written by the configure), less
# the platform's crypto library, which macOS has in its system. Each of those is
# then checked to be, on this machine, the Debian counterpart of its Homebrew
# name, so that a build from exactly that list works the same here. The block's
# presets must exist. Exits 77 (skipped) when the README shows no macOS steps.
#   check-homebrew-list.sh README PACKAGES_USED PRESETS_JSON
set -euo pipefail
readme=$1 used=$2 presets=$3
fail() { echo "$*"; exit 1; }

# The Debian package that holds what Homebrew's package of that name gives.
declare -A debian=(
  [cmake]=cmake
  [pkg-config]=pkg-config
  [libusb]=libusb-1.0-0-dev
  [nlohmann-json]=nlohmann-json3-dev
  [googletest]=libgtest-dev
)

block=$(awk '/^```/ { if (code) { if (macos) exit; code = 0; text = "" } else code = 1; next }
             code { text = text $0 "\n"; if ($0 ~ /^cmake --preset macos$/) macos = 1 }
             END { if (macos) printf "%s", text }' "$readme")
if [ -z "$block" ]; then
  echo "skipped: $readme shows no block with 'cmake --preset macos'"
  exit 77
fi
echo "$block"

for kind in configure build test; do
  case $kind in
    configure) pattern='^cmake --preset ([^ ]+)' ;;
    build) pattern='^cmake --build --preset ([^ ]+)' ;;
    test) pattern='^ctest --preset ([^ ]+)' ;;
  esac
  while IFS= read -r line; do
    [[ $line =~ $pattern ]] || continue
    name=${BASH_REMATCH[1]}
    jq -e --arg name "$name" ".${kind}Presets[] | select(.name == \$name)" "$presets" >/dev/null ||
      fail "the README's '$line' names no $kind preset of CMakePresets.json"
  done <<<"$block"
done

listed=$(grep -m1 '^brew install ' <<<"$block" | cut -d' ' -f3- | tr ' ' '\n' | sed '/^$/d' | sort -u) ||
  fail "the README's macOS block has no 'brew install' line"
needed=$(cut -f1 "$used" | grep -vx platform-digest | sort -u)
missing=$(comm -13 <(echo "$listed") <(echo "$needed"))
extra=$(comm -23 <(echo "$listed") <(echo "$needed"))
[ -z "$missing" ] || fail "the build needs, and the README's 'brew install' leaves out: $(xargs <<<"$missing")"
[ -z "$extra" ] || fail "the README's 'brew install' lists what the build never uses: $(xargs <<<"$extra")"

# What the build found comes from the Debian counterpart of each name (or from a
# package that provides it, as pkgconf provides pkg-config).
while IFS=$'\t' read -r name found; do
  [ "$name" != platform-digest ] || continue
  want=${debian[$name]:-}
  [ -n "$want" ] || fail "no Debian counterpart known for Homebrew's $name"
  owner=$(dpkg-query -S "$(realpath -s "$found")" 2>/dev/null | head -1 | cut -d: -f1) ||
    fail "$name: $found belongs to no Debian package"
  provides=$(dpkg-query -W -f='${Provides}' "$owner" 2>/dev/null | tr -d ' ' | tr ',' '\n' | sed 's/(.*//')
  [ "$owner" = "$want" ] || grep -qx "$want" <<<"$provides" ||
    fail "$name: the build found $found of Debian's $owner, not of $want"
  echo "$name: $found ($owner)"
done <"$used"
