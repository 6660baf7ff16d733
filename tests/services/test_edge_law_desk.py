import json
import math
import logging
import sys

import ngsolve as ng
import numpy as np
import pytest
from netgen.occ import OCCGeometry, Rectangle, X, Y, Z, unit_cube

from vantle.enums import EdgeLawType, RegionKind
from vantle.models.edge_law import EdgeLaw
from vantle.services.edge_law_desk import EdgeLawDesk, EdgeLawDeskProtocol

from ..conftest import run_alone

LOGGER = "vantle.services.edge_law_desk"
SIDES = ("bottom", "right", "top", "left")
DIRICHLET, NEUMANN, ROBIN, PERIODIC = (
    EdgeLawType.DIRICHLET,
    EdgeLawType.NEUMANN,
    EdgeLawType.ROBIN,
    EdgeLawType.PERIODIC,
)


@pytest.fixture(scope="module")
def square():
    """Unit square with named sides and the vertex (0, 0) named 'corner'."""
    face = Rectangle(1, 1).Face()
    face.edges.Min(Y).name = "bottom"
    face.edges.Max(X).name = "right"
    face.edges.Max(Y).name = "top"
    face.edges.Min(X).name = "left"
    face.vertices.Min(X + Y).name = "corner"
    return ng.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.25))


@pytest.fixture(scope="module")
def cube():
    shape = unit_cube.shape
    shape.edges.Min(X + Y).name = "zedge"
    shape.vertices.Min(X + Y + Z).name = "origin"
    return ng.Mesh(OCCGeometry(shape).GenerateMesh(maxh=0.5))


def errors(caplog):
    return [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]


def values_at(gf, mesh, points):
    return np.array([gf(mesh(px, py)) for px, py in points])


def dofs_of(fes, region):
    return np.array(fes.GetDofs(region) & ~fes.FreeDofs(), dtype=bool)


# --- protocol and expressions --------------------------------------------------------------


def test_desk_satisfies_its_protocol_structurally():
    class StandIn:
        def resolve_expression(self, expression): ...
        def build_neumann_terms(self, bcs, mesh, v): ...
        def build_robin_terms(self, bcs, mesh, u, v): ...

    assert isinstance(EdgeLawDesk(), EdgeLawDeskProtocol)
    assert EdgeLawDeskProtocol not in EdgeLawDesk.__mro__
    assert isinstance(StandIn(), EdgeLawDeskProtocol)
    assert not isinstance(object(), EdgeLawDeskProtocol)


@pytest.mark.parametrize(
    "expression, exact",
    [
        ("2*x", lambda x, y: 2 * x),
        ("x*y + 1", lambda x, y: x * y + 1),
        ("sin(x)*cos(y) - exp(-y)/sqrt(1 + x)", lambda x, y: np.sin(x) * np.cos(y) - np.exp(-y) / np.sqrt(1 + x)),
        ("-z + y**2", lambda x, y: y**2),
    ],
)
def test_expressions_become_coefficient_functions(square, expression, exact, caplog):
    cf = EdgeLawDesk.resolve_expression(expression)
    assert isinstance(cf, ng.CoefficientFunction)
    for px, py in [(0.2, 0.7), (0.9, 0.1)]:
        assert cf(square(px, py)) == pytest.approx(exact(px, py))
    assert not errors(caplog)


def test_literal_expression_is_a_plain_number():
    assert EdgeLawDesk.resolve_expression("3*2") == 6
    assert type(EdgeLawDesk.resolve_expression("3*2")) is int
    assert EdgeLawDesk.resolve_expression("7/2") == 3.5


@pytest.mark.parametrize(
    "expression, error, message",
    [
        ("2*q", ValueError, "Unknown identifier: 'q'"),
        ("pi*x", ValueError, "Unknown identifier: 'pi'"),
        ("__import__('os')", ValueError, "Unknown identifier: '__import__'"),
        ("x.real", ValueError, "Unsupported expression element: Attribute"),
        ("1/0", ZeroDivisionError, "division by zero"),
        ("1 +", SyntaxError, None),
    ],
)
def test_unresolvable_expression_logs_and_gives_none(expression, error, message, caplog):
    assert EdgeLawDesk.resolve_expression(expression) is None
    (record,) = errors(caplog)
    exc = record.exc_info[1]
    assert type(exc) is error
    if message is not None:
        assert str(exc) == message
    assert record.getMessage() == f"Error resolving expression {expression!r}: {exc}"


def test_bc_value_prefers_a_resolvable_expression(square, caplog):
    cf = EdgeLawDesk._bc_value(EdgeLaw(expression="2*x", value=5.0))
    assert cf(square(0.25, 0.5)) == pytest.approx(0.5)
    assert EdgeLawDesk._bc_value(EdgeLaw(expression="", value=4.0)) == 4.0
    assert EdgeLawDesk._bc_value(EdgeLaw(value=3)) == 3
    assert not errors(caplog)

    assert EdgeLawDesk()._bc_value(EdgeLaw(expression="2*q", value=5.0)) == 5.0
    (record,) = errors(caplog)
    assert record.getMessage() == "Error resolving expression '2*q': Unknown identifier: 'q'"


def test_class_level_operations_reach_overrides_through_their_class(square):
    class Scaled(EdgeLawDesk):
        @staticmethod
        def resolve_expression(expression):
            return 10.0

    assert Scaled._bc_value(EdgeLaw(expression="anything", value=1.0)) == 10.0
    fes = ng.H1(square, order=1, dirichlet="left")
    lift = Scaled.dirichlet_lift([EdgeLaw(region="left", expression="x")], fes)
    assert values_at(lift, square, [(0.0, 0.5)]) == pytest.approx([10.0])


# --- region selection ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "mesh_name, law, vb, names",
    [
        ("square", EdgeLaw(region="left"), ng.BND, {"left"}),
        ("square", EdgeLaw(region=("left", "top")), ng.BND, {"left", "top"}),
        ("square", EdgeLaw(region="corner", region_kind=RegionKind.POINT), ng.BBND, {"corner"}),
        ("square", EdgeLaw(region="bottom", region_kind=RegionKind.FACE), ng.BND, {"bottom"}),
        ("cube", EdgeLaw(region="top"), ng.BND, {"top"}),
        ("cube", EdgeLaw(region="zedge", region_kind=RegionKind.EDGE), ng.BBND, {"zedge"}),
        ("cube", EdgeLaw(region="origin", region_kind=RegionKind.POINT), ng.BBBND, {"origin"}),
        ("cube", EdgeLaw(region="front", region_kind=RegionKind.SOLID), ng.BND, {"front"}),
    ],
    ids=["edge", "edges", "point-2d", "codim0-2d", "face", "edge-3d", "point-3d", "codim0-3d"],
)
def test_region_selector_uses_the_codimension(request, mesh_name, law, vb, names):
    mesh = request.getfixturevalue(mesh_name)
    region = EdgeLawDesk.region_selector(mesh, law)
    assert region.VB() == vb
    all_names = {ng.BND: mesh.GetBoundaries, ng.BBND: mesh.GetBBoundaries, ng.BBBND: mesh.GetBBBoundaries}[vb]()
    mask = list(region.Mask())
    assert {all_names[i] for i, on in enumerate(mask) if on} == names


# --- Dirichlet lift --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "bcs",
    [
        [],
        [
            EdgeLaw(bc_type=NEUMANN, region="left", value=2.0),
            EdgeLaw(bc_type=ROBIN, region="top", value=1.0, robin_coefficient=1.0),
            EdgeLaw(bc_type=PERIODIC, region="left", value=3.0, periodic_partner_region="right"),
        ],
        [EdgeLaw(region="left"), EdgeLaw(region="top", vector_value=(0.0, 0.0))],
    ],
    ids=["empty", "no-dirichlet", "all-homogeneous"],
)
def test_no_lift_without_a_prescribed_value(square, bcs):
    fes = ng.H1(square, order=1, dirichlet="left|top")
    assert EdgeLawDesk.dirichlet_lift(bcs, fes) is None


def test_lift_reproduces_a_quadratic_on_the_fixed_dofs(square):
    fes = ng.H1(square, order=2, dirichlet="|".join(SIDES))
    lift = EdgeLawDesk.dirichlet_lift([EdgeLaw(region=SIDES, expression="x*y")], fes)
    exact = ng.GridFunction(fes)
    exact.Set(ng.x * ng.y)  # order 2 holds x*y exactly
    fixed = ~np.array(fes.FreeDofs(), dtype=bool)
    got = lift.vec.FV().NumPy()
    assert np.allclose(got[fixed], exact.vec.FV().NumPy()[fixed], atol=1e-12)
    assert np.all(got[~fixed] == 0.0)
    boundary = [(t, 0.0) for t in (0.1, 0.37, 0.8)] + [(1.0, 0.45), (0.3, 1.0), (0.0, 0.6)]
    assert values_at(lift, square, boundary) == pytest.approx([px * py for px, py in boundary], abs=1e-12)


def test_lift_of_a_constant_stays_on_its_region(square):
    fes = ng.H1(square, order=2, dirichlet="left|right")
    lift = EdgeLawDesk.dirichlet_lift(
        [EdgeLaw(region="left", value=2.0), EdgeLaw(bc_type=NEUMANN, region="right", value=9.0)], fes
    )
    on_left = dofs_of(fes, square.Boundaries("left"))
    constant = ng.GridFunction(fes)
    constant.Set(2.0)
    got = lift.vec.FV().NumPy()
    assert np.allclose(got[on_left], constant.vec.FV().NumPy()[on_left])
    assert np.all(got[~on_left] == 0.0)
    # A law on a region the space does not fix contributes nothing.
    fes = ng.H1(square, order=2, dirichlet="left")
    lift = EdgeLawDesk.dirichlet_lift([EdgeLaw(region="right", value=5.0)], fes)
    assert not np.any(lift.vec.FV().NumPy())


CORNER, BOTTOM_MID, LEFT_MID = (0.0, 0.0), (0.5, 0.0), (0.0, 0.5)


@pytest.mark.parametrize(
    "bcs, expected",
    [
        ([EdgeLaw(region="bottom", value=1.0), EdgeLaw(region="left", value=2.0)], [2.0, 1.0, 2.0]),
        ([EdgeLaw(region="left", value=2.0), EdgeLaw(region="bottom", value=1.0)], [1.0, 1.0, 2.0]),
        ([EdgeLaw(region="bottom", value=1.0), EdgeLaw(region="left")], [0.0, 1.0, 0.0]),
        (
            [
                EdgeLaw(region=("bottom", "left"), value=1.0),
                EdgeLaw(region="corner", region_kind=RegionKind.POINT, value=7.0),
            ],
            [7.0, 1.0, 1.0],
        ),
        (
            [
                EdgeLaw(region="corner", region_kind=RegionKind.POINT, value=7.0),
                EdgeLaw(region="left", expression="3 + y"),
                EdgeLaw(bc_type=NEUMANN, region="left", value=100.0),
            ],
            [3.0, 0.0, 3.5],
        ),
    ],
    ids=["left-last", "bottom-last", "homogeneous-last", "point-last", "point-first"],
)
def test_later_law_wins_on_shared_dofs(square, bcs, expected):
    fes = ng.H1(square, order=1, dirichlet="bottom|left")
    lift = EdgeLawDesk.dirichlet_lift(bcs, fes)
    assert values_at(lift, square, [CORNER, BOTTOM_MID, LEFT_MID]) == pytest.approx(expected)


def test_lift_reads_no_dof_one_by_one(square, monkeypatch):
    fes = ng.H1(square, order=2, dirichlet="left|bottom")
    free = np.array(fes.FreeDofs(), dtype=bool)

    def per_dof_read(bits, index):
        raise AssertionError("a DOF bit array was read one entry at a time")

    monkeypatch.setattr(ng.BitArray, "__getitem__", per_dof_read)
    lift = EdgeLawDesk.dirichlet_lift([EdgeLaw(region="left", value=2.0), EdgeLaw(region="bottom", value=1.0)], fes)
    monkeypatch.undo()
    assert values_at(lift, square, [CORNER, BOTTOM_MID, LEFT_MID]) == pytest.approx([1.0, 1.0, 2.0])
    assert np.all(lift.vec.FV().NumPy()[free] == 0.0)


def test_vector_lift_ignores_the_expression(square, caplog):
    fes = ng.VectorH1(square, order=2, dirichlet="left")
    law = EdgeLaw(region="left", vector_value=(1.0, -2.0), expression="2*q")
    lift = EdgeLawDesk.dirichlet_lift([law], fes)
    assert values_at(lift, square, [(0.0, 0.3)]) == pytest.approx(np.array([[1.0, -2.0]]))
    assert values_at(lift, square, [(1.0, 0.3)]) == pytest.approx(np.array([[0.0, 0.0]]))
    assert not errors(caplog)


def test_lift_errors_reach_the_caller(square):
    fes = ng.H1(square, order=1, dirichlet="left")
    law = EdgeLaw(region="left", value=1.0)
    law.region = 1.5  # assignment converts nothing: the region name cannot be formed
    with pytest.raises(TypeError):
        EdgeLawDesk.dirichlet_lift([law], fes)


# NGSolve selects an empty region for a pattern that names none of its regions; a lift or a term
# on it would be silently zero.
@pytest.mark.parametrize(
    "law, message",
    [
        (EdgeLaw(region="rimm", value=1.0),
         "Boundary condition region 'rimm' (kind=edge) matches no region of the mesh; available "
         "edge regions: ['bottom', 'left', 'right', 'top']"),
        (EdgeLaw(region="corners", region_kind=RegionKind.POINT, value=1.0),
         "Boundary condition region 'corners' (kind=point) matches no region of the mesh; "
         "the geometry's named points: ['corner']"),
        # A pattern is matched whole: a name's prefix is no region.
        (EdgeLaw(region="bot", value=1.0), None),
        # One misspelt name among several would be left out silently.
        (EdgeLaw(region=("top", "rimm", "left"), value=1.0),
         "Boundary condition region 'rimm' (kind=edge) matches no region of the mesh; available "
         "edge regions: ['bottom', 'left', 'right', 'top']"),
    ],
    ids=["edge", "point", "prefix", "one-of-several"],
)
def test_lift_on_a_region_the_mesh_lacks_fails(square, law, message):
    fes = ng.H1(square, order=1, dirichlet="left|bottom|right|top", dirichlet_bbnd="corner")
    with pytest.raises(ValueError) as err:
        EdgeLawDesk.dirichlet_lift([law], fes)
    if message:
        assert str(err.value) == message


def test_region_selector_refuses_a_pattern_missing_one_of_its_names(square):
    with pytest.raises(ValueError, match=r"^Boundary condition region 'rimm' \(kind=edge\)"):
        EdgeLawDesk.region_selector(square, EdgeLaw(region=("top", "rimm")))


# --- Laplace problems with the desk's terms --------------------------------------------------


def solve_laplace(fes, bcs, desk=EdgeLawDesk):
    u, v = fes.TnT()
    a = ng.BilinearForm(fes)
    a += ng.InnerProduct(ng.grad(u), ng.grad(v)) * ng.dx
    f = ng.LinearForm(fes)
    bilinear, linear = desk.build_robin_terms(bcs, fes.mesh, u, v)
    for term in bilinear:
        a += term
    for term in linear + desk.build_neumann_terms(bcs, fes.mesh, v):
        f += term
    a.Assemble()
    f.Assemble()
    gfu = desk.dirichlet_lift(bcs, fes) or ng.GridFunction(fes)
    residual = f.vec - a.mat * gfu.vec
    gfu.vec.data += a.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky" if not fes.is_complex else "umfpack") * residual
    return gfu


SAMPLES = [(0.0, 0.2), (0.3, 0.9), (0.77, 0.4), (1.0, 0.6)]


@pytest.mark.parametrize(
    "right, complex_space, slope",
    [
        (EdgeLaw(bc_type=NEUMANN, region="right", value=2.0), False, 2.0),
        (EdgeLaw(bc_type=NEUMANN, region="right", expression="-3*x", value=99.0), False, -3.0),
        # alpha*u + du/dn = g at x = 1 with u = 1 + c*x: c = (g - alpha)/(alpha + 1)
        (EdgeLaw(bc_type=ROBIN, region="right", value=5.0, robin_coefficient=2.0), False, 1.0),
        (EdgeLaw(bc_type=ROBIN, region="right", value=5 + 2j, robin_coefficient=2 + 1j), True, 1.0),
        (EdgeLaw(bc_type=ROBIN, region="right", value=4.0, robin_coefficient=0.0), False, 4.0),
    ],
    ids=["neumann", "neumann-expression", "robin", "robin-complex", "robin-zero-coefficient"],
)
def test_laplace_reproduces_the_linear_solution(square, right, complex_space, slope):
    fes = ng.H1(square, order=2, dirichlet="left", complex=complex_space)
    bcs = [EdgeLaw(region="left", value=1.0), right]
    gfu = solve_laplace(fes, bcs)
    expected = [1.0 + slope * px for px, _ in SAMPLES]
    assert values_at(gfu, square, SAMPLES) == pytest.approx(expected, abs=1e-10)


def test_vector_laplace_with_vector_dirichlet_and_traction(square, caplog):
    fes = ng.VectorH1(square, order=1, dirichlet="left")
    bcs = [
        EdgeLaw(region="left", vector_value=(1.0, -1.0)),
        EdgeLaw(bc_type=NEUMANN, region="right", vector_value=[2.0, 3.0], expression="bad(", value=7.0),
    ]
    gfu = solve_laplace(fes, bcs)
    expected = [(1 + 2 * px, -1 + 3 * px) for px, _ in SAMPLES]
    assert values_at(gfu, square, SAMPLES) == pytest.approx(np.array(expected), abs=1e-10)
    assert not errors(caplog)


# --- Neumann and Robin terms -----------------------------------------------------------------


def assembled(fes, terms):
    f = ng.LinearForm(fes)
    for term in terms:
        f += term
    f.Assemble()
    return f.vec


def load_of(square, terms):
    """Integral of the terms against the constant 1 (order-1 shape functions sum to 1)."""
    return sum(assembled(ng.H1(square, order=1), terms).FV().NumPy())


@pytest.fixture
def tv(square):
    return ng.H1(square, order=1).TnT()


def test_empty_condition_lists_give_empty_terms(square, tv):
    u, v = tv
    assert EdgeLawDesk.build_neumann_terms([], square, v) == []
    assert EdgeLawDesk.build_robin_terms([], square, u, v) == ([], [])


def test_other_types_give_no_terms_and_no_log(square, tv, caplog):
    u, v = tv
    bcs = [
        EdgeLaw(region="left", value=1.0),
        EdgeLaw(bc_type=PERIODIC, region="left", periodic_partner_region="right", value=1.0),
    ]
    assert EdgeLawDesk.build_neumann_terms(bcs + [EdgeLaw(bc_type=ROBIN, robin_coefficient=1.0)], square, v) == []
    assert EdgeLawDesk.build_robin_terms(bcs + [EdgeLaw(bc_type=NEUMANN, region="left")], square, u, v) == ([], [])
    assert not errors(caplog)


def test_neumann_bad_expression_falls_back_to_the_value(square, tv, caplog):
    _, v = tv
    terms = EdgeLawDesk.build_neumann_terms(
        [EdgeLaw(bc_type=NEUMANN, region="bottom", expression="2*q", value=3.0)], square, v
    )
    assert len(terms) == 1
    assert load_of(square, terms) == pytest.approx(3.0)
    (record,) = errors(caplog)
    assert record.getMessage() == "Error resolving expression '2*q': Unknown identifier: 'q'"


@pytest.mark.parametrize(
    "law, n_bilinear, n_linear, load",
    [
        (EdgeLaw(bc_type=ROBIN, region="top", value=2.0), 0, 1, 2.0),
        (EdgeLaw(bc_type=ROBIN, region="top", value=2.0, robin_coefficient=0), 1, 1, 2.0),
        (EdgeLaw(bc_type=ROBIN, region="top", value=0.0, robin_coefficient=1.5), 1, 1, 0.0),
        (EdgeLaw(bc_type=ROBIN, region=("top", "left"), expression="x + y", robin_coefficient=1.5), 1, 1, 2.0),
    ],
    ids=["no-coefficient", "zero-coefficient", "zero-value", "expression-two-regions"],
)
def test_robin_term_counts(square, tv, law, n_bilinear, n_linear, load, caplog):
    u, v = tv
    bilinear, linear = EdgeLawDesk.build_robin_terms([law], square, u, v)
    assert (len(bilinear), len(linear)) == (n_bilinear, n_linear)
    assert load_of(square, linear) == pytest.approx(load)
    assert not errors(caplog)


class RefusingDesk(EdgeLawDesk):
    @staticmethod
    def region_selector(mesh, bc):
        if bc.name == "refuse":
            raise LookupError("no such region")
        return EdgeLawDesk.region_selector(mesh, bc)


def bad_region(**fields):
    law = EdgeLaw(**fields)
    law.region = 1.5  # assignment converts nothing: no region name can be formed
    return law


@pytest.mark.parametrize(
    "desk, law, error, message",
    [
        (
            RefusingDesk,
            EdgeLaw(bc_type=NEUMANN, region=("top", 3), name="refuse", value=1.0),
            LookupError,
            "Error building Neumann term for region ('top', 3): no such region",
        ),
        (
            EdgeLawDesk,
            bad_region(bc_type=NEUMANN, value=1.0),
            TypeError,
            "Error building Neumann term for region 1.5: ",
        ),
        (
            EdgeLawDesk,
            EdgeLaw(bc_type=NEUMANN, region="top", vector_value=("a", "b")),
            TypeError,
            "Error building Neumann term for region 'top': ",
        ),
        (
            EdgeLawDesk,
            EdgeLaw(bc_type=NEUMANN, region="top", value="text"),
            TypeError,
            "Error building Neumann term for region 'top': ",
        ),
        (
            EdgeLawDesk,
            EdgeLaw(bc_type=NEUMANN, region="rimm", value=1.0),
            ValueError,
            "Error building Neumann term for region 'rimm': Boundary condition region 'rimm' "
            "(kind=edge) matches no region of the mesh; available edge regions: "
            "['bottom', 'left', 'right', 'top']",
        ),
        (
            EdgeLawDesk,
            EdgeLaw(bc_type=NEUMANN, region=("top", "rimm"), value=1.0),
            ValueError,
            "Error building Neumann term for region ('top', 'rimm'): Boundary condition region "
            "'rimm' (kind=edge) matches no region of the mesh",
        ),
    ],
    ids=["selector-refuses", "unnamable-region", "text-traction", "text-value", "unknown-region",
         "one-unknown-region"],
)
def test_failed_neumann_term_is_logged_and_skipped(square, tv, desk, law, error, message, caplog):
    _, v = tv
    good = EdgeLaw(bc_type=NEUMANN, region="bottom", value=2.0)
    terms = desk.build_neumann_terms([law, good], square, v)
    assert load_of(square, terms) == pytest.approx(2.0)
    assert len(terms) == 1
    (record,) = errors(caplog)
    exc = record.exc_info[1]
    assert type(exc) is error
    assert record.getMessage().startswith(message)
    assert record.getMessage() == f"Error building Neumann term for region {law.region!r}: {exc}"


@pytest.mark.parametrize(
    "desk, law, error, kept_bilinear",
    [
        (RefusingDesk, EdgeLaw(bc_type=ROBIN, region="top", name="refuse", robin_coefficient=1.0), LookupError, 0),
        (EdgeLawDesk, bad_region(bc_type=ROBIN, robin_coefficient=1.0), TypeError, 0),
        (EdgeLawDesk, EdgeLaw(bc_type=ROBIN, region="top", robin_coefficient="text"), TypeError, 0),
        # The bilinear term is already in its list when the linear term fails.
        (EdgeLawDesk, EdgeLaw(bc_type=ROBIN, region="top", robin_coefficient=1.0, value="text"), TypeError, 1),
        (EdgeLawDesk, EdgeLaw(bc_type=ROBIN, region="rimm", robin_coefficient=1.0), ValueError, 0),
    ],
    ids=["selector-refuses", "unnamable-region", "text-coefficient", "text-value", "unknown-region"],
)
def test_failed_robin_term_is_logged_and_skipped(square, tv, desk, law, error, kept_bilinear, caplog):
    u, v = tv
    good = EdgeLaw(bc_type=ROBIN, region="bottom", value=2.0, robin_coefficient=1.0)
    bilinear, linear = desk.build_robin_terms([law, good], square, u, v)
    assert (len(bilinear), len(linear)) == (kept_bilinear + 1, 1)
    assert load_of(square, linear) == pytest.approx(2.0)
    (record,) = errors(caplog)
    exc = record.exc_info[1]
    assert type(exc) is error
    assert record.getMessage() == f"Error building Robin term for region {law.region!r}: {exc}"


def test_errors_outside_the_guard_reach_the_caller(square, tv):
    u, v = tv
    refusal = r"^bcs\[0\] must be an EdgeLaw, got <object object at "
    with pytest.raises(TypeError, match=refusal):
        EdgeLawDesk.build_neumann_terms([object()], square, v)
    with pytest.raises(TypeError, match=refusal):
        EdgeLawDesk.build_robin_terms([object()], square, u, v)


# --- normal pressure ------------------------------------------------------------------------


def force_of(mesh, terms):
    """The resultant of load terms on a vector space: the form on each unit translation."""
    fes = ng.VectorH1(mesh, order=2)
    load = assembled(fes, terms)
    totals = []
    for axis in range(mesh.dim):
        shift = ng.GridFunction(fes)
        shift.Set(ng.CF(tuple(float(i == axis) for i in range(mesh.dim))))
        totals.append(ng.InnerProduct(load, shift.vec))
    return np.array(totals)


def pressure(region, **fields):
    return EdgeLaw(bc_type=EdgeLawType.PRESSURE, region=region, **fields)


@pytest.fixture(scope="module")
def holed_square():
    """A square with a round hole 'hole' of radius 0.25 at its centre, curved to order 3."""
    from netgen.occ import Circle

    face = Rectangle(1, 1).Face() - Circle((0.5, 0.5), 0.25).Face()
    for edge in face.edges:
        c = edge.center
        edge.name = "hole" if abs(c.x - 0.5) < 0.3 and abs(c.y - 0.5) < 0.3 else "side"
    face.edges.Max(Y).name = "top"
    mesh = ng.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.2))
    mesh.Curve(3)
    return mesh


@pytest.mark.parametrize(
    "mesh_name, law, force",
    [
        # Against the outward normal: the top edge is pushed down.
        ("square", pressure("top", value=3.0), (0.0, -3.0)),
        ("square", pressure("top", expression="x"), (0.0, -0.5)),
        ("square", pressure(("left", "right"), value=2.0), (0.0, 0.0)),
        # A hole's edges point into the body as the mesh orients them; the pressure still pushes
        # into the body, so it cancels around the hole.
        ("holed_square", pressure("hole", value=5.0), (0.0, 0.0)),
        ("holed_square", pressure("hole", expression="y - 0.5"), (0.0, math.pi * 0.25**2)),
        # unit_cube's face 'front' lies in x = 1, 'top' in z = 1.
        ("cube", pressure(("front", "top"), value=2.0), (-2.0, 0.0, -2.0)),
        ("cube", pressure(("front", "back"), value=2.0), (0.0, 0.0, 0.0)),
    ],
)
def test_pressure_resultants(request, mesh_name, law, force):
    mesh = request.getfixturevalue(mesh_name)
    v = ng.VectorH1(mesh, order=2).TestFunction()
    terms = EdgeLawDesk.build_pressure_terms([law, EdgeLaw(bc_type=NEUMANN, region="top")], mesh, v)
    assert len(terms) == 1
    # The hole is a curved polygon: its area within the mesh's geometric error.
    assert force_of(mesh, terms) == pytest.approx(force, rel=1e-3, abs=1e-9)


@pytest.mark.parametrize(
    "desk, law",
    [
        (RefusingDesk, pressure("top", name="refuse", value=1.0)),
        # A point has no normal (validation refuses it): NGSolve's refusal is logged.
        (EdgeLawDesk, pressure("corner", region_kind=RegionKind.POINT, value=1.0)),
    ],
    ids=["selector-refuses", "point"],
)
def test_failed_pressure_term_is_logged_and_skipped(square, desk, law, caplog):
    v = ng.VectorH1(square, order=2).TestFunction()
    terms = desk.build_pressure_terms([law, pressure("bottom", value=2.0)], square, v)
    assert force_of(square, terms) == pytest.approx((0.0, 2.0))
    (record,) = errors(caplog)
    assert record.getMessage().startswith(f"Error building pressure term for region {law.region!r}: ")


# --- component supports on a vector space ---------------------------------------------------


def test_component_lift_writes_only_the_fixed_components(square):
    from vantle.models.basis_spec import BasisSpec
    from vantle.services.basis_factory import BasisFactory

    laws = [
        EdgeLaw(region="left", components=(0,), vector_value=(2.0, 5.0)),
        EdgeLaw(region="bottom", components=(1,), vector_value=(9.0, 7.0)),
        EdgeLaw(region="right", components=(1,)),
    ]
    components = [BasisSpec(dirichlet_boundaries=["left"]),
                  BasisSpec(dirichlet_boundaries=["bottom", "right"])]
    spec = BasisSpec(space_type="vector_h1", order=2, components=components)
    fes = BasisFactory.build_fespace(spec, square, "elastic_solid")
    lift = EdgeLawDesk.dirichlet_lift(laws, fes)
    # The corner (0, 0) lies on 'left' and 'bottom': each gives it only its own component.
    expected = {(0.0, 0.0): (2.0, 7.0), (0.0, 0.5): (2.0, 0.0), (0.5, 0.0): (0.0, 7.0),
                (1.0, 0.0): (0.0, 0.0), (1.0, 0.5): (0.0, 0.0)}
    for point, value in expected.items():
        assert lift(square(*point)) == pytest.approx(value)
    free = np.array(fes.FreeDofs(), dtype=bool)
    assert not lift.vec.FV().NumPy()[free].any()


# --- values NGSolve cannot multiply ---------------------------------------------------------

# Each case once crashed the interpreter inside NGSolve (None becomes a null coefficient; a
# negative component index reaches the space's DOF ranges), so they run in a child.
UNMULTIPLIABLE_CHILD = """
import json, logging
import ngsolve as ng
from netgen.occ import OCCGeometry, Rectangle, X
from vantle.enums import EdgeLawType
from vantle.models.edge_law import EdgeLaw
from vantle.services.edge_law_desk import EdgeLawDesk

class Collect(logging.Handler):
    def emit(self, record):
        messages.append(record.getMessage())

logging.getLogger("vantle.services.edge_law_desk").addHandler(Collect())
face = Rectangle(1.0, 1.0).Face()
face.edges.Min(X).name = "left"
mesh = ng.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.5))
scalar = ng.H1(mesh, order=1, dirichlet="left")
vector = ng.VectorH1(mesh, order=1, dirichlet="left")
u, v = scalar.TnT()
_, w = vector.TnT()
law = lambda kind, **fields: EdgeLaw(bc_type=EdgeLawType[kind], region="left", **fields)
cases = {
    "neumann-none": lambda: EdgeLawDesk.build_neumann_terms([law("NEUMANN", value=None)], mesh, v),
    "neumann-list": lambda: EdgeLawDesk.build_neumann_terms([law("NEUMANN", value=[1, 2])], mesh, v),
    "traction-none": lambda: EdgeLawDesk.build_neumann_terms(
        [law("NEUMANN", vector_value=(None, 1.0))], mesh, w),
    "robin-value-none": lambda: EdgeLawDesk.build_robin_terms(
        [law("ROBIN", robin_coefficient=1.0, value=None)], mesh, u, v),
    "robin-coefficient-list": lambda: EdgeLawDesk.build_robin_terms(
        [law("ROBIN", robin_coefficient=[1, 2])], mesh, u, v),
    "pressure-none": lambda: EdgeLawDesk.build_pressure_terms([law("PRESSURE", value=None)], mesh, w),
    "lift-none": lambda: EdgeLawDesk.dirichlet_lift([law("DIRICHLET", value=None)], scalar),
    "lift-vector-none": lambda: EdgeLawDesk.dirichlet_lift(
        [law("DIRICHLET", vector_value=(None, 1.0))], vector),
    "lift-negative-component": lambda: EdgeLawDesk.dirichlet_lift(
        [law("DIRICHLET", vector_value=(2.0, 3.0), components=(-1,))], vector),
}
for name, build in cases.items():
    messages = []
    try:
        result = build()
        if isinstance(result, tuple):
            shape = [len(part) for part in result]
        elif isinstance(result, list):
            shape = len(result)
        else:
            shape = float(max(abs(result.vec.FV().NumPy())))
        outcome = ["built", shape]
    except TypeError as error:
        outcome = ["raised", str(error)]
    print(json.dumps([name, outcome, messages]))
"""

NOT_A_FACTOR = "must be a number or a coefficient function, got "


@pytest.mark.parametrize(
    "case, outcome, logged",
    [
        ("neumann-none", ["built", 0], "Neumann term for region 'left': A boundary value " + NOT_A_FACTOR + "None"),
        ("neumann-list", ["built", 0], "Neumann term for region 'left': A boundary value " + NOT_A_FACTOR + "[1, 2]"),
        ("traction-none", ["built", 0], "Neumann term for region 'left': A vector_value entry " + NOT_A_FACTOR + "None"),
        # The bilinear term is in its list before the value is refused.
        ("robin-value-none", ["built", [1, 0]], "Robin term for region 'left': A boundary value " + NOT_A_FACTOR + "None"),
        ("robin-coefficient-list", ["built", [0, 0]], "Robin term for region 'left': A robin_coefficient " + NOT_A_FACTOR + "[1, 2]"),
        ("pressure-none", ["built", 0], "pressure term for region 'left': A boundary value " + NOT_A_FACTOR + "None"),
        ("lift-none", ["raised", "A boundary value " + NOT_A_FACTOR + "None"], None),
        ("lift-vector-none", ["raised", "A vector_value entry " + NOT_A_FACTOR + "None"], None),
        # A component the space does not have fixes nothing.
        ("lift-negative-component", ["built", 0.0], None),
    ],
)
def test_values_ngsolve_cannot_multiply_are_refused(unmultipliable_outcomes, case, outcome, logged):
    got, messages = unmultipliable_outcomes[case]
    assert got == outcome
    assert messages == ([] if logged is None else ["Error building " + logged])


@pytest.fixture(scope="module")
def unmultipliable_outcomes(run_child):
    lines = [json.loads(line) for line in run_child(UNMULTIPLIABLE_CHILD).splitlines()]
    return {name: (outcome, messages) for name, outcome, messages in lines}


# --- factors that are no finite number ----------------------------------------------------------
# A NaN or an infinity multiplied into one term makes every value of the solution NaN: it is
# refused like None, the term logged and left out, the lift raising.

@pytest.mark.parametrize(
    "law, error, message",
    [
        (EdgeLaw(bc_type=NEUMANN, region="top", value=math.nan), ValueError,
         "A boundary value must be a finite number, got nan"),
        (EdgeLaw(bc_type=NEUMANN, region="top", value=-math.inf), ValueError,
         "A boundary value must be a finite number, got -inf"),
        (EdgeLaw(bc_type=NEUMANN, region="top", value=complex(1, math.nan)), ValueError,
         "A boundary value must be a finite number, got (1+nanj)"),
        (EdgeLaw(bc_type=NEUMANN, region="top", value=True), TypeError,
         "A boundary value must be a number or a coefficient function, got True"),
        (EdgeLaw(bc_type=NEUMANN, region="top", vector_value=(1.0, math.inf)), ValueError,
         "A vector_value entry must be a finite number, got inf"),
        (EdgeLaw(bc_type=ROBIN, region="top", robin_coefficient=math.nan), ValueError,
         "A robin_coefficient must be a finite number, got nan"),
    ],
    ids=["nan", "-inf", "complex nan", "truth value", "vector inf", "robin nan"],
)
def test_factors_that_are_no_finite_number_leave_their_term_out(square, tv, law, error, message,
                                                                 caplog):
    u, v = tv
    if law.bc_type == ROBIN:
        bilinear, linear = EdgeLawDesk.build_robin_terms([law], square, u, v)
        assert bilinear == []
    elif law.vector_value is not None:
        vector = ng.VectorH1(square, order=1).TnT()[1]
        assert EdgeLawDesk.build_neumann_terms([law], square, vector) == []
    else:
        assert EdgeLawDesk.build_neumann_terms([law], square, v) == []
    (record,) = errors(caplog)
    assert type(record.exc_info[1]) is error
    assert str(record.exc_info[1]) == message


def test_a_lift_of_nan_raises_and_numpy_values_pass(square):
    fes = ng.H1(square, order=1, dirichlet="left")
    with pytest.raises(ValueError, match="A boundary value must be a finite number, got nan"):
        EdgeLawDesk.dirichlet_lift([EdgeLaw(region="left", value=math.nan)], fes)
    lift = EdgeLawDesk.dirichlet_lift([EdgeLaw(region="left", value=np.float32(2.5))], fes)
    assert values_at(lift, square, [(0.0, 0.5)]) == pytest.approx([2.5])
    _, v = ng.H1(square, order=1).TnT()
    terms = EdgeLawDesk.build_neumann_terms(
        [EdgeLaw(bc_type=NEUMANN, region="bottom", value=np.int64(3))], square, v)
    assert load_of(square, terms) == pytest.approx(3.0)


# --- arguments refused in the desk's words ------------------------------------------------------
# The desk is called by the form builders and by scripts alike; what it cannot read is refused
# naming the argument (and the condition's field), never with the host's bare text ("'float'
# object is not iterable" for a region 0.5, a float where an index belongs).


def edited(law=None, **fields):
    """A condition with fields assigned after construction, which converts nothing."""
    law = law or EdgeLaw(region="left", value=1.0)
    for name, value in fields.items():
        setattr(law, name, value)
    return law


@pytest.mark.parametrize(
    "given",
    [np.frombuffer(b"x*y", np.uint8), bytearray(b"x*y"), memoryview(b"x*y"), b"x*y", None],
    ids=["uint8 array", "bytearray", "memoryview", "bytes", "None"],
)
def test_buffers_are_no_expressions(given, caplog):
    assert EdgeLawDesk.resolve_expression(given) is None
    (record,) = errors(caplog)
    assert type(record.exc_info[1]) is TypeError
    assert str(record.exc_info[1]) == f"expression must be a text or a number, got {given!r}"


def test_a_number_is_its_own_expression(caplog):
    value = EdgeLawDesk.resolve_expression(np.float64(2.0))
    assert value == 2.0 and type(value) is float
    assert EdgeLawDesk._bc_value(EdgeLaw(expression=np.float64(2.0), value=5.0)) == 2.0
    assert not errors(caplog)


@pytest.mark.parametrize(
    "call, message",
    [
        # one condition
        (lambda m, fes, u, v: EdgeLawDesk.region_selector(m, edited(region=0.5)),
         "bc.region must be a region's index or name, or a tuple of them, got 0.5"),
        (lambda m, fes, u, v: EdgeLawDesk.region_selector(m, edited(region=np.float64(1.0))),
         "bc.region must be a region's index or name, or a tuple of them, got np.float64(1.0)"),
        (lambda m, fes, u, v: EdgeLawDesk.region_selector(m, edited(region=("left", 1.5))),
         "bc.region must be a region's index or name, or a tuple of them, got ('left', 1.5)"),
        (lambda m, fes, u, v: EdgeLawDesk.region_selector(m, edited(region=m)),
         "bc.region must be a region's index or name, or a tuple of them, got <ngsolve.comp.Mesh"),
        (lambda m, fes, u, v: EdgeLawDesk.region_selector(
            m, edited(region=0.5, region_kind=RegionKind.POINT)),
         "bc.region must be a geometry point's index or name, got 0.5"),
        (lambda m, fes, u, v: EdgeLawDesk.region_selector(m, edited(region_kind="edge")),
         "bc.region_kind must be a RegionKind or None, got 'edge'"),
        (lambda m, fes, u, v: EdgeLawDesk.region_selector(m, edited(bc_type=3)),
         "bc.bc_type must be an EdgeLawType, got 3"),
        (lambda m, fes, u, v: EdgeLawDesk.region_selector(0.5, EdgeLaw(region="left")),
         "mesh must be an NGSolve Mesh, got 0.5"),
        (lambda m, fes, u, v: EdgeLawDesk.region_selector(m, 0.5),
         "bc must be an EdgeLaw, got 0.5"),
        (lambda m, fes, u, v: EdgeLawDesk._bc_value({"value": 1.0}),
         "bc must be an EdgeLaw, got {'value': 1.0}"),
        (lambda m, fes, u, v: EdgeLawDesk._bc_value(edited(expression=b"x")),
         "bc.expression must be None, a text or a number, got b'x'"),
        # the lift
        (lambda m, fes, u, v: EdgeLawDesk.dirichlet_lift(0.5, fes),
         "bcs must be a sequence of EdgeLaw records, got 0.5"),
        (lambda m, fes, u, v: EdgeLawDesk.dirichlet_lift("left", fes),
         "bcs must be a sequence of EdgeLaw records, got 'left'"),
        (lambda m, fes, u, v: EdgeLawDesk.dirichlet_lift(m, fes),
         "bcs must be a sequence of EdgeLaw records, got <ngsolve.comp.Mesh"),
        (lambda m, fes, u, v: EdgeLawDesk.dirichlet_lift([EdgeLaw(region="left"), 2], fes),
         "bcs[1] must be an EdgeLaw, got 2"),
        (lambda m, fes, u, v: EdgeLawDesk.dirichlet_lift([EdgeLaw(region="left", value=1.0)], 0.5),
         "fes must be an NGSolve finite element space, got 0.5"),
        (lambda m, fes, u, v: EdgeLawDesk.dirichlet_lift(
            [EdgeLaw(region="left", value=1.0), edited(region=0.5)], fes),
         "bcs[1].region must be a region's index or name, or a tuple of them, got 0.5"),
        (lambda m, fes, u, v: EdgeLawDesk.dirichlet_lift([edited(vector_value=0.5)], fes),
         "bcs[0].vector_value must be a sequence of numbers, got 0.5"),
        (lambda m, fes, u, v: EdgeLawDesk.dirichlet_lift([edited(expression=np.zeros(3))], fes),
         "bcs[0].expression must be None, a text or a number, got array([0., 0., 0.])"),
        (lambda m, fes, u, v: EdgeLawDesk.dirichlet_lift([edited(value=np.zeros(3))], fes),
         "A boundary value must be a number or a coefficient function, got array([0., 0., 0.])"),
        (lambda m, fes, u, v: EdgeLawDesk.dirichlet_lift(
            [edited(vector_value=(1.0, 2.0), components=(0.5,))], ng.VectorH1(m, dirichlet="left")),
         "bcs[0].components must be None or a tuple of component indices, got (0.5,)"),
        (lambda m, fes, u, v: EdgeLawDesk.dirichlet_lift(
            [edited(vector_value=(1.0, 2.0), components=(True,))], ng.VectorH1(m, dirichlet="left")),
         "bcs[0].components must be None or a tuple of component indices, got (True,)"),
        # the term builders
        (lambda m, fes, u, v: EdgeLawDesk.build_neumann_terms(0.5, m, v),
         "bcs must be a sequence of EdgeLaw records, got 0.5"),
        (lambda m, fes, u, v: EdgeLawDesk.build_pressure_terms([0.5], m, v),
         "bcs[0] must be an EdgeLaw, got 0.5"),
        (lambda m, fes, u, v: EdgeLawDesk.build_neumann_terms([], 0.5, v),
         "mesh must be an NGSolve Mesh, got 0.5"),
        (lambda m, fes, u, v: EdgeLawDesk.build_pressure_terms([], fes, v),
         "mesh must be an NGSolve Mesh, got <ngsolve.comp.H1"),
        (lambda m, fes, u, v: EdgeLawDesk.build_neumann_terms([], m, 0.5),
         "v must be a trial or test function (a CoefficientFunction), got 0.5"),
        (lambda m, fes, u, v: EdgeLawDesk.build_robin_terms([], m, None, v),
         "u must be a trial or test function (a CoefficientFunction), got None"),
        (lambda m, fes, u, v: EdgeLawDesk.build_robin_terms([edited(bc_type=None)], m, u, v),
         "bcs[0].bc_type must be an EdgeLawType, got None"),
    ],
)
def test_hostile_arguments_are_refused_naming_them(square, call, message):
    fes = ng.H1(square, order=1, dirichlet="left|right")
    u, v = fes.TnT()
    with pytest.raises(TypeError) as raised:
        call(square, fes, u, v)
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize(
    "law, message",
    [
        (edited(EdgeLaw(bc_type=NEUMANN, region="top"), region=0.5),
         "bcs[0].region must be a region's index or name, or a tuple of them, got 0.5"),
        (edited(EdgeLaw(bc_type=NEUMANN, region="top"), region_kind=1),
         "bcs[0].region_kind must be a RegionKind or None, got 1"),
        (edited(EdgeLaw(bc_type=NEUMANN, region="top"), vector_value=2.0),
         "bcs[0].vector_value must be a sequence of numbers, got 2.0"),
        (edited(EdgeLaw(bc_type=NEUMANN, region="top"), expression=bytearray(b"x")),
         "bcs[0].expression must be None, a text or a number, got bytearray(b'x')"),
    ],
    ids=["region", "region kind", "vector value", "expression"],
)
def test_a_condition_the_desk_cannot_read_leaves_its_term_out_in_words(square, tv, law, message,
                                                                     caplog):
    _, v = tv
    terms = EdgeLawDesk.build_neumann_terms([law, EdgeLaw(bc_type=NEUMANN, region="bottom",
                                                          value=2.0)], square, v)
    assert load_of(square, terms) == pytest.approx(2.0)
    (record,) = errors(caplog)
    assert type(record.exc_info[1]) is TypeError
    assert record.getMessage() == f"Error building Neumann term for region {law.region!r}: {message}"


HOSTILE_CALLS = """
import logging, math, random, sys
import numpy as np
import ngsolve as ng
from netgen.occ import OCCGeometry, Rectangle, X
from vantle.enums import EdgeLawType, RegionKind
from vantle.models.edge_law import EdgeLaw
from vantle.services.edge_law_desk import EdgeLawDesk

face = Rectangle(1, 1).Face()
face.edges.Min(X).name = "left"
face.edges.Max(X).name = "right"
mesh = ng.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.5))
scalar = ng.H1(mesh, order=1, dirichlet="left")
vector = ng.VectorH1(mesh, order=1, dirichlet="left")
u, v = scalar.TnT()
JUNK = [0.5, 1, 0, -1, 2**70, None, True, np.float64(0.5), np.int64(1), "abc", "", "left",
        b"left", bytearray(b"x"), memoryview(b"x"), [], [0.5], (1, 2), ("left", 0.5), {},
        {"a": 1}, np.zeros(3), np.array(1.0), object(), math.nan, math.inf, 1j, (),
        RegionKind.EDGE, RegionKind.POINT, "edge", iter([1]), mesh, scalar, u, v]
FIELDS = ["bc_type", "region", "region_kind", "value", "expression", "robin_coefficient",
          "vector_value", "components"]
PROPER = {"region": ["left", ("left", "right"), 1], "bc_type": list(EdgeLawType)}
OPERATIONS = {"resolve_expression": ["expression"], "_bc_value": ["bc"],
              "region_selector": ["mesh", "bc"], "dirichlet_lift": ["bcs", "fes"],
              "build_neumann_terms": ["bcs", "mesh", "v"],
              "build_pressure_terms": ["bcs", "mesh", "w"],
              "build_robin_terms": ["bcs", "mesh", "u", "v"]}
# The host's own texts, which name no argument.
BARE = ["not iterable", "cannot be interpreted as an integer", "ambiguous", "has no attribute",
        "incompatible function arguments", "null bytes", "compile()", "unsupported operand",
        "not subscriptable", "could not convert", "object is not callable"]
rng = random.Random(int(sys.argv[1]))


def hostile_law():
    law = EdgeLaw(bc_type=rng.choice(list(EdgeLawType)), region="left", value=1.0)
    for field in rng.sample(FIELDS, rng.randint(1, 2)):
        setattr(law, field, rng.choice(JUNK + PROPER.get(field, [])))
    return law


def argument(kind):
    if rng.random() < 0.4:
        return rng.choice(JUNK + [hostile_law()])
    proper = {"mesh": mesh, "fes": rng.choice([scalar, vector]), "u": u, "v": v,
              "w": vector.TestFunction(), "bc": hostile_law(),
              "bcs": [hostile_law() for _ in range(rng.randint(0, 2))],
              "expression": rng.choice(["x", "2*y", "1/0"])}
    return proper[kind]


class Collect(logging.Handler):
    def emit(self, record):
        if record.exc_info:
            answers.append(record.exc_info[1])


logger = logging.getLogger("vantle.services.edge_law_desk")
logger.addHandler(Collect())
logger.propagate = False
for _ in range(int(sys.argv[2])):
    name = rng.choice(list(OPERATIONS))
    args = [argument(kind) for kind in OPERATIONS[name]]
    answers = []
    try:
        getattr(EdgeLawDesk, name)(*args)
    except Exception as error:
        answers.append(error)
    for error in answers:
        # NGSolve's refusal of a law that does not fit the space names the dimensions.
        if type(error).__name__ == "NgException":
            continue
        text = str(error)
        if not isinstance(error, (TypeError, ValueError, SyntaxError, ZeroDivisionError)) or any(
                bare in text for bare in BARE):
            print("BARE", name, repr(args)[:300], type(error).__name__, text[:300], flush=True)
print("DONE", flush=True)
"""


@pytest.mark.parametrize("seed", range(2))
def test_hostile_calls_are_answered_in_the_desks_words(seed):
    done = run_alone([sys.executable, "-c", HOSTILE_CALLS, str(seed), "300"], timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert lines[-1:] == ["DONE"]
    assert lines[:-1] == []
