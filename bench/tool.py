"""dvaudio's own figures for bench/run.py: 2 GB raw streams of 25, 50 and
100 Mbit/s against cat and ffmpeg on 1, 2, 4, 8 and all cores, run side by
side (each repetition runs the three in turn, pinned with the CPU affinity
as taskset pins them), the cost of containers (the same frames in AVI,
MOV, MKV and MXF), merge of three 2 GB passes against cat of them, and the
peak memory of extract and report on short and long inputs.
Every input is made here (from the bundled sample, or by ffmpeg for 50 and
100 Mbit/s) and removed afterwards."""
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
    return run_measured(cmd, check=False)[2]


def make_stream(sample, path, frames, frame=FRAME):
    data = open(sample, "rb").read()
    whole = data[: (len(data) // frame) * frame]
    n = len(whole) // frame
    with open(path, "wb") as f:
        done = 0
        while done < frames:
            take = min(n, frames - done)
            f.write(whole[: take * frame])
            done += take


# The streams of the speed table: name, bytes per 525/60 frame, and the
# picture size ffmpeg's DV encoder makes that layout of (None: the sample).
STREAMS = [("25 Mbit/s", FRAME, None), ("50 Mbit/s", 2 * FRAME, "720x480"), ("100 Mbit/s", 4 * FRAME, "1280x1080")]
GIGS = 2_000_000_000


def make_ffmpeg_clip(path, size, frames=30):
    """A 525/60 clip of `frames` frames with a stereo tone, by ffmpeg's DV
    encoder (4:2:2 at 720x480 is 50 Mbit/s, at 1280x1080 100 Mbit/s); a
    multiple of 5 frames, so that copies of it keep the sample cadence."""
    seconds = (frames + 0.5) * 1001 / 30000
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"color=c=0x406080:s={size}:r=30000/1001", "-f", "lavfi", "-i",
                    "aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*1000*t):s=48000:c=stereo", "-t", f"{seconds:.4f}",
                    "-c:v", "dvvideo", "-pix_fmt", "yuv422p", "-c:a", "pcm_s16le", "-f", "dv", path], check=True)


def core_sets():
    """(label, CPU set) for 1, 2, 4 and 8 cores and all that the process may
    use, as far as it may use them."""
    allowed = sorted(os.sched_getaffinity(0))
    sets = [(str(n), set(allowed[:n])) for n in (1, 2, 4, 8) if n < len(allowed)]
    return sets + [(f"all ({len(allowed)})", set(allowed))]


def side_by_side(cmds, runs, cpus):
    """The fastest wall time of each command of `cmds` (name: argv), pinned
    to `cpus`; each repetition runs them all in turn, so that what else the
    machine does falls on them alike, and on a machine shared with other
    work the slower runs measure that work too."""
    walls = {name: [] for name in cmds}
    pin = lambda: os.sched_setaffinity(0, cpus)  # noqa: E731
    for _ in range(runs):
        for name, cmd in cmds.items():
            t = time.perf_counter()
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=pin)
            walls[name].append(time.perf_counter() - t)
    return {name: min(w) for name, w in walls.items()}


# The targets of the speed table: (cores, what, bound, "le" or "ge").
TARGETS = [("1", "dvaudio ÷ cat", 2.0, "le"), ("1", "ffmpeg ÷ dvaudio", 2.0, "ge"),
           ("2", "dvaudio ÷ cat", 0.8, "le"), ("all", "dvaudio ÷ cat", 0.6, "le"),
           ("all", "ffmpeg ÷ dvaudio", 4.0, "ge")]


def speed_table(dvaudio, sample, tmp, runs):
    """dvaudio extract, cat and ffmpeg on the 2 GB streams, by cores."""
    out, ffout = os.path.join(tmp, "out.wav"), os.path.join(tmp, "ff.wav")
    have_ffmpeg = bool(shutil.which("ffmpeg"))
    rows, checks = [], []
    for name, frame, size in STREAMS:
        if size and not have_ffmpeg:
            continue
        path = os.path.join(tmp, "2g.dv")
        source = sample
        if size:
            source = os.path.join(tmp, "clip.dv")
            make_ffmpeg_clip(source, size)
        make_stream(source, path, GIGS // frame, frame)
        timed(["cat", path], 2)  # into the page cache
        cmds = {"cat": ["sh", "-c", f"cat '{path}' > /dev/null"],
                "dvaudio": [dvaudio, "extract", "-q", "--force", path, "-o", out]}
        if have_ffmpeg:
            cmds["ffmpeg"] = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-vn", "-c:a", "pcm_s16le", ffout]
        for label, cpus in core_sets():
            w = side_by_side(cmds, runs, cpus)
            ff = w.get("ffmpeg")
            ratios = {"dvaudio ÷ cat": w["dvaudio"] / w["cat"], "ffmpeg ÷ dvaudio": ff / w["dvaudio"] if ff else None}
            rows.append(f"| {name} | {label} | {w['cat']:.3f} | {w['dvaudio']:.3f} | " +
                        (f"{ff:.3f}" if ff else "-") + f" | {ratios['dvaudio ÷ cat']:.2f} | " +
                        (f"{ratios['ffmpeg ÷ dvaudio']:.2f}" if ff else "-") + " |")
            for cores, what, bound, how in TARGETS:
                if label.split()[0] != cores or ratios[what] is None:
                    continue
                met = ratios[what] <= bound if how == "le" else ratios[what] >= bound
                sign = "≤" if how == "le" else "≥"
                checks.append(f"| {name} | {label} | {what} {sign} {bound:g} | {ratios[what]:.2f} | "
                              f"{'yes' if met else 'no'} |")
        for p in (path, source if size else None):
            if p:
                os.remove(p)
    return (["", "## dvaudio extract against cat and ffmpeg: 2 GB 525/60 streams in the page cache, output on disk",
             "", f"The fastest wall seconds of {runs} runs side by side, pinned to the first N cores the process "
             f"may use (as `taskset` pins them); load average {os.getloadavg()[0]:.1f} when they began. ffmpeg: "
             "`-vn -c:a pcm_s16le`.", "",
             "| stream | cores | cat s | dvaudio s | ffmpeg s | dvaudio ÷ cat | ffmpeg ÷ dvaudio |",
             "|---|---|---|---|---|---|---|"] + rows +
            ["", "| stream | cores | target | measured | met |", "|---|---|---|---|---|"] + checks)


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


def run_measured(cmd, check=True):
    """Wall seconds, CPU seconds (user + system) and peak RSS (KiB) of one
    run; with `check`, an exit code other than 0 and 1 (done, with damage
    reported) raises."""
    t = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1), os.dup2(fd, 2)
        os.execvp(cmd[0], cmd)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - t
    code = os.waitstatus_to_exitcode(status)
    if check and code not in (0, 1):
        raise subprocess.CalledProcessError(code, cmd)
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def report_results(dvaudio, sample, tmp, runs):
    """info, report and extract --report against extract on the same file:
    3000 frames and the 2 GB stream, in the page cache, the runs of the
    four commands taken in turn (a machine shared with other work slows
    them alike). Median wall and CPU seconds, peak RSS; target: each within
    1.2 x extract, peak memory flat (the 2 GB stream's within 1.2 x that of
    3000 frames)."""
    out, reports = os.path.join(tmp, "out.wav"), os.path.join(tmp, "reports")
    os.makedirs(reports, exist_ok=True)
    names = ["extract", "info", "report", "extract --report"]
    lines = ["", "## info, report and extract --report against extract, file in the page cache", "",
             f"Median of {runs} runs taken in turn (each repetition runs the four); CPU: user + system. "
             "Target: each ≤ 1.2 × extract on the same file, peak memory flat.", "",
             "| input | command | median wall s | ÷ extract | median CPU s | peak RSS KiB | target ≤ 1.2 |",
             "|---|---|---|---|---|---|---|"]
    rss = {}
    for label, frames in (("3000 frames", 3000), (f"2 GB ({GIGS // FRAME} frames)", GIGS // FRAME)):
        path = os.path.join(tmp, "report_input.dv")
        make_stream(sample, path, frames)
        timed(["cat", path], 1)  # into the page cache
        cmds = {"extract": [dvaudio, "extract", "-q", "--force", path, "-o", out],
                "info": [dvaudio, "info", path],
                "report": [dvaudio, "report", "-q", "--force", path, "-o", reports],
                "extract --report": [dvaudio, "extract", "-q", "--force", "--report", path, "-o", out]}
        got = {name: [] for name in names}
        for _ in range(runs):
            for name in names:
                got[name].append(run_measured(cmds[name]))
        base = statistics.median(w for w, _, _ in got["extract"])
        for name in names:
            wall = statistics.median(w for w, _, _ in got[name])
            cpu = statistics.median(c for _, c, _ in got[name])
            peak = max(r for _, _, r in got[name])
            rss.setdefault(name, []).append(peak)
            met = "-" if name == "extract" else ("yes" if wall / base <= 1.2 else "no")
            lines.append(f"| {label} | dvaudio {name} | {wall:.3f} | {wall / base:.2f} | {cpu:.3f} | {peak} | {met} |")
        os.remove(path)
    flat = all(b <= 1.2 * a for a, b in rss.values())
    lines += ["", "Peak memory flat (the 2 GB stream's peak RSS within 1.2 × that of 3000 frames, each command): "
              f"{'yes' if flat else 'no'}."]
    shutil.rmtree(reports, ignore_errors=True)
    for p in (out,) + tuple(os.path.join(tmp, "out.report" + e) for e in (".json", ".csv", ".html")):
        if os.path.exists(p):
            os.remove(p)
    return lines


def clog_stream(path, out, every=10, run=90, frame=FRAME):
    """A copy of a 525/60 25 Mbit/s stream as a pass with a head clog: every
    even DIF sequence's audio blocks error-coded over one run of `run`
    frames in each `every`."""
    data = bytearray(open(path, "rb").read())
    code = b"\x80\x00" * 36
    for f in range(0, len(data) // frame, run * every):
        for g in range(f, min(f + run, len(data) // frame)):
            for s in range(0, 10, 2):
                for k in range(9):
                    at = g * frame + s * 12000 + (6 + 16 * k) * 80 + 8
                    data[at:at + 72] = code
    open(out, "wb").write(data)


def merge_results(dvaudio, sample, tmp, runs):
    """dvaudio merge of three 2 GB passes of one tape (the first with a head
    clog) against `cat` of the three, side by side on all cores (target:
    at most 1.3 x), and its peak memory on short and long passes."""
    passes = [os.path.join(tmp, f"pass{i}.dv") for i in (1, 2, 3)]
    short = [os.path.join(tmp, f"short{i}.dv") for i in (1, 2, 3)]
    out = os.path.join(tmp, "merged.wav")
    for group, frames in ((passes, GIGS // FRAME), (short, 300)):
        make_stream(sample, group[1], frames)
        make_stream(sample, group[2], frames)
        clog_stream(group[1], group[0])
    timed(["cat"] + passes, 2)  # into the page cache
    cmd = [dvaudio, "merge", "-q", "--force"] + passes + ["-o", out]
    quoted = " ".join(f"'{p}'" for p in passes)
    label, cpus = core_sets()[-1]
    w = side_by_side({"cat": ["sh", "-c", f"cat {quoted} > /dev/null"], "merge": cmd}, runs, cpus)
    ratio = w["merge"] / w["cat"]
    rss_short = peak_rss_kib([dvaudio, "merge", "-q", "--force"] + short + ["-o", out])
    rss_long = peak_rss_kib(cmd)
    for p in passes + short + [out]:
        if os.path.exists(p):
            os.remove(p)
    return ["", f"## dvaudio merge: three 2 GB passes ({GIGS // FRAME} frames each) in the page cache", "",
            f"The fastest wall seconds of {runs} runs side by side on {label} cores; the first pass has a head "
            "clog over one 90-frame run in ten.", "",
            "| cat of the passes s | dvaudio merge s | merge ÷ cat | target ≤ 1.3 | peak RSS KiB, 300 frames | "
            "peak RSS KiB, 2 GB |", "|---|---|---|---|---|---|",
            f"| {w['cat']:.3f} | {w['merge']:.3f} | {ratio:.2f} | {'yes' if ratio <= 1.3 else 'no'} | "
            f"{rss_short} | {rss_long} |"]


def tool_results(dvaudio, sample, tmp, runs):
    lines = []
    big = os.path.join(tmp, "2g.dv")
    small = os.path.join(tmp, "300.dv")
    mid = os.path.join(tmp, "3000.dv")
    out = os.path.join(tmp, "out.wav")
    lines += speed_table(dvaudio, sample, tmp, runs)
    make_stream(sample, big, GIGS // FRAME)
    make_stream(sample, small, 300)
    make_stream(sample, mid, 3000)

    lines += container_results(dvaudio, mid, tmp, runs)
    lines += merge_results(dvaudio, sample, tmp, runs)

    rss = {name: (peak_rss_kib(cmd(small)), peak_rss_kib(cmd(big))) for name, cmd in (
        ("extract", lambda p: [dvaudio, "extract", "-q", "--force", p, "-o", out]),
        ("extract --report", lambda p: [dvaudio, "extract", "-q", "--force", "--report", p, "-o", out]),
        ("report", lambda p: [dvaudio, "report", "-q", "--force", p, "-o", tmp]))}
    lines += ["", "## Peak memory (RSS, KiB)", "", "| command | 300 frames | 2 GB (16666 frames) |", "|---|---|---|"]
    lines += [f"| dvaudio {name} | {a} | {b} |" for name, (a, b) in rss.items()]
    for p in (big, small, mid):
        os.remove(p)
    return lines
