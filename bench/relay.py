#!/usr/bin/env python3
"""Relay benchmarks of kst-connect against the local test brokers.

Measures, for stdio mode and for one loopback connection, over ws and wss:
bulk throughput each way with the client's CPU time and peak RSS, 64-byte
echo round trips, and the time from process start to the first echoed
byte; and the same with socat in the client's place as the reference.
Also the ws test broker by itself, with the cheapest possible client.
Writes one JSON document (see main) for report.py.

Everything listens on 127.0.0.1. Every process started here is in a
process group of its own and killed on the way out; every wait is bounded.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
TIME_FORMAT = "%e %U %S %M"  # wall, user, sys seconds; max RSS in KiB
RUN_TIMEOUT = 240  # seconds, for any single transfer
SLOW_RUN = 12  # seconds; a case whose first transfer takes longer runs once
STARTED = []  # Popen objects still to be reaped
# glibc 2.36 copies blocks above a few KiB with rep movsb on this kind of
# processor; this moves the threshold out of reach, for runs beside the
# plain ones.
TUNABLE = "glibc.cpu.x86_rep_movsb_threshold=1000000000"


def start(cmd, **kw):
    p = subprocess.Popen(cmd, start_new_session=True, **kw)
    STARTED.append(p)
    return p


def stop(p):
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    else:
        # A client that kst-connect started outlives it in the same group.
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except (ProcessLookupError, PermissionError):
            pass
    if p in STARTED:
        STARTED.remove(p)


def stop_all():
    for p in list(STARTED):
        stop(p)


def wait_listening(port, timeout=10.0):
    """Waits until something listens on 127.0.0.1:port (from /proc/net/tcp)."""
    want = ":%04X" % port
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(want) and fields[3] == "0A":
                    return
        time.sleep(0.005)
    raise RuntimeError("nothing listens on port %d" % port)


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def child_of(ppid):
    """The pid of a child of ppid (here: the program /usr/bin/time runs)."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == ppid:
            return int(name)
    return None


def memory_sample(pid):
    """Resident memory of pid in KiB: total, anonymous, and the largest
    file mappings."""
    sample = {"by_file": {}}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("Rss", "Anonymous"):
                    sample[k.lower() + "_kib"] = int(v.split()[0])
        with open("/proc/%d/smaps" % pid) as f:
            current = None
            for line in f:
                head = line.split()
                if re.match(r"^[0-9a-f]+-[0-9a-f]+$", head[0]):
                    current = os.path.basename(head[5]) if len(head) > 5 else "[anon]"
                elif head[0] == "Rss:" and current:
                    sample["by_file"][current] = (
                        sample["by_file"].get(current, 0) + int(head[1]))
    except (OSError, IndexError):
        return None
    top = sorted(sample["by_file"].items(), key=lambda kv: -kv[1])[:8]
    sample["by_file"] = dict(top)
    return sample if "rss_kib" in sample else None


def thread_ticks(pid):
    """CPU ticks of each thread of pid."""
    ticks = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks[tid] = int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return ticks


def read_kv(path, timeout=10.0):
    """Reads the key=value lines a benchpeer wrote, waiting for its last
    line, done=1."""
    deadline = time.monotonic() + timeout
    while True:
        values = {}
        if os.path.exists(path):
            with open(path) as f:
                values = parse_kv(f.read())
        if "done" in values or time.monotonic() > deadline:
            return values
        time.sleep(0.005)


def parse_kv(text):
    values = {}
    for line in text.splitlines():
        k, _, v = line.strip().partition("=")
        if v:
            values[k] = int(v)
    return values


def parse_time(path):
    with open(path) as f:
        lines = [l for l in f.read().splitlines() if l.strip()]
    wall, user, sys_, rss = lines[-1].split()
    return {"user": float(user), "sys": float(sys_), "maxrss_kib": int(rss)}


class Bench:
    def __init__(self, a):
        self.a = a
        self.tmp = tempfile.mkdtemp(prefix="kst-relay-", dir=a.work)
        self.n = a.bytes
        self.data_file = a.data_file
        self.wrap = []  # put between /usr/bin/time and the measured program

    def timed(self, timefile, program):
        return (["/usr/bin/time", "-f", TIME_FORMAT, "-o", timefile] +
                self.wrap + program)

    # ---- environments -------------------------------------------------

    def env(self, scheme, **extra):
        e = dict(os.environ)
        e["HOME"] = self.a.home_ws if scheme == "ws" else self.a.home_wss
        if scheme == "wss":
            e["SSL_CERT_FILE"] = self.a.ca_file
        e.update({k: str(v) for k, v in extra.items()})
        return e

    def broker_pid(self, scheme):
        return self.a.broker_ws_pid if scheme == "ws" else self.a.broker_wss_pid

    def gopeer_cmd(self, scheme, target, server=None, refresh=False,
                   defaults=False):
        """The Go peer relay on standard input and output, with the token
        of the scheme's login (it keeps no session file of its own);
        defaults: with gorilla's default write buffer (4 KiB frames)."""
        cmd = [self.a.gopeer, "-server",
               server or (self.a.broker_ws_url if scheme == "ws"
                          else self.a.broker_wss_url),
               "-token", self.token(scheme), "-target", target]
        if scheme == "wss":
            cmd += ["-ca", self.a.ca_file]
        if refresh:
            cmd.append("-refresh")
        if defaults:
            cmd += ["-write-buffer", "0"]
        return cmd

    def client_cmd(self, target, mode, timefile):
        cmd = [self.a.client, "open", "--target", target]
        if mode == "stdio":
            cmd += ["--client", "stdio"]
        else:
            cmd += ["--client", "ssh", "--client-path", self.a.peer]
        return self.timed(timefile, cmd)

    # ---- services -----------------------------------------------------

    def start_sink(self):
        p = start([self.a.peer, "sink", str(self.a.sink_port)],
                  stdout=subprocess.PIPE, text=True)
        if p.stdout.readline().strip() != "ready":
            raise RuntimeError("sink did not start")
        return p

    def sink_result(self, p):
        out, _ = p.communicate(timeout=RUN_TIMEOUT)
        STARTED.remove(p)
        return parse_kv(out)

    def start_source(self):
        # One connection, exactly n bytes of zeros, then the end of stream.
        p = start(["socat", "-u", "-b", "262144", "-T", "60",
                   "OPEN:/dev/zero,readbytes=%d" % self.n,
                   "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % self.a.source_port],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.a.source_port)
        return p

    def start_hop(self, listen_port, to_port, timefile=None):
        """socat relaying one connection from listen_port to to_port: the
        reference for kst-connect's loopback mode."""
        cmd = ["socat", "-b", "32768",
               "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,nodelay" % listen_port,
               "TCP:127.0.0.1:%d,nodelay" % to_port]
        if timefile:
            cmd = self.timed(timefile, cmd)
        p = start(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(listen_port)
        return p

    # ---- throughput ---------------------------------------------------

    def bulk_once(self, kind, mode, direction):
        """One transfer of n bytes. kind: ws, wss or raw."""
        timefile = os.path.join(self.tmp, "time")
        outfile = os.path.join(self.tmp, "peer.out")
        for f in (timefile, outfile):
            if os.path.exists(f):
                os.unlink(f)
        upload = direction == "upload"
        service = self.start_sink() if upload else self.start_source()
        service_port = self.a.sink_port if upload else self.a.source_port
        socat_only = kind in ("raw", "raw2")
        # "ws+go": the Go peer in the client's place; "ws+tunable": the
        # client with glibc's rep movsb threshold raised.
        scheme, _, variant = kind.partition("+")
        broker = None if socat_only else self.broker_pid(scheme)
        hold = None
        stdin = subprocess.DEVNULL
        peer_env = {"BENCHPEER_MODE": "send" if upload else "recv",
                    "BENCHPEER_BYTES": self.n, "BENCHPEER_OUT": outfile}

        hops = []
        if kind == "raw2":
            # A second socat relay between the first and the service: the
            # shape of the tunnelled path (client, then broker).
            hops.append(self.start_hop(self.a.hop2_port, service_port))
            service_port = self.a.hop2_port
        if socat_only and mode == "stdio":
            if upload:
                cmd = ["socat", "-u", "-b", "32768", "STDIN",
                       "TCP:127.0.0.1:%d,nodelay" % service_port]
            else:
                cmd = ["socat", "-u", "-b", "32768",
                       "TCP:127.0.0.1:%d,nodelay" % service_port, "STDOUT"]
            cmd = self.timed(timefile, cmd)
            env = dict(os.environ)
        elif socat_only:
            hops.append(self.start_hop(self.a.hop_port, service_port, timefile))
            env = dict(os.environ, **{k: str(v) for k, v in peer_env.items()})
            cmd = [self.a.peer, "-p", str(self.a.hop_port), "127.0.0.1"]
        else:
            target = "bench-sink" if upload else "bench-source"
            if variant.startswith("go"):
                cmd = self.timed(timefile, self.gopeer_cmd(
                    scheme, target, defaults=variant == "go-default"))
                env = dict(os.environ)
            else:
                cmd = self.client_cmd(target, mode, timefile)
                env = self.env(scheme, **(peer_env if mode == "loopback" else {}))
                if variant == "tunable":
                    env["GLIBC_TUNABLES"] = TUNABLE

        to_close = []
        if mode == "stdio" and upload:
            stdin = open(self.data_file, "rb")
            to_close.append(stdin.close)
        elif mode == "stdio" and not socat_only:
            # No half-close in the relay: standard input stays open until
            # the download is over, or its end would stop the relay.
            r, hold = os.pipe()
            stdin = r
            to_close.append(lambda: os.close(r))

        ticks0 = cpu_ticks(broker) if broker else 0
        threads0 = thread_ticks(broker) if broker else {}
        errfile = os.path.join(self.tmp, "stderr")
        t0 = time.monotonic_ns()
        with open(errfile, "wb") as errout:
            p = start(cmd, stdin=stdin, stdout=subprocess.DEVNULL,
                      stderr=errout, env=env)
        for close in to_close:
            close()
        # Sample the client's memory while it relays (the peak, and what it
        # is made of) on a thread, so the wait below sees the exit at once.
        memory = {}
        sampler = threading.Thread(target=self.sample_memory,
                                   args=(p, memory), daemon=True)
        if self.a.sample_memory and not self.wrap:
            sampler.start()
        try:
            p.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise RuntimeError("%s %s %s: no end after %d s" % (
                kind, mode, direction, RUN_TIMEOUT))
        finally:
            t_exit = time.monotonic_ns()
            if hold is not None:
                os.close(hold)
        if sampler.is_alive():
            sampler.join()
        memory = memory.get("peak")
        with open(errfile, "rb") as f:
            err = f.read()
        err = err.decode(errors="replace").strip()

        for hop in hops:
            hop.wait(timeout=30)
            STARTED.remove(hop)
        if upload:
            got = self.sink_result(service)
            t_end = got.get("last_ns", t_exit)
        else:
            service.wait(timeout=30)
            STARTED.remove(service)
            if mode == "loopback":
                got = read_kv(outfile)
                t_end = max(got.get("end_ns", t_exit), t_exit)
            else:
                # Standard output is /dev/null: a clean close from the broker
                # (sent after the last byte) or socat's success shows that
                # every byte arrived.
                complete = (p.returncode == 0 if socat_only
                            else "close 1000" in err)
                got = {"bytes": self.n if complete else -1}
                t_end = t_exit
        ticks1 = cpu_ticks(broker) if broker else 0
        threads1 = thread_ticks(broker) if broker else {}
        stop(p)
        wall = (t_end - t0) / 1e9
        if got.get("bytes") != self.n:
            raise RuntimeError("%s %s %s: %s bytes of %d arrived (%s)" % (
                kind, mode, direction, got.get("bytes"), self.n, err))
        t = parse_time(timefile)
        run = {
            "wall_s": wall,
            "mib_s": self.n / wall / (1 << 20),
            "cpu_s": t["user"] + t["sys"],
            "user_s": t["user"],
            "sys_s": t["sys"],
            "maxrss_kib": t["maxrss_kib"],
            "exit_status": p.returncode,
            "stderr": err[-200:],
        }
        cipher = re.search(r"gopeer: tls (\S+)", err)
        if cipher:
            run["tls"] = cipher.group(1)
        run["client_core_share"] = run["cpu_s"] / wall
        if memory:
            run["memory"] = memory
        if broker:
            run["broker_cpu_s"] = (ticks1 - ticks0) / CLK_TCK
            run["broker_core_share"] = run["broker_cpu_s"] / wall
            busiest = max((threads1[t] - threads0.get(t, 0)
                           for t in threads1), default=0)
            run["broker_busiest_thread_share"] = busiest / CLK_TCK / wall
        return run

    def session_path(self, home):
        for root, _, files in os.walk(home):
            if "session.json" in files:
                return os.path.join(root, "session.json")
        raise RuntimeError("no session under %s" % home)

    def token(self, scheme="ws"):
        """The session token of the scheme's login (the client may have
        refreshed the session since)."""
        home = self.a.home_ws if scheme == "ws" else self.a.home_wss
        with open(self.session_path(home)) as f:
            return json.load(f)["token"]

    def broker_alone_once(self, direction):
        """One transfer of n bytes through the ws test broker with benchpeer
        in the client's place: a client that costs next to nothing (its
        frames are masked once and sent again), so what limits the
        transfer is the broker and the services."""
        upload = direction == "upload"
        service = self.start_sink() if upload else self.start_source()
        outfile = os.path.join(self.tmp, "alone.out")
        if os.path.exists(outfile):
            os.unlink(outfile)
        env = dict(os.environ, BENCHPEER_MODE="send" if upload else "recv",
                   BENCHPEER_BYTES=str(self.n), BENCHPEER_OUT=outfile,
                   BENCHPEER_TOKEN=self.token())
        broker = self.a.broker_ws_pid
        ticks0 = cpu_ticks(broker)
        p = start([self.a.peer, "tunnel", str(self.a.broker_ws_port),
                   "bench-sink" if upload else "bench-source"],
                  stdout=subprocess.DEVNULL, env=env)
        try:
            p.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise RuntimeError("broker alone %s: no end after %d s" % (
                direction, RUN_TIMEOUT))
        STARTED.remove(p)
        sent = read_kv(outfile)
        if upload:
            got = self.sink_result(service)
            t_end = got.get("last_ns", 0)
        else:
            service.wait(timeout=30)
            STARTED.remove(service)
            got = sent
            t_end = sent["end_ns"]
        ticks1 = cpu_ticks(broker)
        if p.returncode != 0 or got.get("bytes") != self.n:
            raise RuntimeError("broker alone %s: %s bytes of %d arrived" % (
                direction, got.get("bytes"), self.n))
        wall = (t_end - sent["start_ns"]) / 1e9
        cpu = (ticks1 - ticks0) / CLK_TCK
        return {"wall_s": wall, "mib_s": self.n / wall / (1 << 20),
                "broker_cpu_s": cpu, "broker_core_share": cpu / wall,
                "broker_cpu_s_per_gib": cpu * (1 << 30) / self.n}

    def broker_alone(self, direction):
        runs = [self.broker_alone_once(direction)
                for _ in range(self.a.repeat)]
        runs.sort(key=lambda r: r["mib_s"])
        mid = dict(runs[len(runs) // 2])
        mid["mib_s_all"] = [round(r["mib_s"], 1) for r in runs]
        mid["runs"] = len(runs)
        print("  broker alone %-8s %8.1f MiB/s  broker %.2f s/GiB, %.0f%% "
              "of a core" % (direction, mid["mib_s"],
                             mid["broker_cpu_s_per_gib"],
                             100 * mid["broker_core_share"]), file=sys.stderr)
        return mid

    @staticmethod
    def sample_memory(p, into):
        measured = None
        while p.poll() is None:
            if measured is None:
                measured = child_of(p.pid)
            else:
                m = memory_sample(measured)
                if m and ("peak" not in into or
                          m["rss_kib"] > into["peak"]["rss_kib"]):
                    into["peak"] = m
            time.sleep(0.1)

    def bulk(self, mode, direction, kinds):
        """Every kind's transfers for one mode and direction, taken in turn
        (raw, ws, ..., raw, ws, ...) so that a slow drift of the machine
        touches each kind alike. A slow case runs once: the whole benchmark
        stays within minutes."""
        runs = {kind: [] for kind in kinds}
        for i in range(self.a.repeat):
            for kind in kinds:
                if i == 0 or runs[kind][0]["wall_s"] < SLOW_RUN:
                    runs[kind].append(self.bulk_once(kind, mode, direction))
        return {kind: self.summarise(kind, mode, direction, runs[kind])
                for kind in kinds}

    def summarise(self, kind, mode, direction, runs):
        runs.sort(key=lambda r: r["mib_s"])
        mid = dict(runs[len(runs) // 2])
        mid["mib_s_all"] = [round(r["mib_s"], 1) for r in runs]
        mid["runs"] = len(runs)
        mid["cpu_s_per_gib"] = mid["cpu_s"] * (1 << 30) / self.n
        mid["maxrss_kib"] = max(r["maxrss_kib"] for r in runs)
        # The run of median throughput gives the row; CPU and peak RSS also
        # as their own medians over the runs.
        per_gib = (1 << 30) / self.n
        for key in ("cpu_s", "user_s", "sys_s"):
            mid[key + "_per_gib_median"] = statistics.median(
                r[key] for r in runs) * per_gib
        mid["cpu_s_per_gib_all"] = sorted(round(r["cpu_s"] * per_gib, 3)
                                          for r in runs)
        mid["maxrss_kib_median"] = statistics.median(r["maxrss_kib"] for r in runs)
        mid["mib_s_median"] = statistics.median(r["mib_s"] for r in runs)
        samples = [r["memory"] for r in runs if "memory" in r]
        if samples:
            mid["memory"] = max(samples, key=lambda m: m["rss_kib"])
        if "broker_cpu_s" in mid:
            mid["broker_cpu_s_per_gib"] = mid["broker_cpu_s"] * (1 << 30) / self.n
        print("  %-4s %-8s %-8s %8.1f MiB/s  cpu %.2f s/GiB  rss %d KiB%s" % (
            kind, mode, direction, mid["mib_s"], mid["cpu_s_per_gib"],
            mid["maxrss_kib"],
            "  broker %.0f%% of a core" % (100 * mid["broker_core_share"])
            if "broker_core_share" in mid else ""), file=sys.stderr)
        return mid

    # ---- where the time goes -------------------------------------------

    def profile(self):
        """System calls and context switches per GiB for every case, and a
        perf sample of the client for the ws cases, on a transfer of at
        most --profile-bytes."""
        res = {}
        saved = self.n, self.data_file
        self.n = min(self.n, self.a.profile_bytes)
        self.data_file = os.path.join(self.tmp, "profile-data")
        with open(self.data_file, "wb") as f:
            f.truncate(self.n)
        statfile = os.path.join(self.tmp, "perf-stat")
        try:
            for direction in ("upload", "download"):
                for mode in ("stdio", "loopback"):
                    for kind in ("raw", "ws", "wss"):
                        key = "%s/%s/%s" % (direction, mode, kind)
                        # A started client is a child too: count threads
                        # (stdio) but not children (loopback).
                        inherit = [] if mode == "stdio" else ["--no-inherit"]
                        self.wrap = ["perf", "stat", "-x", ",", "-o", statfile,
                                     "-e", "raw_syscalls:sys_enter,context-switches"
                                     ] + inherit + ["--"]
                        self.bulk_once(kind, mode, direction)
                        counts = {}
                        with open(statfile) as f:
                            for line in f:
                                fields = line.strip().split(",")
                                if len(fields) > 2 and fields[0].isdigit():
                                    counts[fields[2]] = int(fields[0])
                        per_gib = (1 << 30) / self.n
                        entry = {
                            "syscalls_per_gib": counts.get(
                                "raw_syscalls:sys_enter", 0) * per_gib,
                            "context_switches_per_gib": counts.get(
                                "context-switches", 0) * per_gib}
                        if kind == "ws" or (kind == "wss" and mode == "stdio"):
                            entry.update(self.perf_record(kind, mode, direction))
                        res[key] = entry
                        print("  profile %-25s %8.0f syscalls/GiB %7.0f switches/GiB" % (
                            key, entry["syscalls_per_gib"],
                            entry["context_switches_per_gib"]), file=sys.stderr)
        finally:
            self.wrap = []
            self.n, self.data_file = saved
        return res

    def perf_record(self, kind, mode, direction):
        data = os.path.join(self.a.profile_dir,
                            "perf-%s-%s-%s.data" % (direction, mode, kind))
        self.wrap = ["perf", "record", "-q", "-F", "2999", "-o", data, "--"]
        self.bulk_once(kind, mode, direction)
        entry = {}
        for sort, limit in (("dso", 6), ("sym", 14)):
            report = subprocess.run(
                ["perf", "report", "-i", data, "--comm", "kst-connect",
                 "--no-children", "--sort", sort, "--stdio", "-g", "none"],
                capture_output=True, text=True, timeout=120).stdout
            rows = []
            for line in report.splitlines():
                m = re.match(r"^\s+([0-9.]+)%\s+(.*)$", line)
                if m:
                    name = re.sub(r"^\[[.k]\]\s+", "", m.group(2).strip())
                    name = re.sub(r"\(.*", "(...)", name)[:90]
                    rows.append([float(m.group(1)), name])
            entry["perf_" + sort] = rows[:limit]
        entry["perf_data"] = data
        return entry

    # ---- what TLS adds -------------------------------------------------

    def tls(self):
        """Where the client's CPU goes over ws and over wss, stdio mode, both
        directions, on a transfer of at most --profile-bytes: a call-graph
        sample of the client sorted into the cipher, masking, copies (by
        who makes them), allocation, the rest of the TLS library, the
        kernel's copies and the rest of the kernel; the client's system
        calls by name, and the sizes of the writes that carry TLS records
        (the client's own on upload, the broker's on download, each write
        one record there). A perf sample of 40 wss and 40 ws set-ups
        shows where the set-up time goes."""
        res = {}
        saved = self.n, self.data_file
        self.data_file = os.path.join(self.tmp, "tls-data")

        def use_bytes(n):
            self.n = min(saved[0], n)
            with open(self.data_file, "wb") as f:
                f.truncate(self.n)

        try:
            for direction in ("upload", "download"):
                for kind in ("ws", "wss"):
                    key = "%s/stdio/%s" % (direction, kind)
                    use_bytes(self.a.tls_bytes)
                    entry = self.call_graph(kind, "stdio", direction)
                    entry["bytes"] = self.n
                    use_bytes(self.a.profile_bytes)
                    entry.update(self.syscalls(kind, "stdio", direction))
                    entry["strace_bytes"] = self.n
                    res[key] = entry
                    print("  tls %-22s cpu %.2f s/GiB  %s" % (
                        key, entry["cpu_s_per_gib"], ", ".join(
                            "%s %.2f" % (k, v) for k, v in
                            entry["breakdown_s_per_gib"].items())),
                          file=sys.stderr)
        finally:
            self.wrap = []
            self.n, self.data_file = saved
        res["setup"] = {kind: self.setup_profile(kind) for kind in ("ws", "wss")}
        return res

    def call_graph(self, kind, mode, direction):
        data = os.path.join(self.a.profile_dir,
                            "perf-g-%s-%s-%s.data" % (direction, mode, kind))
        # Sampling with stacks costs the client several times its own
        # work, so the sample gives only the shares; the CPU they divide is
        # the median of three transfers without it.
        runs = sorted((self.bulk_once(kind, mode, direction) for _ in range(3)),
                      key=lambda r: r["cpu_s"])
        run = runs[1]
        self.wrap = ["perf", "record", "-q", "-F", "999", "--call-graph",
                     "dwarf,16384", "-o", data, "--"]
        self.bulk_once(kind, mode, direction)
        self.wrap = []
        shares, samples, top = classify_samples(data)
        cpu = run["cpu_s"] * (1 << 30) / self.n
        return {"cpu_s_per_gib": cpu, "samples": samples,
                "cpu_s_per_gib_all": [r["cpu_s"] * (1 << 30) / self.n for r in runs],
                "user_s_per_gib": run["user_s"] * (1 << 30) / self.n,
                "sys_s_per_gib": run["sys_s"] * (1 << 30) / self.n,
                "maxrss_kib": run["maxrss_kib"],
                "breakdown_share": shares,
                "breakdown_s_per_gib": {k: v * cpu for k, v in shares.items()},
                "top_symbols": top,
                "perf_data": data}

    def syscalls(self, kind, mode, direction):
        """The client's system calls per GiB by name and the sizes of its
        socket writes and reads; on a wss download, the broker's writes
        (strace of the broker for that transfer)."""
        trace = os.path.join(self.tmp, "strace-client")
        self.wrap = ["strace", "-f", "-qq", "-s", "0", "-e", "signal=none",
                     "-o", trace]
        broker_trace = None
        tracer = None
        if direction == "download" and kind == "wss":
            broker_trace = os.path.join(self.tmp, "strace-broker")
            tracer = start(["strace", "-f", "-s", "0", "-e", "trace=sendto,sendmsg,write,writev",
                            "-e", "signal=none", "-o", broker_trace,
                            "-p", str(self.broker_pid(kind))],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           text=True)
            # strace says "Process N attached" once per thread it traces.
            if "attached" not in tracer.stderr.readline():
                raise RuntimeError("strace could not attach to the broker")
            time.sleep(0.2)  # the remaining threads
        try:
            self.bulk_once(kind, mode, direction)
        finally:
            self.wrap = []
            if tracer:
                tracer.send_signal(signal.SIGINT)
                tracer.wait(timeout=30)
                STARTED.remove(tracer)
        per_gib = (1 << 30) / self.n
        calls, sizes = read_strace(trace)
        entry = {"syscalls_per_gib": {k: v * per_gib for k, v in
                                      sorted(calls.items(), key=lambda kv: -kv[1])},
                 "client_socket_io": size_summary(sizes, per_gib)}
        if broker_trace:
            _, bsizes = read_strace(broker_trace)
            # Only the writes to the tunnel: the broker also answers HTTP.
            entry["broker_writes"] = size_summary(
                {k: v for k, v in bsizes.items() if k[0] in ("sendto", "sendmsg", "write", "writev")},
                per_gib, biggest_fd_only=True)
        return entry

    def setup_profile(self, kind):
        """perf over 40 stdio set-ups (process start to first echo, then
        the end of input): the client's samples sorted into process start,
        trust roots, handshake crypto, certificate checks, the rest of TLS,
        kernel and the rest."""
        data = os.path.join(self.a.profile_dir, "perf-setup-%s.data" % kind)
        script = os.path.join(self.tmp, "setups.sh")
        with open(script, "w") as f:
            f.write('i=0\nwhile [ $i -lt 40 ]; do "$@"; i=$((i + 1)); done\n')
        env = self.env(kind, BENCHPEER_ROUNDS=0, BENCHPEER_WARMUP=0,
                       BENCHPEER_SECONDS=5)
        cmd = ["perf", "record", "-q", "-F", "4999", "--call-graph",
               "dwarf,16384", "-o", data, "--", "sh", script,
               self.a.peer, "stdio-rtt", self.a.client, "open", "--target",
               "bench-echo", "--client", "stdio"]
        subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
        shares, samples, top = classify_samples(data, setup=True)
        return {"samples": samples, "breakdown_share": shares,
                "top_symbols": top, "perf_data": data}

    # ---- echo latency and set-up --------------------------------------

    def echo_loopback(self, kind, rounds, warmup):
        outfile = os.path.join(self.tmp, "rtt.out")
        if os.path.exists(outfile):
            os.unlink(outfile)
        timefile = os.path.join(self.tmp, "time")
        extra = {"BENCHPEER_MODE": "rtt", "BENCHPEER_OUT": outfile,
                 "BENCHPEER_ROUNDS": rounds, "BENCHPEER_WARMUP": warmup,
                 "BENCHPEER_SECONDS": self.a.echo_seconds}
        if kind == "raw":
            hop = self.start_hop(self.a.hop_port, self.a.echo_port)
            p = start([self.a.peer, "-p", str(self.a.hop_port), "127.0.0.1"],
                      env=dict(os.environ, **{k: str(v) for k, v in extra.items()}),
                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elif kind in ("direct", "raw2"):
            port = self.a.echo_port
            hops = []
            if kind == "raw2":
                # Two socat hops in a row: the shape of client plus broker.
                hops.append(self.start_hop(self.a.hop2_port, self.a.echo_port))
                hops.append(self.start_hop(self.a.hop_port, self.a.hop2_port))
                port = self.a.hop_port
            p = start([self.a.peer, "-p", str(port), "127.0.0.1"],
                      env=dict(os.environ, **{k: str(v) for k, v in extra.items()}),
                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        else:
            extra["BENCHPEER_T0_NS"] = time.monotonic_ns()
            p = start(self.client_cmd("bench-echo", "loopback", timefile),
                      env=self.env(kind, **extra),
                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, err = p.communicate(timeout=RUN_TIMEOUT)
        got = read_kv(outfile, timeout=5)
        stop(p)
        if kind == "raw":
            stop(hop)
        if kind == "raw2":
            for h in hops:
                stop(h)
        if "setup_ns" not in got and "median_ns" not in got:
            raise RuntimeError("echo %s: no result (%s)" % (kind, err))
        return got

    def echo_stdio(self, kind, rounds, warmup):
        env = {"BENCHPEER_ROUNDS": rounds, "BENCHPEER_WARMUP": warmup,
               "BENCHPEER_SECONDS": self.a.echo_seconds}
        if kind == "raw":
            inner = ["socat", "-b", "32768", "STDIO",
                     "TCP:127.0.0.1:%d,nodelay" % self.a.echo_port]
            env = dict(os.environ, **{k: str(v) for k, v in env.items()})
        else:
            inner = [self.a.client, "open", "--target", "bench-echo",
                     "--client", "stdio"]
            env = self.env(kind, **env)
        p = start([self.a.peer, "stdio-rtt"] + inner, env=env,
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = p.communicate(timeout=RUN_TIMEOUT)
        stop(p)
        got = parse_kv(out)
        if "setup_ns" not in got:
            raise RuntimeError("stdio echo %s: no result (%s)" % (kind, err))
        return got

    def latency(self):
        res = {}
        for mode, fn in (("loopback", self.echo_loopback),
                         ("stdio", self.echo_stdio)):
            kinds = ["raw", "ws", "wss"]
            if mode == "loopback":
                kinds = ["direct", "raw", "raw2", "ws", "wss"]
            for kind in kinds:
                got = fn(kind, self.a.echo_rounds, 200)
                res["%s/%s" % (mode, kind)] = got
                print("  echo %-8s %-6s median %6.1f us  p99 %7.1f us  (%d rounds)" % (
                    mode, kind, got["median_ns"] / 1e3, got["p99_ns"] / 1e3,
                    got["rounds"]), file=sys.stderr)
        return res

    def setup(self):
        res = {}
        for mode, kinds in (("stdio", ["raw", "ws", "wss"]),
                            ("loopback", ["ws", "wss"])):
            for kind in kinds:
                samples = []
                for _ in range(self.a.setup_runs):
                    if mode == "stdio":
                        got = self.echo_stdio(kind, 0, 0)
                    else:
                        got = self.echo_loopback(kind, 0, 0)
                    samples.append(got["setup_ns"] / 1e6)
                samples.sort()
                res["%s/%s" % (mode, kind)] = {
                    "median_ms": statistics.median(samples),
                    "min_ms": samples[0], "max_ms": samples[-1],
                    "runs": len(samples)}
                print("  setup %-8s %-4s median %.1f ms (min %.1f, max %.1f)" % (
                    mode, kind, statistics.median(samples), samples[0],
                    samples[-1]), file=sys.stderr)
        return res


    # ---- beside the Go peer relay ---------------------------------------

    PEER_KINDS = ("ws", "ws+tunable", "ws+go", "wss", "wss+tunable", "wss+go")
    # The Go peer as gorilla comes (4 KiB write buffer): transfers only.
    PEER_DEFAULT_KINDS = ("ws+go-default", "wss+go-default")

    def peer_bulk(self):
        """stdio transfers each way over ws and wss by the client, by the
        client with the glibc tunable, and by the Go peer, taken in turn
        (ws, ws+tunable, ws+go, ..., then again) --peer-repeat times."""
        res = {}
        kinds = self.PEER_KINDS + self.PEER_DEFAULT_KINDS
        for direction in ("upload", "download"):
            runs = {kind: [] for kind in kinds}
            for _ in range(self.a.peer_repeat):
                for kind in kinds:
                    runs[kind].append(self.bulk_once(kind, "stdio", direction))
            for kind in kinds:
                mid = self.summarise(kind, "stdio", direction, runs[kind])
                tls = {r["tls"] for r in runs[kind] if "tls" in r}
                if tls:
                    mid["tls"] = ", ".join(sorted(tls))
                res["%s/%s" % (direction, kind)] = mid
        return res

    def copy_shares(self):
        """The share of memmove and memcpy in a perf sample of each case's
        process (user and kernel samples alike), on a transfer of at most
        --profile-bytes."""
        res = {"event": self.a.perf_event, "bytes": min(self.n, self.a.profile_bytes)}
        saved = self.n, self.data_file
        self.n = min(self.n, self.a.profile_bytes)
        self.data_file = os.path.join(self.tmp, "copy-data")
        with open(self.data_file, "wb") as f:
            f.truncate(self.n)
        try:
            for direction in ("upload", "download"):
                for kind in self.PEER_KINDS:
                    data = os.path.join(self.a.profile_dir, "perf-copy-%s-%s.data" % (
                        direction, kind.replace("+", "-")))
                    self.wrap = ["perf", "record", "-q", "-e", self.a.perf_event,
                                 "-F", "2999", "-o", data, "--"]
                    self.bulk_once(kind, "stdio", direction)
                    self.wrap = []
                    comm = "gopeer" if "+go" in kind else "kst-connect"
                    report = subprocess.run(
                        ["perf", "report", "-i", data, "--comm", comm,
                         "--percentage", "relative", "--no-children",
                         "--sort", "sym", "--stdio", "-g", "none"],
                        capture_output=True, text=True, timeout=120).stdout
                    rows = []
                    for line in report.splitlines():
                        m = re.match(r"^\s+([0-9.]+)%\s+\[[.k]\]\s+(\S+)", line)
                        if m:
                            rows.append([float(m.group(1)), m.group(2)])
                    copy = sum(p for p, sym in rows if MEMCOPY.search(sym))
                    key = "%s/%s" % (direction, kind)
                    res[key] = {"copy_share": copy / 100, "top": rows[:6],
                                "perf_data": data}
                    print("  copies %-22s memmove/memcpy %.1f%% of samples" % (
                        key, copy), file=sys.stderr)
        finally:
            self.wrap = []
            self.n, self.data_file = saved
        return res

    # ---- set-up at round-trip times ---------------------------------------

    def start_delay(self, scheme, rtt_ms, log):
        port = int((self.a.broker_ws_url if scheme == "ws"
                    else self.a.broker_wss_url).rsplit(":", 1)[1])
        p = start([sys.executable, self.a.delay, "--to-port", str(port),
                   "--rtt-ms", str(rtt_ms), "--log", log, "--seconds", "900"],
                  stdout=subprocess.PIPE, text=True)
        line = p.stdout.readline().split()
        if len(line) != 2 or line[0] != "listening":
            raise RuntimeError("the delaying forwarder did not start")
        return p, int(line[1])

    def delayed_home(self, scheme, server):
        """A copy of the scheme's home whose session names the forwarder."""
        src = self.a.home_ws if scheme == "ws" else self.a.home_wss
        home = os.path.join(self.tmp, "home-rtt-" + scheme)
        shutil.rmtree(home, ignore_errors=True)
        shutil.copytree(src, home, symlinks=True)
        path = self.session_path(home)
        with open(path) as f:
            session = json.load(f)
        session["server"] = server
        with open(path, "w") as f:
            json.dump(session, f, indent=2)
        return home

    def rtt_setup(self):
        """Process start to the first echoed byte of `open --client stdio`
        (ours; the Go peer, with and without the session request first),
        and process start to exit of `targets` over https, with the broker
        behind the delaying forwarder at each round-trip time. The cases
        take turns, --rtt-runs rounds; the forwarder's log gives the round
        trips of each run."""
        res = {"runs": self.a.rtt_runs, "points": {}}
        for rtt_ms in [float(x) for x in self.a.rtts.split(",")]:
            for scheme in ("ws", "wss"):
                log = os.path.join(self.a.profile_dir,
                                   "delay-%s-%g.log" % (scheme, rtt_ms))
                fwd, port = self.start_delay(scheme, rtt_ms, log)
                server = "%s://127.0.0.1:%d" % (
                    "http" if scheme == "ws" else "https", port)
                home = self.delayed_home(scheme, server)
                env = dict(self.env(scheme), HOME=home, BENCHPEER_ROUNDS="0",
                           BENCHPEER_WARMUP="0", BENCHPEER_SECONDS="5")
                cases = {"ours": [self.a.client, "open", "--target",
                                  "bench-echo", "--client", "stdio"],
                         # A native client started by open (benchpeer as
                         # a plain ssh): from process start to its first
                         # echoed byte through the loopback port.
                         "ours-native": [self.a.client, "open", "--target",
                                         "bench-echo", "--client", "ssh",
                                         "--client-path", self.a.peer]}
                if self.a.gopeer:
                    cases["go"] = self.gopeer_cmd(scheme, "bench-echo", server)
                    cases["go+refresh"] = self.gopeer_cmd(
                        scheme, "bench-echo", server, refresh=True)
                if scheme == "wss":
                    cases["targets"] = [self.a.client, "targets"]
                windows = {case: [] for case in cases}
                try:
                    for _ in range(self.a.rtt_runs):
                        for case, cmd in cases.items():
                            windows[case].append(self.rtt_once(case, cmd, env))
                finally:
                    stop(fwd)
                events = read_delay_log(log)
                for case, runs in windows.items():
                    key = "%s/%s/%g" % (scheme, case, rtt_ms)
                    res["points"][key] = summarise_rtt(runs, events, rtt_ms)
                    r = res["points"][key]
                    print("  rtt %-22s median %7.1f ms  round trips %s  "
                          "beyond them %.1f ms" % (
                              key, r["median_ms"], r["round_trips"],
                              r["beyond_ms"]), file=sys.stderr)
        return res

    def rtt_once(self, case, cmd, env):
        if case == "ours-native":
            return self.rtt_native_once(cmd, env)
        t0 = time.monotonic_ns()
        if case == "targets":
            p = start(cmd, env=env, stdout=subprocess.DEVNULL,
                      stderr=subprocess.PIPE)
            _, err = p.communicate(timeout=RUN_TIMEOUT)
            t1 = time.monotonic_ns()
            STARTED.remove(p)
            if p.returncode != 0:
                raise RuntimeError("targets: %s" % err.decode(errors="replace"))
            return {"start": t0, "cut": t1, "end": t1, "setup_ns": t1 - t0}
        p = start([self.a.peer, "stdio-rtt"] + cmd, env=env,
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = p.communicate(timeout=RUN_TIMEOUT)
        STARTED.remove(p)
        got = parse_kv(out)
        if "first_echo_ns" not in got:
            raise RuntimeError("rtt %s: no result (%s)" % (case, err.strip()))
        return {"start": t0, "cut": got["first_echo_ns"],
                "end": time.monotonic_ns(), "setup_ns": got["setup_ns"]}

    def rtt_native_once(self, cmd, env):
        outfile = os.path.join(self.tmp, "rtt-native.out")
        if os.path.exists(outfile):
            os.unlink(outfile)
        t0 = time.monotonic_ns()
        env = dict(env, BENCHPEER_MODE="rtt", BENCHPEER_OUT=outfile,
                   BENCHPEER_T0_NS=str(t0))
        p = start(cmd, env=env, stdout=subprocess.DEVNULL,
                  stderr=subprocess.PIPE)
        _, err = p.communicate(timeout=RUN_TIMEOUT)
        STARTED.remove(p)
        got = read_kv(outfile, timeout=5)
        if "first_echo_ns" not in got:
            raise RuntimeError("rtt ours-native: no result (%s)" %
                               err.decode(errors="replace").strip())
        return {"start": t0, "cut": got["first_echo_ns"],
                "end": time.monotonic_ns(), "setup_ns": got["setup_ns"]}


# ---- sorting perf samples ----------------------------------------------

CIPHER = re.compile(r"aesni|_aes_|^aes_|gcm|ghash|^AES_|poly1305|chacha|"
                    r"^sha(256|512)_block|^SHA(256|512)_|sha1_block")
MASK = re.compile(r"mask_inplace|maskPayload|::mask")
USER_COPY = re.compile(r"^(__)?mem(move|cpy)|^__memmove|^__memcpy")
KERNEL_COPY = re.compile(r"^(_copy_to_iter|_copy_from_iter|copy_user|"
                         r"rep_movs|__copy_|copyin|copyout|copy_page)")
ALLOC = re.compile(r"^(_int_malloc|_int_free|malloc|free|cfree|__libc_malloc|"
                   r"__libc_free|malloc_consolidate|_int_realloc|realloc|"
                   r"unlink_chunk|tcache|__libc_calloc|calloc|"
                   r"CRYPTO_malloc|CRYPTO_free|CRYPTO_zalloc|CRYPTO_clear_free)")
TLS_LIB = re.compile(r"^(SSL_|ssl|tls|BIO_|bio_|ossl_|EVP_|ERR_|CRYPTO_|"
                     r"OPENSSL_|RECORD_LAYER|OSSL_|evp_|ctr64|ERR|"
                     r"engine::|boost::asio::ssl::)|boost::asio::ssl::")
# Who makes a user-space copy: the first frame above memmove that matches.
COPY_CALLERS = [
    ("copy: TLS engine's BIO pair (in and out)",
     re.compile(r"BIO_read|BIO_write|bio_read|bio_write|put_input|get_output")),
    ("copy: TLS record to the caller's buffer",
     re.compile(r"ssl3_read_bytes|SSL_read")),
    ("copy: Asio linearises a buffer sequence", re.compile(r"linearise")),
    ("copy: Beast flat_stream", re.compile(r"flat_stream")),
    ("copy: WebSocket masking buffer",
     re.compile(r"websocket::stream<.*>::write_some_op|buffer_copy")),
    ("copy: standard streams", re.compile(r"stdio_end|StdinReader|StdoutWriter|"
                                          r"StdinEnd|StdoutEnd")),
    ("copy: our TLS stream", re.compile(r"kst::TlsStream|kst::.*Tls")),
]
# Set-up: the first frame from the leaf that matches, else by the library.
SETUP = [
    ("trust roots (loading, hashing lookups)",
     re.compile(r"X509_LOOKUP|by_dir|by_file|PEM_|X509_load|X509_STORE_load|"
                r"load_verify|add_verify_path|default_verify")),
    ("certificate checks", re.compile(r"X509_verify_cert|verify_chain|"
                                      r"X509_verify|check_hosts|X509_check")),
    ("handshake key exchange and signatures",
     re.compile(r"ecp_nistz256|x25519|X25519|EC_|ec_|BN_|bn_|RSA_|rsa_|"
                r"ossl_ec|ossl_rsa|ecdsa|ECDSA|curve25519|fe51|fe64")),
    ("TLS handshake, other", re.compile(r"SSL_do_handshake|tls_|ssl|statem|"
                                        r"SSL_|EVP_|OSSL_|ossl_")),
    ("process start (loader, C library, OpenSSL init)",
     re.compile(r"_dl_|__libc_start|_start$|OPENSSL_init|ossl_init|"
                r"init_cpu|intel_check|handle_intel|cpuid|_IO_|"
                r"__libc_setup|__tunables")),
]

# glibc's and Go's block copies.
MEMCOPY = re.compile(r"^(__)?mem(move|cpy)|^__memmove|^__memcpy|"
                     r"^runtime\.memmove$")


# ---- the delaying forwarder's log ---------------------------------------

def read_delay_log(path):
    """Each connection's accept time and chunks, from delay.py's log:
    {conn: {"open": NS, "data": [(dir, read, due, wrote, n), ...]}}."""
    conns = {}
    with open(path) as f:
        for line in f:
            try:
                e = json.loads(line)
            except ValueError:
                continue  # a last line cut short when the forwarder stopped
            c = conns.setdefault(e["conn"], {"open": None, "data": []})
            if e["ev"] == "open":
                c["open"] = e["t"]
            elif e["ev"] == "data":
                c["data"].append((e["dir"], e["read"], e["due"], e["wrote"], e["n"]))
    return conns


def round_trips(conns, cut, one_way):
    """Round trips on the way to `cut`, across connections: events in the
    order of the modelled network, each connection's opening a client turn
    and, one round trip later, the handshake's answer; a client chunk counts
    from when it could have been sent (its due time less the one-way delay),
    a server chunk from when the server sent it. A round trip is a run of
    client events that a server event follows."""
    OPEN, SERVER, CLIENT = 0, 1, 2  # at a tie, in this order
    events = []
    for c in conns:
        events.append((c["open"], OPEN))
        events.append((c["open"] + 2 * one_way, SERVER))
        for direction, read, due, _, _ in c["data"]:
            t = due - one_way if direction == "c2s" else read
            if t < cut:
                events.append((t, CLIENT if direction == "c2s" else SERVER))
    events.sort()
    count = 0
    pending = False
    for _, kind in events:
        if kind != SERVER:
            pending = True
        elif pending:
            count += 1
            pending = False
    return count


def summarise_rtt(runs, conns_by_id, rtt_ms):
    one_way = int(rtt_ms * 1e6) // 2
    conns = sorted((c for c in conns_by_id.values() if c["open"] is not None),
                   key=lambda c: c["open"])
    per_run = []
    for r in runs:
        mine = [c for c in conns if r["start"] <= c["open"] <= r["cut"]]
        first_gaps = []
        late = []
        for c in mine:
            c2s = [d for d in c["data"] if d[0] == "c2s"]
            if c2s:
                first_gaps.append((c2s[0][1] - c["open"]) / 1e6)
            late += [(d[3] - d[2]) / 1e6 for d in c["data"] if d[1] < r["cut"]]
        per_run.append({
            "setup_ms": r["setup_ns"] / 1e6,
            "connections": len(mine),
            "round_trips": round_trips(mine, r["cut"], one_way),
            # The client's own time from connect() to its first write on
            # each connection; the model hides up to one RTT of each.
            "connect_to_first_write_ms": first_gaps,
            "late_ms_max": max(late, default=0.0),
            "late_ms_median": statistics.median(late) if late else 0.0})
    setups = sorted(p["setup_ms"] for p in per_run)
    trips = sorted(p["round_trips"] for p in per_run)
    median = statistics.median(setups)
    rt = statistics.median(trips)
    return {
        "median_ms": median, "min_ms": setups[0], "max_ms": setups[-1],
        "runs": len(per_run), "round_trips": rt,
        "round_trips_all": sorted(set(trips)),
        "connections": statistics.median(p["connections"] for p in per_run),
        "beyond_ms": median - rt * rtt_ms,
        "connect_to_first_write_ms": statistics.median(
            sum(p["connect_to_first_write_ms"]) for p in per_run),
        "late_ms_median": statistics.median(p["late_ms_median"] for p in per_run),
        "late_ms_max": max(p["late_ms_max"] for p in per_run),
        "per_run": per_run}


def read_samples(data):
    """Yields each sample's frames, leaf first: (symbol, dso)."""
    out = subprocess.run(
        ["perf", "script", "-i", data, "--comms", "kst-connect", "--no-inline",
         "-F", "ip,sym,dso"], capture_output=True, text=True,
        timeout=600).stdout
    frames = []
    for line in out.splitlines():
        m = re.match(r"^\s+[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$", line)
        if m:
            frames.append((m.group(1), m.group(2)))
        elif frames:
            yield frames
            frames = []
    if frames:
        yield frames


def classify_samples(data, setup=False):
    """Shares of the samples by category, the number of samples, and each
    category's commonest leaf functions with their shares."""
    counts = {}
    leaves = {}
    total = 0
    for frames in read_samples(data):
        total += 1
        cat = classify_setup(frames) if setup else classify(frames)
        counts[cat] = counts.get(cat, 0) + 1
        by_leaf = leaves.setdefault(cat, {})
        leaf = frames[0][0][:80]
        by_leaf[leaf] = by_leaf.get(leaf, 0) + 1
    shares = {k: v / max(total, 1) for k, v in
              sorted(counts.items(), key=lambda kv: -kv[1])}
    top = {cat: [[round(n / max(total, 1), 4), leaf] for leaf, n in
                 sorted(by_leaf.items(), key=lambda kv: -kv[1])[:6]]
           for cat, by_leaf in leaves.items()}
    return shares, total, top


def classify(frames):
    sym, dso = frames[0]
    kernel = "kernel" in dso
    if kernel:
        return ("kernel: copies to and from sockets and pipes"
                if KERNEL_COPY.search(sym) else "kernel: the rest")
    if CIPHER.search(sym):
        return "cipher (AES-GCM)"
    if MASK.search(sym):
        return "masking"
    if USER_COPY.search(sym):
        for caller, _ in frames[1:]:
            for name, pattern in COPY_CALLERS:
                if pattern.search(caller):
                    return name
        return "copy: other"
    if ALLOC.search(sym):
        return "allocation"
    if TLS_LIB.search(sym) or any(TLS_LIB.search(s) for s, _ in frames[1:4]):
        return "TLS library, the rest"
    return "relay and event loop, the rest"


def classify_setup(frames):
    if "kernel" in frames[0][1]:
        return "kernel"
    for sym, _ in frames:
        for name, pattern in SETUP:
            if pattern.search(sym):
                return name
    return "the rest"


def read_strace(path):
    """System calls by name, and the returned sizes of socket reads and
    writes as {(call, fd): {size: count}}."""
    calls = {}
    sizes = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"^\d+\s+(\w+)\((\d*).*\)\s+=\s+(-?\d+)", line)
            if not m:
                m2 = re.match(r"^\d+\s+(\w+)\(", line)
                if m2:
                    calls[m2.group(1)] = calls.get(m2.group(1), 0) + 1
                continue
            name, fd, ret = m.group(1), m.group(2), int(m.group(3))
            calls[name] = calls.get(name, 0) + 1
            if name in ("sendto", "sendmsg", "recvfrom", "recvmsg", "write",
                        "writev", "read", "readv") and ret > 0 and fd:
                d = sizes.setdefault((name, int(fd)), {})
                d[ret] = d.get(ret, 0) + 1
    return calls, sizes


def size_summary(sizes, per_gib, biggest_fd_only=False):
    """Per call and descriptor: calls per GiB, the mean size, and how many
    were under 1 KiB, under 16 KiB and 16 KiB or more."""
    res = {}
    items = list(sizes.items())
    if biggest_fd_only and items:
        fd = max(items, key=lambda kv: sum(s * c for s, c in kv[1].items()))[0][1]
        items = [kv for kv in items if kv[0][1] == fd]
    for (name, fd), hist in items:
        n = sum(hist.values())
        total = sum(s * c for s, c in hist.items())
        if total * per_gib < (1 << 20):
            continue  # a few calls of the session refresh, not the relay
        res["%s fd %d" % (name, fd)] = {
            "calls_per_gib": n * per_gib,
            "mean_bytes": total / n,
            "under_1k_per_gib": sum(c for s, c in hist.items() if s < 1024) * per_gib,
            "under_16k_per_gib": sum(c for s, c in hist.items()
                                     if 1024 <= s < 16384) * per_gib,
            "16k_or_more_per_gib": sum(c for s, c in hist.items() if s >= 16384) * per_gib,
            "common_sizes": sorted(hist.items(), key=lambda kv: -kv[1])[:4]}
    return res


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--client", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--data-file", required=True)
    ap.add_argument("--bytes", type=int, required=True)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--home-ws", required=True)
    ap.add_argument("--home-wss", required=True)
    ap.add_argument("--ca-file", required=True)
    ap.add_argument("--broker-ws-pid", type=int, required=True)
    ap.add_argument("--broker-wss-pid", type=int, required=True)
    ap.add_argument("--broker-ws-port", type=int, required=True)
    ap.add_argument("--sink-port", type=int, required=True)
    ap.add_argument("--source-port", type=int, required=True)
    ap.add_argument("--echo-port", type=int, required=True)
    ap.add_argument("--hop-port", type=int, required=True)
    ap.add_argument("--hop2-port", type=int, required=True)
    ap.add_argument("--echo-rounds", type=int, default=5000)
    ap.add_argument("--echo-seconds", type=int, default=5)
    ap.add_argument("--setup-runs", type=int, default=11)
    ap.add_argument("--only", default="bulk,echo,setup,profile")
    ap.add_argument("--sample-memory", type=int, default=1)
    ap.add_argument("--profile-bytes", type=int, default=128 << 20)
    ap.add_argument("--tls-bytes", type=int, default=512 << 20)
    ap.add_argument("--profile-dir", default=".")
    ap.add_argument("--out", required=True)
    ap.add_argument("--gopeer", default="")
    ap.add_argument("--broker-ws-url", default="")
    ap.add_argument("--broker-wss-url", default="")
    ap.add_argument("--peer-repeat", type=int, default=5)
    ap.add_argument("--perf-event", default="",
                    help="event for the copy shares of the peer section; "
                    "none: no copy shares")
    ap.add_argument("--delay", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "delay.py"))
    ap.add_argument("--rtts", default="0,20,80")
    ap.add_argument("--rtt-runs", type=int, default=7)
    a = ap.parse_args()

    # Stopped from outside: still stop what was started here.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    b = Bench(a)
    doc = {"bytes": a.bytes, "repeat": a.repeat, "load": {}}
    echo = start(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,nodelay"
                  % a.echo_port, "PIPE"],
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(a.echo_port)
        only = a.only.split(",")
        if "bulk" in only:
            doc["load"]["bulk"] = loadavg()
            print("relay throughput, %d bytes, load %s" % (a.bytes, loadavg()),
                  file=sys.stderr)
            bulk = {}
            for direction in ("upload", "download"):
                for mode in ("stdio", "loopback"):
                    results = b.bulk(mode, direction,
                                     ("raw", "raw2", "ws", "wss"))
                    for kind, r in results.items():
                        bulk["%s/%s/%s" % (direction, mode, kind)] = r
            doc["bulk"] = bulk
            doc["broker_alone"] = {d: b.broker_alone(d)
                                   for d in ("upload", "download")}
        if "echo" in only:
            doc["load"]["echo"] = loadavg()
            print("echo round trips, load %s" % loadavg(), file=sys.stderr)
            doc["echo"] = b.latency()
        if "setup" in only:
            doc["load"]["setup"] = loadavg()
            print("tunnel set-up, load %s" % loadavg(), file=sys.stderr)
            doc["setup"] = b.setup()
        if "profile" in only:
            doc["load"]["profile"] = loadavg()
            print("profile, load %s" % loadavg(), file=sys.stderr)
            doc["profile"] = b.profile()
        if "peer" in only and a.gopeer:
            doc["load"]["peer"] = loadavg()
            print("beside the Go peer, %d bytes, load %s" % (a.bytes, loadavg()),
                  file=sys.stderr)
            doc["peer"] = b.peer_bulk()
            doc["peer_repeat"] = a.peer_repeat
            if a.perf_event:
                doc["copy_shares"] = b.copy_shares()
        if "rtt" in only:
            doc["load"]["rtt"] = loadavg()
            print("set-up at round-trip times, load %s" % loadavg(), file=sys.stderr)
            doc["rtt"] = b.rtt_setup()
        if "tls" in only:
            doc["load"]["tls"] = loadavg()
            print("what TLS adds, load %s" % loadavg(), file=sys.stderr)
            doc["tls"] = b.tls()
    finally:
        stop(echo)
        stop_all()
    with open(a.out, "w") as f:
        json.dump(doc, f, indent=1)


if __name__ == "__main__":
    main()
