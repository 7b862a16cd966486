"""The README's module table: current for this tree, and failing for a module without a row,
a row without a module and a description that changed."""
import importlib.machinery
import importlib.util
import os
import pathlib

import pytest

SOURCE = pathlib.Path(os.environ["VONTRA_SOURCE_DIR"])
_loader = importlib.machinery.SourceFileLoader("module_table", str(SOURCE / "scripts" / "module_table"))
_spec = importlib.util.spec_from_loader("module_table", _loader)
module_table = importlib.util.module_from_spec(_spec)
_loader.exec_module(module_table)


def test_the_readme_table_is_current():
    text = (SOURCE / "README.md").read_text(encoding="utf-8")
    assert module_table.current(text, module_table.declarations(SOURCE)) == text, \
        "README.md's module table is not current: run scripts/module_table"


def _tree(tmp_path, modules, rows):
    for folder, first in modules.items():
        d = tmp_path / "backend" / "src" / "vontra_ko" / folder
        d.mkdir(parents=True)
        (d / f"{d.name}.cmake").write_text(first + "\nadd_analysis_module()\n")
    table = "\n".join(module_table.HEADER + rows)
    return f"# R\n\n{module_table.BEGIN}\n{table}\n{module_table.END}\n\nafter\n"


def test_rows_are_written_from_the_declarations(tmp_path):
    text = _tree(tmp_path, {"modules/b/two": "# two: the second.", "modules/a/one": "# one: the | first."},
                 ["| late | two | `modules/b/two/` | stale |", "| early | one | modules/a/one | |"])
    new = module_table.current(text, module_table.declarations(tmp_path))
    assert new.splitlines()[5:7] == ["| late | two | `modules/b/two/` | the second. |",
                                     "| early | one | `modules/a/one/` | the \\| first. |"]
    assert new.endswith(f"{module_table.END}\n\nafter\n")
    assert module_table.current(new, module_table.declarations(tmp_path)) == new


@pytest.mark.parametrize("modules, rows, message", [
    ({"m/one": "# one: x.", "m/two": "# two: y."}, ["| g | one | `m/one/` | x. |"], "module 'm/two' has no row"),
    ({"m/one": "# one: x."}, ["| g | one | `m/one/` | x. |", "| g | gone | `m/gone/` | |"],
     "row 'm/gone' has no declaration"),
    ({"m/one": "# one: x."}, ["| g | one | `m/one/` | |", "| h | one | `m/one/` | |"], "two rows"),
    ({"m/one": "# one: x."}, ["| | one | `m/one/` | |"], "needs a group"),
    ({"m/one": "add_analysis_module()"}, [], "first line must read"),
])
def test_a_table_that_does_not_match_fails(tmp_path, modules, rows, message):
    text = _tree(tmp_path, modules, rows)
    with pytest.raises(module_table.Stale, match=message):
        module_table.current(text, module_table.declarations(tmp_path))
