"""The user guide is code: every fenced python block of a page runs, the page's blocks in order
as one script file run by a fresh interpreter, as a user who copies the page runs it, so that the
guide cannot drift from the library. A page whose example checks a closed form asserts it, and a
wrong answer fails here."""
import ast
import importlib
import inspect
import os
import pathlib
import re
import sys

import pytest

from .conftest import run_alone

GUIDE = pathlib.Path(__file__).resolve().parents[1] / "docs" / "guide"
BLOCK = re.compile(r"^```python[^\n]*\n(.*?)^```", re.S | re.M)
PAGES = sorted(GUIDE.glob("*.md"))


def page_program(page: pathlib.Path) -> str:
    blocks = BLOCK.findall(page.read_text(encoding="utf-8"))
    return "\n".join(f"# --- block {n}\n{block}" for n, block in enumerate(blocks, start=1))


def test_the_guide_has_an_index_linking_every_page():
    index = (GUIDE / "README.md").read_text(encoding="utf-8")
    linked = set(re.findall(r"\]\(([^)#]+\.md)\)", index))
    assert {p.name for p in PAGES} - {"README.md"} <= linked
    assert all((GUIDE / name).is_file() for name in linked)


# The README's short example is held to the same rule.
RUNNABLE = [p for p in PAGES + [GUIDE.parents[1] / "README.md"] if BLOCK.search(p.read_text())]


@pytest.mark.parametrize("page", RUNNABLE, ids=lambda p: p.parent.name + "/" + p.stem)
def test_every_python_block_of_a_page_runs(page, tmp_path, monkeypatch):
    # The page is a script file, run with `python <file>` in its own folder: a script has a main
    # file, which the worker processes of a local Dask cluster (and multiprocessing's "spawn"
    # children) run again, so code a page leaves unguarded fails here as it fails for the user.
    script = tmp_path / f"{page.stem}.py"
    script.write_text(page_program(page), encoding="utf-8")
    # A relative PYTHONPATH (a developer's src) is made absolute to keep pointing at the same tree.
    path = os.pathsep.join(str(pathlib.Path(p).resolve())
                           for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
    # A page makes its folders as a user would, with tempfile.mkdtemp(), and a local Dask cluster
    # keeps its scratch space in the temporary folder: here that is the test's own folder, so
    # the suite leaves nothing in the system's.
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    for name, value in {"PYTHONPATH": path, "MPLBACKEND": "Agg", "TMPDIR": str(temporary)}.items():
        monkeypatch.setenv(name, value)
    monkeypatch.chdir(tmp_path)
    # In a session of its own, a page that hangs is ended with the workers it started.
    run = run_alone([sys.executable, script.name], timeout=300)
    assert run.returncode == 0, f"{page.name} failed:\n{run.stdout[-3000:]}\n{run.stderr[-5000:]}"


def test_version_matches_the_package_metadata():
    from importlib.metadata import version

    import vantle

    assert vantle.__version__ == version("vantle")


DESKS = {"04-plates.md": "vantle.facades.plate_desk.PlateDesk",
         "05-shells.md": "vantle.facades.shell_desk.ShellDesk",
         "06-solids.md": "vantle.facades.solid_desk.SolidDesk",
         "07-acoustics.md": "vantle.facades.sound_desk.SoundDesk"}


def desk_class(dotted):
    module, name = dotted.rsplit(".", 1)
    return getattr(importlib.import_module(module), name)


@pytest.mark.parametrize("page", DESKS)
def test_a_desk_page_names_the_arguments_and_defaults_of_the_code(page):
    # The constructor as the page writes it: every argument with its default, in order; each
    # method of its tables with the names the method takes (a user passes them as keywords).
    cls = desk_class(DESKS[page])
    text = (GUIDE / page).read_text(encoding="utf-8")
    quoted = re.search(rf"`({cls.__name__}\(.*?\))`", text, re.S).group(1)
    call = ast.parse(" ".join(quoted.split()), mode="eval").body
    namespace = vars(importlib.import_module("vantle.enums"))
    written = [(k.arg, eval(compile(ast.Expression(k.value), page, "eval"), namespace)) for k in call.keywords]
    actual = [(p.name, p.default) for p in inspect.signature(cls).parameters.values()]
    assert written == actual

    rows = re.findall(r"^\| (`.*?) \|", text, re.M)
    methods = [m for row in rows for m in re.findall(r"`(\w+\(.*?\))`", row)]
    checked = 0
    for method in methods:
        call = ast.parse(method, mode="eval").body
        if not hasattr(cls, call.func.id):
            continue
        parameters = list(inspect.signature(getattr(cls, call.func.id)).parameters)[1:]
        assert [a.id if isinstance(a, ast.Name) else ast.unparse(a) for a in call.args] \
            == parameters[:len(call.args)], method
        assert {k.arg for k in call.keywords} <= set(parameters), method
        checked += 1
    assert checked >= 6
