#!/usr/bin/env bash
# The dynamic symbols a library defines, demangled, must be exactly those listed.
#   check_exports.sh LIBRARY LIST
# The list has one symbol per line; '#' lines and blank lines are ignored.
set -euo pipefail
library=$1 list=$2
if ! diff -u --label "$list" --label "$library" \
    <(grep -v -e '^#' -e '^$' "$list" | LC_ALL=C sort -u) \
    <(nm -D --defined-only "$library" | c++filt | cut -d' ' -f3- | LC_ALL=C sort -u); then
  echo "check_exports: $library exports other symbols than $list lists (+ unexpected, - missing)" >&2
  exit 1
fi
echo "check_exports: $library exports exactly the $(grep -c -v -e '^#' -e '^$' "$list") symbols of $list"
