"""Fetches and exports on one thread per core at once, work in which every thread opens files all
along: every fetch opens the chunk files from chunk 0 up to its event's. Each build given is
measured in child interpreters of its own, in turns, so that builds compare in one run; the best
of ROUNDS turns counts. Against them, the plain NumPy way of the same jobs on as many threads:
the chunk files read with os.pread, the words decoded with np.frombuffer, the rows written with
np.savetxt.

    python3 bench/bench_parallel.py [--rounds N] [BUILD ...]

A BUILD is a directory holding a built module; without one, the installed module is measured.
To measure an earlier revision beside the checkout:

    git worktree add /tmp/old REV && pip install --no-deps --target /tmp/old-build /tmp/old
    python3 bench/bench_parallel.py /tmp/old-build .venv/lib/python3*/site-packages
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import vuzevuz  # noqa: E402
from acqtools import make_acquisition  # noqa: E402
from formats import ysk16_block, ysk16_event  # noqa: E402

CHUNKS, PER_CHUNK, SAMPLES = 16, 250, 16
EVENTS = CHUNKS * PER_CHUNK
# The plain way, slow, takes every tenth event: as many from each chunk.
PLAIN = range(0, EVENTS, 10)
JOBS = {
    "fetch": "raw_event of every event",
    "export": "export_csv of every event",
    "export, bad channels": "export_csv of every event, each with a bad channel",
}


def event(n, bad):
    """Channels 0 and 1 read window 0; with `bad`, channel 0 reads it twice and does not fit."""
    return ysk16_event([ysk16_block(0, 0, [n % 1000 + s for s in range(SAMPLES)]),
                        ysk16_block(0 if bad else 1, 0, [2 * s for s in range(SAMPLES)])])


def make(tmp):
    roots = {}
    for bad in (False, True):
        chunks = [[event(c * PER_CHUNK + e, bad) for e in range(PER_CHUNK)] for c in range(CHUNKS)]
        roots[bad] = make_acquisition(os.path.join(tmp, "bad" if bad else "good"), chunks=chunks,
                                      channels=2, windows=1, samples=SAMPLES)
    return roots


def on_threads(n, work):
    """Runs work(t) on n threads at once; the seconds from the first start to the last end."""
    threads = [threading.Thread(target=work, args=(t,)) for t in range(n)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start


# One job of one build, in a child interpreter: prints events per second.
CHILD = r"""
import os, sys, threading, time
build, job, root, out, threads = sys.argv[1:6]
sys.path.insert(0, build)
import vuzevuz
sys.path.insert(0, {bench!r})
from bench_parallel import EVENTS, on_threads
threads = int(threads)
acq = vuzevuz.Acquisition(root)

def fetch(t):
    for i in range(EVENTS):
        acq.raw_event(i)

def export(t):
    d = os.path.join(out, str(t))
    os.mkdir(d)
    vuzevuz.export_csv(acq, range(EVENTS), d, False)

took = on_threads(threads, fetch if job == "fetch" else export)
print(threads * EVENTS / took)
"""


def measure(build, job, roots, tmp, threads):
    out = tempfile.mkdtemp(dir=tmp)
    res = subprocess.run([sys.executable, "-c", CHILD.format(bench=os.path.dirname(os.path.abspath(__file__))),
                          build, job, roots[job.endswith("bad channels")], out, str(threads)],
                         capture_output=True, text=True, check=True)
    if job.endswith("bad channels"):
        assert res.stdout.count("Bad channel 0 at Event") == threads * EVENTS
    return float(res.stdout.splitlines()[-1])


def plain_raw_event(root, index):
    n = 0
    while True:
        try:
            with open(os.path.join(root, f"{n}.idx"), "rb") as f:
                count = os.fstat(f.fileno()).st_size // 8
                if index < count:
                    offset, length = struct.unpack("<II", os.pread(f.fileno(), 8, index * 8))
                    with open(os.path.join(root, f"{n}.bin"), "rb") as d:
                        return os.pread(d.fileno(), length, offset)
                index -= count
        except FileNotFoundError:
            raise IndexError("Index out of bounds")
        n += 1


def plain_export(root, indices, out, name):
    """The rows of export_csv for these events: channel k's samples on SAMPLES rows of window 0."""
    for block in range(0, len(indices), 1000):
        rows = []
        for n, i in enumerate(indices[block:block + 1000]):
            # A header word, the samples and a footer word per channel, behind one header byte.
            words = np.frombuffer(plain_raw_event(root, i), dtype="<u2", count=2 * (SAMPLES + 2), offset=1)
            data = (~words.reshape(2, SAMPLES + 2)[:, 1:-1] & 0x3FF).astype(np.int64)
            zeros, t = np.zeros(SAMPLES, np.int64), np.arange(SAMPLES)
            rows.append(np.column_stack([zeros, np.full(SAMPLES, n), zeros, data[0], t, zeros, data[1], t]))
        header = "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1"
        np.savetxt(os.path.join(out, f"{name} (chunk {block // 1000}).csv"), np.concatenate(rows), fmt="%d",
                   delimiter=",", header=header, comments="")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("builds", nargs="*")
    args = ap.parse_args()
    builds = args.builds
    if not builds:
        builds = [os.path.dirname(vuzevuz.__file__)]
    threads = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as tmp:
        roots = make(tmp)
        best = {(b, job): 0.0 for b in builds for job in JOBS}
        for _ in range(args.rounds):
            for job in JOBS:
                for b in builds:
                    best[b, job] = max(best[b, job], measure(b, job, roots, tmp, threads))

        # The plain way, its files checked against the module's.
        plain = {"fetch": 0.0, "export": 0.0}
        for _ in range(args.rounds):
            took = on_threads(threads, lambda t: [plain_raw_event(roots[False], i) for i in PLAIN])
            plain["fetch"] = max(plain["fetch"], threads * len(PLAIN) / took)
            out = tempfile.mkdtemp(dir=tmp)
            dirs = [os.path.join(out, str(t)) for t in range(threads)]
            took = on_threads(threads, lambda t: (os.mkdir(dirs[t]),
                                                  plain_export(roots[False], PLAIN, dirs[t], "good")))
            plain["export"] = max(plain["export"], threads * len(PLAIN) / took)
        mine = tempfile.mkdtemp(dir=tmp)
        vuzevuz.export_csv(vuzevuz.Acquisition(roots[False]), PLAIN, mine, False)
        assert sorted(os.listdir(mine)) == sorted(os.listdir(dirs[0]))
        for f in os.listdir(mine):
            with open(os.path.join(mine, f), "rb") as a, open(os.path.join(dirs[0], f), "rb") as b:
                assert a.read() == b.read(), f

    print(f"{threads} threads at once, {EVENTS} events each over {CHUNKS} chunks; events per second, "
          f"best of {args.rounds}")
    width = max(len(b) for b in builds)
    for job, what in JOBS.items():
        print(f"{what}:")
        for b in builds:
            line = f"  {b:<{width}}  {best[b, job]:>10.0f}"
            if b != builds[0]:
                line += f"  {best[b, job] / best[builds[0], job]:.2f}x the first build"
            if job in plain:
                line += f"  {best[b, job] / plain[job]:.1f}x the plain NumPy way"
            print(line)
        if job in plain:
            print(f"  {'plain NumPy way':<{width}}  {plain[job]:>10.0f}")


if __name__ == "__main__":
    main()
