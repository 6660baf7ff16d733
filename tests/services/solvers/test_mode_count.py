"""The count behind every mode nearest a shift, on both eigen-solver paths, against dense
references: pencils whose spectrum the count must resolve (a stiff penalty support, a double
eigenvalue beside a near single one), a shift on an eigenvalue, and the cost of the searches for
missed members. ARPACK starts from a random vector every run, so each case runs a few times."""
import logging

import ngsolve as ngs
import numpy as np
import pytest
import scipy.linalg
import scipy.sparse.linalg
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


# ---------------------------------------------------------------------------------------------
# The count's own resolution, ties and the count's WARNING, each solve in a child process with a
# fixed start vector for every eigsh call, so that each run is the same.


def inertia(k, m, s):
    """The eigenvalues below s: the negative eigenvalues of D in a dense LDL^T of K - s M."""
    _, d, _ = scipy.linalg.ldl(k - s * m, hermitian=True)
    negative, i = 0, 0
    while i < len(d):  # D's 1 x 1 and 2 x 2 blocks
        if i + 1 < len(d) and d[i + 1, i] != 0:
            a, c = d[i, i].real, d[i + 1, i + 1].real
            det = a * c - abs(d[i + 1, i]) ** 2
            negative += 1 if det < 0 else (2 if a + c < 0 else 0)
            i += 2
        else:
            negative += d[i, i].real < 0
            i += 1
    return int(negative)


def near_cubic_room():
    """A rigid room 1 x (1 + 1e-9) x (1 + 2e-9) on 4 x 4 x 4 hexes, order 2, complex: the cube's
    repeated eigenvalues split by 1e-9 or less."""
    from ngsolve.meshes import MakeStructured3DMesh

    mesh = MakeStructured3DMesh(hexes=True, nx=4, ny=4, nz=4,
                                mapping=lambda x, y, z: (x, y * (1 + 1e-9), z * (1 + 2e-9)))
    fes = ngs.H1(mesh, order=2, complex=True)
    u, v = fes.TnT()
    return Pencil(fes, ngs.grad(u) * ngs.grad(v) * ngs.dx, u * v * ngs.dx)


def square_plate(E=210e9, support=None):
    """A square plate on its rim, simply supported or on springs of `support` N/m^2."""
    from netgen.occ import OCCGeometry, Rectangle
    from vantle.facades.plate_desk import PlateDesk
    from vantle.managers.deck_keeper import DeckKeeper
    from vantle.models.grid_spec import GridSpec
    from vantle.services.equation_builder import EquationBuilder

    face = Rectangle(1, 1).Face()
    face.edges.name = "rim"
    desk = PlateDesk("plate", E=E, order=2, grid_spec=GridSpec(maxh=0.25))
    if support is None:
        desk.simply_support("rim")
    else:
        desk.add_elastic_support("rim", support)
    built = DeckKeeper().build_model(desk.build(), geo=OCCGeometry(face, dim=2))
    pencil = Pencil.__new__(Pencil)
    pencil.fes = built.fes
    pencil.k = EquationBuilder().build_forms(built.sim_deck, built.fes).bilinear_form.Assemble().mat
    pencil.m = ModeFinder._mass_form(built.sim_deck, built.fes).Assemble().mat
    free = np.array(built.fes.FreeDofs(), dtype=bool)
    pencil.eigenvalues = scipy.linalg.eigh(mf._free_dof_csr(pencil.k, free).toarray(),
                                           mf._free_dof_csr(pencil.m, free).toarray(),
                                           eigvals_only=True)
    return pencil


PENCILS = {
    "room": near_cubic_room,
    "ladder-1e-4": lambda: diagonal(ladder(1.0, 1e-4)),
    "ladder-3e-4": lambda: diagonal(ladder(1.0, 3e-4)),
    "ladder-3e-3": lambda: diagonal(ladder(1.0, 3e-3)),
    "plate": square_plate,
    "plate-E-1e-20": lambda: square_plate(E=2.1e-9),
    "plate-springs-3e10": lambda: square_plate(support=3e10 * 210e9),
    "plate-springs-1e17": lambda: square_plate(support=1e17 * 210e9),
}


def scenario(case):
    """One solve of `case` (a dict: pencil, path, shift as multiples of a dense eigenvalue, count,
    the first search's member to drop, whether later searches fail), with every eigsh call started
    from one fixed vector. Returns what the parent judges: the values found, the dense nearest,
    the WARNING and INFO lines, and the dense inertia at the points a count WARNING names."""
    import re

    pencil = PENCILS[case["pencil"]]()
    values = pencil.eigenvalues
    shift = case["shift"][0] * values[case["shift"][1]] + case["shift"][2]
    real = mf.eigsh
    first = [True]
    free = np.array(pencil.fes.FreeDofs(), dtype=bool)
    k = mf._free_dof_csr(pencil.k, free).toarray()
    m = mf._free_dof_csr(pencil.m, free).toarray()
    far_pair = scipy.linalg.eigh(k, m, subset_by_index=[len(k) - 1, len(k) - 1])
    # the springs' limit: the rigid support's modes on the same mesh
    reference = PENCILS[case["reference"]]() if "reference" in case else pencil

    def fixed_start(*args, **kwargs):
        n = args[0].shape[0]
        searched = "v0" in kwargs
        start = np.random.default_rng(7).standard_normal(n)
        if np.iscomplexobj(k):
            start = start + 1j * np.random.default_rng(8).standard_normal(n)
        kwargs["v0"] = start
        if searched and case.get("searches_fail"):  # a true pair, far from the shift
            # of the pencil eigsh was handed, whose M may be a multiple of m
            value, vector = far_pair
            given = scipy.sparse.linalg.aslinearoperator(kwargs["M"]).matvec(vector[:, 0])
            scale = (np.vdot(vector[:, 0], given) / np.vdot(vector[:, 0], m @ vector[:, 0])).real
            return value / scale, vector / np.sqrt(scale)
        if not first[0] or case.get("drop") is None:
            return real(*args, **kwargs)
        first[0] = False
        kwargs["k"] += 1
        found, vectors = real(*args, **kwargs)
        order = np.argsort(np.abs(found - kwargs["sigma"]), kind="stable")
        kept = np.delete(order, case["drop"])
        return found[kept], vectors[:, kept]

    mf.eigsh = fixed_start
    lines = []

    class Lines(logging.Handler):
        def emit(self, record):
            lines.append((record.levelno, record.getMessage()))

    logger = logging.getLogger(LOGGER)
    logger.addHandler(Lines())
    logger.setLevel(logging.INFO)
    settings = {"num_modes": case["count"], "shift": float(shift)}
    settings.update(case.get("settings", {}))
    found = pencil.solve(case.get("path", "ngsolve"), **settings)
    warnings = [text for level, text in lines if level == logging.WARNING]
    points = []
    for text in warnings:
        said = re.search(r"counts (\d+) eigenvalues between (\S+) and (\S+), points", text)
        if said:
            low, high = float(said[2]), float(said[3])
            points.append([int(said[1]), low, high])
    return {"found": found.real.tolist(),
            "expected": reference.nearest(shift, case["count"]).tolist(),
            "values": values.tolist(), "shift": float(shift), "warnings": warnings,
            "infos": [text for level, text in lines if level == logging.INFO], "points": points}


SCENARIO_CHILD = """
import json, sys
sys.path.insert(0, %r)
import test_mode_count as t
print(json.dumps(t.scenario(json.loads(%r))))
"""


@pytest.fixture
def solved(run_child):
    """solved(**case): scenario(case) run by a child interpreter."""
    import json
    from pathlib import Path

    def solve(**case):
        code = SCENARIO_CHILD % (str(Path(__file__).parent), json.dumps(case))
        return json.loads(run_child(code, timeout=900).splitlines()[-1])

    return solve


def assert_right(out, width):
    found, expected = np.array(out["found"]), np.array(out["expected"])
    assert np.abs(found - expected).max() <= width, (found, expected)


# Near-cubic room: lambda_1 is values[1]; its sextet at 5.028 lambda_1 is values[11:17].
@pytest.mark.parametrize("case", [
    # one sextet member dropped, the next mode (6.028 lambda_1) in its place: the count's upper
    # point lies among a triple split by 1e-9, where a point 1e-10 off a value was miscounted
    dict(pencil="room", shift=[-1.0, 1, 0.0], count=17, drop=12),
    # just above the sextet's top member: the next member lies 3e-10 below the lower point
    dict(pencil="room", shift=[1.0 + 1e-10, 16, 0.0], count=1),
    # a quarter into the first triple: the lower point falls on the mode at 0
    dict(pencil="room", shift=[1.0, 1, 0.0], count=5),
], ids=["below-sextet-member-dropped", "above-sextet", "in-first-triple"])
def test_count_points_keep_clear_of_what_the_count_resolves(solved, case):
    out = solved(**case)
    assert_right(out, 1e-8 * max(abs(out["shift"]), out["values"][1]))
    assert out["warnings"] == []


@pytest.mark.parametrize("case", [
    # the member nearest the shift dropped, and every later search finds nothing near
    dict(pencil="room", shift=[1.0 + 1e-10, 16, 0.0], count=1, drop=0, searches_fail=True),
    dict(pencil="room", shift=[-1.0, 1, 0.0], count=17, drop=12, searches_fail=True),
    dict(pencil="plate-springs-1e17", shift=[0.0, 0, 0.0], count=6, drop=1, searches_fail=True),
], ids=["room-above-sextet", "room-below", "plate-springs"])
def test_a_count_warning_gives_what_a_dense_inertia_counts_near_the_set(solved, case):
    out = solved(**case)
    assert len(out["points"]) == 1, out["warnings"]
    counted, low, high = out["points"][0]
    pencil = PENCILS[case["pencil"]]()  # here: LAPACK is not called after a solve
    free = np.array(pencil.fes.FreeDofs(), dtype=bool)
    k = mf._free_dof_csr(pencil.k, free).toarray()
    m = mf._free_dof_csr(pencil.m, free).toarray()
    assert counted == inertia(k, m, high) - inertia(k, m, low)
    # The points start at the set's edges shift -+ reach and move out of each found value's
    # bound and the count's own uncertainty there (ten times its measured backward error, twice
    # over), past a cluster the count cannot part (the room's sextet spans 3e-9 of its value):
    # they hold the set and lie in the gap next to it, off its edge by a small share of that gap
    # (the uncertainty is about 1e-6 of the scale here, the gaps a tenth of it and more), not 70
    # times beyond the highest mode (a stiff support's ||K|| / ||M|| once set the margin).
    shift = out["shift"]
    reach = np.abs(np.array(out["found"]) - shift).max()
    cluster = 1e-7 * (abs(shift) + reach)
    values = np.array(out["values"])  # the dense eigenvalues of the pencil
    for point, edge, side in [(low, shift - reach, -1.0), (high, shift + reach, 1.0)]:
        if point == -np.inf:
            continue
        beyond = side * (values - edge)
        gap = beyond[beyond > cluster].min(initial=np.inf)  # none beyond: below the spectrum
        # (the edge to the rounding of the values returned, which Rayleigh-Ritz made again)
        rounding = 1e-12 * (abs(shift) + reach)
        assert -rounding <= side * (point - edge) <= 1e-3 * gap, (point, edge, gap)


@pytest.mark.parametrize("pencil, shift, gap", [
    ("ladder-1e-4", -1e3, 1e-4), ("ladder-3e-4", -1e4, 3e-4), ("ladder-3e-3", -1e5, 3e-3),
])
def test_near_values_are_ties_only_within_what_the_tolerance_resolves(solved, pencil, shift, gap):
    # 1, 2, 2, 2 + gap, ...: the first search returns 2 + gap in place of the second 2, a value
    # 3 to 10 times what the default tolerance (1e-8 of the distance) resolves from it.
    out = solved(pencil=pencil, shift=[0.0, 0, shift], count=3, drop=2)
    assert out["expected"] == pytest.approx([1.0, 2.0, 2.0], rel=1e-12)
    assert_right(out, gap / 4)
    assert out["warnings"] == []


@pytest.mark.parametrize("path", ["ngsolve", "scipy"])
@pytest.mark.parametrize("pencil, reference", [
    ("plate-E-1e-20", "plate-E-1e-20"),
    ("plate-springs-3e10", "plate"),
    ("plate-springs-1e17", "plate"),
])
def test_no_count_warning_on_a_right_set_whatever_the_pencil_scale(solved, path, pencil,
                                                                   reference):
    # K alone scaled by 1e-20; stiff springs set ||K|| / ||M|| 10 to 17 orders above the modes:
    # each was warned on every solve, and the springs cost three further searches.
    out = solved(pencil=pencil, shift=[0.0, 0, 0.0], count=6, path=path, reference=reference)
    expected = np.array(out["expected"])
    assert np.abs(np.array(out["found"]) - expected).max() <= 1e-6 * expected.max()
    assert out["warnings"] == []
    assert not any("further eigsh" in text for text in out["infos"])


DENSE_AFTER_SOLVES = """
import os
os.environ["OPENBLAS_NUM_THREADS"] = "2"  # threaded LAPACK, without pools that outnumber cores
import json, sys
sys.path.insert(0, %r)
import numpy as np
import scipy.linalg
import test_mode_count as t

n, s = 240, 1.0
laplacian = 2 * np.eye(n) - np.eye(n, k=1) - np.eye(n, k=-1)
out = []
for path in ("ngsolve", "scipy"):
    pencil = t.diagonal(t.ladder(1.0, 0.5))
    found = pencil.solve(path, num_modes=3, shift=-10.0 if path == "ngsolve" else 0.0,
                         num_threads=2)
    lu, d, _ = scipy.linalg.ldl(laplacian - s * np.eye(n))
    out.append({"found": found.real.tolist(),
                "eigh": scipy.linalg.eigh(laplacian, 2 * np.eye(n), eigvals_only=True).tolist(),
                "eigvalsh": scipy.linalg.eigvalsh(laplacian).tolist(),
                "negative": int((scipy.linalg.eigvalsh(d) < 0).sum()),
                "ldl": float(np.abs(lu @ d @ lu.T - laplacian + s * np.eye(n)).max())})
maps = open("/proc/self/maps").read()
print(json.dumps({"mkl": "mkl_rt" in maps, "paths": out}))
"""


def test_dense_lapack_after_counted_solves_on_both_paths(run_child):
    # A solve whose count ran PARDISO on MKL's threads, then SciPy's LAPACK on OpenBLAS's threads
    # in the same process: each answers, and rightly.
    import json
    from pathlib import Path

    code = DENSE_AFTER_SOLVES % str(Path(__file__).parent)
    out = json.loads(run_child(code, timeout=600).splitlines()[-1])
    assert out["mkl"]
    n, s = 240, 1.0
    laplacian = 2 - 2 * np.cos(np.arange(1, n + 1) * np.pi / (n + 1))
    for answer in out["paths"]:
        assert answer["found"] == pytest.approx([1.0, 2.0, 2.0], rel=1e-6)
        assert answer["eigh"] == pytest.approx(laplacian / 2, abs=1e-11)
        assert answer["eigvalsh"] == pytest.approx(laplacian, abs=1e-11)
        assert answer["negative"] == int((laplacian < s).sum())
        assert answer["ldl"] < 1e-12
