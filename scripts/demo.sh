#!/usr/bin/env bash
# The main job end to end against a local broker on the loopback address:
# log in, list the targets, check one, fetch a web page through the relay,
# relay a console session through standard input and output, look at a lab,
# register routed access, read a guide and revoke the session.
#
# usage: scripts/demo.sh [BUILD_DIR]    (default: build; `make demo` runs it)
#        DEMO_TLS=1 scripts/demo.sh     the broker serves https instead of http
#
# HOME is a scratch directory, so the real session file is never touched.
# Everything the demo starts is stopped, and the scratch directory removed,
# however it ends. The exit status is 0 only when every step did what it
# should.
set -euo pipefail
# One stream, so the transcript keeps its order in any log.
exec 2>&1

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in
  /*) ;;
  *) build=$root/$build ;;
esac
for program in kst-connect kst-testbroker; do
  if [ ! -x "$build/$program" ]; then
    echo "demo: $build/$program is missing; run make build first" >&2
    exit 1
  fi
done
export PATH="$build:$PATH"

work=$(mktemp -d "${TMPDIR:-/tmp}/kst-demo.XXXXXX")
broker_pid=""
open_pid=""

cleanup() {
  local status=$?
  trap - EXIT INT TERM PIPE
  if [ -n "$open_pid" ]; then
    kill "$open_pid" 2>/dev/null || true
    wait "$open_pid" 2>/dev/null || true
  fi
  if [ -n "$broker_pid" ]; then
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 141' PIPE

fail() {
  echo "demo: $*" >&2
  exit 1
}

# Prints the command line as a user would type it, runs it, and stops the
# demo unless it ends with the expected exit status (0 unless --status N).
step() {
  local want=0 status=0
  if [ "$1" = "--status" ]; then
    want=$2
    shift 2
  fi
  printf '\n$ %s\n' "$*"
  eval "$*" || status=$?
  if [ "$status" -ne "$want" ]; then
    fail "exit status $status from the step above, expected $want"
  fi
}

note() {
  printf '# %s\n' "$*"
}

q() {
  printf '%q' "$1"
}

#---- the broker

broker_args=(--config "$root/demo/demo.json")
if [ "${DEMO_TLS:-0}" = 1 ]; then
  mkdir "$work/certs"
  broker_args+=(--tls --cert-dir "$work/certs")
fi
mkfifo "$work/broker.out"
kst-testbroker "${broker_args[@]}" >"$work/broker.out" &
broker_pid=$!
# The broker's last line of set-up says where it serves; with TLS the line
# before it names the CA certificate to trust.
exec 3<"$work/broker.out"
url=""
while IFS= read -r -t 30 line <&3; do
  case $line in
    SSL_CERT_FILE=*) export SSL_CERT_FILE="${line#SSL_CERT_FILE=}" ;;
    "listening "*)
      url=${line#listening }
      break
      ;;
  esac
done
[ -n "$url" ] || fail "the local broker did not start"

export HOME="$work/home"
export TMPDIR="$work"
mkdir "$HOME"
note "local broker at $url (demo/demo.json); HOME=$HOME"
if [ "${DEMO_TLS:-0}" = 1 ]; then
  note "SSL_CERT_FILE=$SSL_CERT_FILE"
fi

web=tgt-web1-http
console=tgt-gw1-console
ssh=tgt-srv1-ssh

#---- session and targets

step "echo '{\"username\":\"demo\",\"password\":\"demo-password\"}' |" \
  "kst-connect login --json --server $url"
step kst-connect targets
step kst-connect targets --json
step kst-connect doctor --target $web

#---- a web page through the relay

page=$work/page.html
browser=$work/browser
cat >"$browser" <<EOF
#!/bin/sh
# Stands in for a web browser: fetches the URL it is given into a file.
curl -sS -o $(q "$page.part") "\$1" && mv $(q "$page.part") $(q "$page")
EOF
chmod 700 "$browser"

printf '\n$ %s\n' "kst-connect open --target $web --client browser --client-path $(q "$browser") &"
kst-connect open --target $web --client browser --client-path "$browser" &
open_pid=$!
# The stand-in browser is a child of open and tells nobody when it is done;
# its page file appearing is the only sign.
for ((i = 0; i < 300; i++)); do
  [ ! -f "$page" ] || break
  kill -0 "$open_pid" 2>/dev/null || fail "open ended before the page arrived"
  sleep 0.1
done
[ -f "$page" ] || fail "no page arrived within 30 seconds"
step cat "$(q "$page")"
grep -q 'It works.' "$page" || fail "the page is not the one the broker serves"
note "browser mode serves every connection until it is stopped:"
step --status 143 "kill $open_pid; wait $open_pid"
open_pid=""
note "exit status 143: ended by SIGTERM (expected)"

#---- a console session through standard input and output

printf '\n$ %s\n' "kst-connect open --target $console --client stdio"
note "standard input: hello and world, held open until both came back"
mkfifo "$work/stdin" "$work/stdout"
kst-connect open --target $console --client stdio \
  <"$work/stdin" >"$work/stdout" 2>"$work/stdio.err" &
open_pid=$!
exec 4>"$work/stdin" 5<"$work/stdout"
# A relay that failed early has closed its end: let the write fail rather
# than the signal end the demo, so the reason gets shown.
trap '' PIPE
printf 'hello\nworld\n' >&4 || true
trap 'exit 141' PIPE
for want in hello world; do
  IFS= read -r -t 15 line <&5 ||
    fail "the echo did not come back: $(cat "$work/stdio.err")"
  printf '%s\n' "$line"
  [ "$line" = "$want" ] || fail "echoed \"$line\", expected \"$want\""
done
# The tunnel has no half-close: ending the input ends the relay, and with
# it whatever was still on its way back.
exec 4>&-
while true; do
  status=0
  IFS= read -r -t 15 line <&5 || status=$?
  [ "$status" -le 128 ] || fail "open --client stdio did not end with its input"
  [ "$status" -eq 0 ] || break
  printf '%s\n' "$line"
done
exec 5<&-
status=0
wait "$open_pid" || status=$?
open_pid=""
cat "$work/stdio.err"
[ "$status" -eq 1 ] || fail "open --client stdio exited with $status, expected 1"
[ "$(cat "$work/stdio.err")" = "kst-connect: EOF" ] ||
  fail "open --client stdio did not end with EOF"
note "exit status 1: in stdio mode the end of input ends the relay (expected)"

#---- labs, routed access, guides

step kst-connect lab --lab lab-campus
step kst-connect lab --lab lab-campus --json
step kst-connect routed set --target $ssh --edge $console --interface 1 \
  --address 10.0.12.20 --prefix 24
step kst-connect routed list
step kst-connect routed remove --target $ssh
step kst-connect guide ssh

#---- the end of the session

step kst-connect revoke
note "after revoke every command that needs the session refuses to run:"
step --status 1 kst-connect targets

printf '\nThe demo ran every step as expected.\n'
