#!/usr/bin/env bash
# The shared library exports exactly what src/exports.list names: no entry
# missing, no symbol beside them.
#
#   export_list_test.sh LIBRARY EXPORT_LIST
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: export_list_test.sh LIBRARY EXPORT_LIST" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
names=$(mktemp)
trap 'rm -f "$names" "$names.names"' EXIT
nm -D --defined-only "$1" | awk '{ print $NF }' >"$names"
cmake -DACTION=check -DPLATFORM=linux -DLIST="$2" -DCXXFILT=c++filt -DEXPORTED="$names" \
    -P "$root/cmake/ExportList.cmake"
