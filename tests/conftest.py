import pytest


@pytest.fixture
def unit_square_mesh():
    """A small structured-enough unit-square mesh with boundaries 'bottom', 'right', 'top', 'left'."""
    import ngsolve
    from netgen.occ import OCCGeometry, unit_square

    return ngsolve.Mesh(OCCGeometry(unit_square.shape, dim=2).GenerateMesh(maxh=0.25))


def _run_child(code, timeout=120):
    """Runs `code` in a fresh interpreter; a crash or hang there fails one test, not the run."""
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-"], input=code, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, f"child ended with {done.returncode}:\n{done.stderr[-3000:]}"
    return done.stdout


@pytest.fixture(scope="session")
def run_child():
    """run_child(code, timeout=120): the stdout of `code` run by a child interpreter, which must
    end normally (a SIGSEGV shows as a negative return code)."""
    return _run_child
