#!/usr/bin/env python3
"""The minimum-gap rule as a model, compared with plink2 --bp-space.

The model, per chromosome in file order: keep the first marker, then each marker whose
base-pair position minus that of the last kept marker is at least the gap. plink2 also drops
markers with a negative position before it starts (sparsik reads no such .bim), and refuses a
.bim whose chromosomes are split.

  min_gap_plink2.py [--write] [CASES] [SEED]

Thins data/EUR_test.bim.gz and CASES random .bim files (repeated positions, ties at the gap,
positions of 0, steps back) with plink2 and with the model and compares the kept markers;
exits 77 (skipped) where plink2 is not installed. --write also stores plink2's lists for
data/EUR_test.bim.gz in tests/model/EUR_test.bp_space_<gap>.snplist, which the unit test
SelectMinGap.RealBimKeepsWhatPlink2Keeps compares the C++ rule with.
"""

import gzip
import os
import random
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
EUR_GAPS = ["100000", "20000", "5000"]


def model_kept(rows, gap):
    """rows: (chromosome, name, bp); the names the rule keeps."""
    kept, last_chromosome, last = [], None, None
    for chromosome, name, bp in rows:
        if chromosome != last_chromosome:
            last_chromosome, last = chromosome, None
        if last is None or bp - last >= gap:
            kept.append(name)
            last = bp
    return kept


def plink2_kept(plink2, bim_text, gap, work):
    prefix = os.path.join(work, "data")
    with open(prefix + ".bim", "w") as f:
        f.write(bim_text)
    count = sum(1 for line in bim_text.splitlines() if line.strip())
    with open(prefix + ".fam", "w") as f:
        f.write("f1 i1 0 0 0 -9\n")
    with open(prefix + ".bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01]) + bytes(count))  # one sample: one byte a marker
    out = os.path.join(work, "out")
    for leftover in (out + ".snplist",):
        if os.path.exists(leftover):
            os.remove(leftover)
    subprocess.run([plink2, "--bfile", prefix, "--bp-space", gap, "--write-snplist",
                    "--allow-extra-chr", "--threads", "1", "--out", out],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out + ".snplist") as f:
        return f.read().split()


def random_bim(rng):
    rows, bp = [], rng.randint(0, 300)
    for chromosome in rng.choice([["1"], ["1", "2"], ["3", "X", "22"]]):
        bp = rng.choice([0, rng.randint(0, 300)])
        for _ in range(rng.randint(0, 80)):
            roll = rng.random()
            if roll < 0.05:
                bp = 0
            elif roll < 0.1:
                bp = max(0, bp - rng.randint(1, 300))  # a step back
            elif roll < 0.3:
                bp += 100  # exactly the gap of most cases
            elif roll > 0.4:
                bp += rng.randint(0, 250)
            rows.append((chromosome, f"s{len(rows)}", bp))
    return rows


def bim_text(rows):
    return "".join(f"{c}\t{n}\t0\t{bp}\tA\tC\n" for c, n, bp in rows)


def main():
    args = [a for a in sys.argv[1:] if a != "--write"]
    cases = int(args[0]) if args else 200
    rng = random.Random(int(args[1]) if len(args) > 1 else 2)
    plink2 = shutil.which("plink2")
    if plink2 is None:
        print("SKIPPED: plink2 is not installed")
        return 77
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        with gzip.open(os.path.join(ROOT, "data/EUR_test.bim.gz"), "rt") as f:
            text = f.read()
        rows = [(r[0], r[1], int(r[3])) for r in (line.split() for line in text.splitlines())]
        for gap in EUR_GAPS:
            theirs = plink2_kept(plink2, text, gap, work)
            ours = model_kept(rows, int(gap))
            print(f"EUR_test.bim.gz, gap {gap}: plink2 keeps {len(theirs)}, the model {len(ours)}")
            failures += theirs != ours
            if "--write" in sys.argv[1:]:
                with open(os.path.join(ROOT, f"tests/model/EUR_test.bp_space_{gap}.snplist"),
                          "w") as f:
                    f.write("".join(name + "\n" for name in theirs))
        for case in range(cases):
            rows = random_bim(rng)
            if not rows:
                continue
            gap = rng.choice([1, 50, 100, 100, 250])
            theirs = plink2_kept(plink2, bim_text(rows), str(gap), work)
            ours = model_kept(rows, gap)
            if theirs != ours:
                failures += 1
                print(f"case {case}, gap {gap}: plink2 {theirs} model {ours}\n{bim_text(rows)}")
    print(f"{'FAILED' if failures else 'OK'}: {failures} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
