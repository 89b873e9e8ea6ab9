#!/usr/bin/env python3
"""The table of bench/compare.sh: every turn's relay figures for the two
builds, as the median over the turns of each turn's median transfer."""
import glob
import json
import os
import statistics
import sys

MiB = 1 << 20


def load(out, side):
    runs = []
    for path in sorted(glob.glob(os.path.join(out, side + "-*.json"))):
        with open(path) as f:
            runs.append(json.load(f))
    return runs


def median_of(runs, section, key, field):
    vals = [r[section][key][field] for r in runs
            if key in r.get(section, {}) and field in r[section][key]]
    return statistics.median(vals) if vals else None


def fmt(v, spec):
    return "—" if v is None else spec % v


def main():
    out = sys.argv[1]
    sides = {s: load(out, s) for s in ("before", "after")}
    n = min(len(v) for v in sides.values())
    print("Turns: %d of each build, alternating; each figure is the median "
          "over the turns of each turn's median transfer.\n" % n)
    print("| case | CPU s/GiB before | after | peak RSS MiB before | after "
          "| MiB/s before | after | broker CPU s/GiB before | after |")
    print("|---|---|---|---|---|---|---|---|---|")
    keys = []
    for r in sides["after"]:
        for k in r.get("bulk", {}):
            if k not in keys and not k.split("/")[-1].startswith("raw"):
                keys.append(k)
    cpu = {}
    for k in keys:
        row = [k]
        for field, spec, scale in (("cpu_s_per_gib", "%.2f", 1),
                                   ("maxrss_kib", "%.1f", 1 / 1024),
                                   ("mib_s", "%.0f", 1),
                                   ("broker_cpu_s_per_gib", "%.2f", 1)):
            for side in ("before", "after"):
                v = median_of(sides[side], "bulk", k, field)
                if field == "cpu_s_per_gib":
                    cpu[(side, k)] = v
                row.append(fmt(None if v is None else v * scale, spec))
        print("| " + " | ".join(row) + " |")
    print("\nWhat TLS adds to the client's CPU per GiB (wss − ws, same turns):\n")
    print("| direction, mode | before | after |")
    print("|---|---|---|")
    for k in keys:
        if not k.endswith("/wss"):
            continue
        base = k[:-len("/wss")]
        row = [base.replace("/", ", ")]
        for side in ("before", "after"):
            a, b = cpu.get((side, k)), cpu.get((side, base + "/ws"))
            row.append(fmt(None if a is None or b is None else a - b, "%+.2f s"))
        print("| " + " | ".join(row) + " |")
    setup_keys = []
    for r in sides["after"]:
        for k in r.get("setup", {}):
            if k not in setup_keys:
                setup_keys.append(k)
    if setup_keys:
        print("\nProcess start to the first echoed byte (median ms):\n")
        print("| mode, scheme | before | after |")
        print("|---|---|---|")
        for k in setup_keys:
            print("| %s | %s | %s |" % (
                k.replace("/", ", "),
                fmt(median_of(sides["before"], "setup", k, "median_ms"), "%.1f"),
                fmt(median_of(sides["after"], "setup", k, "median_ms"), "%.1f")))


if __name__ == "__main__":
    main()
