"""Checker of the house rules: not written yet, it claims no file."""

NAME = "page"


def claims(relpath: str) -> bool:
    """The files this checker reads."""
    return False


def run(relpaths, root):
    """The findings over the given files."""
    return []
