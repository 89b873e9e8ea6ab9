#!/bin/sh
# The cost of the owner check per accepted connection, both Linux forms,
# with the machine's TCP socket count beside it.
set -eu
out=${TMPDIR:-/tmp}/kst-peer-owner-cost.$$
mkdir -p "$out"
trap 'rm -rf "$out"' EXIT
src=$(dirname "$0")/..
for form in netlink portable; do
  flags=""
  [ "$form" = portable ] && flags="-DKST_PORTABLE_IO"
  c++ -std=c++20 -O2 $flags -I"$src/src" "$src/bench/peer_owner_cost.cpp" \
    "$src/src/peer_owner.cpp" -o "$out/$form"
done
echo "TCP sockets in /proc/net/tcp and tcp6: $(($(cat /proc/net/tcp /proc/net/tcp6 | wc -l) - 2))"
printf 'socket diagnostics: '; "$out/netlink" "${1:-2000}"
printf '/proc/net/tcp:      '; "$out/portable" "${1:-2000}"
