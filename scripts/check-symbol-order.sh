#!/bin/sh
# Checks that the linker laid out the functions of scripts/kst-connect.order
# together: those it found must lie in a stretch of text less than twice
# their own size (OpenSSL's files move whole, with the functions they hold
# besides). Without the order they are spread over the whole text.
#   sh scripts/check-symbol-order.sh build/kst-connect scripts/kst-connect.order
set -eu
binary=$1
order=$2

found=$(nm -S --defined-only "$binary" |
  awk 'NR == FNR { if ($0 !~ /^#/) listed[$1] = 1; next }
       NF == 4 && $3 ~ /^[tTW]$/ && ($4 in listed) { print $1, $2 }' \
    "$order" - | sort -u -k1,1)
count=0 size=0 first="" end=0
for line in $(printf '%s\n' "$found" | tr ' ' ':'); do
  addr=$((0x${line%:*})) len=$((0x${line#*:}))
  [ -n "$first" ] || first=$addr
  [ $((addr + len)) -le "$end" ] || end=$((addr + len))
  count=$((count + 1)) size=$((size + len))
done
if [ "$count" -lt 100 ]; then
  echo "only $count of the listed functions are in $binary" >&2
  exit 1
fi
span=$((end - first))
echo "$count listed functions, $size bytes, laid out over $span bytes"
if [ "$span" -ge $((2 * size)) ]; then
  echo "the listed functions are not together: was the order applied?" >&2
  exit 1
fi
