#!/bin/sh
# Checks the Debian package that `make package` built in BUILD/package:
# its control fields, lintian's verdict, and its contents unpacked into a
# scratch root (the program runs and is stripped, the compressed man page
# renders, the changelog is this version's, and the completion scripts lie
# where bash, zsh and fish look and parse in each shell).
set -eu

build=${1:?usage: test-package.sh BUILD_DIR}
deb=$(ls "$build"/package/kst-connect_*.deb)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT INT TERM

fail() {
  echo "test-package: $*" >&2
  exit 1
}

want=$("$build/kst-connect" version)
for field in Package Version Maintainer Description Architecture; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field field"
done
[ "kst-connect $(dpkg-deb -f "$deb" Version)" = "$want" ] ||
  fail "package version $(dpkg-deb -f "$deb" Version) is not the build's ($want)"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no dependency on libc6"
dpkg-deb -f "$deb" Recommends | grep -q 'telnet | netcat-openbsd' ||
  fail "no Recommends for the console client"

dpkg-deb -x "$deb" "$root"
program="$root/usr/bin/kst-connect"
[ "$("$program" version)" = "$want" ] || fail "unpacked program: $("$program" version)"
file -L "$program" | grep -q ', stripped' || fail "program is not stripped"

man="$root/usr/share/man/man1/kst-connect.1.gz"
[ -f "$man" ] || fail "no compressed man page"
gzip -dc "$man" >"$root/page.1"
warnings=$(groff -man -Tutf8 -ww -z "$root/page.1" 2>&1) || fail "man page: $warnings"
[ -z "$warnings" ] || fail "man page: $warnings"
groff -man -Tutf8 "$root/page.1" 2>/dev/null | grep -q 'kst-connect' ||
  fail "man page renders without the program's name"

doc="$root/usr/share/doc/kst-connect"
[ -s "$doc/copyright" ] || fail "no copyright file"
top=$(gzip -dc "$doc/changelog.gz" | head -n 1)
case $top in
  "kst-connect (${want#kst-connect }) "*) ;;
  *) fail "the changelog's first entry is not this version: $top" ;;
esac

# Errors and warnings fail; the overrides shipped in the package say why
# each one they hide is deliberate.
report=$(lintian --fail-on error,warning "$deb" 2>&1) ||
  fail "lintian: $(printf '%s\n' "$report" | grep -v 'root privileges')"

bash_file="$root/usr/share/bash-completion/completions/kst-connect"
zsh_file="$root/usr/share/zsh/vendor-completions/_kst-connect"
fish_file="$root/usr/share/fish/vendor_completions.d/kst-connect.fish"
for f in "$bash_file" "$zsh_file" "$fish_file"; do
  [ -s "$f" ] || fail "missing ${f#"$root"}"
done
bash -n "$bash_file" || fail "bash completion does not parse"
zsh -n "$zsh_file" || fail "zsh completion does not parse"
fish -n "$fish_file" || fail "fish completion does not parse"

# The unpacked completion drives the unpacked program: the first word
# offered after "kst-connect" is a command.
words=$(PATH="$root/usr/bin:$PATH" bash -c '
  . "$1"
  COMP_WORDS=(kst-connect ver); COMP_CWORD=1
  _kst_connect
  echo "${COMPREPLY[*]}"' sh "$bash_file")
[ "$words" = version ] || fail "bash completion offered \"$words\" for ver"

echo "package ok: $deb"
