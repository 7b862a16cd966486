"""A test's random input, drawn from a seed it names and from none."""

import os
import random
import secrets
import subprocess
import time
from random import randint as pick

import numpy as np
from numpy.random import default_rng

FFMPEG = ["ffmpeg", "-v", "error"]
NOISE = "anoisesrc=r=48000:d=0.01"


def ffmpeg(*args):
    subprocess.run([*FFMPEG, *args], check=True)


def ways_around(out, rate, seed):
    ffmpeg("-f", "lavfi", "-i", "anoisesrc=r=48000:d=0.01", out)  # finds: seeded
    ffmpeg("-f", "lavfi", "-i", f"anoisesrc=c=pink:r={rate}:a=0.3", out)  # finds: seeded
    ffmpeg("-f", "lavfi", "-i", NOISE, out)  # finds: seeded
    subprocess.run(["ffmpeg", "-i", out, "-filter_complex", "sine=d=1[a];cellauto[b]", out])  # finds: seeded
    subprocess.run(["sh", "-c", "ffmpeg -f lavfi -i 'anoisesrc=d=1' out.wav"])  # finds: seeded
    command = ("ffmpeg", "-f", "lavfi", "-i", "anoisesrc=d=" + str(rate), out)  # finds: seeded
    subprocess.run(command)
    jitter = random.random()  # finds: seeded
    shuffle = random.shuffle  # (bound here, called below)
    shuffle([1, 2, 3])  # finds: seeded
    pick(0, 9)  # finds: seeded
    random.seed(seed)  # finds: seeded
    r = random.Random()  # finds: seeded
    n = np.random.rand(4)  # finds: seeded
    g = np.random.default_rng()  # finds: seeded
    h = default_rng(None)  # finds: seeded
    s = random.SystemRandom()  # finds: seeded
    return jitter, r, n, g, h, s


def seeds_that_change_at_every_run():
    g = np.random.default_rng(time.time_ns())  # finds: seeded
    started = int(time.time())
    r = random.Random(started)  # finds: seeded
    p = np.random.default_rng(seed=os.getpid())  # finds: seeded
    raw = os.urandom(16)  # finds: seeded
    pick_one = secrets.randbelow(10)  # finds: seeded
    fixed = np.random.default_rng(20261218)
    spent = time.perf_counter()  # a duration, no seed
    name = secrets.token_hex(8)  # a name of the test's own, no input
    return g, r, p, raw, pick_one, fixed, spent, name


def legitimate(out, rate, seed):
    ffmpeg("-f", "lavfi", "-i", "anoisesrc=r=48000:d=0.01:seed=1", out)
    ffmpeg("-f", "lavfi", "-i", f"anoisesrc=c=pink:r={rate}:a=0.3:seed={seed}", out)
    ffmpeg("-f", "lavfi", "-i", f"sine=f=440:r={rate}:d=1", out)
    ffmpeg("-i", "anoisesrc=d=1", out)  # (a file of that name, read as one)
    subprocess.run(["ffmpeg", "-i", out, "-af", "volume=0.5", out])
    words = ["random", "life", "noise"]  # (words, no graph)
    r = random.Random(seed)
    g = np.random.default_rng(seed)
    h = default_rng(seed=7)
    k = np.random.Generator(np.random.PCG64(seed))
    return words, r.random(), g.normal(), h.integers(3), k.random()
