#!/usr/bin/env python3
"""Runs the benchmarks and writes bench/RESULTS.md.

1. dv_bench (Google Benchmark): per-frame cost of probe, extract and both,
   hot (one frame repeated) and cold (3000 distinct frames), for five
   layouts, beside floor (a) (clearing a working record and copying the
   audio data areas), floor (b) (the least an exact result needs: byte 0 of
   every block up to the ninth audio block of each DIF sequence and a copy
   of the audio data areas) and libavformat's DV demuxer when the benchmark
   was built with it; then the speed targets against floor (b) and
   libavformat, and the output writer alone through each of its paths that
   runs on the machine.
2. dvaudio extract on a 3000-frame 525/60 stream made here from the bundled
   sample (not committed), against `cat FILE > /dev/null` and against ffmpeg's
   audio-only extraction when ffmpeg is installed: median wall time of several
   runs with the file in the page cache; peak RSS for 300 and 3000 frames.
   Then extract --lock-sync and --de-emphasis against extract on 3000
   frames that run fast (the sample's frames of 1602 samples only, nominal
   1601.6, recorded with emphasis), on a 2 GB stream of them and on 10 min
   of 1601 and 1602 in turn (counts that share no factor), on all cores and
   on one.
3. bench/tool.py: dvaudio extract on 2 GB streams of 25 Mbit/s (the sample
   concatenated), 50 and 100 Mbit/s (made by ffmpeg), against cat and ffmpeg
   side by side on 1, 2, 4, 8 and all cores (pinned as taskset pins), with
   the speed targets; the same 3000 frames as raw DV, AVI and MOV (the cost
   of containers); dvaudio merge of three 2 GB passes against cat of the
   three; peak memory of extract, extract --report and report on 300
   frames and on the 2 GB stream, and of merge on short and 2 GB passes;
   info, report and extract --report against extract on 3000 frames and
   on the 2 GB stream (wall, CPU, peak memory).

   bench/run.py [--build DIR] [--runs N] [--tmp DIR] [--library-only]

--library-only runs part 1 alone and prints it, leaving RESULTS.md as it is.
"""
import argparse, json, os, platform, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool  # noqa: E402  (bench/tool.py)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def idlest_cpu():
    """The core with the most idle time over one second (Linux), else None."""
    def snap():
        times = {}
        try:
            for line in open("/proc/stat"):
                if line.startswith("cpu") and line[3].isdigit():
                    f = line.split()
                    v = list(map(int, f[1:]))
                    times[int(f[0][3:])] = (sum(v), v[3] + v[4])
        except OSError:
            pass
        return times
    a = snap()
    time.sleep(1)
    b = snap()
    allowed = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else set(b)
    idle = {c: (b[c][1] - a[c][1]) / max(1, b[c][0] - a[c][0]) for c in b if c in a and c in allowed}
    return max(idle, key=idle.get) if idle else None


def machine():
    cpu = platform.processor()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}"


def source_packs(frame):
    """The offsets of a 525/60 25 Mbit/s frame's AAUX source packs (pack
    header 0x50: PC1 holds AF_SIZE, PC4 EF and TC)."""
    for seq in range(10):
        for k in range(9):
            pack = seq * 12000 + (6 + 16 * k) * 80 + 3
            if frame[pack] == 0x50:
                yield pack


def fast_stream(sample, path, frames, alternate=False):
    """A 525/60 stream of unlocked audio that runs fast, recorded with
    50/15 us emphasis: the sample's frames of 1602 samples (AF_SIZE 22) in
    turn, each AAUX source pack's EF set on (0) and TC to 50/15 us (1).
    alternate: frames of 1601 and 1602 samples in turn (every even frame's
    AF_SIZE set to 21, the first included), as an unlocked camcorder's run."""
    data = open(sample, "rb").read()
    picked = []
    for at in range(0, len(data) - tool.FRAME + 1, tool.FRAME):
        frame = bytearray(data[at:at + tool.FRAME])
        sizes = set()
        for pack in source_packs(frame):
            sizes.add(frame[pack + 1] & 0x3F)
            frame[pack + 4] = frame[pack + 4] & 0x3F | 0x40
        if sizes == {22}:
            picked.append(bytes(frame))
    with open(path, "wb") as f:
        for i in range(frames):
            frame = picked[i % len(picked)]
            if alternate and i % 2 == 0:
                frame = bytearray(frame)
                for pack in source_packs(frame):
                    frame[pack + 1] = frame[pack + 1] & 0xC0 | 21
            f.write(frame)


def derived_results(dvaudio, sample, tmp, runs, cpu):
    """extract --lock-sync and --de-emphasis against extract on 3000 frames
    that run fast (fast_stream) and on 2 GB of them, and on 10 min of 1601
    and 1602 in turn (counts that share no factor), side by side on all
    cores and on `cpu`."""
    fast, out = os.path.join(tmp, "fast.dv"), os.path.join(tmp, "fast.wav")
    lines = ["", "## dvaudio extract --lock-sync and --de-emphasis, unlocked 525/60 audio", "",
             "The sample's frames of 1602 samples only (3000 of them deliver 4 806 000 samples against 4 804 800 "
             "nominal; the 2 GB stream's 16666 deliver 26 698 932 against 26 692 266), and 17 983 frames (10 min) "
             "of 1601 and 1602 in turn (28 799 774 against 28 801 573: counts that share no factor, as a real "
             "tape's mostly do), recorded with 50/15 us "
             f"emphasis; the fastest wall seconds of {runs} runs side by side, on all cores and on the idlest one. "
             "Target: each ≤ 2 × extract.", "",
             "| stream | command | cores | wall s | ÷ extract | met |", "|---|---|---|---|---|---|"]
    for label, frames, alternate in (("3000 frames", 3000, False), ("2 GB", tool.GIGS // tool.FRAME, False),
                                     ("10 min, no common factor", 17983, True)):
        fast_stream(sample, fast, frames, alternate)
        tool.timed(["cat", fast], 1)  # into the page cache
        cmds = {name: [dvaudio, "extract", "-q", "--force", *opts, fast, "-o", out] for name, opts in (
            ("extract", []), ("extract --lock-sync", ["--lock-sync"]), ("extract --de-emphasis", ["--de-emphasis"]))}
        every = set(os.sched_getaffinity(0))
        walls = [(f"all ({len(every)})", tool.side_by_side(cmds, runs, every))]
        if cpu is not None:
            walls.append(("1", tool.side_by_side(cmds, runs, {cpu})))
        os.remove(fast)
        for cores, w in walls:
            for name, t in w.items():
                ratio = t / w["extract"]
                met = "-" if name == "extract" else ("yes" if ratio <= 2 else "no")
                lines.append(f"| {label} | dvaudio {name} | {cores} | {t:.3f} | {ratio:.2f} | {met} |")
    if os.path.exists(out):
        os.remove(out)
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--tmp", default=None, help="folder for the 2 GB stream (default: the system's)")
    ap.add_argument("--library-only", action="store_true", help="part 1 alone, printed; RESULTS.md left as it is")
    args = ap.parse_args()
    load = os.getloadavg()[0]
    sh(["cmake", "-S", ROOT, "-B", args.build, "-DCMAKE_BUILD_TYPE=Release"], stdout=subprocess.DEVNULL)
    builds = ["dv_bench"] + ([] if args.library_only else ["dvaudio"])
    sh(["cmake", "--build", args.build, "-j", str(min(8, os.cpu_count() or 1)), "--target", *builds],
       stdout=subprocess.DEVNULL)
    bench = os.path.join(args.build, "bench", "dv_bench")
    dvaudio = os.path.join(args.build, "tools", "dvaudio", "dvaudio")

    with tempfile.TemporaryDirectory() as tmp:
        results = os.path.join(tmp, "bench.json")
        # On one core, the one idlest when the run begins: the machine may be
        # shared with other work.
        cpu = idlest_cpu()
        pin = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
        sh([bench, "--benchmark_min_time=0.1", "--benchmark_repetitions=9", f"--benchmark_out={results}",
            "--benchmark_out_format=json"], stdout=subprocess.DEVNULL, preexec_fn=pin)
        data = json.load(open(results))
    # The fastest of the repetitions: on a machine shared with other work the
    # slower ones measure the other work too.
    ns = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "iteration" and b.get("items_per_second"):
            ns[b["run_name"]] = min(ns.get(b["run_name"], float("inf")), 1e9 / b["items_per_second"])

    lines = ["# Benchmark results", "", f"Machine: {machine()}.", f"Date: {time.strftime('%Y-%m-%d')}.", "",
             "## Library, per frame", "",
             "Hot: one frame again and again; cold: 3000 distinct frames (fewer of the larger layouts, at most "
             "384 MiB). Floor (a): clearing a working record and copying the audio data areas. Floor (b): the "
             "least an exact result needs, byte 0 of every block up to the ninth audio block of each DIF "
             "sequence (any of them could say it is an audio block) and a copy of the audio data areas. "
             "The fastest of nine repetitions, on one core; load "
             f"average {load:.1f} when the run began.", "",
             "| layout | cache | probe ns | extract ns | probe+extract ns | floor (a) ns | floor (b) ns | copy ns "
             "| extract/floor (b) | probe/floor (b) | libavformat ns | libavformat/extract |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    layouts = []
    for name in ns:
        kind, rest = name.split("/", 1)
        if kind == "extract":
            layouts.append(rest)
    for rest in layouts:
        layout, cache = rest.rsplit("/", 1)
        g = lambda k: ns.get(f"{k}/{rest}")
        lib, ext, fb = g("libavformat"), g("extract"), g("floor_b")
        libcols = f"{lib:.0f} | {lib / ext:.1f}" if lib else "- | -"
        lines.append(f"| {layout} | {cache} | {g('probe'):.0f} | {ext:.0f} | {g('probe+extract'):.0f} | "
                     f"{g('floor'):.0f} | {fb:.0f} | {g('copy'):.0f} | {ext / fb:.2f} | {g('probe') / fb:.2f} | "
                     f"{libcols} |")

    # Targets, on the 525/60 stereo frames.
    t = "525_60_16bit_48k_stereo"
    targets = [("extract hot <= 1.2 x floor (b)", "extract", "floor_b", "hot", 1.2, "le"),
               ("extract cold <= 1.05 x floor (b)", "extract", "floor_b", "cold", 1.05, "le"),
               ("probe hot <= 1.2 x floor (b)", "probe", "floor_b", "hot", 1.2, "le"),
               ("probe cold <= 1.2 x floor (b)", "probe", "floor_b", "cold", 1.2, "le"),
               ("libavformat / extract hot >= 10", "libavformat", "extract", "hot", 10, "ge"),
               ("libavformat / extract cold >= 2.8", "libavformat", "extract", "cold", 2.8, "ge")]
    lines += ["", f"## Targets ({t})", "", "| target | measured | met |", "|---|---|---|"]
    for label, num, den, cache, bound, how in targets:
        a, b = ns.get(f"{num}/{t}/{cache}"), ns.get(f"{den}/{t}/{cache}")
        if not a or not b:
            lines.append(f"| {label} | - | - |")
            continue
        ratio = a / b
        met = ratio <= bound if how == "le" else ratio >= bound
        lines.append(f"| {label} | {ratio:.2f} | {'yes' if met else 'no'} |")

    # The output writer alone, through each of its paths that runs here.
    paths = list(dict.fromkeys(n.split("/")[1] for n in ns if n.startswith("writer/")))
    if paths:
        lines += ["", "## Output writer alone, hot (a frame's audio as an extraction leaves it)", "",
                  "| layout | " + " | ".join(f"{p} ns" for p in paths) + " |", "|---|" + "---|" * len(paths)]
        for layout in dict.fromkeys(r.rsplit("/", 1)[0] for r in layouts):
            cells = [ns.get(f"writer/{p}/{layout}/hot") for p in paths]
            lines.append(f"| {layout} | " + " | ".join(f"{c:.0f}" if c else "-" for c in cells) + " |")
    if args.library_only:
        print("\n".join(lines))
        return

    with tempfile.TemporaryDirectory() as tmp:
        sample = os.path.join(ROOT, "samples", "sample.dv")
        big, small = os.path.join(tmp, "3000.dv"), os.path.join(tmp, "300.dv")
        tool.make_stream(sample, big, 3000)
        tool.make_stream(sample, small, 300)
        out_wav = os.path.join(tmp, "out.wav")
        cat, ours, ff = tool.walls(dvaudio, big, tmp, args.runs, warm=2)
        rss300 = tool.peak_rss_kib([dvaudio, "extract", "-q", "--force", small, "-o", out_wav])
        rss3000 = tool.peak_rss_kib([dvaudio, "extract", "-q", "--force", big, "-o", out_wav])
        derived = derived_results(dvaudio, sample, tmp, args.runs, cpu)
    lines += ["", "## dvaudio extract, 3000 frames of 525/60 (360 MB), file in the page cache", "",
              "| command | median wall s | vs dvaudio |", "|---|---|---|",
              f"| dvaudio extract | {ours:.3f} | 1.00 |",
              f"| cat FILE > /dev/null | {cat:.3f} | {cat / ours:.2f} |"]
    if ff:
        lines.append(f"| ffmpeg -vn -c:a pcm_s16le | {ff:.3f} | {ff / ours:.2f} |")
    lines += ["", f"dvaudio / cat: {ours / cat:.2f}." + (f" ffmpeg / dvaudio: {ff / ours:.2f}." if ff else ""),
              "", f"Peak RSS of dvaudio extract: {rss300} KiB for 300 frames, {rss3000} KiB for 3000 frames."]
    lines += derived
    with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
        lines += tool.tool_results(dvaudio, os.path.join(ROOT, "samples", "sample.dv"), tmp, args.runs)
        lines += tool.report_results(dvaudio, os.path.join(ROOT, "samples", "sample.dv"), tmp, args.runs)
    lines.append("")
    path = os.path.join(ROOT, "bench", "RESULTS.md")
    open(path, "w").write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
