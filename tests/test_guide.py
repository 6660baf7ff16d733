"""The user guide is code: every fenced python block of a page runs, the page's blocks in order
in one fresh process, so that the guide cannot drift from the library. A page whose example
checks a closed form asserts it, and a wrong answer fails here."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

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
def test_every_python_block_of_a_page_runs(page, tmp_path):
    # The page runs in an empty folder, so a relative PYTHONPATH (a developer's src) is made
    # absolute to keep pointing at the same tree.
    path = os.pathsep.join(str(pathlib.Path(p).resolve())
                           for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
    # A page makes its folders as a user would, with tempfile.mkdtemp(), and a local Dask cluster
    # keeps its scratch space in the temporary folder: here that is the test's own folder, so
    # the suite leaves nothing in the system's.
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = {**os.environ, "PYTHONPATH": path, "MPLBACKEND": "Agg", "TMPDIR": str(temporary)}
    # Given with -c, the program has no main file that worker processes (a local Dask cluster's)
    # would run again.
    run = subprocess.run([sys.executable, "-c", page_program(page)], text=True,
                         capture_output=True, cwd=tmp_path, timeout=300, env=env)
    assert run.returncode == 0, f"{page.name} failed:\n{run.stdout[-3000:]}\n{run.stderr[-5000:]}"


def test_version_matches_the_package_metadata():
    from importlib.metadata import version

    import vantle

    assert vantle.__version__ == version("vantle")
