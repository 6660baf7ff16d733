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

# K = diag(values) M on one constant per cell: M a diagonal of unequal masses
values = np.array(case["values"])
masses = 1.0 + np.arange(len(values)) %% 5
mesh = MakeStructured2DMesh(quads=True, nx=len(values), ny=1)
fes = ngs.L2(mesh, order=0, complex=case["complex"])
coefficients = ngs.L2(mesh, order=0)
stiffness, mass = ngs.GridFunction(coefficients), ngs.GridFunction(coefficients)
stiffness.vec.FV().NumPy()[:] = values * masses
mass.vec.FV().NumPy()[:] = masses
u, v = fes.TnT()
k = ngs.BilinearForm(stiffness * u * v * ngs.dx).Assemble().mat
m = ngs.BilinearForm(mass * u * v * ngs.dx).Assemble().mat
free = np.array(fes.FreeDofs(), dtype=bool)
K = mf._free_dof_csr(k, free).toarray()
M = mf._free_dof_csr(m, free).toarray()
dense = scipy.linalg.eigh(K, M, eigvals_only=True)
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
        "from_dense": float(np.abs(found - nearest).max() / np.abs(nearest - shift).max()),
        "from_quotients": float(np.abs(found - quotients).max() / np.abs(found).max()),
        "orthonormal": float(np.abs(x.conj().T @ M @ x - np.eye(count)).max()),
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
