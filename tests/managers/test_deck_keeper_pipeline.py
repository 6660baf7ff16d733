"""Models built through the manager with the library's own services, solved against closed forms."""

import ngsolve as ngs
import pytest
from netgen.occ import X, Y, Circle, MoveTo, OCCGeometry, Rectangle

from vantle.enums import EdgeLawType, FemDimension
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import CustomParameters, PlateParameters, ShellParameters
from vantle.models.sim_deck import SimDeck

from .conftest import Recorder


def needs(formulation_type):
    pytest.importorskip(f"vantle.physics.{formulation_type}")
    pytest.importorskip(f"vantle.services.formulations.{formulation_type}")


def solve(mm):
    """Assembles the model's forms and solves them with their Dirichlet lift."""
    forms, fes = mm.assembled_forms, mm.fes
    a, f = forms.bilinear_form, forms.linear_form
    a.Assemble()
    f.Assemble()
    gf = ngs.GridFunction(fes)
    if forms.dirichlet_lift is not None:
        gf.vec.data = forms.dirichlet_lift.vec
    residual = f.vec.CreateVector()
    residual.data = f.vec - a.mat * gf.vec
    gf.vec.data += a.mat.Inverse(fes.FreeDofs(), inverse="umfpack") * residual
    return gf


def built(model, **where):
    keeper = Recorder()
    mm = keeper.build_model(model, **where)
    assert [e for e in keeper.log if e[0] == "failed"] == []
    assert mm is not None and [e[0] for e in keeper.log if e[0] != "undo_redo"] == ["created", "mesh", "fes", "forms"]
    return mm


def test_plate_from_a_plane_geometry():
    needs("plate")
    from vantle.physics.plate import plate_function_space

    R, q = 1.0, 1.0e4
    params = PlateParameters(E=2.1e11, nu=0.3, thickness=0.05, pressure=q)
    disc = Circle((0, 0), R).Face()
    disc.name = "disc"
    disc.edges.name = "rim"
    model = SimDeck(dimension=FemDimension.DIM_2D, function_space=plate_function_space(3),
                    grid_spec=GridSpec(maxh=0.3, curvature_order=3),
                    formulation=PhysicsRecipe(formulation_type="plate", parameters=params, domain="disc"),
                    edge_laws=[EdgeLaw(region="rim")])
    mm = built(model, geo=disc)
    assert mm.mesh.dim == 2 and mm.sim_deck is model
    gf = solve(mm)
    D = params.E * params.thickness**3 / (12 * (1 - params.nu**2))
    kGt = params.shear_correction * params.E / (2 * (1 + params.nu)) * params.thickness
    centre = gf.components[0](mm.mesh(0, 0))
    assert centre == pytest.approx(q * R**4 / (64 * D) + q * R**2 / (4 * kGt), rel=0.02)


def test_shell_from_faces():
    needs("shell")
    from vantle.physics.shell import shell_function_space

    E, L, t, N = 2.0e5, 2.0, 0.01, 5.0
    strip = MoveTo(0, 0).Rectangle(L, 1.0).Face()
    strip.name = "strip"
    strip.edges.Min(X).name = "fixed"
    strip.edges.Max(X).name = "pulled"
    model = SimDeck(dimension=FemDimension.SHELL, function_space=shell_function_space(3),
                    grid_spec=GridSpec(maxh=0.5, curvature_order=3),
                    formulation=PhysicsRecipe(formulation_type="shell",
                                              parameters=ShellParameters(E=E, nu=0.0, thickness=t)),
                    edge_laws=[EdgeLaw(region="fixed"),
                               EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="pulled", vector_value=(N, 0.0, 0.0))])
    mm = built(model, geo=[strip])
    assert mm.mesh.dim == 3 and mm.mesh.ne == 0  # a surface mesh in space
    gf = solve(mm)
    ux = gf.components[0](mm.mesh(L, 0.5, 0.0))
    assert ux == pytest.approx(N * L / (E * t), rel=1e-4)


def test_prebuilt_mesh_with_prescribed_values():
    needs("custom")
    face = Rectangle(1.0, 0.5).Face()
    face.name = "body"
    face.edges.Min(X).name = "left"
    face.edges.Max(X).name = "right"
    face.edges.Min(Y).name = "bottom"
    face.edges.Max(Y).name = "top"
    netgen_mesh = OCCGeometry(face, dim=2).GenerateMesh(maxh=0.25)
    # -u'' = 2 with u = 1 on both walls: u = 1 + x (1 - x), which order 2 holds exactly.
    model = SimDeck(dimension=FemDimension.DIM_2D, function_space=BasisSpec(order=2),
                    formulation=PhysicsRecipe(parameters=CustomParameters(),
                                              custom_bilinear_form="grad(u)*grad(v)*dx",
                                              custom_linear_form="2*v*dx"),
                    edge_laws=[EdgeLaw(region=("left", "right"), value=1.0)])
    mm = built(model, prebuilt_mesh=netgen_mesh)
    assert isinstance(mm.mesh, ngs.Mesh)
    assert model.function_space.dirichlet_boundaries  # derived by the validation service on creation
    gf = solve(mm)
    for x in (0.0, 0.25, 0.5, 0.8):
        assert gf(mm.mesh(x, 0.3)) == pytest.approx(1 + x * (1 - x), abs=1e-9)


def test_missing_region_is_reported_by_the_real_check():
    needs("custom")
    face = Rectangle(1.0, 1.0).Face()
    face.edges.name = "edge"
    model = SimDeck(dimension=FemDimension.DIM_2D,
                    formulation=PhysicsRecipe(custom_bilinear_form="grad(u)*grad(v)*dx",
                                              custom_linear_form="v*dx"),
                    edge_laws=[EdgeLaw(region="nowhere")])
    keeper = Recorder()
    mm = keeper.create_model(model)
    assert mm is not None
    assert keeper.build_mesh(mm.model_id, geo=face) is False
    failed = [e for e in keeper.log if e[0] == "failed"]
    assert len(failed) == 1 and failed[0][1] == "Build Mesh" and "nowhere" in failed[0][2]
    assert mm.mesh is None


def test_a_model_file_with_a_null_size_is_refused_through_the_hook():
    needs("custom")
    model = SimDeck(formulation=PhysicsRecipe(custom_bilinear_form="u*v*dx", custom_linear_form="v*dx"))
    data = model.to_dict()
    data["grid_spec"]["maxh"] = None  # JSON null
    keeper = Recorder()
    assert keeper.create_model(SimDeck.from_dict(data)) is None
    assert [e[:3] for e in keeper.log if e[0] == "failed"] == [
        ("failed", "Create Model", "GridSpec maxh must be a real number, got None")]
