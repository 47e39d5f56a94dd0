#!/usr/bin/env python3
"""Snapshot rate of stillwright against the ffmpeg tool and ffmpegthumbnailer.

Drives one stillwright process over its pipes with many requests at random times between 10% and
90% of a 30-second 1080p H.264 clip (keyframes every 2 s, and every 8 s), at 1920x1080 and 320x180,
and prints snapshots per second and p50/p95 latency side by side with
  - the ffmpeg tool extracting the same frame exactly to JPEG (-ss T -i clip -frames:v 1), and
  - ffmpegthumbnailer (installed with apt-get when missing; it seeks to keyframes only).

Usage: bench/stillwright/snapshot_rate.py [--requests N] [--build-dir DIR] [--seed S]
Builds stillwright in Release into DIR (default build/bench) when it is not there.
"""

import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLIP_SECONDS = 30
FPS = 25


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def text_field(tag, text):
    data = text.encode()
    return varint(tag << 3 | 2) + varint(len(data)) + data


def snapshot_request(input_path, output_path, position, width, height):
    """helper.snapshot.Request with a Transformation: position, width, height, straight alpha."""
    t = (varint(2 << 3 | 5) + struct.pack("<f", position) + varint(4 << 3) + varint(width) +
         varint(5 << 3) + varint(height) + varint(12 << 3) + varint(1))
    return text_field(1, input_path) + text_field(2, output_path) + varint(3 << 3 | 2) + varint(len(t)) + t


class Generator:
    def __init__(self, executable, scratch):
        env = dict(os.environ, NO_COLOR="1", MEDIAHOLD_LOG="error", XDG_STATE_HOME=scratch)
        self.proc = subprocess.Popen([executable], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)

    def ask(self, payload):
        self.proc.stdin.write(struct.pack("<Q", len(payload)) + payload)
        self.proc.stdin.flush()
        header = self.proc.stdout.read(8)
        if len(header) < 8:
            raise RuntimeError("stillwright ended")
        (length,) = struct.unpack("<Q", header)
        reply = self.proc.stdout.read(length)
        # ResponseEnvelope: 0x0A = response, 0x12 = error.
        if not reply or reply[0] != 0x0A:
            raise RuntimeError("stillwright answered with an error: %r" % reply)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def ensure_tools():
    if shutil.which("ffmpegthumbnailer"):
        return
    print("installing ffmpegthumbnailer for the comparison ...", flush=True)
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "install", "-y", "--no-install-recommends", "ffmpegthumbnailer"], env=env,
                   check=False)
    if not shutil.which("ffmpegthumbnailer"):
        subprocess.run(sudo + ["apt-get", "update"], env=env, check=True)
        subprocess.run(sudo + ["apt-get", "install", "-y", "--no-install-recommends", "ffmpegthumbnailer"],
                       env=env, check=True)


def ensure_generator(build_dir):
    exe = os.path.join(build_dir, "bin", "stillwright")
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DHOLD_TESTS=OFF", "-DHOLD_SANITIZE=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "stillwright", "-j3"], check=True,
                   stdout=subprocess.DEVNULL)
    return exe


def make_clip(folder, gop_seconds):
    path = os.path.join(folder, "clip-gop%ds.mp4" % gop_seconds)
    if not os.path.exists(path):
        gop = gop_seconds * FPS
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1920x1080:rate=%d" % FPS, "-t", str(CLIP_SECONDS), "-c:v", "libx264",
                        "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", str(gop), "-keyint_min", str(gop),
                        "-sc_threshold", "0", path], check=True)
    return path


def make_warmup(folder):
    path = os.path.join(folder, "warmup.png")
    if not os.path.exists(path):
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "color=gray:s=64x64", "-frames:v", "1", path], check=True)
    return path


def percentile(values, p):
    ordered = sorted(values)
    k = (len(ordered) - 1) * p
    lo, hi = int(k), min(int(k) + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


def summary(latencies, wall):
    return len(latencies) / wall, percentile(latencies, 0.5) * 1000, percentile(latencies, 0.95) * 1000


def run_stillwright(exe, clip, warmup, times, width, height, scratch):
    gen = Generator(exe, scratch)
    # The first request pays for start-up (one-second pause); use a file the clip shares nothing with.
    gen.ask(snapshot_request(warmup, os.path.join(scratch, "warmup.jpg"), -1.0, 64, 64))
    latencies = []
    start = time.perf_counter()
    for i, t in enumerate(times):
        out = os.path.join(scratch, "sw-%d.jpg" % (i % 4))
        t0 = time.perf_counter()
        gen.ask(snapshot_request(clip, out, t, width, height))
        latencies.append(time.perf_counter() - t0)
    wall = time.perf_counter() - start
    gen.close()
    return summary(latencies, wall)


def run_commands(commands):
    latencies = []
    start = time.perf_counter()
    for cmd in commands:
        t0 = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL)
        latencies.append(time.perf_counter() - t0)
    return summary(latencies, time.perf_counter() - start)


def ffmpeg_commands(clip, times, width, height, scratch):
    return [["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-ss", "%.3f" % t, "-i", clip,
             "-frames:v", "1", "-vf", "scale=%d:%d" % (width, height), os.path.join(scratch, "ff.jpg")]
            for t in times]


def thumbnailer_commands(clip, times, width, scratch):
    def hms(t):
        s = int(t)
        return "%02d:%02d:%02d" % (s // 3600, s // 60 % 60, s % 60)
    return [["ffmpegthumbnailer", "-i", clip, "-o", os.path.join(scratch, "ft.jpg"), "-t", hms(t), "-s",
             str(width), "-q", "7"] for t in times]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=60, help="snapshots per tool and case")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--media-dir", default=os.path.join(tempfile.gettempdir(), "stillwright-bench-media"))
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    ensure_tools()
    exe = ensure_generator(args.build_dir)
    os.makedirs(args.media_dir, exist_ok=True)
    clips = {2: make_clip(args.media_dir, 2), 8: make_clip(args.media_dir, 8)}
    warmup = make_warmup(args.media_dir)
    rng = random.Random(args.seed)

    print("%d snapshots per row, times uniform in [%.0f s, %.0f s] of a %d s 1080p H.264 clip; %d cores" %
          (args.requests, 0.1 * CLIP_SECONDS, 0.9 * CLIP_SECONDS, CLIP_SECONDS, os.cpu_count()))
    print("%-6s %-10s %-20s %10s %9s %9s" % ("gop", "size", "tool", "snaps/s", "p50 ms", "p95 ms"))
    with tempfile.TemporaryDirectory() as scratch:
        for gop, clip in clips.items():
            for width, height in ((1920, 1080), (320, 180)):
                times = [round(rng.uniform(0.1, 0.9) * CLIP_SECONDS, 3) for _ in range(args.requests)]
                rows = {
                    "stillwright": run_stillwright(exe, clip, warmup, times, width, height, scratch),
                    "ffmpeg exact": run_commands(ffmpeg_commands(clip, times, width, height, scratch)),
                    "ffmpegthumbnailer": run_commands(thumbnailer_commands(clip, times, width, scratch)),
                }
                for tool, (rate, p50, p95) in rows.items():
                    print("%-6s %-10s %-20s %10.2f %9.1f %9.1f" % ("%ds" % gop, "%dx%d" % (width, height), tool,
                                                                 rate, p50, p95))
                ours = rows["stillwright"][0]
                print("%-6s %-10s %-20s %9.2fx %9.2fx" % ("", "", "ratio vs ffmpeg / thumbnailer",
                                                         ours / rows["ffmpeg exact"][0],
                                                         ours / rows["ffmpegthumbnailer"][0]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
