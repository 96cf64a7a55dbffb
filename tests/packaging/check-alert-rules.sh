#!/usr/bin/env bash
# The example alert rules: promtool finds them well formed, and each fires
# (and stays quiet) over the small series of the rules' own test file.
set -euo pipefail
promtool=$1 rules=$2 rule_test=$3
"$promtool" check rules "$rules"
"$promtool" test rules "$rule_test"
