#!/usr/bin/env bash
# The shared library exports exactly the C API declared in include/cove.h:
# nothing internal leaks into the dynamic symbol table, and nothing declared is missing.
set -euo pipefail
lib=${COVE_LIB:?}
hdr=${COVE_SOURCE_DIR:?}/include/cove.h
declared=$(grep -oE '^COVE_API [^(]*\(' "$hdr" | sed -E 's/.*[ *]([a-z_0-9]+)\($/\1/' | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWi]$/ {print $3}' | sort -u)
extra=$(comm -13 <(echo "$declared") <(echo "$exported"))
missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
data=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[BDRVu]$/ {print $3}' | grep -vE '^(_init|_fini|__bss_start|_edata|_end)$' || true)
status=0
if [ -n "$extra" ]; then echo "exported but not in cove.h:"; echo "$extra"; status=1; fi
if [ -n "$missing" ]; then echo "declared in cove.h but not exported:"; echo "$missing"; status=1; fi
if [ -n "$data" ]; then echo "data symbols exported:"; echo "$data"; status=1; fi
n=$(echo "$declared" | wc -l)
[ "$n" -ge 5 ] || { echo "found only $n declarations in cove.h"; status=1; }
[ $status -eq 0 ] && echo "exported symbols match cove.h ($n functions)"
exit $status
