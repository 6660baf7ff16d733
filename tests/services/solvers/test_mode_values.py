"""The values a modal solve returns against dense references (scipy.linalg.eigh of the free-DOF
pencil): each value is its own vector's Rayleigh quotient, on every eigen-solver path, real and
complex, whatever values the eigen-solver gave. Each scenario runs in a child interpreter."""
import json

import pytest

VALUES_CHILD = """
import json, logging
import ngsolve as ngs
import numpy as np
import scipy.linalg
import scipy.sparse.linalg
from ngsolve.meshes import MakeStructured2DMesh
from vantle.models.study_settings import ModalStudySettings
from vantle.services import mode_finder as mf
from vantle.services.mode_finder import ModeFinder

PATHS = {"ngsolve": ModeFinder._solve_ngsolve, "scipy": ModeFinder._solve_scipy}
case = json.loads(%r)
warnings = []

class Warnings(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.WARNING:
            warnings.append(record.getMessage())

logging.getLogger("vantle.services.mode_finder").addHandler(Warnings())

if case["off_by"]:
    # eigsh whose values are off their vectors' by a share of their distance from the shift,
    # as ARPACK's sigma + 1 / theta are where theta spans many orders
    real_eigsh = mf.eigsh

    def off(*args, **kwargs):
        values, vectors = real_eigsh(*args, **kwargs)
        return values + case["off_by"] * (values - kwargs["sigma"]), vectors

    mf.eigsh = off

if case.get("ghost") is not None:
    # eigsh whose first answer has its last vector replaced by a copy of its first (or a copy
    # `ghost` off it), the value of the mode displaced beside it; later calls fail where asked
    real_eigsh, calls = mf.eigsh, []

    def ghost(*args, **kwargs):
        calls.append(1)
        if len(calls) > 1 and case.get("searches_fail"):
            raise RuntimeError("no search")
        values, vectors = real_eigsh(*args, **kwargs)
        if len(calls) == 1:
            vectors = vectors.copy()
            noise = np.random.default_rng(0).standard_normal(vectors.shape[0])
            vectors[:, -1] = vectors[:, 0] * (1 + case["ghost"] * noise)
        return values, vectors

    mf.eigsh = ghost

# K = diag(values) M on one constant per cell: M a diagonal of unequal masses
values = np.array(case["values"])
masses = 1.0 + np.arange(len(values)) %% 5
mesh = MakeStructured2DMesh(quads=True, nx=len(values), ny=1)
fes = ngs.L2(mesh, order=0, complex=case["complex"])
coefficients = ngs.L2(mesh, order=0)
stiffness, mass = ngs.GridFunction(coefficients), ngs.GridFunction(coefficients)
# K and M in units of their own: K times sk, M times sm, the eigenvalues times sk / sm
sk, sm = case.get("scales", [1.0, 1.0])
stiffness.vec.FV().NumPy()[:] = values * masses * sk
mass.vec.FV().NumPy()[:] = masses * sm
u, v = fes.TnT()
k = ngs.BilinearForm(stiffness * u * v * ngs.dx).Assemble().mat
m = ngs.BilinearForm(mass * u * v * ngs.dx).Assemble().mat
free = np.array(fes.FreeDofs(), dtype=bool)
K = mf._free_dof_csr(k, free).toarray()
M = mf._free_dof_csr(m, free).toarray()
dense = scipy.linalg.eigh(K, M, eigvals_only=True)
case["shift"] *= sk / sm
shift = case["shift"] if case["path"] == "ngsolve" else 0.0
count = case["num_modes"]
nearest = np.sort(dense[np.argsort(np.abs(dense - shift), kind="stable")[:count]])
for _ in range(case["runs"]):
    warnings.clear()
    found, modes = PATHS[case["path"]](k, m, fes, ModalStudySettings(
        num_modes=count, shift=case["shift"], tolerance=case["tolerance"]))
    found = np.array(found)
    x = np.column_stack([mode.vec.FV().NumPy()[free] for mode in modes])
    quotients = (np.einsum("ij,ij->j", x.conj(), K @ x).real
                 / np.einsum("ij,ij->j", x.conj(), M @ x).real)
    print(json.dumps({
        "found": found.tolist(), "nearest": nearest.tolist(),
        "from_dense": (float(np.abs(found - nearest).max() / np.abs(nearest - shift).max())
                       if len(found) == count else None),
        "from_quotients": float(np.abs(found - quotients).max() / np.abs(found).max()),
        "orthonormal": float(np.abs(x.conj().T @ M @ x - np.eye(len(found))).max()),
        "warnings": warnings,
    }), flush=True)
"""

REST = [10.0 + i for i in range(60)]
RUNS = 5


@pytest.mark.parametrize("path", ["ngsolve", "scipy"])
@pytest.mark.parametrize("is_complex", [False, True], ids=["real", "complex"])
@pytest.mark.parametrize("values, shift, num_modes, tolerance, off_by", [
    # a shift 1e-12 off a double eigenvalue: theta spans 1e12, and ARPACK's values of the other
    # modes lost 1e-5 to 2e-4 (the "scipy" path searches about 0, beside its double eigenvalue)
    ([1.0, 2.0, 2.0, 3.0] + REST, 2.0 * (1 + 1e-12), 4, 1e-8, 0.0),
    ([1e-12, 1e-12, 1.0, 3.0] + REST, 1e-12 * (1 + 1e-12), 4, 1e-8, 0.0),
    # a triple split by 1e-9, the shift 1e-12 off its first member
    ([1.0, 2.0, 2.0 + 2e-9, 2.0 + 4e-9, 3.0] + REST, 2.0 * (1 + 1e-12), 5, 1e-10, 0.0),
    # values off their right vectors by a thousandth of their distance from the shift
    ([1.0, 2.0, 2.0, 3.0] + REST, -1.0, 4, 1e-8, 1e-3),
    ([1.0, 2.0, 2.0, 3.0] + REST, -1.0, 4, 1e-5, 1e-3),
], ids=["double-1e-12-off", "double-at-0", "triple-split-1e-9", "values-off", "values-off-tol-1e-5"])
def test_each_value_is_its_own_vectors(run_child, path, is_complex, values, shift, num_modes,
                                       tolerance, off_by):
    case = dict(path=path, complex=is_complex, values=values, shift=shift, num_modes=num_modes,
                tolerance=tolerance, off_by=off_by, runs=RUNS)
    runs = [json.loads(line) for line in run_child(VALUES_CHILD % json.dumps(case),
                                                   timeout=300).splitlines()]
    assert len(runs) == RUNS
    for run in runs:
        # The quotients and M-orthonormality to rounding, on every path.
        assert run["from_quotients"] <= 1e-13, run
        assert run["orthonormal"] <= 1e-10, run
        # Within what the tolerance resolves of the dense values, relative to the farthest's
        # distance from the shift, without a word.
        right = run["from_dense"] <= 10 * tolerance
        if path == "scipy" and not off_by:
            # About 0 beside theta = 1e12 the other vectors are right to about 1e-4 to 1e-3 only
            # (the rounding of the largest theta), and the "scipy" path solves about no other
            # shift: their values are as far off as the square of that, and never silently.
            said = [line for line in run["warnings"] if "do not satisfy K x = lambda M x" in line]
            assert said == run["warnings"] and (right or said), run
        else:
            assert right and run["warnings"] == [], run


def runs_of(run_child, case):
    """The runs of `case` by a child interpreter, one JSON line each."""
    runs = [json.loads(line) for line in run_child(VALUES_CHILD % json.dumps(case),
                                                   timeout=300).splitlines()]
    assert len(runs) == case["runs"]
    return runs


def assert_right_and_silent(run, tolerance):
    """The nearest dense values within what the tolerance resolves, each its own vector's
    quotient, M-orthonormal modes, no WARNING."""
    assert run["from_dense"] is not None and run["from_dense"] <= 10 * tolerance, run
    assert run["from_quotients"] <= 1e-13, run
    assert run["orthonormal"] <= 1e-10, run
    assert run["warnings"] == [], run


SCALES = [(1.0, 1e-20), (1.0, 1e-14), (1e16, 1.0), (1e-20, 1e-20), (1e20, 1e20), (1e20, 1e-20),
          (1e-20, 1.0), (1.0, 1e20)]


def repeated_pair_case(path, is_complex, runs, **extra):
    """Five modes about 0.5 of a pencil with two double eigenvalues, at tolerance 1e-8."""
    return dict(path=path, complex=is_complex, values=[1.0, 2.0, 2.0, 3.0, 3.0] + REST, shift=0.5,
                num_modes=5, tolerance=1e-8, off_by=0.0, runs=runs, **extra)


@pytest.mark.parametrize("path", ["ngsolve", "scipy"])
@pytest.mark.parametrize("is_complex", [False, True], ids=["real", "complex"])
@pytest.mark.parametrize("scales", SCALES, ids=[f"K*{k:g}-M*{m:g}" for k, m in SCALES])
def test_units_do_not_change_the_answer(run_child, path, is_complex, scales):
    # K and M scaled together and apart: eigenvalues of 1e15 and beyond once left ARPACK's Ritz
    # values 1 / (lambda - shift) under its absolute floors, and a member of the double eigenvalue
    # was missed, the next one returned in its place.
    case = repeated_pair_case(path, is_complex, 3, scales=scales)
    for run in runs_of(run_child, case):
        assert_right_and_silent(run, case["tolerance"])


@pytest.mark.parametrize("path", ["ngsolve", "scipy"])
@pytest.mark.parametrize("is_complex", [False, True], ids=["real", "complex"])
@pytest.mark.parametrize("ghost", [0.0, 1e-7, 1e-5], ids=["copy", "copy-1e-7-off", "copy-1e-5-off"])
def test_a_vector_returned_twice_is_one_mode(run_child, path, is_complex, ghost):
    # eigsh's first answer holds one mode's vector twice: the mode came back twice, the mode it
    # displaced was missing and the modes were not M-orthonormal, without a word.
    case = repeated_pair_case(path, is_complex, 2, ghost=ghost)
    for run in runs_of(run_child, case):
        assert_right_and_silent(run, case["tolerance"])


@pytest.mark.parametrize("path", ["ngsolve", "scipy"])
def test_a_vector_returned_twice_is_said_when_no_search_replaces_it(run_child, path):
    # Every search after the first fails: four distinct modes, M-orthonormal, each one of the
    # five nearest, and a WARNING that only four were found.
    case = dict(path=path, complex=False, values=[1.0, 2.0, 2.0, 3.0, 3.0] + REST, shift=0.5,
                num_modes=5, tolerance=1e-8, off_by=0.0, runs=1, ghost=0.0, searches_fail=True)
    (run,) = runs_of(run_child, case)
    found, nearest = run["found"], run["nearest"]
    assert len(found) == 4, run
    assert all(min(abs(f - d) for d in nearest) <= 1e-7 * max(nearest) for f in found), run
    assert run["orthonormal"] <= 1e-10, run
    assert any(line.startswith("Only 4 independent modes of the 5 asked for")
               for line in run["warnings"]), run
