"""A noqa names its rules and says why."""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(__file__))
import tempfile  # noqa  # finds: PGH004, RUF100


def copies(work: str, source: str) -> None:
    shutil.copy2(source, work)  # noqa: TID251  # finds: suppression
    shutil.copy2(source, work)  # noqa:TID251  # finds: suppression
    shutil.copy2(source, work)  # noqa: TID251 - into the folder the caller made for itself
    shutil.copy2(source, work)  # noqa: TID251  (the same folder)
    os.getpid()  # noqa: S602  (nothing to silence here)  # finds: RUF100
    print(tempfile.gettempdir())
