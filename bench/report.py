#!/usr/bin/env python3
"""Prints the figures of bench/run.sh next to Sparsik's performance goals.

Reads the times (hyperfine's JSON export, or the same layout from run.sh's fallback loop),
the peak memory per command (name TAB KiB) and the checks (name TAB ok|failed TAB kept), and
prints a table of times and memory and a table of ratios with pass/fail per goal; with
--markdown it also writes both tables as Markdown.
"""

import argparse
import json
import sys

# The goals: (figure, numerator command, denominator command, limit).
TIME_GOALS = [
    ("fixed density (-t 2.4) / wc -l", "sparsik -t 2.4", "wc -l", 3.0),
    ("fixed density (-b 1) / wc -l", "sparsik -b 1", "wc -l", 3.0),
    ("fixed density (-b 1) / plink2 --bp-space", "sparsik -b 1", "plink2 --bp-space 1000000", 0.15),
    ("fixed density (-t 2.4) / plink2 --bp-space", "sparsik -t 2.4", "plink2 --bp-space 1000000",
     0.15),
    ("target count (-s 100000) / fixed density (-t 2.4)", "sparsik -s 100000", "sparsik -t 2.4",
     2.0),
]
MEMORY_PER_RECORD = 12
MEMORY_ALLOWANCE = 64 * 1024 * 1024


def read_tsv(path):
    rows = {}
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields and fields[0]:
                rows[fields[0]] = fields[1:]
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--times", required=True)
    parser.add_argument("--memory", required=True)
    parser.add_argument("--checks", required=True)
    parser.add_argument("--records", type=int, required=True)
    parser.add_argument("--bytes", type=int, required=True)
    parser.add_argument("--markdown")
    args = parser.parse_args()

    with open(args.times) as f:
        times = {r["command"]: r for r in json.load(f)["results"]}
    memory = {name: int(v[0]) for name, v in read_tsv(args.memory).items() if v and v[0]}
    checks = read_tsv(args.checks)

    memory_limit = MEMORY_PER_RECORD * args.records + MEMORY_ALLOWANCE
    lines = []
    lines.append(f"Input: {args.records:,} records, {args.bytes:,} bytes "
                 f"({args.bytes / 1e6:.1f} MB). Times in seconds (median of the runs).")
    lines.append("")
    lines.append("| command | median | mean ± σ | min | user | system | peak RSS | RSS / record | kept |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, check in checks.items():
        t = times.get(name)
        kib = memory.get(name)
        kept = check[1] if len(check) > 1 and check[1] else ""
        if check[0] != "ok":
            lines.append(f"| {name} | failed | | | | | | | |")
            continue
        timing = "– | – | – | – | –"
        if t:
            cpu = " | ".join(f"{t[k]:.3f}" if k in t else "–" for k in ("user", "system"))
            timing = (f"{t['median']:.3f} | {t['mean']:.3f} ± {t['stddev']:.3f} | "
                      f"{t['min']:.3f} | {cpu}")
        rss = (f"{kib / 1024:.1f} MiB | {kib * 1024 / args.records:.2f} B" if kib is not None
               else "– | –")
        lines.append(f"| {name} | {timing} | {rss} | {kept} |")

    lines.append("")
    lines.append("| goal | measured | limit | result |")
    lines.append("|---|---:|---:|---|")
    for figure, numerator, denominator, limit in TIME_GOALS:
        if numerator in times and denominator in times:
            ratio = times[numerator]["median"] / times[denominator]["median"]
            verdict = "pass" if ratio <= limit else "FAIL"
            lines.append(f"| {figure} | {ratio:.2f} | ≤ {limit:g} | {verdict} |")
        else:
            lines.append(f"| {figure} | not measured | ≤ {limit:g} | – |")
    for name in checks:
        if not name.startswith("sparsik"):
            continue
        if name in memory:
            used = memory[name] * 1024
            verdict = "pass" if used <= memory_limit else "FAIL"
            lines.append(f"| peak memory of {name} | {used / 2**20:.1f} MiB | "
                         f"≤ {memory_limit / 2**20:.1f} MiB | {verdict} |")
        else:
            lines.append(f"| peak memory of {name} | not measured | "
                         f"≤ {memory_limit / 2**20:.1f} MiB | – |")
    lines.append("")
    lines.append(f"Memory limit: {MEMORY_PER_RECORD} B × {args.records:,} records + 64 MiB. "
                 "Ratios are of medians.")

    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
