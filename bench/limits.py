#!/usr/bin/env python3
"""Sparsik against what the machine can do: each row times a sparsik run and its yardstick
(a program that only reads the same input) at 1, 2 and all cores (taskset), the two in
turn, and prints both medians with their ratio and the goal side by side. A measurement,
not a test.

  limits.py --sparsik BIN --make-bim BIN --bim SYNTHETIC.bim --scratch DIR [--runs N]
            [--cores "1 2 15"] [--markdown FILE] [--reports]

Makes, once, in the scratch directory: the three compressed forms of the synthetic map
(bgzip, pigz, zstd), a map of 1,000,000 contigs of 2 markers each and a 22-chromosome map
of the same record count (make_bim).

With --reports, the contig map's reports are timed too, each against the same run with
none (-so): the statistics on screen, --stats and --plot (no goal of the issue's; rows of
their own).
"""

import argparse
import os
import statistics
import subprocess
import sys
import time


def seconds(command):
    start = time.perf_counter()
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def paired_medians(command, yardstick, runs):
    """The medians of `runs` timings of each command, taken in turn (command, yardstick,
    command, ...) after a warm-up of each: the machine's speed drifts over minutes (memory
    handed back to the host and faulted in again, other guests), and the two then drift
    together rather than one run's stretch standing against the other's."""
    seconds(command)
    seconds(yardstick)
    ours, theirs = [], []
    for _ in range(runs):
        ours.append(seconds(command))
        theirs.append(seconds(yardstick))
    return statistics.median(ours), statistics.median(theirs)


def make_once(path, command):
    if not os.path.exists(path):
        print(f"making {path}", flush=True)
        subprocess.run(command, shell=True, check=True)


def many_contig_map(path, contigs):
    with open(path, "w") as out:
        for c in range(contigs):
            out.write(f"ctg{c}\tc{c}_1\t0.{c % 1000:03d}\t{1000 + c % 5000}\tA\tG\n"
                      f"ctg{c}\tc{c}_2\t1.{c % 1000:03d}\t{9000 + c % 5000}\tC\tT\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sparsik", required=True)
    parser.add_argument("--make-bim", required=True)
    parser.add_argument("--bim", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cores", default=None)
    parser.add_argument("--markdown", default=None)
    parser.add_argument("--reports", action="store_true")
    args = parser.parse_args()
    all_cores = len(os.sched_getaffinity(0))
    cores = [int(c) for c in (args.cores or f"1 2 {all_cores}").split()]
    scratch, bim, sparsik = args.scratch, args.bim, args.sparsik
    jobs = f"-@{all_cores}"
    make_once(bim + ".bgz", f"bgzip {jobs} -c {bim} > {bim}.bgz")
    make_once(bim + ".gz", f"pigz -p {all_cores} -c {bim} > {bim}.gz")
    make_once(bim + ".zst", f"zstd -q -T{all_cores} -c {bim} > {bim}.zst")
    many = os.path.join(scratch, "contigs-1000000.bim")
    if not os.path.exists(many):
        print(f"making {many}", flush=True)
        many_contig_map(many, 1000000)
    same = os.path.join(scratch, "chromosomes-2000000")
    make_once(same + ".bim", f"{args.make_bim} -n 2000000 {same}")
    out = os.path.join(scratch, "limits-out.bim")
    # The yardstick's own: in turn with the run it measures, a shared name would have each
    # replace (and free) the other's output.
    yard_out = os.path.join(scratch, "limits-yardstick-out.bim")

    rows = []
    for n in cores:
        pin = f"taskset -c 0-{n - 1} "
        goal_plain = 1.5 if n >= 15 else 3.0 if n >= 2 else 5.0
        table = [
            ("plain .bim, -b 10", f"{sparsik} -so -b 10 {bim} {out}", "wc -l", f"wc -l {bim}",
             goal_plain),
            ("BGZF .bim.bgz, -b 10", f"{sparsik} -so -b 10 {bim}.bgz {out}",
             f"bgzip -@{n} -dc | wc -l", f"bgzip -@{n} -dc {bim}.bgz | wc -l", 0.6),
            ("gzip .bim.gz (pigz), -b 10", f"{sparsik} -so -b 10 {bim}.gz {out}",
             "gzip -dc | wc -l", f"gzip -dc {bim}.gz | wc -l", 0.3),
            ("Zstandard .bim.zst, -b 10", f"{sparsik} -so -b 10 {bim}.zst {out}",
             "zstd -dc | wc -l", f"zstd -dc {bim}.zst | wc -l", 1.0),
            ("1,000,000 contigs x 2, -t 1", f"{sparsik} -so -t 1 {many} {out}",
             "22 chromosomes, same size, -t 1", f"{sparsik} -so -t 1 {same}.bim {yard_out}",
             2.0),
            ("1,000,000 contigs x 2, -s 1000000", f"{sparsik} -so -s 1000000 {many} {out}",
             "22 chromosomes, same size, -s 1000", f"{sparsik} -so -s 1000 {same}.bim {yard_out}",
             2.0),
        ]
        if args.reports:
            bare = f"{sparsik} -so -t 1 {many} {out}"
            report = os.path.join(scratch, "limits-report")
            table += [
                ("contigs -t 1, statistics on screen", f"{sparsik} -t 1 {many} {out}",
                 "the same with -so", bare, None),
                ("contigs -t 1, --stats", f"{sparsik} -so -t 1 --stats {report}.tsv {many} {out}",
                 "the same with -so", bare, None),
                ("contigs -t 1, --plot", f"{sparsik} -so -t 1 --plot {report}.svg {many} {out}",
                 "the same with -so", bare, None),
            ]
        for name, command, yard_name, yard_command, goal in table:
            ours, theirs = paired_medians(pin + command, pin + "sh -c '" + yard_command + "'",
                                          args.runs)
            ratio = ours / theirs
            rows.append((name, n, ours, yard_name, theirs, ratio, goal))
            verdict = ("no goal)" if goal is None else
                       f"goal <= {goal} x) {'met' if ratio <= goal else 'NOT met'}")
            print(f"{name:<36} {n:>2} cores: {ours:7.3f} s | {yard_name}: {theirs:7.3f} s | "
                  f"{ratio:5.2f} x ({verdict}", flush=True)
    lines = [f"Machine: {all_cores} processors, load average {os.getloadavg()[0]:.1f} at the end; "
             f"{time.strftime('%Y-%m-%d')}; medians of {args.runs} runs.", "",
             "| input | cores | sparsik | yardstick | yardstick time | ratio | goal |",
             "|---|---|---|---|---|---|---|"]
    for name, n, ours, yard_name, theirs, ratio, goal in rows:
        yard_name = yard_name.replace("|", "\\|")  # a pipe in a Markdown cell
        verdict = ("—" if goal is None else
                   f"≤ {goal} × {'(met)' if ratio <= goal else '(not met)'}")
        lines.append(f"| {name} | {n} | {ours:.3f} s | {yard_name} | {theirs:.3f} s | "
                     f"{ratio:.2f} × | {verdict} |")
    text = "\n".join(lines) + "\n"
    print()
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as handle:
            handle.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
