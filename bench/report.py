#!/usr/bin/env python3
"""Turns the numbers bench/run.sh collected in DIR into Markdown tables:
measured value, reference, ratio, target and whether it was met."""

import json
import os
import sys

MIB = 1 << 20


def load_json(d, name):
    path = os.path.join(d, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        text = f.read().strip()
    return json.loads(text) if text else None


def load_text(d, name):
    path = os.path.join(d, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read().strip()


def met(ok):
    return "met" if ok else "**not met**"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---" for _ in header) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(str(c) for c in r) + " |")
    return "\n".join(lines)


def hyperfine_results(doc):
    return {r["command"]: r for r in doc["results"]} if doc else {}


def ms(seconds):
    return "%.2f ms" % (seconds * 1e3)


def section_start(d, out):
    res = hyperfine_results(load_json(d, "start.json"))
    if not res:
        return
    v, e, s = res["version"], res["empty"], res["empty-static"]
    rss = {}
    for line in (load_text(d, "start-rss.txt") or "").splitlines():
        name, _, kib = line.rpartition(" ")
        if kib.isdigit():
            rss[name] = int(kib) / 1024
    out.append("## 1. Process start: `kst-connect version`\n")
    out.append("Load average (1, 5, 15 min) at the start: %s.\n" %
               load_text(d, "start.load"))
    out.append(table(
        ["program", "median", "mean ± σ", "user + sys (mean)", "reference",
         "ratio", "target", "result"],
        [["kst-connect version", ms(v["median"]),
          "%s ± %s" % (ms(v["mean"]), ms(v["stddev"])),
          ms(v["user"] + v["system"]), "empty C program " + ms(e["median"]),
          "%.1f×" % (v["median"] / e["median"]), "median < 2 ms",
          met(v["median"] < 0.002)],
         ["empty C program, statically linked (the client's shared "
          "libraries: %s)" % (load_text(d, "start-libs.txt") or "?"),
          ms(s["median"]), "%s ± %s" % (ms(s["mean"]), ms(s["stddev"])),
          ms(s["user"] + s["system"]), "empty C program " + ms(e["median"]),
          "%.1f×" % (s["median"] / e["median"]), "", ""],
         ] +
        [["empty C program (floor)", ms(e["median"]),
          "%s ± %s" % (ms(e["mean"]), ms(e["stddev"])),
          ms(e["user"] + e["system"]), "", "", "", ""]]))
    out.append("")
    if rss:
        out.append("Peak RSS of these programs: %s.\n" % ", ".join(
            "%s %.1f MiB" % (k, v) for k, v in rss.items()))
    out.append("Against the floor, the client's median differs by %s; a "
               "statically linked empty program by %s.\n" % (
                   ms(v["median"] - e["median"]),
                   ms(s["median"] - e["median"])))
    prof = load_text(d, "start-profile.txt")
    if prof:
        out.append("Where the time of `kst-connect version` goes (`perf "
                   "record` over 100 runs, share of all samples): %s.\n" %
                   ", ".join(prof.splitlines()))
    syms = load_text(d, "start-symbols.txt")
    if syms:
        out.append("Its largest symbols:\n\n```\n%s\n```\n" % "\n".join(
            l.strip() for l in syms.splitlines()))
    ld = load_text(d, "start-ld.txt")
    if ld:
        out.append("Dynamic loader (`LD_DEBUG=statistics`):\n\n```\n%s\n```\n" % ld)


def section_targets(d, out):
    http = hyperfine_results(load_json(d, "targets-http.json")).get("http")
    https = hyperfine_results(load_json(d, "targets-https.json")).get("https")
    if not http or not https:
        return
    start = hyperfine_results(load_json(d, "start.json")).get("version")
    out.append("## 2. `kst-connect targets` against the local test broker\n")
    out.append("Load average at the start: %s.\n" % load_text(d, "targets.load"))
    rows = []
    for name, r, target in (("http", http, None), ("https", https, 0.015)):
        rows.append([
            name, ms(r["median"]), "%s ± %s" % (ms(r["mean"]), ms(r["stddev"])),
            ms(r["user"] + r["system"]),
            ("`version` " + ms(start["median"])) if start else "",
            ("%.1f×" % (r["median"] / start["median"])) if start else "",
            "median < 15 ms" if target else "",
            met(r["median"] < target) if target else ""])
    out.append(table(["scheme", "median", "mean ± σ", "user + sys (mean)",
                      "reference", "ratio", "target", "result"], rows))
    out.append("")
    prof = load_text(d, "targets-https-profile.txt")
    if prof:
        out.append("Where the time of `kst-connect targets` over https goes "
                   "(`perf record` over 100 runs): %s.\n" %
                   ", ".join(prof.splitlines()))


def section_relay(d, out):
    doc = load_json(d, "relay.json")
    if not doc:
        return
    ossl = load_json(d, "openssl.json")
    n = doc["bytes"]
    out.append("## 3. Relay\n")
    out.append("%d MiB per transfer, median of up to %d transfers (a case "
               "whose first transfer takes over 12 s runs once); load average "
               "at the start of the transfers: %s, of the echoes: %s, of the "
               "set-ups: %s.\n" % (
                   n // MIB, doc["repeat"], doc["load"].get("bulk"),
                   doc["load"].get("echo"), doc["load"].get("setup")))
    bulk = doc.get("bulk")
    if bulk:
        out.append("### 3.1 Throughput (whole process: start, tunnel set-up "
                   "and transfer)\n")
        rows = []
        for direction, goal in (("upload", 0.75), ("download", 0.55)):
            for mode in ("stdio", "loopback"):
                raw = bulk["%s/%s/raw" % (direction, mode)]
                for kind in ("ws", "wss"):
                    r = bulk["%s/%s/%s" % (direction, mode, kind)]
                    ratio = r["mib_s"] / raw["mib_s"]
                    rows.append([
                        direction, mode, kind, "%.0f MiB/s%s" % (
                            r["mib_s"], "" if r.get("runs", 1) > 1 else " (1 run)"),
                        "socat %.0f MiB/s" % raw["mib_s"], "%.2f×" % ratio,
                        "≥ %.2f×" % goal if kind == "ws" else "",
                        met(ratio >= goal) if kind == "ws" else "",
                        "%.0f%%" % (100 * r["client_core_share"]),
                        "%.0f%% (busiest thread %.0f%%)" % (
                            100 * r["broker_core_share"],
                            100 * r.get("broker_busiest_thread_share", 0))])
        out.append(table(["direction", "mode", "scheme", "client", "reference",
                          "ratio", "target", "result", "client CPU",
                          "test broker CPU"], rows))
        out.append("\nCPU columns: CPU seconds over wall seconds, one core = "
                   "100%. The test broker relays on one thread, so it "
                   "saturates at 100%.\n")
        out.append("")
        if "upload/stdio/raw2" in bulk:
            out.append("#### Against two socat relays in a row\n")
            out.append("The tunnelled path has two relays (the client, then the "
                       "broker); so does this reference: a second socat relays "
                       "between the first and the service. No target is set "
                       "against it.\n")
            rows = []
            for direction in ("upload", "download"):
                for mode in ("stdio", "loopback"):
                    two = bulk["%s/%s/raw2" % (direction, mode)]
                    one = bulk["%s/%s/raw" % (direction, mode)]
                    ws = bulk["%s/%s/ws" % (direction, mode)]
                    rows.append([
                        direction, mode, "%.0f MiB/s" % ws["mib_s"],
                        "%.0f MiB/s" % two["mib_s"],
                        "%.2f×" % (ws["mib_s"] / two["mib_s"]),
                        "%.2f×" % (two["mib_s"] / one["mib_s"])])
            out.append(table(["direction", "mode", "ws", "two socat relays",
                              "ws / two relays", "two relays / one"], rows))
            out.append("")
        alone = doc.get("broker_alone")
        if alone:
            out.append("#### The test broker by itself (ws)\n")
            out.append("benchpeer in the client's place: it sends 32 KiB "
                       "frames masked once in advance, or counts the frames "
                       "it receives, so nearly all the work of the path is "
                       "the broker's and the service's. When the client's "
                       "transfers come close to these numbers, the broker "
                       "is what limits them.\n")
            rows = []
            for direction in ("upload", "download"):
                r = alone[direction]
                rows.append([
                    direction, "%.0f MiB/s" % r["mib_s"],
                    "%.2f s (%.0f%% of a core)" % (
                        r["broker_cpu_s_per_gib"],
                        100 * r["broker_core_share"]),
                    ", ".join("%s %.0f MiB/s (%.2f× of the broker alone)" % (
                        mode, bulk["%s/%s/ws" % (direction, mode)]["mib_s"],
                        bulk["%s/%s/ws" % (direction, mode)]["mib_s"] /
                        r["mib_s"]) for mode in ("stdio", "loopback"))])
            out.append(table(["direction", "broker alone", "broker CPU per GiB",
                              "through kst-connect, ws"], rows))
            out.append("")
        out.append("### 3.2 Client CPU per GiB and peak RSS\n")
        rows = []
        for direction in ("upload", "download"):
            for mode in ("stdio", "loopback"):
                raw = bulk["%s/%s/raw" % (direction, mode)]
                for kind in ("ws", "wss"):
                    r = bulk["%s/%s/%s" % (direction, mode, kind)]
                    ratio = r["cpu_s_per_gib"] / raw["cpu_s_per_gib"]
                    rss = r["maxrss_kib"] / 1024
                    rows.append([
                        direction, mode, kind,
                        "%.2f s (user %.2f, sys %.2f)" % (
                            r["cpu_s_per_gib"], r["user_s"] * (1 << 30) / n,
                            r["sys_s"] * (1 << 30) / n),
                        "socat %.2f s" % raw["cpu_s_per_gib"], "%.2f×" % ratio,
                        "≤ 1.2×" if kind == "ws" else "",
                        met(ratio <= 1.2) if kind == "ws" else "",
                        "%.1f MiB" % rss, met(rss < 6),
                        "%.1f MiB" % (raw["maxrss_kib"] / 1024)])
        out.append(table(["direction", "mode", "scheme", "client CPU per GiB",
                          "reference", "ratio", "target", "result",
                          "client peak RSS (target < 6 MiB)", "result",
                          "socat peak RSS"], rows))
        out.append("")
        m = bulk.get("upload/stdio/ws", {}).get("memory")
        if m:
            parts = ", ".join("%s %.1f" % (k, v / 1024)
                              for k, v in m["by_file"].items())
            out.append("Resident memory of the client while relaying "
                       "(upload, stdio, ws; sampled from /proc every 0.1 s): "
                       "%.1f MiB, of which anonymous (heap, stacks, buffers) "
                       "%.1f MiB. Largest mappings in MiB: %s.\n" % (
                           m["rss_kib"] / 1024, m.get("anonymous_kib", 0) / 1024,
                           parts))
        if ossl:
            speed = ossl["bytes_per_s"] / MIB
            out.append("### 3.3 wss against the cipher's raw speed\n")
            out.append("Negotiated: %s; `openssl speed -evp %s -bytes 16384` "
                       "(one core): %.0f MiB/s. Each byte is encrypted once and "
                       "decrypted once on the way (client and broker), and "
                       "each of the two runs on one core.\n" % (
                           ossl["cipher"], ossl["evp"], speed))
            rows = []
            for direction in ("upload", "download"):
                for mode in ("stdio", "loopback"):
                    r = bulk["%s/%s/wss" % (direction, mode)]
                    w = bulk["%s/%s/ws" % (direction, mode)]
                    rows.append([direction, mode, "%.0f MiB/s" % r["mib_s"],
                                 "%.0f MiB/s" % speed,
                                 "%.2f×" % (r["mib_s"] / speed),
                                 "%.2f×" % (r["mib_s"] / w["mib_s"])])
            out.append(table(["direction", "mode", "wss", "AES-GCM, one core",
                              "ratio", "wss / ws"], rows))
            out.append("")
    echo = doc.get("echo")
    if echo:
        out.append("### 3.4 Round trip of 64-byte echoes\n")
        out.append("Echo service: `socat TCP-LISTEN:P,fork PIPE`. Reference "
                   "(\"raw\"): socat in the client's place, i.e. one socat "
                   "relay between the measuring program and the echo service "
                   "(loopback), or socat on pipes (stdio). Also shown: no "
                   "relay at all, and two socat relays in a row, which is the "
                   "shape of the tunnelled path (client, then broker).\n")
        rows = []
        for mode in ("loopback", "stdio"):
            raw = echo["%s/raw" % mode]
            kinds = ["direct", "raw2", "ws", "wss"] if mode == "loopback" else ["ws", "wss"]
            for kind in kinds:
                r = echo["%s/%s" % (mode, kind)]
                ratio = r["median_ns"] / raw["median_ns"]
                label = {"direct": "no relay", "raw2": "two socat relays"}.get(kind, kind)
                target = mode == "loopback" and kind == "ws"
                rows.append([mode, label, "%.1f µs" % (r["median_ns"] / 1e3),
                             "%.1f µs" % (r["p99_ns"] / 1e3),
                             "%.1f µs / %.1f µs" % (raw["median_ns"] / 1e3,
                                                   raw["p99_ns"] / 1e3),
                             "%.2f×" % ratio, "≤ 1.3×" if target else "",
                             met(ratio <= 1.3) if target else "", r["rounds"]])
        out.append(table(["mode", "path", "median", "p99",
                          "raw median / p99", "median ratio", "target",
                          "result", "rounds"], rows))
        out.append("")
    setup = doc.get("setup")
    if setup:
        out.append("### 3.5 Tunnel set-up: process start to first echoed byte\n")
        out.append("Includes loading the program, reading the session, the "
                   "session refresh at the broker, (loopback) starting the "
                   "local program and its connection, the WebSocket dial, "
                   "the open/ready exchange and the first echo. No target "
                   "was set.\n")
        raw = setup.get("stdio/raw")
        rows = []
        for key in ("stdio/ws", "stdio/wss", "loopback/ws", "loopback/wss"):
            r = setup[key]
            mode, kind = key.split("/")
            rows.append([mode, kind, "%.1f ms" % r["median_ms"],
                         "%.1f – %.1f ms" % (r["min_ms"], r["max_ms"]),
                         "socat on pipes %.1f ms" % raw["median_ms"] if raw else "",
                         r["runs"]])
        out.append(table(["mode", "scheme", "median", "range", "reference",
                          "runs"], rows))
        out.append("")


def section_profile(d, out):
    doc = load_json(d, "relay.json")
    prof = doc.get("profile") if doc else None
    if not prof:
        return
    out.append("### 3.6 Where the client's time goes\n")
    out.append("System calls and context switches per GiB relayed "
               "(`perf stat -e raw_syscalls:sys_enter,context-switches`), "
               "socat in the same place as the reference. Load average: "
               "%s.\n" % doc["load"].get("profile"))
    rows = []
    for direction in ("upload", "download"):
        for mode in ("stdio", "loopback"):
            raw = prof["%s/%s/raw" % (direction, mode)]
            for kind in ("ws", "wss"):
                r = prof["%s/%s/%s" % (direction, mode, kind)]
                rows.append([
                    direction, mode, kind,
                    "%.0f" % r["syscalls_per_gib"],
                    "%.0f" % raw["syscalls_per_gib"],
                    "%.1f×" % (r["syscalls_per_gib"] / max(raw["syscalls_per_gib"], 1)),
                    "%.0f" % r["context_switches_per_gib"],
                    "%.0f" % raw["context_switches_per_gib"]])
    out.append(table(["direction", "mode", "scheme", "client syscalls / GiB",
                      "socat syscalls / GiB", "ratio",
                      "client context switches / GiB",
                      "socat context switches / GiB"], rows))
    out.append("")
    for key, r in prof.items():
        if "perf_dso" not in r:
            continue
        dsos = ", ".join("%s %.0f%%" % (name, pct) for pct, name in r["perf_dso"])
        syms = "\n".join("    %5.1f%%  %s" % (pct, name)
                         for pct, name in r["perf_sym"])
        out.append("`perf record`, %s (samples of the client's threads): "
                   "%s\n\n```\n%s\n```\n" % (key, dsos, syms))


def section_tls(d, out):
    doc = load_json(d, "relay.json")
    tls = doc.get("tls") if doc else None
    if not tls:
        return
    out.append("### 3.7 What TLS adds to the client's CPU\n")
    out.append("stdio mode. Client CPU per GiB: the median of three "
               "transfers; where it goes: the shares of one more transfer "
               "under `perf record -F 999 --call-graph dwarf`, each sample "
               "put where its leaf function belongs (a user-space copy is "
               "charged to the first caller that names who makes it), "
               "times that CPU. Load average: %s.\n" %
               doc["load"].get("tls"))
    for direction in ("upload", "download"):
        ws = tls.get("%s/stdio/ws" % direction)
        wss = tls.get("%s/stdio/wss" % direction)
        if not ws or not wss:
            continue
        cats = list(wss["breakdown_s_per_gib"])
        cats += [c for c in ws["breakdown_s_per_gib"] if c not in cats]
        rows = [["**client CPU per GiB**", "%.2f s" % ws["cpu_s_per_gib"],
                 "%.2f s" % wss["cpu_s_per_gib"],
                 "%+.2f s" % (wss["cpu_s_per_gib"] - ws["cpu_s_per_gib"])]]
        for c in cats:
            a = ws["breakdown_s_per_gib"].get(c, 0)
            b = wss["breakdown_s_per_gib"].get(c, 0)
            rows.append([c, "%.3f s" % a, "%.3f s" % b, "%+.3f s" % (b - a)])
        out.append("%s (%d MiB; samples: ws %d, wss %d):\n" % (
            direction, wss["bytes"] >> 20, ws["samples"], wss["samples"]))
        out.append(table(["where", "ws per GiB", "wss per GiB", "wss − ws"],
                         rows))
        out.append("")
        tops = wss.get("top_symbols", {})
        lines = []
        for c in cats:
            if c in tops:
                lines.append("%s: %s" % (c, ", ".join(
                    "%s %.1f%%" % (leaf, 100 * share)
                    for share, leaf in tops[c][:4])))
        if lines:
            out.append("Commonest leaf functions over wss, share of all "
                       "samples:\n\n```\n%s\n```\n" % "\n".join(lines))
        names = list(wss["syscalls_per_gib"])[:8]
        names += [n for n in list(ws["syscalls_per_gib"])[:8] if n not in names]
        rows = [[n, "%.0f" % ws["syscalls_per_gib"].get(n, 0),
                 "%.0f" % wss["syscalls_per_gib"].get(n, 0)] for n in names]
        out.append("%s, system calls per GiB (strace, %d MiB):\n" % (
            direction, wss["strace_bytes"] >> 20))
        out.append(table(["call", "ws", "wss"], rows))
        out.append("")
        rows = []
        for who, key in (("client", "client_socket_io"),
                         ("broker", "broker_writes")):
            for kind, r in (("ws", ws), ("wss", wss)):
                for call, x in sorted(r.get(key, {}).items()):
                    rows.append([who, kind, call, "%.0f" % x["calls_per_gib"],
                                 "%.0f" % x["mean_bytes"],
                                 "%.0f" % x["under_1k_per_gib"],
                                 "%.0f" % x["under_16k_per_gib"],
                                 "%.0f" % x["16k_or_more_per_gib"],
                                 ", ".join("%d×%d" % (n, size) for size, n in
                                           x["common_sizes"])]);
        out.append("%s, socket reads and writes on the tunnel per GiB:\n" %
                   direction)
        out.append(table(["process", "scheme", "call", "calls", "mean bytes",
                          "< 1 KiB", "1–16 KiB", "≥ 16 KiB",
                          "commonest (count×bytes, in the sample)"], rows))
        out.append("")
    setup = tls.get("setup")
    if setup:
        rows = []
        cats = list(setup["wss"]["breakdown_share"])
        cats += [c for c in setup["ws"]["breakdown_share"] if c not in cats]
        for c in cats:
            rows.append([c, "%.1f%%" % (100 * setup["ws"]["breakdown_share"].get(c, 0)),
                         "%.1f%%" % (100 * setup["wss"]["breakdown_share"].get(c, 0))])
        out.append("Set-up, 40 runs of process start to first echo in "
                   "stdio mode (samples: ws %d, wss %d), share of the "
                   "client's samples:\n" % (setup["ws"]["samples"],
                                            setup["wss"]["samples"]))
        out.append(table(["where", "ws", "wss"], rows))
        out.append("")

PEER_LABELS = [("", "ours"),
               ("+tunable", "ours, `GLIBC_TUNABLES=%s`" % (
                   "glibc.cpu.x86_rep_movsb_threshold=1000000000")),
               ("+go", "Go peer (32 KiB write buffer)"),
               ("+go-default", "Go peer, gorilla's defaults (4 KiB frames)")]


def section_peer(d, out):
    doc = load_json(d, "relay.json")
    peer = doc.get("peer") if doc else None
    if not peer:
        return
    copies = doc.get("copy_shares") or {}
    ossl = load_json(d, "openssl.json") or {}
    out.append("### 3.8 Beside a Go relay (stdio)\n")
    out.append("Each case %d times in turn, %d MiB per transfer; the CPU and "
               "peak RSS columns are the medians over the runs, throughput "
               "the median run's. Peak RSS: `/usr/bin/time`, whole process. "
               "Our client's cipher: %s (what the broker negotiates with a "
               "client offering AES-128-GCM first); the Go peer's: %s. Load "
               "average at the start: %s.\n" % (
                   doc.get("peer_repeat", 0), doc["bytes"] // MIB,
                   ossl.get("cipher", "?"),
                   peer.get("upload/wss+go", {}).get("tls", "?"),
                   doc["load"].get("peer")))
    rows = []
    for direction in ("upload", "download"):
        for scheme in ("ws", "wss"):
            go = peer.get("%s/%s+go" % (direction, scheme))
            for suffix, label in PEER_LABELS:
                key = "%s/%s%s" % (direction, scheme, suffix)
                r = peer.get(key)
                if not r:
                    continue
                c = copies.get(key)
                rows.append([
                    direction, scheme, label,
                    "%.2f s (user %.2f, sys %.2f)" % (
                        r["cpu_s_per_gib_median"], r["user_s_per_gib_median"],
                        r["sys_s_per_gib_median"]),
                    "%.2f–%.2f s" % (min(r["cpu_s_per_gib_all"]),
                                     max(r["cpu_s_per_gib_all"])),
                    "%.2f×" % (r["cpu_s_per_gib_median"] /
                               go["cpu_s_per_gib_median"]) if go else "",
                    "%.1f MiB" % (r["maxrss_kib_median"] / 1024),
                    "%.0f MiB/s" % r["mib_s"],
                    "%.2f s" % r.get("broker_cpu_s_per_gib", 0),
                    "%.1f%%" % (100 * c["copy_share"]) if c else ""])
    out.append(table(["direction", "scheme", "relay", "CPU per GiB",
                      "CPU range", "vs Go peer", "peak RSS", "throughput",
                      "test broker CPU per GiB", "memmove + memcpy"], rows))
    out.append("")
    if copies:
        out.append("memmove + memcpy: share of the relay process's samples "
                   "(`perf record -e %s`, user and kernel, %d MiB per "
                   "transfer).\n" % (copies.get("event"),
                                     copies.get("bytes", 0) // MIB))
    lines = []
    for direction in ("upload", "download"):
        for suffix in ("", "+go"):
            ws = peer.get("%s/ws%s" % (direction, suffix))
            wss = peer.get("%s/wss%s" % (direction, suffix))
            if ws and wss:
                lines.append("%s, %s: wss − ws %+.2f s per GiB" % (
                    direction, "Go peer" if suffix else "ours",
                    wss["cpu_s_per_gib_median"] - ws["cpu_s_per_gib_median"]))
    if lines:
        out.append("What TLS adds to the relay's CPU (same run): %s.\n" %
                   "; ".join(lines))


RTT_CASES = [("ws", "ours", "stdio over ws, ours"),
             ("ws", "ours-native", "native client (ssh) over ws, ours"),
             ("ws", "go", "stdio over ws, Go peer (tunnel only)"),
             ("ws", "go+refresh", "stdio over ws, Go peer with GET /v1/session first"),
             ("wss", "ours", "stdio over wss, ours"),
             ("wss", "ours-native", "native client (ssh) over wss, ours"),
             ("wss", "go", "stdio over wss, Go peer (tunnel only)"),
             ("wss", "go+refresh", "stdio over wss, Go peer with GET /v1/session first"),
             ("wss", "targets", "`targets` over https, ours")]


def section_rtt(d, out):
    doc = load_json(d, "relay.json")
    rtt = doc.get("rtt") if doc else None
    if not rtt:
        return
    points = rtt["points"]
    rtts = sorted({float(k.rsplit("/", 1)[1]) for k in points})
    out.append("### 3.9 Set-up at round-trip times\n")
    out.append("The broker behind `bench/delay.py` (RTT/2 each way, the "
               "client's first bytes on each connection held to 1.5 RTT "
               "after its accept). Process start to the first echoed byte "
               "(stdio), or to exit (`targets`); median of %d runs per point, "
               "the cases in turn. Each cell: median, the round trips counted "
               "in the forwarder's log (median over the runs), and the time "
               "beyond them (median − round trips × RTT). Load average at "
               "the start: %s.\n" % (rtt["runs"], doc["load"].get("rtt")))
    rows = []
    for scheme, case, label in RTT_CASES:
        cells = []
        for r in rtts:
            p = points.get("%s/%s/%g" % (scheme, case, r))
            cells.append("%.1f ms (%g RT, +%.1f ms)" % (
                p["median_ms"], p["round_trips"], p["beyond_ms"]) if p else "")
        last = points.get("%s/%s/%g" % (scheme, case, rtts[-1]))
        if not any(cells):
            continue
        rows.append([label] + cells + [
            "%g" % last["connections"] if last else "",
            "%.1f ms" % last["connect_to_first_write_ms"] if last else "",
            "%.2f / %.2f ms" % (last["late_ms_median"], last["late_ms_max"])
            if last else ""])
    out.append(table(["path"] + ["RTT %g ms" % r for r in rtts] + [
        "connections", "connect() to first write, summed (RTT %g)" % rtts[-1],
        "forwarder lateness median / max (RTT %g)" % rtts[-1]], rows))
    out.append("\nAt RTT 0 the round trips follow the order of the events "
               "on loopback alone, where a reply can overtake an unrelated "
               "client chunk; the counts at 20 and 80 ms are the ones to "
               "trust. \"connect() to first "
               "write\": the client's own time between its connect and its "
               "first bytes, which the forwarder cannot put on the path "
               "while it is under one RTT (a real connect would still be "
               "waiting).\n")


def main():
    d = sys.argv[1]
    m = load_json(d, "machine.json") or {}
    out = ["# kst-connect benchmark results\n",
           "%s, %s, %s cores, Linux %s, %s; client binary %d bytes. Load "
           "average at the start: %s, at the end: %s.\n" % (
               m.get("date"), m.get("cpu"), m.get("cores"), m.get("kernel"),
               m.get("glibc", "glibc ?"),
               m.get("client_size", 0), m.get("load_start"),
               load_text(d, "end.load"))]
    section_start(d, out)
    section_targets(d, out)
    section_relay(d, out)
    section_profile(d, out)
    section_tls(d, out)
    section_peer(d, out)
    section_rtt(d, out)
    print("\n".join(out))


if __name__ == "__main__":
    main()
