"""dvaudio's own figures for bench/run.py: a 2 GB raw stream against cat and
ffmpeg, the cost of containers (the same frames in AVI, MOV, MKV and MXF), and the
peak memory of extract and report on short and long inputs. Every input is
made here from the bundled sample and removed afterwards."""
import os
import shutil
import statistics
import subprocess
import time

FRAME = 120000


def timed(cmd, runs):
    walls = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        walls.append(time.perf_counter() - t)
    return statistics.median(walls)


def peak_rss_kib(cmd):
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1), os.dup2(fd, 2)
        os.execvp(cmd[0], cmd)
    _, _, usage = os.wait4(pid, 0)
    return usage.ru_maxrss


def make_stream(sample, path, frames):
    data = open(sample, "rb").read()
    whole = data[: (len(data) // FRAME) * FRAME]
    n = len(whole) // FRAME
    with open(path, "wb") as f:
        done = 0
        while done < frames:
            take = min(n, frames - done)
            f.write(whole[: take * FRAME])
            done += take


def walls(dvaudio, stream, tmp, runs, warm=1):
    """Median wall times of `cat stream > /dev/null`, dvaudio extract and
    ffmpeg's audio-only extraction (None without ffmpeg), the stream in the
    page cache."""
    timed(["cat", stream], warm)  # into the page cache
    cat = timed(["sh", "-c", f"cat '{stream}' > /dev/null"], runs)
    ours = timed([dvaudio, "extract", "-q", "--force", stream, "-o", os.path.join(tmp, "out.wav")], runs)
    ff = None
    if shutil.which("ffmpeg"):
        ff = timed(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", stream, "-vn", "-c:a", "pcm_s16le",
                    os.path.join(tmp, "ff.wav")], runs)
    return cat, ours, ff


def container_results(dvaudio, stream, tmp, runs):
    """The same frames as raw DV, in AVI type 1 (dvgrab), AVI type 2, MOV,
    MKV and MXF (ffmpeg): median wall times of extract, the runs of the
    inputs taken in turn (a machine shared with other work slows them
    alike), against the raw stream's (target: each <= 1.1 x)."""
    rows = [("raw DIF stream", stream)]
    if shutil.which("dvgrab"):
        # dvgrab now and then stalls at the end of its input: bounded.
        prefix = os.path.join(tmp, "grab_")
        with open(stream, "rb") as f:
            subprocess.run(["timeout", "120", "dvgrab", "-stdin", "-f", "dv1", "-noavc", "-size", "0", prefix], stdin=f,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        grabbed = sorted(p for p in os.listdir(tmp) if p.startswith("grab_") and p.endswith(".avi"))
        if grabbed:
            rows.append(("AVI (type 1, dvgrab)", os.path.join(tmp, grabbed[0])))
    if shutil.which("ffmpeg"):
        for name, ext, args in (("AVI (type 2)", "avi", ["-c:v", "copy", "-c:a", "pcm_s16le"]),
                                ("QuickTime", "mov", ["-c", "copy"]),
                                ("Matroska", "mkv", ["-c", "copy"]),
                                ("MXF", "mxf", ["-c", "copy"])):
            path = os.path.join(tmp, "frames." + ext)
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", stream] + args + [path], check=True)
            rows.append((name, path))
    out = os.path.join(tmp, "out.wav")
    for _, path in rows:
        timed(["cat", path], 1)  # into the page cache
    walls = {name: [] for name, _ in rows}
    for _ in range(runs):
        for name, path in rows:
            walls[name].append(timed([dvaudio, "extract", "-q", "--force", path, "-o", out], 1))
    raw = statistics.median(walls[rows[0][0]])
    frames = os.path.getsize(stream) // FRAME
    lines = ["", f"## Containers: the same {frames} frames ({os.path.getsize(stream) // 1_000_000} MB)", "",
             "| input | median wall s | ÷ raw | target ≤ 1.1 |", "|---|---|---|---|"]
    for name, _ in rows:
        t = statistics.median(walls[name])
        lines.append(f"| {name} | {t:.3f} | {t / raw:.2f} | {'yes' if t / raw <= 1.1 else 'no'} |")
    for name, path in rows[1:]:
        os.remove(path)
    return lines


def tool_results(dvaudio, sample, tmp, runs):
    lines = []
    big = os.path.join(tmp, "2g.dv")
    small = os.path.join(tmp, "300.dv")
    mid = os.path.join(tmp, "3000.dv")
    out = os.path.join(tmp, "out.wav")
    make_stream(sample, big, 2_000_000_000 // FRAME)
    make_stream(sample, small, 300)
    make_stream(sample, mid, 3000)
    cat, ours, ff = walls(dvaudio, big, tmp, runs)
    lines += ["", "## dvaudio extract, a 2 GB 525/60 stream (16666 frames), file in the page cache", "",
              "| command | median wall s | ÷ cat |", "|---|---|---|",
              f"| cat FILE > /dev/null | {cat:.3f} | 1.00 |",
              f"| dvaudio extract | {ours:.3f} | {ours / cat:.2f} |"]
    if ff:
        lines.append(f"| ffmpeg -vn -c:a pcm_s16le | {ff:.3f} | {ff / cat:.2f} |")
    lines += ["", f"dvaudio ÷ cat: {ours / cat:.2f} (target ≤ 1.15)." +
              (f" ffmpeg ÷ dvaudio: {ff / ours:.2f} (target ≥ 3)." if ff else "")]

    lines += container_results(dvaudio, mid, tmp, runs)

    rss = {name: (peak_rss_kib(cmd(small)), peak_rss_kib(cmd(big))) for name, cmd in (
        ("extract", lambda p: [dvaudio, "extract", "-q", "--force", p, "-o", out]),
        ("extract --report", lambda p: [dvaudio, "extract", "-q", "--force", "--report", p, "-o", out]),
        ("report", lambda p: [dvaudio, "report", "-q", "--force", p, "-o", tmp]))}
    lines += ["", "## Peak memory (RSS, KiB)", "", "| command | 300 frames | 2 GB (16666 frames) |", "|---|---|---|"]
    lines += [f"| dvaudio {name} | {a} | {b} |" for name, (a, b) in rss.items()]
    for p in (big, small, mid):
        os.remove(p)
    return lines
