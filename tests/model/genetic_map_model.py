#!/usr/bin/env python3
"""An independent model of genetic-map interpolation, run on the bundled maps.

Writes tests/model/interpolation_expected.txt, which the unit test
GeneticMapModel.SharedMapsAgreeWithThePythonModel compares the C++ interpolation with:

  map <map file, relative to the source tree>
  <base-pair position> <cM printed with %.6f, or - for a missing position>
  ...

and prints how far the real EUR_test.bim's own genetic distances (Morgans x 100) on
chromosome 22 are from those interpolated on each map.

  genetic_map_model.py [--write | --check]

--write stores the expected file; --check fails (exit 1) when the stored file is not what the
model gives now; with neither, only the comparison is printed.

The rule: between the two map points flanking a position, linear; a point's own position
gives its cM; outside the map, extended from the nearest end at the map's mean rate
((last cM - first cM) / (last bp - first bp)); never below 0; base-pair position 0 is missing.
"""

import bisect
import gzip
import os
import random
import statistics
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MAPS = {
    # file: (bp column, chromosome column, cM column)
    "data/chr22.b37.gmap.gz": (0, 1, 2),
    "data/eagle_genetic_map_hg19_chr22_part.txt.gz": (1, 0, 3),
}


def read_map(relative):
    bp_col, chr_col, cm_col = MAPS[relative]
    xs, ys = [], []
    with gzip.open(os.path.join(ROOT, relative), "rt") as f:
        next(f)  # the header
        for line in f:
            fields = line.split()
            if not fields or fields[chr_col] != "22":
                continue
            xs.append(float(fields[bp_col]))
            ys.append(float(fields[cm_col]))
    return xs, ys


def centimorgans(xs, ys, bp):
    """The interpolated cM at bp, or None when bp is missing (0)."""
    if bp == 0:
        return None
    rate = 0.0
    if len(xs) > 1:
        rate = (ys[-1] - ys[0]) / (xs[-1] - xs[0])
        if not rate > 0:
            rate = 0.0
    i = bisect.bisect_right(xs, bp)  # points at or below bp
    if i == 0:
        value = ys[0] - (xs[0] - bp) * rate if rate > 0 else ys[0]
    elif xs[i - 1] == bp:
        value = ys[i - 1]
    elif i == len(xs):
        value = ys[-1] + (bp - xs[-1]) * rate if rate > 0 else ys[-1]
    else:
        x0, x1, y0, y1 = xs[i - 1], xs[i], ys[i - 1], ys[i]
        value = y0 + (y1 - y0) * ((bp - x0) / (x1 - x0))
    return value if value > 0 else 0.0


def eur_chr22():
    with gzip.open(os.path.join(ROOT, "data/EUR_test.bim.gz"), "rt") as f:
        rows = [line.split() for line in f]
    return [(float(r[3]), float(r[2]) * 100) for r in rows if r[0] == "22"]


def sample_positions(xs, rng):
    eur = [bp for bp, _ in eur_chr22()]
    hits = rng.sample(xs, 300)
    inside = [rng.randint(int(xs[0]), int(xs[-1])) for _ in range(600)]
    halves = [(xs[i] + xs[i + 1]) / 2 for i in rng.sample(range(len(xs) - 1), 100)]
    before = [rng.randint(1, int(xs[0])) for _ in range(40)] + [1, xs[0] - 1]
    after = [rng.randint(int(xs[-1]), int(xs[-1]) + 5_000_000) for _ in range(40)]
    return eur + hits + inside + halves + before + after + [0, xs[0], xs[-1], xs[-1] + 1]


def write_expected(path):
    rng = random.Random(22)
    with open(path, "w") as out:
        for relative in MAPS:
            xs, ys = read_map(relative)
            out.write(f"map {relative}\n")
            for bp in sample_positions(xs, rng):
                cm = centimorgans(xs, ys, bp)
                out.write(f"{bp!r} {'-' if cm is None else '%.6f' % cm}\n")


def compare_with_eur():
    rows = eur_chr22()
    for relative in MAPS:
        xs, ys = read_map(relative)
        diffs = sorted(abs(centimorgans(xs, ys, bp) - own) for bp, own in rows)
        print(f"{relative}: {len(diffs)} markers, |interpolated - own x 100| cM: "
              f"median {statistics.median(diffs):.4f}, mean {statistics.mean(diffs):.4f}, "
              f"max {diffs[-1]:.4f}")
    # The two maps against each other, at the same markers: how much maps differ.
    (xa, ya), (xb, yb) = (read_map(r) for r in MAPS)
    diffs = sorted(abs(centimorgans(xa, ya, bp) - centimorgans(xb, yb, bp)) for bp, _ in rows)
    print(f"b37 map vs eagle map at those markers: median {statistics.median(diffs):.4f}, "
          f"max {diffs[-1]:.4f}")


def main():
    expected = os.path.join(ROOT, "tests/model/interpolation_expected.txt")
    if "--write" in sys.argv[1:]:
        write_expected(expected)
    compare_with_eur()
    if "--check" in sys.argv[1:]:
        handle, fresh = tempfile.mkstemp(suffix=".txt")
        os.close(handle)
        try:
            write_expected(fresh)
            with open(fresh) as a, open(expected) as b:
                same = a.read() == b.read()
        finally:
            os.remove(fresh)
        print("the stored expected file is the model's" if same else
              "FAILED: tests/model/interpolation_expected.txt is not what the model gives")
        return 0 if same else 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
