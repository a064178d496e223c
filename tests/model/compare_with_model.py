#!/usr/bin/env python3
"""Thins random maps with sparsik and with the reference model, and compares the output
files: fixed densities and target counts, cM and base pairs, missing, repeated and
decreasing positions, chromosomes split into several blocks, a last line without a break.

  compare_with_model.py SPARSIK [CASES] [SEED] [--large]

By default the maps are small (up to 60 records). --large makes maps of 1,000 to 5,000
records with few missing positions, thinned at sparse densities, so that sparsik's writer
re-reads only the groups of records it needs instead of scanning the whole file.
"""

import os
import random
import subprocess
import sys
import tempfile

import reference_model as model


def random_map(rng, large):
    count = rng.randint(1000, 5000) if large else rng.randint(0, 60)
    missing_share = 0.0005 if large else 0.1
    names = rng.choice([["1"], ["1", "2"], ["1", "2", "1", "3"], ["X", "10", "2"]])
    per_name = max(1, count // len(names))
    lines, cm, bp = [], rng.uniform(-2, 3), rng.randint(0, 5000)
    for i in range(count):
        name = names[min(i // per_name, len(names) - 1)]
        roll = rng.random()
        if roll < missing_share:
            distance = "0"
        elif roll < 0.2 and lines:
            distance = lines[-1].split()[2]
        else:
            cm += rng.choice([rng.uniform(0, 0.5), rng.uniform(0, 3), -rng.uniform(0, 1), 0.1])
            distance = repr(round(cm, rng.choice([1, 2, 6])))
        bp += rng.choice([0, rng.randint(1, 400000), rng.randint(1, 3000000)])
        lines.append(f"{name} s{i} {distance} {bp}")
    return "\n".join(lines) + ("\n" if rng.random() < 0.9 else "")


def main():
    large = "--large" in sys.argv
    arguments_given = [a for a in sys.argv[1:] if a != "--large"]
    binary = os.path.abspath(arguments_given[0])
    cases = int(arguments_given[1]) if len(arguments_given) > 1 else 300
    rng = random.Random(int(arguments_given[2]) if len(arguments_given) > 2 else 20261222)
    cm_densities = [0.0005, 0.001, 0.002, 0.01] if large else [0.1, 0.5, 1, 2.4, 3, 7.3, 20]
    bp_densities = [0.0002, 0.001, 0.005] if large else [0.1, 0.5, 1, 2.4, 3, 7.3, 20]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="sparsik-model-") as work:
        for case in range(cases):
            data = random_map(rng, large)
            with open(os.path.join(work, "in.map"), "w") as handle:
                handle.write(data)
            recs = model.records(data.encode(), 4)
            base_pairs = rng.random() < 0.4
            arguments = ["-so"] + (["-b"] if base_pairs else [])
            if rng.random() < 0.5:
                density = rng.choice(bp_densities if base_pairs else cm_densities)
                arguments += [str(density)] if base_pairs else ["-t", str(density)]
                keep = model.thin(recs, base_pairs, density)
            else:
                target = rng.randint(1, max(1, len(recs) // 200 if large else len(recs)))
                arguments += ["-s", str(target)]
                density = model.search(recs, base_pairs, target, 6.7 if base_pairs else 2.4)
                keep = None if density is None else model.thin(recs, base_pairs, density)
            output = os.path.join(work, "out.map")
            if os.path.exists(output):
                os.remove(output)
            run = subprocess.run([binary] + arguments + ["in.map", "out.map"], cwd=work,
                                 capture_output=True, timeout=60)
            if keep is None:
                ok = run.returncode == 1 and not os.path.exists(output)
            else:
                expected = "".join("\t".join(field.decode() for field in record) + "\n"
                                   for record, kept in zip(recs, keep) if kept)
                with open(output) as handle:
                    ok = run.returncode == 0 and handle.read() == expected
            if not ok:
                failures += 1
                print(f"case {case}: sparsik {' '.join(arguments)} in.map out.map "
                      f"(status {run.returncode}) differs from the model; input:\n{data}")
                if failures >= 3:
                    break
    print(f"{cases - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
