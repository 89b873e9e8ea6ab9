#!/bin/sh
# Installs what the build and the tests need, once; a no-op (and quick) when
# everything is already there.
set -eu

if [ "$(uname -s)" = Darwin ]; then
  command -v brew >/dev/null 2>&1 || {
    echo "install Homebrew first: it provides the build dependencies" >&2
    exit 1
  }
  missing=""
  for f in cmake boost curl openssl@3 libnghttp2 googletest; do
    brew list --versions "$f" >/dev/null 2>&1 || missing="$missing $f"
  done
  [ -z "$missing" ] || brew install $missing
  exit 0
fi

packages="cmake make g++ pkg-config libboost1.81-dev libcurl4-openssl-dev
libssl-dev libnghttp2-dev libgtest-dev openssl curl ca-certificates groff-base
nghttp2-server util-linux strace iproute2
ninja-build lld clang-format
xdg-utils
zsh fish bash-completion openssh-server openssh-client dpkg-dev file
$*"
missing=""
for p in $packages; do
  case "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" in
    "install ok installed") ;;
    *) missing="$missing $p" ;;
  esac
done
[ -n "$missing" ] || exit 0

echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then
  sudo=""
elif command -v sudo >/dev/null 2>&1; then
  sudo="sudo"
else
  echo "need root (or sudo) to install:$missing" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends $missing </dev/null
