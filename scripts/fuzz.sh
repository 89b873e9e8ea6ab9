#!/bin/sh
# Runs each fuzz target in BUILD for SECONDS on a scratch copy of its seed
# corpus (fuzz/corpus/NAME); the repository is never written to. Exits 1
# when a target stops on a finding, keeping its scratch directory.
#   FUZZ_TARGETS  comma-separated names (json,flags,quote,url,frame); default all
#   FUZZ_OUT      keep the grown corpora and findings here
set -eu
build=${1:?usage: fuzz.sh BUILD [SECONDS]}
seconds=${2:-60}
cd "$(dirname "$0")/.."

if [ -n "${FUZZ_OUT:-}" ]; then
  work=$FUZZ_OUT
  mkdir -p "$work"
  keep=1
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/kst-fuzz.XXXXXX")
  keep=0
fi

names=${FUZZ_TARGETS:-}
if [ -z "$names" ]; then
  for f in fuzz/fuzz_*.cpp; do
    n=${f#fuzz/fuzz_}
    names="$names ${n%.cpp}"
  done
fi
names=$(echo "$names" | tr ',' ' ')

status=0
for name in $names; do
  target=$build/fuzz_$name
  [ -x "$target" ] || { echo "no fuzz target $target" >&2; exit 2; }
  dir=$work/$name
  mkdir -p "$dir/corpus" "$dir/findings"
  cp fuzz/corpus/"$name"/* "$dir/corpus/"
  echo "fuzz_$name: ${seconds}s"
  if "$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$dir/findings/" "$dir/corpus" >"$dir/log" 2>&1; then
    grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)' \
      "$dir/log" || true
    echo "  corpus: $(ls "$dir/corpus" | wc -l) inputs"
  else
    tail -n 60 "$dir/log"
    echo "fuzz_$name: FOUND A PROBLEM; input and log kept in $dir" >&2
    status=1
    keep=1
  fi
done

if [ "$keep" = 0 ]; then
  rm -rf "$work"
elif [ "$status" = 0 ]; then
  echo "corpora kept in $work"
fi
exit "$status"
