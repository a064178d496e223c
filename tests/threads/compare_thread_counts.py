#!/usr/bin/env python3
"""Runs sparsik on fixtures and random maps with --threads 1 and with several threads, from a
plain file, gzip, BGZF, Zstandard and a pipe, and checks that standard output, standard
error, the exit status and every file written are the same byte for byte.

The larger random maps span many of the reader's segments and conversion tasks, so the
parallel paths really split the work.

  compare_thread_counts.py SPARSIK FIXTURE... [--seed S]
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile

THREADS = ["2", "3", "16"]
ARGUMENT_SETS = [
    ["-so"],
    ["-t", "0.7", "--stats", "table.tsv", "--plot", "plot.svg"],
    ["-so", "-b", "1", "-n"],
    ["-s", "300"],
]


def random_map(rng, records, six_fields):
    """A map text with the irregular spellings real files have."""
    names = rng.choice([["1"], ["1", "2", "3"], [str(c) for c in range(1, 23)] + ["X"],
                        ["chrUn_%d" % i for i in range(records // 3 + 1)]])
    out, cm, bp = [], 0.0, 1000
    space = rng.choice([" ", "\t", "  ", " \t"])
    end = rng.choice(["\n", "\r\n", " \n"])
    for i in range(records):
        name = names[min(i * len(names) // max(records, 1), len(names) - 1)]
        roll = rng.random()
        cm += rng.uniform(0, 0.02)
        bp += rng.randint(1, 3000)
        if roll < 0.03:
            distance = "0"
        elif roll < 0.05:
            distance = "%.3e" % cm
        elif roll < 0.06:
            distance = "NA"
        else:
            distance = "%.6f" % cm
        fields = [name, "rs%d" % i, distance, str(bp)]
        if six_fields:
            fields += rng.sample("ACGT", 2)
        out.append(space.join(fields) + end)
    text = "".join(out)
    if rng.random() < 0.3:
        text = text.rstrip("\n")  # the last record has no line break and is not read
    return text.encode()


def compress(kind, plain, path):
    """Writes `plain` to `path` in the form `kind`; returns the name to give sparsik."""
    commands = {"gz": ["gzip", "-c"], "bgz": ["bgzip", "-c"], "zst": ["zstd", "-q", "-c"]}
    with open(path, "wb") as handle:
        subprocess.run(commands[kind], input=plain, stdout=handle, check=True)


def run(binary, directory, arguments, threads, input_name, kind):
    """Runs one sparsik in `directory`; returns (stdout, stderr, status, files)."""
    command = [binary, "--threads", threads] + arguments
    if kind == "pipe":
        with open(os.path.join(directory, input_name), "rb") as source:
            result = subprocess.run(command + ["/dev/stdin", "out.map"], stdin=source,
                                    cwd=directory, capture_output=True)
    else:
        result = subprocess.run(command + [input_name, "out.map"], cwd=directory,
                                capture_output=True)
    files = {}
    for name in sorted(os.listdir(directory)):
        if name != input_name:
            with open(os.path.join(directory, name), "rb") as handle:
                files[name] = handle.read()
            os.remove(os.path.join(directory, name))
    # The echo names the worker count; everything else must match.
    stdout = result.stdout.replace(b"Threads: %s\n" % threads.encode(), b"Threads: N\n")
    return stdout, result.stderr, result.returncode, files


def main():
    arguments = sys.argv[1:]
    seed = 20261222
    if "--seed" in arguments:
        at = arguments.index("--seed")
        seed = int(arguments[at + 1])
        del arguments[at:at + 2]
    binary, fixtures = os.path.abspath(arguments[0]), arguments[1:]
    rng = random.Random(seed)
    inputs = []
    for fixture in fixtures:
        with open(fixture, "rb") as handle:
            inputs.append((os.path.basename(fixture), handle.read()))
    inputs.append(("small.map", random_map(rng, 50, False)))
    inputs.append(("large.map", random_map(rng, 120000, False)))
    inputs.append(("large.bim", random_map(rng, 90000, True)))
    inputs.append(("contigs.map", random_map(rng, 60000, False)))
    failures = 0
    with tempfile.TemporaryDirectory(prefix="sparsik-threads-") as work:
        for name, plain in inputs:
            for kind in ["plain", "gz", "bgz", "zst", "pipe"]:
                input_name = name if kind in ("plain", "pipe") else name + "." + kind
                directory = os.path.join(work, "run")
                shutil.rmtree(directory, ignore_errors=True)
                os.mkdir(directory)
                path = os.path.join(directory, input_name)
                if kind in ("plain", "pipe"):
                    with open(path, "wb") as handle:
                        handle.write(plain)
                else:
                    compress(kind, plain, path)
                for argument_set in ARGUMENT_SETS:
                    one = run(binary, directory, argument_set, "1", input_name, kind)
                    for threads in THREADS:
                        many = run(binary, directory, argument_set, threads, input_name, kind)
                        if many != one:
                            failures += 1
                            labels = ["stdout", "stderr", "status", "files"]
                            differing = [l for l, a, b in zip(labels, one, many) if a != b]
                            print(f"FAIL {name} ({kind}) {' '.join(argument_set)}: "
                                  f"--threads {threads} differs from --threads 1 in "
                                  f"{', '.join(differing)}")
    if failures:
        print(f"{failures} runs differ")
        return 1
    print("every thread count gave the same output")
    return 0


if __name__ == "__main__":
    sys.exit(main())
