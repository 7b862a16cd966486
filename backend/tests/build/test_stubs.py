"""The typing face of the product tree: every module's generated stub equals the reference
stub committed in the module's folder (so a changed signature shows in review), the package
is marked typed, and every public function and class carries a docstring."""
import difflib
import importlib
import inspect
import os
import pathlib

import pytest

BUILD = pathlib.Path(os.environ["VONTRA_BUILD_DIR"])
TREE = BUILD / "python"
SOURCES = pathlib.Path(os.environ["VONTRA_SOURCE_DIR"]) / "backend" / "src"
MODULES = sorted(".".join(p.relative_to(TREE).parts[:-1] + (p.name.split(".")[0],))
                 for p in TREE.rglob("*.so"))
REFRESH = f"cmake --build {BUILD} --target update_stubs"


def _reference(dotted: str) -> pathlib.Path:
    *package, name = dotted.split(".")
    return SOURCES.joinpath(*package, name, f"{name}.pyi.ref")


def test_modules_found():
    assert MODULES, f"no extension modules under {TREE}"


@pytest.mark.parametrize("dotted", MODULES)
def test_stub_matches_reference(dotted):
    stub = TREE.joinpath(*dotted.split(".")).with_suffix(".pyi")
    ref = _reference(dotted)
    assert stub.is_file(), f"no stub generated for {dotted} at {stub}"
    assert ref.is_file(), (f"{dotted} has no reference stub {ref.relative_to(SOURCES.parent.parent)};"
                           f" create it with: {REFRESH}")
    generated, reference = stub.read_text(), ref.read_text()
    if generated != reference:
        diff = "".join(difflib.unified_diff(reference.splitlines(True), generated.splitlines(True),
                                            str(ref.relative_to(SOURCES.parent.parent)),
                                            f"generated {stub.name}"))
        pytest.fail(f"the public face of {dotted} changed; if intended, update the reference "
                    f"with: {REFRESH}\n{diff}", pytrace=False)


def test_every_reference_has_its_module():
    refs = sorted(SOURCES.rglob("*.pyi.ref"))
    assert refs
    assert [r for r in refs if r not in {_reference(m) for m in MODULES}] == []


def test_package_is_typed():
    assert (TREE / "vontra_ko" / "py.typed").is_file()


@pytest.mark.parametrize("dotted", MODULES)
def test_public_face_documented(dotted):
    module = importlib.import_module(dotted)
    assert (module.__doc__ or "").strip(), f"{dotted} has no module docstring"
    undocumented = []
    for name, value in vars(module).items():
        if name.startswith("_") or getattr(value, "__module__", None) != dotted:
            continue  # private, or bound from another module
        if not (inspect.isclass(value) or callable(value)):
            continue
        doc = inspect.getdoc(value) or ""
        # A nanobind function's __doc__ starts with its signature line.
        text = doc.split("\n", 1)[1] if doc.startswith(f"{name}(") else doc
        # A dataclass without a docstring gets its constructor's signature.
        if not text.strip() or text.startswith(f"{name}("):
            undocumented.append(name)
    assert undocumented == []
