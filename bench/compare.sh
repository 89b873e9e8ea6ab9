#!/bin/sh
# Two builds of kst-connect measured in one run: run.sh's relay and set-up
# sections for each build in turn (BEFORE, AFTER, BEFORE, AFTER, ...), each
# with its own client and test broker, then one table of both.
#
# Usage: sh bench/compare.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR
# Environment: BENCH_BYTES, BENCH_REPEAT as for run.sh; COMPARE_ROUNDS
# (default 2) turns each; COMPARE_ONLY the run.sh sections (default
# bulk,setup). Results: AFTER_BUILD_DIR/bench-compare/compare.md and the
# raw JSON of every turn beside it.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 2 ] || { echo "usage: sh bench/compare.sh BEFORE_BUILD AFTER_BUILD" >&2; exit 2; }
abs() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
before=$(abs "$1")
after=$(abs "$2")
rounds=${COMPARE_ROUNDS:-2}
out=$after/bench-compare
rm -rf "$out"
mkdir -p "$out"

i=1
while [ $i -le "$rounds" ]; do
  for side in before after; do
    eval dir=\$$side
    printf 'compare: round %s, %s (%s), load %s\n' "$i" "$side" "$dir" \
      "$(cut -d' ' -f1-3 /proc/loadavg)" >&2
    BENCH_ONLY=${COMPARE_ONLY:-bulk,setup} sh "$root/bench/run.sh" "$dir" \
      >"$out/$side-$i.log" 2>&1 ||
      { cat "$out/$side-$i.log" >&2; exit 1; }
    cp "$dir/bench/relay.json" "$out/$side-$i.json"
  done
  i=$((i + 1))
done
python3 "$root/bench/compare.py" "$out" >"$out/compare.md"
cat "$out/compare.md"
