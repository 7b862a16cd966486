"""The package tree: every compiled module imports and exports only its PyInit_ symbol."""
import importlib
import os
import pathlib
import subprocess

import pytest

TREE = pathlib.Path(os.environ["VONTRA_BUILD_DIR"]) / "python"
EXTENSIONS = sorted(TREE.rglob("*.so"))


def _dotted(path: pathlib.Path) -> str:
    rel = path.relative_to(TREE)
    return ".".join(rel.parts[:-1] + (rel.name.split(".")[0],))


def test_tree_holds_modules():
    assert EXTENSIONS, f"no extension modules under {TREE}"


@pytest.mark.parametrize("path", EXTENSIONS, ids=_dotted)
def test_exports_only_pyinit(path):
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)],
                         check=True, capture_output=True, text=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert names == {"PyInit_" + path.name.split(".")[0]}


@pytest.mark.parametrize("path", EXTENSIONS, ids=_dotted)
def test_imports(path):
    importlib.import_module(_dotted(path))


def test_standins_and_modules_share_one_package():
    import vontra_ko.modules.corvane as corvane
    assert len(corvane.__path__) == 1
    assert pathlib.Path(corvane.__path__[0]).resolve().is_relative_to(TREE.resolve()) or \
        pathlib.Path(corvane.__path__[0]).parent.parent.parent == TREE


def test_module_global_is_read_at_call_time(monkeypatch):
    import vontra_ko._pykit_example as ex
    assert ex.scaled(3) == 6
    monkeypatch.setattr(ex, "SCALE", 5)
    assert ex.scaled(3) == 15
