# ruff: noqa: TID251  # finds: suppression
"""A file-wide silence is refused, whatever it names and however it is spelt."""
import shutil

# flake8: noqa  # finds: suppression, PGH004


def copies(work: str, source: str) -> None:
    shutil.copy2(source, work)
