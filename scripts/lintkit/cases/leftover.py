"""Sweeps of a shared temporary folder without the owner rule, and sweeps of a folder of one's
own."""

import glob
import os
import shutil
import tempfile
from pathlib import Path

from vontra_ko import userfile


def ways_around():
    for entry in os.listdir(tempfile.gettempdir()):  # finds: leftover
        if entry.startswith("vontra-"):
            shutil.rmtree(os.path.join(tempfile.gettempdir(), entry), ignore_errors=True)
    for stale in Path("/tmp").glob("vontra-*.wav"):  # finds: leftover
        stale.unlink()
    shared = Path(tempfile.gettempdir())
    for old in shared.iterdir():  # finds: leftover
        old.unlink(missing_ok=True)
    [os.remove(p) for p in glob.glob("/tmp/vontra-*")]  # finds: leftover
    base = os.environ.get("TMPDIR", "/tmp")
    for name in os.listdir(base):  # finds: leftover
        os.unlink(os.path.join(base, name))
    shutil.rmtree(tempfile.gettempdir())  # finds: leftover


def legitimate(name: bytes):
    work = tempfile.mkdtemp()
    for entry in os.listdir(work):
        os.remove(os.path.join(work, entry))
    with tempfile.TemporaryDirectory() as own:
        for entry in Path(own).iterdir():
            entry.unlink()
    userfile.remove_abandoned(tempfile.gettempdirb(), name)
    for entry in os.listdir(tempfile.gettempdir()):
        print(len(entry))
