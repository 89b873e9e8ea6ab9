#!/bin/sh
# Installs what is missing, once; a no-op (and quick) when everything is
# already there.
#   install-deps.sh [--demo] [--test] [PACKAGE...]
# Without options: what building needs. --demo adds what the demo runs
# beside the program, --test what the tests run (servers, shells, tracers);
# named packages are added as they are.
set -eu

demo=no
tests=no
while [ $# -gt 0 ]; do
  case $1 in
    --demo) demo=yes ;;
    --test) tests=yes ;;
    *) break ;;
  esac
  shift
done

if [ "$(uname -s)" = Darwin ]; then
  command -v brew >/dev/null 2>&1 || {
    echo "install Homebrew first: it provides the build dependencies" >&2
    exit 1
  }
  missing=""
  formulae="cmake boost openssl@3 libnghttp2 libtelnet"
  [ $demo = no ] && [ $tests = no ] || formulae="$formulae curl"
  [ $tests = no ] || formulae="$formulae googletest"
  for f in $formulae; do
    brew list --versions "$f" >/dev/null 2>&1 || missing="$missing $f"
  done
  [ -z "$missing" ] || brew install $missing
  exit 0
fi

packages="cmake make g++ pkg-config libboost1.81-dev libssl-dev libnghttp2-dev
libtelnet-dev zlib1g-dev ca-certificates ninja-build lld"
if [ $demo = yes ] || [ $tests = yes ]; then
  packages="$packages curl"
fi
# openssh-server starts an sshd where it is installed: only the tests, which
# run one of their own, need it.
if [ $tests = yes ]; then
  packages="$packages libgtest-dev libcurl4-openssl-dev openssl groff-base
nghttp2-server util-linux strace clang-format xdg-utils
zsh fish bash-completion openssh-server openssh-client dpkg-dev file"
fi
packages="$packages $*"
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
