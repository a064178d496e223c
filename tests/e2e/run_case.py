#!/usr/bin/env python3
"""Runs one end-to-end case of sparsik and compares everything it produced.

A case is a directory:
  cmd             a shell script, run by /bin/sh in a fresh temporary directory with the
                  binary under test first on PATH as `sparsik` (and in $SPARSIK)
  in/             files copied into the temporary directory first (links are followed)
  expected/stdout, expected/stderr
                  the whole standard output and error (an absent file means empty)
  expected/status the exit status of the script (absent: 0)
  expected/files/ every file that the run creates or changes, as it must be afterwards

After the run, the temporary directory must hold exactly the files of in/ and
expected/files/, each with exactly the expected bytes: a file the run should not have
written, or one it changed without leave, fails the case.

  run_case.py SPARSIK CASE_DIR [--update]

--update writes what the run produced into expected/ (review the diff before committing).
"""

import difflib
import os
import shutil
import subprocess
import sys
import tempfile


def read_tree(root):
    """Maps each regular file below root (relative path) to its bytes."""
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            if os.path.isfile(path):
                with open(path, "rb") as handle:
                    files[os.path.relpath(path, root)] = handle.read()
    return files


def read_optional(path, default=b""):
    if not os.path.exists(path):
        return default
    with open(path, "rb") as handle:
        return handle.read()


def describe_difference(label, expected, actual):
    expected_lines = expected.decode("utf-8", "backslashreplace").splitlines(keepends=True)
    actual_lines = actual.decode("utf-8", "backslashreplace").splitlines(keepends=True)
    diff = difflib.unified_diff(expected_lines, actual_lines, "expected " + label, "actual " + label)
    text = "".join(diff)
    if not text:  # differences that line splitting hides (a missing final line break)
        text = f"expected {expected!r}\n  actual {actual!r}\n"
    return text


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(data)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    case = os.path.abspath(sys.argv[2])
    update = "--update" in sys.argv[3:]

    with open(os.path.join(case, "cmd"), "rb") as handle:
        script = handle.read()
    inputs = read_tree(os.path.join(case, "in"))

    with tempfile.TemporaryDirectory(prefix="sparsik-e2e-") as scratch:
        work = os.path.join(scratch, "work")
        spool = os.path.join(scratch, "tmp")
        bindir = os.path.join(scratch, "bin")
        os.makedirs(spool)
        os.makedirs(bindir)
        os.symlink(binary, os.path.join(bindir, "sparsik"))
        os.makedirs(work)
        for relative, data in inputs.items():
            write_file(os.path.join(work, relative), data)

        env = {
            "PATH": bindir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "SPARSIK": binary,
            "LC_ALL": "C",
            "TMPDIR": spool,
            "HOME": scratch,
        }
        result = subprocess.run(["/bin/sh", "-c", script], cwd=work, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        after = read_tree(work)
        left_in_spool = sorted(os.listdir(spool))

    expected_dir = os.path.join(case, "expected")
    changed = {name: data for name, data in after.items() if inputs.get(name) != data}

    if update:
        shutil.rmtree(expected_dir, ignore_errors=True)
        os.makedirs(expected_dir)
        if result.stdout:
            write_file(os.path.join(expected_dir, "stdout"), result.stdout)
        if result.stderr:
            write_file(os.path.join(expected_dir, "stderr"), result.stderr)
        if result.returncode != 0:
            write_file(os.path.join(expected_dir, "status"), b"%d\n" % result.returncode)
        for name, data in changed.items():
            write_file(os.path.join(expected_dir, "files", name), data)
        print(f"updated {case}")
        return 0

    failures = []
    expected_stdout = read_optional(os.path.join(expected_dir, "stdout"))
    expected_stderr = read_optional(os.path.join(expected_dir, "stderr"))
    expected_status = int(read_optional(os.path.join(expected_dir, "status"), b"0"))
    if result.returncode != expected_status:
        failures.append(f"exit status {result.returncode}, expected {expected_status}\n")
    if result.stdout != expected_stdout:
        failures.append(describe_difference("stdout", expected_stdout, result.stdout))
    if result.stderr != expected_stderr:
        failures.append(describe_difference("stderr", expected_stderr, result.stderr))

    expected_files = dict(inputs)
    expected_files.update(read_tree(os.path.join(expected_dir, "files")))
    for name in sorted(set(expected_files) | set(after)):
        if name not in after:
            failures.append(f"file {name} is missing\n")
        elif name not in expected_files:
            failures.append(f"file {name} should not exist\n")
        elif after[name] != expected_files[name]:
            failures.append(describe_difference(name, expected_files[name], after[name]))
    if left_in_spool:
        failures.append(f"temporary files left behind: {left_in_spool}\n")

    if failures:
        sys.stdout.write(f"FAILED {os.path.basename(case)}\n" + "".join(failures))
        return 1
    print(f"ok {os.path.basename(case)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
