"""The package trees: every compiled module imports and exports only its PyInit_ symbol; the
product tree holds only the system's modules, the test-only ones live in the test tree."""
import importlib
import os
import pathlib
import subprocess

import pytest

TREE = pathlib.Path(os.environ["VONTRA_BUILD_DIR"]) / "python"
TEST_TREE = pathlib.Path(os.environ["VONTRA_BUILD_DIR"]) / "testpython"
EXTENSIONS = sorted(TREE.rglob("*.so")) + sorted(TEST_TREE.rglob("*.so"))


def _dotted(path: pathlib.Path) -> str:
    rel = path.relative_to(TEST_TREE if path.is_relative_to(TEST_TREE) else TREE)
    return ".".join(rel.parts[:-1] + (rel.name.split(".")[0],))


def test_trees_hold_modules():
    assert any(p.is_relative_to(TREE) for p in EXTENSIONS), f"no extension modules under {TREE}"
    test_only = sorted(_dotted(p) for p in EXTENSIONS if p.is_relative_to(TEST_TREE))
    assert test_only == ["_fft_probe", "_pykit_bridge", "_pykit_example", "_pykit_probe"]
    assert not [p for p in TREE.rglob("*.so") if p.name.startswith("_")]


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

