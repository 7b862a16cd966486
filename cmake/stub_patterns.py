"""Pattern files for nanobind's stub generator: the records, classes and vocabularies that
the kit makes at module init as Python objects.

nanobind's stub generator would write a record (a dataclass) as the methods `dataclasses`
generated for it, without its fields, and a vocabulary (typing.Literal of strings) with its
values unquoted. A record's class carries its class statement with the decorator
(`__nb_signature__`, written by pykit::Record). For each module this script writes a pattern
file (the generator's -p format) that adds a record's fields after its docstring and drops
the generated members, adds the instance attributes a class declares in `__annotations__`,
writes vocabularies with quoted values, writes a function wrapped in a service-layer
decorator with the signature of the function it wraps, and leaves out the names a module binds from the
service layer or another module (it calls them through its globals, so tests can replace
them, but they are not what it offers):

    @dataclasses.dataclass(frozen=True)
    class OffsetResult:
        \"\"\"Docstring.\"\"\"

        offset_sec: float
        peaks: list[int] = ...

An annotation must name only builtins, names of its own module, or dotted names of importable
modules; anything else fails here, naming the class and the attribute.

usage: stub_patterns.py <package tree> <output dir> <dotted module>...
(writes <output dir>/<dotted module>.patterns)
"""
import ast
import builtins
import dataclasses
import importlib
import importlib.util
import inspect
import pathlib
import re
import sys
import types
import typing

# Members that `dataclasses` writes into a record's class; the stub declares the fields.
GENERATED = ("__init__", "__repr__", "__eq__", "__hash__", "__setattr__", "__delattr__",
             "__lt__", "__le__", "__gt__", "__ge__", "__match_args__", "__dataclass_params__",
             "__dataclass_fields__", "__slots__", "__getstate__", "__setstate__",
             "__post_init__", "__weakref__")


def importable(name: str) -> bool:
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


def imports_of(annotation: str, module, where: str) -> set[str]:
    """The modules a stub must import for `annotation`; SystemExit if a name is unknown."""
    needed = set()
    tree = ast.parse(annotation, mode="eval")
    # Heads of dotted names (pathlib in pathlib.Path) are checked as module names below.
    heads = {id(n.value) for n in ast.walk(tree) if isinstance(n, ast.Attribute)}
    for node in ast.walk(tree):
        if not isinstance(node, ast.Name) or id(node) in heads:
            continue
        if hasattr(builtins, node.id) or hasattr(module, node.id):
            continue
        sys.exit(f"{where}: annotation {annotation!r} names {node.id!r}, which a stub cannot "
                 "import; write builtins, names of the module, or module.Name")
    for dotted in re.findall(r"(?<![\w.])[A-Za-z_]\w*(?:\.[A-Za-z_]\w*)+", annotation):
        parts = dotted.split(".")
        if hasattr(builtins, parts[0]) or hasattr(module, parts[0]):
            continue
        prefixes = [".".join(parts[:i]) for i in range(len(parts) - 1, 0, -1)]
        found = next((p for p in prefixes if importable(p)), None)
        if found is None:
            sys.exit(f"{where}: annotation {annotation!r} names {dotted!r}, not in an "
                     "importable module")
        needed.add(found)
    return needed


def field_line(f: dataclasses.Field, imports: set[str], module, where: str) -> str:
    if not isinstance(f.type, str):
        sys.exit(f"{where}: field {f.name!r} has no annotation text")
    imports |= imports_of(f.type, module, f"{where}.{f.name}")
    has_default = (f.default is not dataclasses.MISSING
                   or f.default_factory is not dataclasses.MISSING)
    options = []
    # A field left out of __init__ needs no default in a stub; a keyword-only one keeps its
    # default, whose value a stub does not show.
    if has_default and f.init and f.kw_only is True:
        options.append("default=...")
    if not f.init:
        options.append("init=False")
    if f.kw_only is True:
        options.append("kw_only=True")
    if options:
        return f"{f.name}: {f.type} = dataclasses.field({', '.join(options)})"
    return f"{f.name}: {f.type} = ..." if has_default else f"{f.name}: {f.type}"


def attributes_pattern(qualified: str, lines: list[str], imports: set[str]) -> list[str]:
    """Declarations written after the class's docstring, with the imports they need."""
    return ([f"^{re.escape(qualified)}\\.__prefix__$:"]
            + [f"    \\import {name}" for name in sorted(imports)]
            + [f"    {line}" for line in lines] + [""])


def record_patterns(qualified: str, cls, module) -> list[str]:
    if "__nb_signature__" not in cls.__dict__:
        sys.exit(f"{qualified}: a record made without pykit::Record (no class statement)")
    imports: set[str] = set()
    fields = [field_line(f, imports, module, qualified)
              for f in cls.__dataclass_fields__.values()
              if f._field_type is dataclasses._FIELD]  # not ClassVar / InitVar pseudo-fields
    if any(".field(" in line for line in fields):
        imports.add("dataclasses")
    dropped = sorted(n for n in cls.__dict__ if n in GENERATED or n in cls.__dataclass_fields__)
    drop = [f"^{re.escape(qualified)}\\.({'|'.join(re.escape(n) for n in dropped)})$:", ""]
    return attributes_pattern(qualified, fields, imports) + drop


def class_patterns(qualified: str, cls, module) -> list[str]:
    annotations = cls.__dict__.get("__annotations__") or {}
    if not annotations:
        return []
    imports: set[str] = set()
    for name, annotation in annotations.items():
        imports |= imports_of(annotation, module, f"{qualified}.{name}")
    lines = [f"{name}: {annotation}" for name, annotation in annotations.items()]
    return attributes_pattern(qualified, lines, imports)


def vocabulary_patterns(qualified: str, name: str, values: tuple) -> list[str]:
    listed = ", ".join(repr(v) for v in values)
    return [f"^{re.escape(qualified)}$:",
            "    \\from typing import Literal, TypeAlias",
            f"    {name}: TypeAlias = Literal[{listed}]", ""]


def borrowed(value, dotted: str) -> bool:
    """A module, function or class that another module defines, bound here by name."""
    if isinstance(value, types.ModuleType):
        return not value.__name__.startswith(dotted + ".")
    if not (callable(value) or isinstance(value, type)) or typing.get_origin(value) is not None:
        return False
    home = getattr(value, "__module__", None)
    return isinstance(home, str) and home != dotted and home != "builtins"


def annotation_text(annotation, dotted: str) -> str:
    """An annotation as stub text: strings (and forward references) as written, types by name,
    the module's own names without their module."""
    if isinstance(annotation, typing.ForwardRef):
        annotation = annotation.__forward_arg__
    if not isinstance(annotation, str):
        annotation = getattr(annotation, "__name__", None) if isinstance(annotation, type) else repr(annotation)
    return annotation.replace(dotted + ".", "")


def typeddict_patterns(qualified: str, name: str, cls, module, dotted: str) -> list[str]:
    """A TypedDict class written whole: its docstring and its keys."""
    imports: set[str] = set()
    lines = [f"class {name}(TypedDict):"]
    if cls.__doc__:
        lines += ['    """' + cls.__doc__.strip().replace("\n", "\n    ") + '"""', ""]
    for key, annotation in cls.__annotations__.items():
        text = annotation_text(annotation, dotted)
        imports |= imports_of(text, module, f"{qualified}.{key}")
        lines.append(f"    {key}: {text}")
    return ([f"^{re.escape(qualified)}$:", "    \\from typing import TypedDict"]
            + [f"    \\import {m}" for m in sorted(imports)] + [f"    {line}" for line in lines] + [""])


def protocol_patterns(qualified: str, name: str, cls, module, dotted: str) -> list[str]:
    """A Protocol class written whole: its docstring and its methods' signatures."""
    imports: set[str] = set()
    lines = [f"class {name}(Protocol):"]
    if cls.__doc__:
        lines += ['    """' + cls.__doc__.strip() + '"""', ""]
    for member, fn in cls.__dict__.items():
        if member.startswith("_") or not callable(fn):
            continue
        sig = inspect.signature(fn)
        params = []
        for p in sig.parameters.values():
            text = p.name
            if p.annotation is not inspect.Parameter.empty:
                ann = annotation_text(p.annotation, dotted)
                imports |= imports_of(ann, module, f"{qualified}.{member}")
                text += f": {ann}"
            params.append((p.kind, text))
        shown = []
        for i, (kind, text) in enumerate(params):
            shown.append(text)
            if kind is inspect.Parameter.POSITIONAL_ONLY and (i + 1 == len(params)
                                                              or params[i + 1][0] is not kind):
                shown.append("/")
        ret = annotation_text(sig.return_annotation, dotted)
        imports |= imports_of(ret, module, f"{qualified}.{member}")
        lines.append(f"    def {member}({', '.join(shown)}) -> {ret}: ...")
    return ([f"^{re.escape(qualified)}$:", "    \\from typing import Protocol"]
            + [f"    \\import {m}" for m in sorted(imports)] + [f"    {line}" for line in lines] + [""])


def tuple_pattern(qualified: str, name: str, value: tuple) -> list[str]:
    """A tuple constant with its element types: each one for up to twelve elements, else the
    one type all share (a mixed long tuple keeps the generator's plain `tuple`)."""
    kinds = [type(v).__name__ for v in value]
    if not value or any(type(v) not in (int, float, str, bool, bytes) for v in value):
        return []
    if len(value) <= 12:
        shown = f"tuple[{', '.join(kinds)}]"
    elif len(set(kinds)) == 1:
        shown = f"tuple[{kinds[0]}, ...]"
    else:
        return []
    text = repr(value) if len(repr(value)) <= 80 else "..."
    return [f"^{re.escape(qualified)}$:", f"    {name}: {shown} = {text}", ""]


def wrapped_patterns(qualified: str, name: str, value, module) -> list[str]:
    """A function the module wraps in a service-layer decorator (functools.wraps), written with
    the signature and docstring of the function it wraps instead of the wrapper's
    `(*args, **kwargs)`."""
    signature, doc = value.__wrapped__.__nb_signature__[0][:2]
    tree = ast.parse(signature + ": ...")
    imports: set[str] = set()
    fn = tree.body[0]
    args = fn.args
    for arg in args.posonlyargs + args.args + args.kwonlyargs:
        if arg.annotation is not None:
            imports |= imports_of(ast.unparse(arg.annotation), module, f"{qualified}.{arg.arg}")
    if fn.returns is not None:
        imports |= imports_of(ast.unparse(fn.returns), module, f"{qualified} return")
    lines = [f"{signature}:"]
    if doc:
        lines += ['    """', *[f"    {line}" if line else "" for line in doc.strip().splitlines()],
                  '    """']
    return ([f"^{re.escape(qualified)}$:"] + [f"    \\import {m}" for m in sorted(imports)]
            + [f"    {line}" for line in lines] + [""])


def module_patterns(dotted: str) -> str:
    module = importlib.import_module(dotted)
    lines = [f"# Records, classes and vocabularies of {dotted} (written by cmake/stub_patterns.py)."]
    for name, value in vars(module).items():
        qualified = f"{dotted}.{name}"
        if borrowed(value, dotted):
            lines += [f"^{re.escape(qualified)}$:", ""]
            continue
        own_class = (isinstance(value, type) and value.__module__ == dotted
                     and value.__qualname__ == name)
        wrapped = getattr(value, "__wrapped__", None)
        if callable(value) and hasattr(wrapped, "__nb_signature__"):
            lines += wrapped_patterns(qualified, name, value, module)
        elif type(value) is tuple and not name.startswith("_"):
            lines += tuple_pattern(qualified, name, value)
        elif own_class and typing.is_typeddict(value):
            lines += typeddict_patterns(qualified, name, value, module, dotted)
        elif own_class and getattr(value, "_is_protocol", False):
            lines += protocol_patterns(qualified, name, value, module, dotted)
        elif own_class and dataclasses.is_dataclass(value):
            lines += record_patterns(qualified, value, module)
        elif own_class:
            lines += class_patterns(qualified, value, module)
        elif (typing.get_origin(value) is typing.Literal
              and all(isinstance(v, str) for v in typing.get_args(value))):
            lines += vocabulary_patterns(qualified, name, typing.get_args(value))
    return "\n".join(lines) + "\n"


def main(argv: list[str]) -> None:
    tree, out_dir, modules = argv[0], pathlib.Path(argv[1]), argv[2:]
    sys.path.insert(0, tree)
    from vontra_ko import userfile
    out_dir.mkdir(parents=True, exist_ok=True)
    for dotted in modules:
        userfile.write(out_dir / f"{dotted}.patterns", module_patterns(dotted).encode())


if __name__ == "__main__":
    main(sys.argv[1:])
