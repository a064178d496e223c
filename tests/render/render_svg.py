#!/usr/bin/env python3
"""Renders an SVG picture in headless Chromium and checks that it shows something.

    render_svg.py FILE.svg [--png OUT.png] [--reference REF.png]
    render_svg.py --sparsik SPARSIK MAP [--png OUT.png] [--reference REF.png]
                  [-- EXTRA SPARSIK ARGUMENTS]

The second form copies MAP into a fresh temporary directory, runs
`SPARSIK [EXTRA] --plot plot.svg NAME out.map` there (NAME: MAP's file name, so the picture's
title does not depend on where the checkout is) and then checks plot.svg. The checks: the
file parses as XML; Chromium loads it without a parse error (its DOM dump has no
<parsererror>); the screenshot is a PNG that is not blank (not all one colour). --png keeps
the screenshot.

--reference also compares the screenshot with REF.png by ImageMagick's
`compare -metric AE -fuzz FUZZ%`: it fails when the sizes differ or more than --tolerance
pixels differ by more than the fuzz (anti-aliasing and font hinting differ a little between
machines; a moved or resized element changes thousands of pixels). To renew the reference
after a deliberate change of the layout, run with --png REF.png and look at it.

Exit status: 0 when every check passes, 1 when one fails, 77 (with a "SKIPPED" message) when
Chromium is not found: neither the CHROMIUM environment setting nor `chromium` on PATH; or,
with --reference, when ImageMagick's `compare` is not.
"""
import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
import zlib
from pathlib import Path

SKIP = 77
CHROMIUM_TIMEOUT = 120  # seconds; only to catch a hang
MAX_WINDOW = 8000       # pixels a side


class CheckFailed(Exception):
    pass


def find_chromium():
    """The Chromium to run: $CHROMIUM (a path or a command name), else `chromium` on PATH."""
    configured = os.environ.get("CHROMIUM")
    if configured:
        return shutil.which(configured) or (configured if os.access(configured, os.X_OK) else None)
    return shutil.which("chromium")


def run_sparsik(sparsik, map_path, extra, workdir):
    """Runs sparsik in `workdir` with --plot; returns the path of the SVG it wrote."""
    svg = Path(workdir) / "plot.svg"
    if os.sep in sparsik:
        sparsik = str(Path(sparsik).resolve())  # it runs in `workdir`
    name = Path(map_path).name
    shutil.copyfile(map_path, Path(workdir) / name)
    command = [sparsik, *extra, "--plot", "plot.svg", name, "out.map"]
    result = subprocess.run(command, cwd=workdir, capture_output=True, timeout=CHROMIUM_TIMEOUT)
    if result.returncode != 0:
        raise CheckFailed("sparsik exited with %d:\n%s" % (result.returncode,
                                                            result.stderr.decode(errors="replace")))
    if not svg.is_file():
        raise CheckFailed("sparsik wrote no " + str(svg))
    return svg


def svg_size(svg):
    """Parses the SVG as XML (raising CheckFailed if it is not) and returns its pixel size."""
    try:
        root = ElementTree.parse(svg).getroot()
    except ElementTree.ParseError as error:
        raise CheckFailed("%s is not well-formed XML: %s" % (svg, error)) from None
    if root.tag != "{http://www.w3.org/2000/svg}svg":
        raise CheckFailed("the root element is %s, not an SVG <svg>" % root.tag)

    def pixels(name, default):
        try:
            return max(1, min(MAX_WINDOW, int(float(root.get(name, default)))))
        except ValueError:
            return default
    return pixels("width", 800), pixels("height", 600)


def run_chromium(chromium, arguments, profile):
    """Runs headless Chromium with a fresh profile; returns (exit status, stdout, stderr)."""
    command = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        command.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    command += arguments
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        out, err = process.communicate(timeout=CHROMIUM_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)  # the group of the Chromium started here
        process.communicate()
        raise CheckFailed("chromium did not finish within %d s" % CHROMIUM_TIMEOUT) from None
    return process.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def check_loads(chromium, url, workdir):
    """Fails unless Chromium's DOM dump of `url` is an SVG document without a parse error."""
    with tempfile.TemporaryDirectory(dir=workdir) as profile:
        status, dom, err = run_chromium(chromium, ["--dump-dom", url], profile)
    if status != 0:
        raise CheckFailed("chromium --dump-dom exited with %d:\n%s" % (status, err))
    if "parsererror" in dom:
        raise CheckFailed("chromium reports a parse error:\n" + dom[:2000])
    if "<svg" not in dom:
        raise CheckFailed("chromium's DOM has no <svg>:\n" + dom[:2000])


def take_screenshot(chromium, url, size, png, workdir):
    """Saves Chromium's screenshot of `url` at `size` (width, height) to `png`."""
    with tempfile.TemporaryDirectory(dir=workdir) as profile:
        status, _, err = run_chromium(
            chromium, ["--hide-scrollbars", "--window-size=%d,%d" % size,
                       "--screenshot=" + str(png), url], profile)
    if status != 0 or not Path(png).is_file():
        raise CheckFailed("chromium --screenshot failed (exit %d):\n%s" % (status, err))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(data, width, height, pixel_bytes):
    """The scanlines of a non-interlaced PNG's decompressed image data, with filters undone."""
    stride = width * pixel_bytes
    rows = []
    previous = bytearray(stride)
    position = 0
    for _ in range(height):
        kind = data[position]
        line = bytearray(data[position + 1:position + 1 + stride])
        position += 1 + stride
        if kind == 1:
            for i in range(pixel_bytes, stride):
                line[i] = (line[i] + line[i - pixel_bytes]) & 0xFF
        elif kind == 2:
            line = bytearray((x + y) & 0xFF for x, y in zip(line, previous))
        elif kind == 3:
            for i in range(stride):
                left = line[i - pixel_bytes] if i >= pixel_bytes else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                left = line[i - pixel_bytes] if i >= pixel_bytes else 0
                up_left = previous[i - pixel_bytes] if i >= pixel_bytes else 0
                line[i] = (line[i] + paeth(left, previous[i], up_left)) & 0xFF
        elif kind != 0:
            raise CheckFailed("PNG scanline filter %d is unknown" % kind)
        rows.append(bytes(line))
        previous = line
    return rows


def png_colour_counts(png):
    """(width, height, {pixel bytes: count}) of an 8-bit, non-interlaced PNG."""
    data = Path(png).read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise CheckFailed("%s is not a PNG" % png)
    position, header, compressed = 8, None, bytearray()
    while position + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        position += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        elif kind == b"IEND":
            break
    if header is None:
        raise CheckFailed("%s has no IHDR chunk" % png)
    width, height, depth, colour_type, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour_type)
    if depth != 8 or channels is None or interlace != 0:
        raise CheckFailed("PNG format not handled: depth %d, colour type %d, interlace %d"
                          % (depth, colour_type, interlace))
    rows = unfilter(zlib.decompress(bytes(compressed)), width, height, channels)
    counts = {}
    for row in rows:
        for i in range(0, len(row), channels):
            pixel = row[i:i + channels]
            counts[pixel] = counts.get(pixel, 0) + 1
    return width, height, counts


def check_not_blank(png):
    """Fails when the screenshot is all one colour; returns a one-line description."""
    width, height, counts = png_colour_counts(png)
    background = max(counts.values())
    drawn = width * height - background
    if len(counts) < 2:
        raise CheckFailed("the screenshot %s (%dx%d) is blank: all one colour"
                          % (png, width, height))
    return "%dx%d, %d colours, %d pixels off the background" % (width, height, len(counts), drawn)


def compare_with_reference(png, reference, fuzz, tolerance):
    """Fails when `png` and `reference` differ in size or in more than `tolerance` pixels."""
    result = subprocess.run(["compare", "-metric", "AE", "-fuzz", "%g%%" % fuzz, str(reference),
                             str(png), "null:"], capture_output=True, timeout=CHROMIUM_TIMEOUT)
    report = result.stderr.decode(errors="replace").strip()
    if result.returncode > 1:
        raise CheckFailed("compare could not compare %s with %s: %s" % (png, reference, report))
    try:
        differing = float(report.split()[0])
    except (IndexError, ValueError):
        raise CheckFailed("compare printed no pixel count: %r" % report) from None
    if differing > tolerance:
        raise CheckFailed("%d pixels differ from %s by more than %g%% (at most %d may)"
                          % (differing, reference, fuzz, tolerance))
    return "%d pixels differ from the reference" % differing


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("svg", nargs="?", help="the SVG file to check")
    parser.add_argument("--sparsik", nargs=2, metavar=("SPARSIK", "MAP"),
                        help="run SPARSIK --plot on MAP in a temporary directory and check its SVG")
    parser.add_argument("--png", help="keep the screenshot here")
    parser.add_argument("--reference", help="compare the screenshot with this PNG")
    parser.add_argument("--fuzz", type=float, default=15,
                        help="per cent of colour difference two pixels may have (default 15)")
    parser.add_argument("--tolerance", type=int, default=1500,
                        help="pixels that may differ by more than the fuzz (default 1500)")
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else []  # more sparsik arguments
    arguments = parser.parse_args(argv[:len(argv) - len(extra) - (1 if "--" in argv else 0)])
    if (arguments.svg is None) == (arguments.sparsik is None):
        parser.error("give either an SVG file or --sparsik SPARSIK MAP")

    chromium = find_chromium()
    with tempfile.TemporaryDirectory(prefix="render_svg.") as workdir:
        try:
            if arguments.sparsik:
                svg = run_sparsik(*arguments.sparsik, extra, workdir)
            else:
                svg = Path(arguments.svg)
            size = svg_size(svg)
            if chromium is None:
                print("SKIPPED: chromium not found (set CHROMIUM or put chromium on PATH); "
                      "%s parses as XML but was not rendered" % svg.name)
                return SKIP
            if arguments.reference and shutil.which("compare") is None:
                print("SKIPPED: ImageMagick's compare not found; %s was not compared with %s"
                      % (svg.name, arguments.reference))
                return SKIP
            url = svg.resolve().as_uri()
            check_loads(chromium, url, workdir)
            png = Path(arguments.png).resolve() if arguments.png else Path(workdir) / "shot.png"
            take_screenshot(chromium, url, size, png, workdir)
            description = check_not_blank(png)
            if arguments.reference:
                description += "; " + compare_with_reference(
                    png, Path(arguments.reference), arguments.fuzz, arguments.tolerance)
        except (CheckFailed, OSError, subprocess.SubprocessError, zlib.error) as error:
            print("FAILED: %s" % error)
            return 1
    print("OK: %s loads in %s; screenshot %s" % (svg.name, chromium, description))
    return 0


if __name__ == "__main__":
    sys.exit(main())
