#!/bin/sh
# Benchmarks of kst-connect on this machine, each beside a reference taken
# the same way:
#   1. process time of "kst-connect version" (and of an empty program);
#   2. process time of "kst-connect targets" against the test broker, http
#      and https;
#   3. relay throughput, CPU, peak RSS, echo latency and tunnel set-up, in
#      stdio and loopback mode, over ws and wss, against socat.
#
# Usage: sh bench/run.sh [BUILD_DIR]     (after "make build"; or "make bench")
# Environment:
#   BENCH_BYTES   bytes per relay transfer (default 1 GiB)
#   BENCH_REPEAT  transfers per case, the median is kept (default 3)
#   BENCH_TLS_BYTES  bytes per sampled transfer in the tls section (512 MiB)
#   BENCH_ONLY    sections to run (default all): start, targets, bulk, echo,
#                 setup, profile, tls, peer, rtt (profile and tls need perf;
#                 tls, what TLS adds to the client's CPU, also strace; peer,
#                 stdio transfers beside the Go peer relay, and rtt, set-up
#                 at round-trip times, need go and gorilla/websocket)
#   BENCH_PEER_REPEAT  transfers per case beside the Go peer (default 5, or
#                 BENCH_REPEAT when larger)
#   BENCH_RTTS    round-trip times of the rtt section in ms (default 0,20,80)
#   BENCH_RTT_RUNS  runs per case and round-trip time (default 7)
#
# Everything runs on 127.0.0.1, every loop is bounded, and every process
# started here is stopped on exit. Results: BUILD_DIR/bench/results.md
# (and the raw numbers as JSON beside it).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
client=$build/kst-connect
broker=$build/kst-testbroker
bytes=${BENCH_BYTES:-1073741824}
repeat=${BENCH_REPEAT:-3}
only=${BENCH_ONLY:-start,targets,bulk,echo,setup,profile,tls,peer,rtt}
peer_repeat=${BENCH_PEER_REPEAT:-$((repeat > 5 ? repeat : 5))}
out=$build/bench

for f in "$client" "$broker"; do
  [ -x "$f" ] || { echo "bench: $f is missing; run make build first" >&2; exit 1; }
done
for tool in hyperfine socat python3 cc c++ openssl; do
  command -v $tool >/dev/null 2>&1 ||
    { echo "bench: $tool is missing (make bench installs it)" >&2; exit 1; }
done
[ -x /usr/bin/time ] ||
  { echo "bench: /usr/bin/time is missing (package time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kst-bench.XXXXXX")
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
rm -rf "$out"
mkdir -p "$out"

log() { printf '%s\n' "$*" >&2; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
have_perf() { perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1; }

# Samples 100 runs of a kst-connect command with perf and writes where the
# time went, by shared object, to $out/NAME-profile.txt.
profile_runs() {
  name=$1
  shift
  have_perf || return 0
  perf record -q -F 10000 -o "$work/$name.data" -- sh -c '
    i=0
    while [ $i -lt 100 ]; do "$@" >/dev/null; i=$((i + 1)); done' sh "$@" \
    >/dev/null 2>&1 || return 0
  perf report -i "$work/$name.data" --no-children --sort comm,dso --stdio \
    -g none 2>/dev/null | sed -n 's/^ *\([0-9.]*%\) *kst-connect *\(.*[^ ]\) *$/\1 \2/p' |
    head -8 >"$out/$name-profile.txt"
  perf report -i "$work/$name.data" --comm kst-connect --no-children \
    --sort dso,sym --stdio -g none 2>/dev/null | grep '%' | head -12 |
    cut -c1-110 >"$out/$name-symbols.txt"
}

# ---- helpers, built with the system compilers -------------------------
cc -O2 -o "$work/empty" "$root/bench/empty.c"
c++ -std=c++20 -O2 -o "$work/benchpeer" "$root/bench/peer.cpp"
# The same do-nothing program linked statically, as the client is with
# KST_FULLY_STATIC: the floor for a program that needs no dynamic loader.
cc -O2 -static -o "$work/empty-static" "$root/bench/empty.c"
# The peer relay, in Go on Debian's gorilla/websocket, offline (GOPATH mode).
gopeer=""
case ",$only," in *,peer,* | *,rtt,*)
  if command -v go >/dev/null 2>&1 &&
    [ -d /usr/share/gocode/src/github.com/gorilla/websocket ]; then
    mkdir -p "$build/bench-tools"
    (cd "$root/bench/peer-go" && GO111MODULE=off GOPATH=/usr/share/gocode \
      GOFLAGS= GOCACHE="$build/bench-tools/gocache" go build -o "$build/bench-tools/gopeer" .)
    gopeer=$build/bench-tools/gopeer
  else
    log "go or gorilla/websocket is missing (make bench installs them): no Go peer"
  fi
  ;;
esac
needed=$(readelf -d "$client" | sed -n 's/.*NEEDED.*\[lib\([^]]*\)\.so[^]]*\]/\1/p' |
  tr '\n' ' ')
echo "${needed:-none (static)}" >"$out/start-libs.txt"
log "helpers built; the client needs: ${needed:-no shared libraries}"

# ---- two test brokers (http and https) and a session on each ----------
ports=$(python3 -c '
import socket
socks = [socket.socket() for _ in range(5)]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))')
set -- $ports
sink_port=$1 source_port=$2 echo_port=$3 hop_port=$4 hop2_port=$5
target() {
  printf '{"target":{"id":"%s","name":"%s","kind":"guest-ssh","protocol":"ssh"},"relay":"tcp:%s"}' \
    "$1" "$1" "$2"
}
cat >"$work/config.json" <<EOF
{"accounts":[{"username":"bench","password":"bench"}],
 "targets":[$(target bench-sink "$sink_port"),
            $(target bench-source "$source_port"),
            $(target bench-echo "$echo_port")]}
EOF

# Starts a broker in the background and waits (at most 20 s) for its
# "listening URL" line; sets broker_pid and broker_url.
start_broker() {
  name=$1
  shift
  "$broker" --config "$work/config.json" "$@" >"$work/$name.out" 2>&1 &
  broker_pid=$!
  pids="$pids $broker_pid"
  i=0
  until grep -q '^listening ' "$work/$name.out"; do
    i=$((i + 1))
    if [ $i -gt 400 ] || ! kill -0 "$broker_pid" 2>/dev/null; then
      cat "$work/$name.out" >&2
      echo "bench: the $name broker did not start" >&2
      exit 1
    fi
    sleep 0.05
  done
  broker_url=$(sed -n 's/^listening //p' "$work/$name.out")
}
start_broker http
http_pid=$broker_pid http_url=$broker_url
start_broker https --tls --cert-dir "$work/certs"
https_pid=$broker_pid https_url=$broker_url
ca_file=$(sed -n 's/^SSL_CERT_FILE=//p' "$work/https.out")

mkdir -p "$work/home-http" "$work/home-https"
echo '{"username":"bench","password":"bench"}' |
  HOME=$work/home-http "$client" login --json --server "$http_url" >/dev/null
echo '{"username":"bench","password":"bench"}' |
  HOME=$work/home-https SSL_CERT_FILE=$ca_file "$client" login --json \
    --server "$https_url" >/dev/null
log "brokers: $http_url (pid $http_pid), $https_url (pid $https_pid)"

# ---- machine ----------------------------------------------------------
{
  echo "{"
  echo "\"date\": \"$(date -u +%Y-%m-%dT%H:%MZ)\","
  echo "\"cpu\": \"$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)\","
  echo "\"cores\": $(nproc),"
  echo "\"kernel\": \"$(uname -r)\","
  echo "\"glibc\": \"$(getconf GNU_LIBC_VERSION 2>/dev/null || echo unknown)\","
  echo "\"client_size\": $(stat -c %s "$client"),"
  echo "\"bytes\": $bytes,"
  echo "\"load_start\": \"$(load)\""
  echo "}"
} >"$out/machine.json"

# ---- 1. process start -------------------------------------------------
case ",$only," in *,start,*)
  log "1. process start, load $(load)"
  echo "$(load)" >"$out/start.load"
  hyperfine -N --warmup 50 --runs 500 --style basic \
    --export-json "$out/start.json" \
    -n empty "$work/empty" \
    -n empty-static "$work/empty-static" \
    -n version "$client version" >&2
  for p in empty empty-static; do
    /usr/bin/time -f "$p %M" "$work/$p"
  done 2>"$out/start-rss.txt"
  /usr/bin/time -f "version %M" "$client" version 2>>"$out/start-rss.txt" >/dev/null
  for p in "$work/empty" "$client"; do
    echo "== $(basename "$p")"
    LD_DEBUG=statistics "$p" version 2>&1 >/dev/null | sed 's/^ *[0-9]*:[[:space:]]*//' |
      grep -e 'total startup time' -e 'number of relocations:' \
        -e 'relative relocations' -e 'time needed to load' || true
    echo "libraries loaded: $(LD_TRACE_LOADED_OBJECTS=1 "$p" 2>/dev/null | grep -c '=>')"
  done >"$out/start-ld.txt"
  cat "$out/start-ld.txt" >&2
  profile_runs start "$client" version
  ;;
esac

# ---- 2. targets over http and https -----------------------------------
case ",$only," in *,targets,*)
  log "2. targets, load $(load)"
  echo "$(load)" >"$out/targets.load"
  HOME=$work/home-http hyperfine -N --warmup 10 --runs 200 --style basic \
    --export-json "$out/targets-http.json" -n http "$client targets" >&2
  HOME=$work/home-https SSL_CERT_FILE=$ca_file \
    hyperfine -N --warmup 10 --runs 200 --style basic \
    --export-json "$out/targets-https.json" -n https "$client targets" >&2
  HOME=$work/home-https SSL_CERT_FILE=$ca_file \
    profile_runs targets-https "$client" targets
  ;;
esac

# ---- 3. relay ---------------------------------------------------------
relay_only=""
for part in bulk echo setup profile tls peer rtt; do
  case ",$only," in *,$part,*) relay_only="$relay_only,$part" ;; esac
done
case $relay_only in *profile* | *tls*)
  if ! have_perf; then
    log "perf cannot count system calls here: no profile"
    relay_only=$(echo "$relay_only" | sed 's/,profile//; s/,tls//')
  fi
  ;;
esac
case $relay_only in *peer*)
  if [ -z "$gopeer" ]; then
    relay_only=$(echo "$relay_only" | sed 's/,peer//')
  fi
  ;;
esac
# The copy shares beside the Go peer: sampled on the cycle counter where
# the machine has one, else on the CPU clock (a VM without counters).
perf_event=""
case $relay_only in *peer*)
  if perf stat -x, -e instructions true 2>&1 >/dev/null | grep -q '^[0-9]'; then
    perf_event=cycles
  elif perf record -q -e cpu-clock -o "$work/probe.data" true >/dev/null 2>&1; then
    perf_event=cpu-clock
    log "perf has no hardware counters here: the copy shares sample the CPU clock"
  else
    log "perf does not work here: no copy shares beside the Go peer"
  fi
  ;;
esac
case $relay_only in *tls*)
  command -v strace >/dev/null 2>&1 ||
    { log "strace is missing: no tls section"; relay_only=$(echo "$relay_only" | sed 's/,tls//'); }
  ;;
esac
if [ -n "$relay_only" ]; then
  # Sparse: zeros that cost no disk writes; read once so that every run,
  # the first included, reads it from the page cache.
  truncate -s "$bytes" "$work/data"
  cat "$work/data" >/dev/null
  # The TLS record cipher the relay negotiates (the client offers AES-128-GCM
  # first), and its raw speed here.
  cipher=$(openssl s_client -connect "127.0.0.1:${https_url##*:}" \
    -ciphersuites TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256 \
    -CAfile "$ca_file" </dev/null 2>/dev/null |
    sed -n 's/^ *Cipher *: //p; s/^New, .*Cipher is //p' | head -1)
  case $cipher in *AES_128_GCM* | *AES128-GCM*) evp=aes-128-gcm ;; *) evp=aes-256-gcm ;; esac
  openssl speed -mr -evp $evp -bytes 16384 -seconds 2 2>/dev/null |
    sed -n 's/^+F:[0-9]*:\([^:]*\):\(.*\)$/{"cipher":"'"$cipher"'","evp":"\1","bytes_per_s":\2}/p' \
    >"$out/openssl.json"
  log "3. relay ($cipher; $(cat "$out/openssl.json"))"
  python3 "$root/bench/relay.py" --client "$client" --peer "$work/benchpeer" \
    --work "$work" --data-file "$work/data" --bytes "$bytes" --repeat "$repeat" \
    --home-ws "$work/home-http" --home-wss "$work/home-https" --ca-file "$ca_file" \
    --broker-ws-pid "$http_pid" --broker-wss-pid "$https_pid" \
    --broker-ws-port "${http_url##*:}" \
    --sink-port "$sink_port" --source-port "$source_port" \
    --echo-port "$echo_port" --hop-port "$hop_port" --hop2-port "$hop2_port" \
    --only "${relay_only#,}" --tls-bytes "${BENCH_TLS_BYTES:-536870912}" \
    --profile-dir "$out" --out "$out/relay.json" \
    --gopeer "$gopeer" --broker-ws-url "$http_url" --broker-wss-url "$https_url" \
    --peer-repeat "$peer_repeat" --perf-event "$perf_event" \
    --rtts "${BENCH_RTTS:-0,20,80}" --rtt-runs "${BENCH_RTT_RUNS:-7}" &
  relay_pid=$!
  pids="$pids $relay_pid"
  wait $relay_pid
  rm -f "$work/data"
fi

echo "$(load)" >"$out/end.load"
python3 "$root/bench/report.py" "$out" >"$out/results.md"
cat "$out/results.md"
log "bench: results in $out/results.md"
