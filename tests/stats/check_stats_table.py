#!/usr/bin/env python3
"""Reads sparsik's --stats table with Python's csv module and checks every figure.

    check_stats_table.py SPARSIK

For a few small maps (chromosome names out of byte order, a name that recurs, missing
positions, one chromosome with a single marker) in both modes, it runs
`SPARSIK -so -t DENSITY --stats stats.tsv in.map out.map` in a temporary directory, reads
stats.tsv with csv.DictReader, and compares it with figures computed here from in.map and
out.map alone: rows in order of first appearance then `all`, counts, the unit, and the mean,
population standard deviation, smallest and largest gap, where the largest starts and (for
`all`) on which chromosome.
"""
import csv
import math
import random
import subprocess
import sys
import tempfile
from pathlib import Path

COLUMNS = ["chromosome", "markers_read", "markers_with_position", "kept", "mean_gap", "sd_gap",
           "min_gap", "max_gap", "largest_gap_start", "unit", "largest_gap_chromosome"]


def random_map(seed):
    """Records (chromosome, name, cM, bp) of a map with names 2, 10, 1, X, 2 again, MT."""
    rng = random.Random(seed)
    records = []
    for chromosome, count in [("2", 40), ("10", 25), ("1", 30), ("X", 12), ("2", 8), ("MT", 1)]:
        cm, bp = rng.uniform(0, 2), rng.randrange(1, 10 ** 5)
        for _ in range(count):
            cm += rng.choice([0.01, 0.1, 0.37, 1.5, 4.0])
            bp += rng.randrange(1, 3 * 10 ** 5)
            missing = rng.random() < 0.05
            records.append((chromosome, "rs%d" % len(records), 0 if missing else round(cm, 4), bp))
    return records


def expected_rows(records, kept_names, base_pairs):
    """The table's rows, computed from the records and the names of the kept ones."""
    column = 3 if base_pairs else 2
    order, markers, placed, kept = [], {}, {}, {}
    for record in records:
        chromosome = record[0]
        if chromosome not in markers:
            order.append(chromosome)
            markers[chromosome], placed[chromosome], kept[chromosome] = 0, 0, []
        markers[chromosome] += 1
        placed[chromosome] += float(record[column]) != 0
        if record[1] in kept_names:
            kept[chromosome].append(float(record[column]))

    def figures(name, gaps, read, with_position, kept_count, where):
        row = {"chromosome": name, "markers_read": read, "markers_with_position": with_position,
               "kept": kept_count, "unit": "bp" if base_pairs else "cM"}
        if gaps:
            mean = sum(g for g, _, _ in gaps) / len(gaps)
            largest = max(gaps, key=lambda item: item[0])  # the first of equal ones
            row.update(mean_gap=mean,
                       sd_gap=math.sqrt(sum((g - mean) ** 2 for g, _, _ in gaps) / len(gaps)),
                       min_gap=min(g for g, _, _ in gaps), max_gap=largest[0],
                       largest_gap_start=largest[1])
            row["largest_gap_chromosome"] = largest[2] if where else "NA"
        else:
            row.update(mean_gap="NA", sd_gap="NA", min_gap="NA", max_gap="NA",
                       largest_gap_start="NA", largest_gap_chromosome="NA")
        return row

    rows, every_gap = [], []
    for chromosome in order:
        positions = kept[chromosome]
        gaps = [(b - a, a, chromosome) for a, b in zip(positions, positions[1:])]
        every_gap += gaps
        rows.append(figures(chromosome, gaps, markers[chromosome], placed[chromosome],
                            len(positions), False))
    rows.append(figures("all", every_gap, sum(markers.values()), sum(placed.values()),
                        sum(len(k) for k in kept.values()), True))
    return rows


def same(expected, actual):
    if isinstance(expected, str) or isinstance(expected, int):
        return str(expected) == actual
    value = float(actual)
    return math.isclose(expected, value, rel_tol=1e-9, abs_tol=1e-9 * max(1.0, abs(expected)))


def check(sparsik, records, density, base_pairs):
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        (work / "in.map").write_text("".join("%s %s %s %s\n" % r for r in records))
        command = [sparsik, "-so"] + (["-b"] if base_pairs else []) + \
            ["-t", str(density), "--stats", "stats.tsv", "in.map", "out.map"]
        subprocess.run(command, cwd=work, check=True, capture_output=True, timeout=60)
        kept_names = {line.split()[1] for line in (work / "out.map").read_text().splitlines()}
        with open(work / "stats.tsv", newline="") as table:
            reader = csv.DictReader(table, delimiter="\t")
            assert reader.fieldnames == COLUMNS, reader.fieldnames
            actual = list(reader)
    expected = expected_rows(records, kept_names, base_pairs)
    label = "%s -t %s" % ("-b" if base_pairs else "cM", density)
    assert [row["chromosome"] for row in actual] == [row["chromosome"] for row in expected], \
        (label, [row["chromosome"] for row in actual])
    for want, got in zip(expected, actual):
        for column in COLUMNS:
            assert same(want[column], got[column]), \
                "%s, row %s, %s: expected %r, got %r" % (label, want["chromosome"], column,
                                                         want[column], got[column])


def main():
    sparsik = str(Path(sys.argv[1]).resolve())
    for seed in range(3):
        records = random_map(seed)
        for density, base_pairs in [(0.7, False), (3, False), (1e9, False), (2, True), (20, True)]:
            check(sparsik, records, density, base_pairs)
    print("ok")


if __name__ == "__main__":
    main()
