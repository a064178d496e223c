"""Interrupts sparsik runs by signals and checks what they leave behind.

Each run replaces files that already exist (out.map, the side file); it is interrupted while
it writes them, then the earlier files must be unchanged, no temporary file may remain, and
the status must be the one a shell reports for the signal (128 + n).
"""
import os
import signal
import subprocess
import sys
import time

RECORDS = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
EARLIER = {"out.map": b"1\trs_earlier\t0.5\t100\n", "missingGeneticDis.txt": b"earlier side file\n"}


def make_map(path, records):
    # Markers 0.001 cM apart, so that -t 1000 keeps them all; every 100000th is missing.
    with open(path, "w") as out:
        chunk = []
        for i in range(records):
            position = 0 if i % 100000 == 7 else 1 + i / 1000
            chunk.append(f"1\trs{i}\t{position:.3f}\t{i * 10 + 1}\n")
            if len(chunk) == 100000:
                out.write("".join(chunk))
                chunk = []
        out.write("".join(chunk))


def restore_default_signals():
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(number, signal.SIG_DFL)


def temporaries():
    return sorted(name for name in os.listdir(".") if name.endswith(".tmp"))


def wait_for_temporary(process, count=1):
    # Polls until the run has begun replacing its files; None if it ended first.
    deadline = time.monotonic() + 20
    while len(temporaries()) < count:
        if process.poll() is not None or time.monotonic() > deadline:
            return None
        time.sleep(0.0005)
    return temporaries()


def report(label, process):
    status = process.wait()
    shell_status = 128 - status if status < 0 else status
    unchanged = all(open(name, "rb").read() == data for name, data in EARLIER.items())
    print(f"{label}: status {shell_status}, earlier files "
          f"{'unchanged' if unchanged else 'CHANGED'}, temporaries left {temporaries()}")


def reset_earlier_files():
    for name, data in EARLIER.items():
        with open(name, "wb") as out:
            out.write(data)


def main():
    make_map("big.map", RECORDS)
    for name, number in (("SIGINT", signal.SIGINT), ("SIGTERM", signal.SIGTERM)):
        reset_earlier_files()
        process = subprocess.Popen(["sparsik", "-so", "-t", "1000", "big.map", "out.map"],
                                   preexec_fn=restore_default_signals)
        seen = wait_for_temporary(process)
        print(f"{name} during the writing pass: temporary seen: {seen is not None}")
        if seen is not None:
            process.send_signal(number)
        report(name, process)

    # SIGHUP while the run waits to open its table (a FIFO no one reads yet): the output and
    # the side file are written and closed, but not yet in place.
    reset_earlier_files()
    os.mkfifo("table.fifo")
    process = subprocess.Popen(["sparsik", "-so", "-t", "1", "--stats", "table.fifo", "big.map",
                                "out.map"], preexec_fn=restore_default_signals)
    seen = wait_for_temporary(process, 2)
    print(f"SIGHUP before the table: temporaries seen: {len(seen or [])}")
    process.send_signal(signal.SIGHUP)
    report("SIGHUP", process)
    os.unlink("table.fifo")

    # SIGPIPE: the output goes to a pipe whose reader leaves after the first bytes.
    reset_earlier_files()
    process = subprocess.Popen(["sparsik", "-so", "-t", "1000", "big.map", "/dev/stdout"],
                               stdout=subprocess.PIPE, preexec_fn=restore_default_signals)
    process.stdout.read(10)
    process.stdout.close()
    report("SIGPIPE", process)

    os.unlink("big.map")
    for name in EARLIER:
        os.unlink(name)


main()
