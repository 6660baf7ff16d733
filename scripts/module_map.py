"""The import map of vantle's modules, read off a real import of each one.

The modules find each other through imports made when they load (from C++ as from Python), so no
build tool sees the graph. This script imports every module of the package once, records which
vantle modules each one imports while it loads, and prints the map by layer as Markdown (or, with
--json, as data). `--check` exits non-zero when a module loads one of a higher layer.

    python scripts/module_map.py            # Markdown for docs/architecture.md
    python scripts/module_map.py --check    # layer check only
"""

from __future__ import annotations

import argparse
import builtins
import importlib
import importlib.abc
import importlib.machinery
import json
import pkgutil
import sys

# Lower layers never load higher ones; a module may load its own layer and any below.
LAYERS = [
    ("foundation", ["vantle", "vantle.enums", "vantle.models", "vantle.models._schema",
                    "vantle.run_ledger", "vantle.parallel", "vantle.physics.base"]),
    ("records", ["vantle.models.*", "vantle.physics", "vantle.physics.*",
                 "vantle.services.operator_sets"]),
    ("services", ["vantle.services", "vantle.services.formula_reader",
                  "vantle.services.lookup_sampler", "vantle.services.edge_law_desk",
                  "vantle.services.grid_factory", "vantle.services.basis_factory",
                  "vantle.services.history_stack", "vantle.services.shape_loader"]),
    ("formulations", ["vantle.services.formulations", "vantle.services.formulations.*"]),
    ("solvers", ["vantle.services.equation_builder", "vantle.services.output_quantities",
                 "vantle.services.steady_runner", "vantle.services.mode_finder",
                 "vantle.services.harmonic_scanner", "vantle.services.deck_auditor"]),
    ("manager", ["vantle.managers", "vantle.managers.*"]),
    ("facades", ["vantle.facades", "vantle.facades.*"]),
    ("storage", ["vantle.services.outcome_vault"]),
    ("results", ["vantle.quantities", "vantle.plots", "vantle.export", "vantle.export.*"]),
    ("distributed", ["vantle.distributed"]),
]


def layer_of(name: str) -> int:
    """Index of the layer that lists the module: an exact name first, then a package's '.*'."""
    for index, (_, members) in enumerate(LAYERS):
        if name in members:
            return index
    for index, (_, members) in enumerate(LAYERS):
        for member in members:
            if member.endswith(".*") and name.startswith(member[:-1]) and "." not in name[len(member) - 1:]:
                return index
    raise KeyError(f"{name} is in no layer: add it to LAYERS in scripts/module_map.py")


class _Recorder(importlib.abc.MetaPathFinder):
    """Keeps the stack of vantle modules being loaded, so an import is credited to its loader."""

    def __init__(self):
        self.stack: list[str] = []

    def find_spec(self, name, path, target=None):
        if not name.startswith("vantle"):
            return None
        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            spec = finder.find_spec(name, path, target)
            if spec is not None:
                spec.loader = _Loader(spec.loader, self, name)
                return spec
        return None


class _Loader(importlib.abc.Loader):
    def __init__(self, inner, recorder, name):
        self.inner, self.recorder, self.name = inner, recorder, name

    def create_module(self, spec):
        self.recorder.stack.append(self.name)
        try:
            return self.inner.create_module(spec)
        finally:
            self.recorder.stack.pop()

    def exec_module(self, module):
        self.recorder.stack.append(self.name)
        try:
            self.inner.exec_module(module)
        finally:
            self.recorder.stack.pop()


def all_modules() -> list[str]:
    import vantle

    names = ["vantle"]
    for info in pkgutil.walk_packages(vantle.__path__, "vantle."):
        # A package's __main__ is a command that `python -m` runs, not a module that loads.
        if not info.name.endswith(".__main__"):
            names.append(info.name)
    return sorted(set(names))


def import_map() -> dict[str, list[str]]:
    """Each vantle module and the vantle modules it imports while it loads."""
    recorder = _Recorder()
    edges: dict[str, set[str]] = {}
    original_import = builtins.__import__

    def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
        module = original_import(name, globals, locals, fromlist, level)
        if recorder.stack and level == 0 and name.startswith("vantle"):
            loader = recorder.stack[-1]
            for target in [name] + [f"{name}.{item}" for item in fromlist or ()]:
                if target in sys.modules and target != loader:
                    edges.setdefault(loader, set()).add(target)
        return module

    for name in [n for n in sys.modules if n.startswith("vantle")]:
        del sys.modules[name]
    sys.meta_path.insert(0, recorder)
    builtins.__import__ = recording_import
    try:
        modules = all_modules()
        for name in modules:
            importlib.import_module(name)
    finally:
        builtins.__import__ = original_import
        sys.meta_path.remove(recorder)
    return {name: sorted(edges.get(name, ())) for name in modules}


def violations(graph: dict[str, list[str]]) -> list[str]:
    out = []
    for name, targets in graph.items():
        for target in targets:
            if layer_of(target) > layer_of(name):
                out.append(f"{name} ({LAYERS[layer_of(name)][0]}) loads {target} "
                           f"({LAYERS[layer_of(target)][0]})")
    return out


def markdown(graph: dict[str, list[str]]) -> str:
    lines = ["| layer | module | loads when it loads |", "|---|---|---|"]
    for name in sorted(graph, key=lambda n: (layer_of(n), n)):
        loads = ", ".join(t.removeprefix("vantle.") for t in graph[name]) or "-"
        lines.append(f"| {LAYERS[layer_of(name)][0]} | `{name}` | {loads} |")
    return "\n".join(lines)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="print the map as JSON")
    parser.add_argument("--check", action="store_true", help="only check the layers")
    args = parser.parse_args(argv)
    graph = import_map()
    bad = violations(graph)
    if args.check:
        print("\n".join(bad) or "layers hold")
    elif args.json:
        print(json.dumps(graph, indent=1))
    else:
        print(markdown(graph))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
