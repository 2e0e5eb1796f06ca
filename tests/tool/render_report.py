#!/usr/bin/env python3
"""The report page as a person sees it: writes the page of a synthetic tape,
loads it from its file in headless Chromium, checks the DOM the browser built
(timeline SVG with bars, bands, markers, legend and axis; the tables) and
that the screenshot shows the drawing (many colours, the bar colours among
them). Fails, never skips, when Chromium cannot run.

usage: render_report.py PAGE_WRITER WORKDIR [--keep SCREENSHOT.png]
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--hide-scrollbars", "--window-size=1280,1600"]


def fail(message):
    print("render_report: " + message, file=sys.stderr)
    sys.exit(1)


def chromium(args, workdir):
    exe = shutil.which("chromium") or shutil.which("chromium-browser")
    if not exe:
        fail("Chromium is not installed (Debian: apt-get install -y chromium); the page cannot be checked")
    profile = tempfile.mkdtemp(prefix="profile-", dir=workdir)
    flags = CHROMIUM_FLAGS + ["--user-data-dir=" + profile]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium refuses to sandbox as root
    try:
        done = subprocess.run([exe] + flags + args, capture_output=True, timeout=180)
    except subprocess.TimeoutExpired:
        fail("Chromium did not finish within 180 s: " + " ".join(args))
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    if done.returncode != 0:
        fail("Chromium could not start (exit %d): %s" % (done.returncode, done.stderr.decode(errors="replace")[-2000:]))
    return done.stdout.decode(errors="replace")


def png_pixels(path):
    """Width, height and rows of RGB(A) tuples of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail(path + " is not a PNG")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        fail("screenshot PNG has depth %d colour type %d interlace %d, not 8-bit RGB(A)" % (depth, colour, interlace))
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def main():
    args = sys.argv[1:]
    keep = None
    if "--keep" in args:
        i = args.index("--keep")
        keep = args[i + 1]
        del args[i:i + 2]
    if len(args) != 2:
        fail(__doc__)
    writer, workdir = args
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    subprocess.run([writer, workdir], check=True)
    page = os.path.join(os.path.abspath(workdir), "report.html")
    url = "file://" + page

    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)

    dom = chromium(["--dump-dom", url], workdir)
    expect('<svg class="timeline"' in dom, "timeline SVG")
    for part, least in [('class="bar even"', 10), ('class="bar odd"', 5), ('class="band silence"', 1),
                        ('class="band refused"', 1), ('class="band noaudio"', 1), ('class="band blocks"', 1),
                        ('class="marker recording_start"', 2), ('class="marker configuration_change"', 2),
                        ('class="marker timecode_jump"', 2), ('class="marker date_jump"', 2),
                        ('class="legend"', 1), ('class="time-axis"', 1), ("time (h:mm:ss)", 1), ("timecode</text>", 1),
                        ('<table class="totals"', 1), ('<table class="recordings"', 1),
                        ('<table class="configurations"', 1), ('<table class="channels"', 1),
                        ('<table class="damaged-audio"', 1), ('<table class="without-audio"', 1),
                        ('class="verdict damaged"', 1)]:
        expect(dom.count(part) >= least, "%s at least %d times (found %d)" % (part, least, dom.count(part)))
    expect("Tape 07 &lt;interview&gt; &amp; b-roll.dv" in dom, "the escaped file name")
    expect("<interview>" not in dom, "no markup from the file name")
    expect("<script" not in dom, "no script")

    shot = os.path.join(workdir, "report.png")
    chromium(["--screenshot=" + shot, url], workdir)
    if not os.path.exists(shot):
        fail("Chromium wrote no screenshot")
    width, height, rows = png_pixels(shot)
    expect((width, height) == (1280, 1600), "screenshot of 1280 x 1600 (got %d x %d)" % (width, height))
    colours = {}
    for row in rows:
        for p in row:
            colours[p] = colours.get(p, 0) + 1
    background = max(colours, key=colours.get)
    drawn = sum(n for p, n in colours.items() if p != background)
    expect(len(colours) > 50, "more than 50 distinct colours (found %d)" % len(colours))
    expect(drawn > width * height // 20, "more than 5%% of the page drawn (%d pixels)" % drawn)

    def near(p, q):
        return all(abs(a - b) <= 6 for a, b in zip(p, q))
    for name, rgb in [("even bars", (0xd9, 0x82, 0x5b)), ("odd bars", (0x4f, 0x7c, 0xac)),
                      ("refused band", (0xb2, 0x3a, 0x48)), ("verdict border", (0xb2, 0x3a, 0x48))]:
        count = sum(n for p, n in colours.items() if near(p, rgb))
        expect(count >= 20, "%s drawn (%d pixels of %s)" % (name, count, "#%02x%02x%02x" % rgb))

    if keep:
        shutil.copyfile(shot, keep)
    if failures:
        for f in failures:
            print("render_report: missing: " + f, file=sys.stderr)
        print("render_report: 0 passed, %d failed" % len(failures))
        sys.exit(1)
    print("render_report: page %s, %d distinct colours, %d pixels drawn" % (page, len(colours), drawn))


if __name__ == "__main__":
    main()
