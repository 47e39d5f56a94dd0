#!/usr/bin/env python3
"""First still of files stillwright has not opened before, beside the floor and an earlier build.

Makes one 5-second 1080p H.264 clip and copies it under N names (distinct files, the same work
each), then asks for a still at 1920x1080 of every file from these programs, each one process kept
alive over all files:
  - stillwright of this tree, at position 0 (the media manager's default snapshot; finding the
    frame shown at a time also decodes the frame after it) and at the first frame (position -1),
  - the same for stillwright of an earlier revision (default: main, built from `git archive` in a
    scratch folder),
  - first_frame_floor: plain FFmpeg and TurboJPEG, opening each file afresh on one thread without
    the stream probe, decoding the first frame and writing the same JPEG.
The programs take turns by round, in a rotating order. Prints the median and mean time per file and
the ratio to the floor, and how many JPEGs of this tree are byte-identical to the earlier build's.

Usage: bench/stillwright/first_still_rate.py [--files N] [--rounds R] [--build-dir DIR] [--baseline REV]
Needs the Release build in DIR (default build/rel) with stillwright and first_frame_floor.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import snapshot_rate  # noqa: E402  (request encoding and the generator driver)

ROOT = snapshot_rate.ROOT
WIDTH, HEIGHT = 1920, 1080


def make_clips(folder, count):
    source = os.path.join(folder, "source.mp4")
    if not os.path.exists(source):
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1920x1080:rate=25:duration=5", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                        source], check=True)
    clips = []
    for i in range(count):
        path = os.path.join(folder, "clip-%03d.mp4" % i)
        if not os.path.exists(path):
            shutil.copyfile(source, path)
        clips.append(path)
    return clips


def build_baseline(revision, scratch_root):
    source = os.path.join(scratch_root, "still-%s-src" % revision)
    build = os.path.join(scratch_root, "still-%s-build" % revision)
    if not os.path.isdir(source):
        os.makedirs(source)
        archive = subprocess.run(["git", "-C", ROOT, "archive", revision], check=True, stdout=subprocess.PIPE).stdout
        subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DHOLD_TESTS=OFF", "-DHOLD_BENCH=OFF", "-DHOLD_SANITIZE=OFF",
                    "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "stillwright", "-j4"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "bin", "stillwright")


def run_stillwright(exe, position, clips, warmup, out_dir, scratch):
    gen = snapshot_rate.Generator(exe, scratch)
    gen.ask(snapshot_rate.snapshot_request(warmup, os.path.join(scratch, "warmup.jpg"), -1.0, 64, 64))
    latencies = []
    for i, clip in enumerate(clips):
        out = os.path.join(out_dir, "%03d.jpg" % i)
        t0 = time.perf_counter()
        gen.ask(snapshot_rate.snapshot_request(clip, out, position, WIDTH, HEIGHT))
        latencies.append(time.perf_counter() - t0)
    gen.close()
    return latencies


def run_floor(exe, clips, out_dir):
    proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    latencies = []
    for i, clip in enumerate(clips):
        out = os.path.join(out_dir, "%03d.jpg" % i)
        t0 = time.perf_counter()
        proc.stdin.write("%s\t%s\t%d\t%d\n" % (clip, out, WIDTH, HEIGHT))
        proc.stdin.flush()
        answer = proc.stdout.readline().strip()
        latencies.append(time.perf_counter() - t0)
        if answer != "ok":
            raise RuntimeError("the floor program failed on %s" % clip)
    proc.stdin.close()
    proc.wait()
    return latencies


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=60)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "rel"))
    parser.add_argument("--baseline", default="main", help="git revision of the earlier build")
    parser.add_argument("--media-dir", default=os.path.join(tempfile.gettempdir(), "stillwright-first-still-media"))
    args = parser.parse_args()

    ours = os.path.join(args.build_dir, "bin", "stillwright")
    floor = os.path.join(args.build_dir, "bench", "first_frame_floor")
    for exe in (ours, floor):
        if not os.path.exists(exe):
            sys.exit("missing %s: build the Release tree first" % exe)
    baseline = build_baseline(args.baseline, tempfile.gettempdir())
    os.makedirs(args.media_dir, exist_ok=True)
    clips = make_clips(args.media_dir, args.files)
    warmup = snapshot_rate.make_warmup(args.media_dir)

    floor_name = "floor (FFmpeg, 1 thread, no probe)"
    programs = {
        "stillwright at 0 s": (ours, 0.0),
        "stillwright %s at 0 s" % args.baseline: (baseline, 0.0),
        "stillwright first frame": (ours, -1.0),
        "stillwright %s first frame" % args.baseline: (baseline, -1.0),
        floor_name: (floor, None),
    }
    tools = list(programs)
    times = {tool: [] for tool in tools}
    with tempfile.TemporaryDirectory() as scratch:
        outs = {tool: os.path.join(scratch, "out-%d" % n) for n, tool in enumerate(tools)}
        for folder in outs.values():
            os.makedirs(folder)
        for round_number in range(args.rounds):
            shift = round_number % len(tools)
            for tool in tools[shift:] + tools[:shift]:
                exe, position = programs[tool]
                if position is None:
                    times[tool] += run_floor(exe, clips, outs[tool])
                else:
                    times[tool] += run_stillwright(exe, position, clips, warmup, outs[tool], scratch)

        def identical(a, b):
            return sum(open(os.path.join(outs[a], "%03d.jpg" % i), "rb").read() ==
                       open(os.path.join(outs[b], "%03d.jpg" % i), "rb").read() for i in range(len(clips)))
        same = identical(tools[0], tools[1]) + identical(tools[2], tools[3])

    floor_median = statistics.median(times[floor_name])
    print("first still of %d distinct 5 s 1080p H.264 files at %dx%d, %d rounds; %d cores" %
          (len(clips), WIDTH, HEIGHT, args.rounds, os.cpu_count()))
    print("%-38s %10s %10s %10s" % ("program", "median ms", "mean ms", "x floor"))
    for tool in tools:
        median = statistics.median(times[tool])
        print("%-38s %10.1f %10.1f %10.2f" % (tool, median * 1000, statistics.mean(times[tool]) * 1000,
                                              median / floor_median))
    print("JPEGs byte-identical to %s's: %d of %d" % (args.baseline, same, 2 * len(clips)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
