"""The count behind every mode nearest a shift, on both eigen-solver paths, against dense
references: pencils whose spectrum the count must resolve (a stiff penalty support, a double
eigenvalue beside a near single one), a shift on an eigenvalue, and the cost of the searches for
missed members. ARPACK starts from a random vector every run, so each case runs a few times."""
import logging

import ngsolve as ngs
import numpy as np
import pytest
import scipy.linalg
from ngsolve.meshes import MakeStructured2DMesh

from vantle.models.study_settings import ModalStudySettings
from vantle.services import mode_finder as mf
from vantle.services.mode_finder import ModeFinder

LOGGER = "vantle.services.mode_finder"
RUNS = 4
PATHS = {"ngsolve": ModeFinder._solve_ngsolve, "scipy": ModeFinder._solve_scipy}

pytestmark = pytest.mark.skipif("pardiso" not in ngs.la.GetAvailableSolvers(),
                                reason="the count needs MKL (the pardiso extra)")


class Pencil:
    """K and M assembled on a space, with every eigenvalue of the dense free-DOF blocks."""

    def __init__(self, fes, stiffness, mass):
        self.fes = fes
        self.k = ngs.BilinearForm(stiffness).Assemble().mat
        self.m = ngs.BilinearForm(mass).Assemble().mat
        free = np.array(fes.FreeDofs(), dtype=bool)
        self.eigenvalues = scipy.linalg.eigh(mf._free_dof_csr(self.k, free).toarray(),
                                             mf._free_dof_csr(self.m, free).toarray(),
                                             eigvals_only=True)

    def nearest(self, shift, count):
        order = np.argsort(np.abs(self.eigenvalues - shift), kind="stable")
        return np.sort(self.eigenvalues[order[:count]])

    def solve(self, path, **settings):
        values, _ = PATHS[path](self.k, self.m, self.fes, ModalStudySettings(**settings))
        return np.array(values)


def diagonal(values):
    """The pencil diag(values) x = lambda x: one constant per cell of a structured mesh."""
    mesh = MakeStructured2DMesh(quads=True, nx=len(values), ny=1)
    fes = ngs.L2(mesh, order=0)
    coefficient = ngs.GridFunction(fes)
    coefficient.vec.FV().NumPy()[:] = values
    u, v = fes.TnT()
    return Pencil(fes, coefficient * u * v * ngs.dx, u * v * ngs.dx)


def stiff_membrane(support):
    """A square membrane on a symmetric mesh of 6 x 6 quads (order 3) held by a penalty support
    on its rim: its second eigenvalue is a pair."""
    fes = ngs.H1(MakeStructured2DMesh(quads=True, nx=6, ny=6), order=3)
    u, v = fes.TnT()
    return Pencil(fes, ngs.grad(u) * ngs.grad(v) * ngs.dx + support * u * v * ngs.ds,
                  u * v * ngs.dx)


def ladder(low, gap=1e-2):
    """1, then a double eigenvalue 2 with a single 2 + gap beside it, then the rest apart."""
    return np.concatenate([[1.0, 2.0, 2.0, 2.0 + gap], 3.0 + np.arange(60.0)]) * low


@pytest.fixture(scope="module")
def membrane():
    return stiff_membrane(1e11)


@pytest.mark.parametrize("path", ["ngsolve", "scipy"])
def test_a_pair_beside_a_stiff_support_is_counted(membrane, logged, path):
    # ||K|| / ||M|| is ten orders above the modes: margins that follow it hid the pair's second
    # member behind the next mode. The dense reference is right to about 1e-5 here.
    lowest = membrane.eigenvalues[0]
    shift = -1e3 * lowest if path == "ngsolve" else 0.0
    expected = membrane.nearest(shift, 3)
    assert expected[2] - expected[1] < 1e-4 * expected[2] < expected[1] - expected[0]
    for _ in range(RUNS):
        found = membrane.solve(path, num_modes=3, shift=shift)
        assert found == pytest.approx(expected, rel=1e-4)
    assert logged(LOGGER, logging.WARNING) == []


@pytest.mark.parametrize("path", ["ngsolve", "scipy"])
@pytest.mark.parametrize("values, shift, tolerance, gap", [
    (ladder(1.0, 1e-2), -10.0, 1e-3, 1e-2),
    (ladder(1.0, 1e-3), -10.0, 1e-4, 1e-3),
    (ladder(1.0, 1e-7), -10.0, 1e-8, 1e-7),
    # one stiff entry sets ||K|| / ||M||
    (np.append(ladder(1.0, 0.5), 1e12), -1e3, 1e-8, 0.5),
], ids=["tol-1e-3", "tol-1e-4", "tol-1e-8", "stiff-entry"])
def test_a_double_eigenvalue_beside_a_near_single_one(logged, path, values, shift, tolerance,
                                                      gap):
    # Krylov spaces of a diagonal pencil hold one direction of the double eigenvalue: ARPACK finds
    # 2 once and 2 + gap in place of the other, and the tolerance can exceed the gap.
    pencil = diagonal(values)
    shift = shift if path == "ngsolve" else 0.0
    expected = pencil.nearest(shift, 3)
    assert expected == pytest.approx([1.0, 2.0, 2.0], rel=1e-12)
    for _ in range(RUNS):
        found = pencil.solve(path, num_modes=3, shift=shift, tolerance=tolerance)
        assert np.abs(found - expected).max() < gap / 4, found
    assert logged(LOGGER, logging.WARNING) == []


@pytest.mark.parametrize("offered", [None, ["sparsecholesky"]], ids=["pivoting", "cholesky-only"])
@pytest.mark.parametrize("shift, count", [(1.0, 3), (2.0, 3), (4.0, 3)])
def test_a_shift_on_an_eigenvalue_is_moved_and_the_modes_returned(logged, monkeypatch, offered,
                                                                  shift, count):
    # K - shift M is singular: no factorisation solves it, and ARPACK cannot iterate with it.
    if offered is not None:
        monkeypatch.setattr(ngs.la, "GetAvailableSolvers", lambda: offered)
    pencil = diagonal(ladder(1.0, 0.5))
    for _ in range(RUNS):
        found = pencil.solve("ngsolve", num_modes=count, shift=np.float64(shift))
        assert found == pytest.approx(pencil.nearest(shift, count), rel=1e-6)
    assert logged(LOGGER, logging.WARNING) == []
    assert logged(LOGGER) == []
    moved = [r.getMessage() for r in logged(LOGGER, logging.DEBUG) if "singular" in r.getMessage()]
    # numbers print as numbers, whatever type the caller gave
    assert moved and all(f"at the shift {shift!r}, " in line for line in moved)
