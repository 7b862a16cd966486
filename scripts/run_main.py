"""Loads every analysis module of the package tree and reports what it offers."""
import importlib
import pathlib
import sys

tree = pathlib.Path(sys.path[0]).parent / "build" / "release" / "python"
for entry in sys.path:
    if (pathlib.Path(entry) / "vontra_ko").is_dir():
        tree = pathlib.Path(entry)
        break

names = []
for so in sorted(tree.rglob("*.so")):
    rel = so.relative_to(tree)
    names.append(".".join(rel.parts[:-1] + (rel.name.split(".")[0],)))
for name in names:
    module = importlib.import_module(name)
    public = [n for n in dir(module) if not n.startswith("__")]
    print(f"{name}: {len(public)} names")
print(f"{len(names)} modules loaded from {tree}")
