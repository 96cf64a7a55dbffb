#!/usr/bin/env bash
# Every link between the project's Markdown files resolves: the file it names
# exists, and a #fragment names a heading of that file (as the usual renderers
# make an anchor of a heading: lower case, spaces as hyphens, punctuation
# dropped). Links to other sites are not followed. Every guide under docs/ is
# linked from the README.
set -euo pipefail
top=$1
cd "$top"
fail=0
problem() { echo "$*"; fail=1; }

# The anchors of a Markdown file's headings, one a line.
anchors() {
  awk '/^```/ { code = !code; next } !code && /^#+ /' "$1" \
    | sed -E 's/^#+ +//; s/[A-Z]/\L&/g; s/[^a-z0-9 _-]//g; s/ /-/g'
}

# The links of a Markdown file outside its code blocks, one target a line.
links() {
  awk '/^```/ { code = !code; next } !code' "$1" | grep -oE '\]\([^)]+\)' | sed -E 's/^\]\(//; s/\)$//' || true
}

files=(README.md CONTRIBUTING.md CHANGELOG.md docs/*.md)
for file in "${files[@]}"; do
  [ -f "$file" ] || { problem "$file is missing"; continue; }
  count=0
  while IFS= read -r link; do
    case $link in http://* | https://* | mailto:*) continue ;; esac
    count=$((count + 1))
    path=${link%%#*}
    fragment=
    [[ $link == *#* ]] && fragment=${link#*#}
    if [ -z "$path" ]; then
      target=$file
    else
      target=$(dirname "$file")/$path
    fi
    if [ ! -e "$target" ]; then
      problem "$file: $link: no such file $target"
      continue
    fi
    if [ -n "$fragment" ]; then
      [[ $target == *.md ]] || { problem "$file: $link: a fragment of a file that is not Markdown"; continue; }
      anchors "$target" | grep -qxF -- "$fragment" || problem "$file: $link: $target has no heading #$fragment"
    fi
  done < <(links "$file")
  echo "$file: $count links"
done

for guide in docs/*.md; do
  links README.md | grep -qxE "$guide(#.*)?" || problem "README.md has no link to $guide"
done
exit $fail
