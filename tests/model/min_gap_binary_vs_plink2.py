#!/usr/bin/env python3
"""sparsik --min-gap D -b keeps exactly the markers plink2 --bp-space D keeps.

  min_gap_binary_vs_plink2.py SPARSIK [CASES] [SEED]

Runs the built binary and plink2 on data/EUR_test.bim.gz (a real .bim) at several gaps and
on CASES random .bim files with repeated positions, ties at the gap, positions of 0 and
steps back, and compares the kept names. Exits 77 (skipped) where plink2 is not installed.
"""

import gzip
import os
import random
import shutil
import subprocess
import sys
import tempfile

import min_gap_plink2 as peer


def sparsik_kept(binary, bim_text, gap, work):
    path = os.path.join(work, "in.bim")
    with open(path, "w") as handle:
        handle.write(bim_text)
    out = os.path.join(work, "kept.txt")
    subprocess.run([binary, "-so", "-n", "--min-gap", str(gap), "-b", path, out], cwd=work,
                   check=True, timeout=60)
    with open(out) as handle:
        return handle.read().split()


def main():
    binary = os.path.abspath(sys.argv[1])
    cases = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 5)
    plink2 = shutil.which("plink2")
    if plink2 is None:
        print("SKIPPED: plink2 is not installed, so --min-gap is not compared with it")
        return 77
    failures = 0
    with tempfile.TemporaryDirectory(prefix="sparsik-plink2-") as work:
        with gzip.open(os.path.join(peer.ROOT, "data", "EUR_test.bim.gz"), "rt") as handle:
            text = handle.read()
        for gap in ["100000", "20000", "5000", "1"]:
            theirs = peer.plink2_kept(plink2, text, gap, work)
            ours = sparsik_kept(binary, text, gap, work)
            print(f"EUR_test.bim.gz, gap {gap}: plink2 keeps {len(theirs)}, sparsik {len(ours)}")
            failures += theirs != ours
        for case in range(cases):
            rows = peer.random_bim(rng)
            # plink2 refuses split chromosomes and drops nothing else that sparsik reads
            if not rows:
                continue
            gap = rng.choice([1, 50, 100, 100, 250])
            bim = peer.bim_text(rows)
            theirs = peer.plink2_kept(plink2, bim, str(gap), work)
            ours = sparsik_kept(binary, bim, gap, work)
            if theirs != ours:
                failures += 1
                print(f"case {case}, gap {gap}: plink2 {theirs} sparsik {ours}\n{bim}")
    print(f"{cases + 4 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
