"""Validation never rejects what the solvers handle: a valid model of every registered physics
passes both checks, then builds and solves to its closed-form answer."""
import importlib.util

import ngsolve as ngs
import pytest
from netgen.occ import X, Y, Box, Circle, MoveTo, Rectangle

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, PlaneMode
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import (
    CustomParameters,
    ElasticSolidParameters,
    HelmholtzParameters,
    PlateParameters,
    ShellParameters,
)
from vantle.models.sim_deck import SimDeck
from vantle.physics import is_registered
from vantle.services.basis_factory import BasisFactory
from vantle.services.deck_auditor import DeckAuditor
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.formulations.registry import build_spec_for
from vantle.services.grid_factory import GridFactory

D2, D3, SHELL = FemDimension.DIM_2D, FemDimension.DIM_3D, FemDimension.SHELL
NEUMANN = EdgeLawType.NEUMANN


def forms_module(formulation_type):
    """Skips until the physics and its weak forms are part of the package."""
    pytest.importorskip(f"vantle.physics.{formulation_type}")
    pytest.importorskip(f"vantle.services.formulations.{formulation_type}")
    assert is_registered(formulation_type)


def validated_solution(model, mesh):
    """Derives the Dirichlet lists, checks the model and its regions, then solves statically."""
    DeckAuditor.sync_dirichlet_boundaries(model)
    assert DeckAuditor.validate(model) == []
    assert DeckAuditor.validate_regions_against_mesh(model, mesh) == []
    formulation = model.formulation
    fes = BasisFactory.build_fespace(model.function_space, mesh, formulation.formulation_type,
                                     domain_name=formulation.domain_name(model.dimension))
    return solve(model, fes)


def solve(model, fes):
    """Through the equation builder and the static solve service once they are part of the
    package, else from the formulation's builders directly (every support here fixes zero)."""
    services = ("vantle.services.equation_builder", "vantle.services.steady_runner")
    if all(importlib.util.find_spec(name) for name in services):
        from vantle.models.study_settings import StaticStudySettings
        from vantle.services.equation_builder import EquationBuilder
        from vantle.services.steady_runner import SteadyRunner

        forms = EquationBuilder().build_forms(model, fes)
        return SteadyRunner().solve(fes, forms, StaticStudySettings(inverse="umfpack")).gridfunction
    forms = build_spec_for(model.formulation.formulation_type).build(model, fes, EdgeLawDesk())
    forms.bilinear_form.Assemble()
    forms.linear_form.Assemble()
    gf = ngs.GridFunction(fes)
    inverse = forms.bilinear_form.mat.Inverse(fes.FreeDofs(), inverse="umfpack")
    gf.vec.data = inverse * forms.linear_form.vec
    return gf


def rectangle(width, height, name="body"):
    face = Rectangle(width, height).Face()
    face.name = name
    face.edges.Min(X).name = "left"
    face.edges.Max(X).name = "right"
    face.edges.Min(Y).name = "bottom"
    face.edges.Max(Y).name = "top"
    return face


def test_plate_clamped_disc():
    forms_module("plate")
    from vantle.physics.plate import plate_function_space

    R, q = 1.0, 1.0e4
    params = PlateParameters(E=2.1e11, nu=0.3, thickness=0.05, pressure=q)
    disc = Circle((0, 0), R).Face()
    disc.name = "disc"
    disc.edges.name = "rim"
    mesh = GridFactory.build_mesh_from_geo2d(disc, GridSpec(maxh=0.3, curvature_order=3))
    model = SimDeck(dimension=D2, function_space=plate_function_space(3),
                    grid_spec=GridSpec(maxh=0.3, curvature_order=3),
                    formulation=PhysicsRecipe(formulation_type="plate", parameters=params,
                                              domain="disc"),
                    edge_laws=[EdgeLaw(name="clamped", region="rim")])
    gf = validated_solution(model, mesh)
    D = params.E * params.thickness**3 / (12 * (1 - params.nu**2))
    kGt = params.shear_correction * params.E / (2 * (1 + params.nu)) * params.thickness
    centre = gf.components[0](mesh(0, 0))
    assert centre == pytest.approx(q * R**4 / (64 * D) + q * R**2 / (4 * kGt), rel=0.02)


def test_helmholtz_static_source_between_two_walls():
    forms_module("helmholtz")
    mesh = GridFactory.build_mesh_from_geo2d(rectangle(1.0, 0.5), GridSpec(maxh=0.25))
    model = SimDeck(dimension=D2, function_space=BasisSpec(order=2, is_complex=True),
                    formulation=PhysicsRecipe(formulation_type="helmholtz",
                                              parameters=HelmholtzParameters(source=2.0)),
                    edge_laws=[EdgeLaw(region=("left", "right")),
                               EdgeLaw(bc_type=NEUMANN, region="top", value=0.0)])
    gf = validated_solution(model, mesh)
    # omega = 0: -p'' = 2 with p = 0 at both walls gives p = x (1 - x), which order 2 holds exactly
    for x in (0.25, 0.5, 0.8):
        assert gf(mesh(x, 0.3)) == pytest.approx(x * (1 - x), abs=1e-9)


def test_custom_poisson_between_two_walls():
    forms_module("custom")
    mesh = GridFactory.build_mesh_from_geo2d(rectangle(1.0, 0.5), GridSpec(maxh=0.25))
    model = SimDeck(dimension=D2, function_space=BasisSpec(order=2),
                    formulation=PhysicsRecipe(parameters=CustomParameters(),
                                              custom_bilinear_form="grad(u)*grad(v)*dx",
                                              custom_linear_form="2*v*dx"),
                    edge_laws=[EdgeLaw(region=("left", "right"))])
    gf = validated_solution(model, mesh)
    for x in (0.25, 0.5, 0.8):
        assert gf(mesh(x, 0.3)) == pytest.approx(x * (1 - x), abs=1e-9)


# A bar without lateral contraction (nu = 0) clamped at x = 0 and pulled at x = L stretches
# uniformly: u_x = sigma x / E, which the clamp does not disturb.
E, SIGMA, L = 2.0e5, 50.0, 2.0


@pytest.mark.parametrize("dimension", [D3, D2])
def test_elastic_solid_bar_in_tension(dimension):
    forms_module("elastic_solid")
    if dimension == D3:
        box = Box((0, 0, 0), (L, 1, 1))
        box.solids[0].name = "bar"
        box.faces.Min(X).name = "fixed"
        box.faces.Max(X).name = "pulled"
        mesh = GridFactory.build_mesh_from_geo3d(box, GridSpec(maxh=0.6))
        traction, point = (SIGMA, 0.0, 0.0), (L, 0.5, 0.5)
        params = ElasticSolidParameters(E=E, nu=0.0, density=1.0)
    else:
        face = rectangle(L, 1.0, name="bar")
        face.edges.Min(X).name, face.edges.Max(X).name = "fixed", "pulled"
        mesh = GridFactory.build_mesh_from_geo2d(face, GridSpec(maxh=0.5))
        traction, point = (SIGMA, 0.0), (L, 0.5)
        params = ElasticSolidParameters(E=E, nu=0.0, density=1.0, plane_mode=PlaneMode.PLANE_STRESS)
    model = SimDeck(dimension=dimension,
                    function_space=BasisSpec(space_type=FunctionSpaceType.VECTOR_H1, order=2),
                    formulation=PhysicsRecipe(formulation_type="elastic_solid", parameters=params),
                    edge_laws=[EdgeLaw(region="fixed"),
                               EdgeLaw(bc_type=NEUMANN, region="pulled", vector_value=traction)])
    gf = validated_solution(model, mesh)
    u = gf(mesh(*point))
    assert u[0] == pytest.approx(SIGMA * L / E, rel=1e-6)
    assert max(abs(c) for c in u[1:]) < 1e-9 * SIGMA * L / E


def test_shell_strip_in_tension():
    forms_module("shell")
    from vantle.physics.shell import shell_function_space

    t, N = 0.01, 5.0  # thickness, line force per unit length of the pulled edge
    strip = MoveTo(0, 0).Rectangle(L, 1.0).Face()
    strip.name = "strip"
    strip.edges.Min(X).name = "fixed"
    strip.edges.Max(X).name = "pulled"
    grid = GridSpec(maxh=0.5, curvature_order=3)
    mesh = GridFactory.build_mesh_from_geo3d([strip], grid)
    model = SimDeck(dimension=SHELL, function_space=shell_function_space(3), grid_spec=grid,
                    formulation=PhysicsRecipe(formulation_type="shell",
                                              parameters=ShellParameters(E=E, nu=0.0, thickness=t)),
                    edge_laws=[EdgeLaw(name="clamped", region="fixed"),
                               EdgeLaw(bc_type=NEUMANN, region="pulled", vector_value=(N, 0.0, 0.0))])
    gf = validated_solution(model, mesh)
    ux, uy, uz = (gf.components[i](mesh(L, 0.5, 0.0)) for i in range(3))
    assert ux == pytest.approx(N * L / (E * t), rel=1e-4)
    assert abs(uy) + abs(uz) < 1e-6 * N * L / (E * t)
