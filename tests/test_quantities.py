"""Engineering quantities against closed forms: frequencies in Hz, von Mises stress, field maxima,
point values, sweep responses and sound pressure levels."""
import math
import re

import ngsolve as ngs
import numpy as np
import pytest
from netgen.occ import Box, Circle, Glue, OCCGeometry, Rectangle, X, Y, Z

from vantle.enums import EdgeLawType, FemDimension, PlaneMode
from vantle.facades.plate_desk import PlateDesk
from vantle.facades.sound_desk import SoundDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import PLATE_DEFLECTION, ElasticSolidParameters
from vantle.models.run_outcome import FrequencySweepResult, ModalResult, StaticResult
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import (
    FrequencySweepStudySettings,
    ModalStudySettings,
    StaticStudySettings,
)
from vantle.quantities import (
    REFERENCE_PRESSURE,
    field_maximum,
    natural_frequencies_hz,
    response_at,
    sound_pressure_level,
    value_at,
    von_mises,
)
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.formulations import elastic_solid
from vantle.services.formulations.registry import STRESS
from vantle.services.harmonic_scanner import HarmonicScanner
from vantle.services.mode_finder import ModeFinder
from vantle.services.steady_runner import SteadyRunner


def built(model, geometry):
    managed = DeckKeeper().build_model(model, geo=geometry)
    assert managed is not None
    return managed


def unit_square(maxh):
    return ngs.Mesh(OCCGeometry(Rectangle(1, 1).Face(), dim=2).GenerateMesh(maxh=maxh))


# ---------------------------------------------------------------------------------------------
# Natural frequencies


@pytest.mark.parametrize("eigenvalues, hertz", [
    ([(2 * math.pi * 10.0) ** 2, (2 * math.pi * 25.5) ** 2], [10.0, 25.5]),
    ([0.0], [0.0]),
    ([-(2 * math.pi) ** 2], [-1.0]),  # a negative eigenvalue keeps its sign
    ([], []),
])
def test_natural_frequencies_of_eigenvalues(eigenvalues, hertz):
    assert natural_frequencies_hz(eigenvalues) == pytest.approx(hertz, rel=1e-15)
    result = ModalResult(eigenvalues=eigenvalues, eigenvectors=[], num_converged=len(eigenvalues))
    assert natural_frequencies_hz(result) == pytest.approx(hertz, rel=1e-15)


def test_simply_supported_plate_first_frequency_in_hz():
    # f11 = (pi / a^2) sqrt(D / (rho t)) for a simply supported square plate, thin enough (t/a =
    # 1/100) for the Mindlin correction to stay below 1e-4.
    side, t, e, nu, rho = 1.0, 0.01, 210e9, 0.3, 7850.0
    face = Rectangle(side, side).Face()
    face.edges.name = "rim"
    model = (PlateDesk("p", E=e, nu=nu, thickness=t, density=rho, grid_spec=GridSpec(maxh=0.2))
             .hard_simply_support("rim").build())
    managed = built(model, face)
    modes = ModeFinder().solve(managed.sim_deck, managed.fes, managed.assembled_forms,
                               ModalStudySettings(num_modes=2))
    rigidity = e * t**3 / (12 * (1 - nu**2))
    closed_form = math.pi / side**2 * math.sqrt(rigidity / (rho * t))
    assert natural_frequencies_hz(modes)[0] == pytest.approx(closed_form, rel=2e-3)


# ---------------------------------------------------------------------------------------------
# Von Mises stress

SIGMA, E, NU = 50.0e6, 200.0e9, 0.3


def tension_bar(plane_mode):
    """A bar pulled by SIGMA at x = L with symmetry supports (ux = 0 at x = 0, uy = 0 at y = 0,
    uz = 0 at z = 0): a uniaxial stress state that order 1 reproduces exactly."""
    if plane_mode is None:
        box = Box((0, 0, 0), (2.0, 0.5, 0.5))
        for axis, low, high in ((X, "xmin", "xmax"), (Y, "ymin", "ymax"), (Z, "zmin", "zmax")):
            box.faces.Min(axis).name, box.faces.Max(axis).name = low, high
        mesh = ngs.Mesh(OCCGeometry(box).GenerateMesh(maxh=0.5))
        fes = ngs.VectorH1(mesh, order=1, dirichletx="xmin", dirichlety="ymin", dirichletz="zmin")
        load, dimension, params = (SIGMA, 0.0, 0.0), FemDimension.DIM_3D, ElasticSolidParameters(E=E, nu=NU)
    else:
        face = Rectangle(2.0, 0.5).Face()
        face.edges.Min(X).name, face.edges.Max(X).name = "xmin", "xmax"
        face.edges.Min(Y).name, face.edges.Max(Y).name = "ymin", "ymax"
        mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.5))
        fes = ngs.VectorH1(mesh, order=1, dirichletx="xmin", dirichlety="ymin")
        load, dimension = (SIGMA, 0.0), FemDimension.DIM_2D
        params = ElasticSolidParameters(E=E, nu=NU, plane_mode=plane_mode)
    model = SimDeck(dimension=dimension,
                    formulation=PhysicsRecipe(formulation_type="elastic_solid", parameters=params),
                    edge_laws=[EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="xmax", vector_value=load)])
    forms = elastic_solid.build_forms(model, fes, EdgeLawDesk())
    forms.bilinear_form.Assemble()
    forms.linear_form.Assemble()
    gf = ngs.GridFunction(fes)
    gf.vec.data = forms.bilinear_form.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky") * forms.linear_form.vec
    return model, gf, mesh


@pytest.mark.parametrize("plane_mode, factor", [
    (None, 1.0),  # 3D: the axial stress itself
    (PlaneMode.PLANE_STRESS, 1.0),
    (PlaneMode.PLANE_STRAIN, math.sqrt(1 - NU + NU**2)),  # szz = nu sxx joins in
])
def test_von_mises_of_a_bar_in_tension(plane_mode, factor):
    model, gf, mesh = tension_bar(plane_mode)
    stress = elastic_solid.build_stress(model, gf)[STRESS]
    equivalent = von_mises(stress)
    for point in [(0.3, 0.1, 0.2), (1.7, 0.4, 0.45)]:
        where = mesh(*point[: mesh.dim])
        assert equivalent(where) == pytest.approx(factor * SIGMA, rel=1e-8)
        assert von_mises(stress(where)) == pytest.approx(factor * SIGMA, rel=1e-8)


S, T = 120.0, 35.0


@pytest.mark.parametrize("stress, options, expected", [
    ([[S, 0, 0], [0, 0, 0], [0, 0, 0]], {}, S),
    ([S, 0, 0, 0, 0, 0, 0, 0, 0], {}, S),  # flat, as a point evaluation gives it
    ([[0, T, 0], [T, 0, 0], [0, 0, 0]], {}, math.sqrt(3) * T),  # pure shear
    ([[S, 0, 0], [0, S, 0], [0, 0, S]], {}, 0.0),  # hydrostatic
    ([[S, 0], [0, 0]], {"plane_mode": PlaneMode.PLANE_STRESS}, S),
    ([S, 0, 0, 0], {"plane_mode": "plane_strain", "nu": NU}, S * math.sqrt(1 - NU + NU**2)),
    ([[S, 0], [0, -S]], {"plane_mode": "plane_strain", "nu": NU}, math.sqrt(3) * S),  # szz = 0
    # The incompressible limit: szz = S / 2, so (S, 0, S/2) gives sqrt(3) / 2 S.
    ([[S, 0], [0, 0]], {"plane_mode": PlaneMode.PLANE_STRAIN, "nu": 0.5}, math.sqrt(0.75) * S),
    ([[S, 0], [0, 0]], {"plane_mode": PlaneMode.PLANE_STRAIN, "nu": np.float64(0.5)},
     math.sqrt(0.75) * S),
])
def test_von_mises_of_arrays_and_tensor_fields(stress, options, expected):
    assert von_mises(stress, **options) == pytest.approx(expected, abs=1e-9 * S)
    values = np.array(stress, dtype=float)
    shape = (2, 2) if values.size == 4 else (3, 3)
    field = ngs.CF(tuple(values.ravel()), dims=shape)
    assert von_mises(field, **options)(unit_square(1.0)(0.3, 0.3)) == pytest.approx(expected, abs=1e-9 * S)
    stacked = von_mises(np.stack([values, 2 * values]), **options)
    assert stacked == pytest.approx([expected, 2 * expected], abs=1e-9 * S)


@pytest.mark.parametrize("stress, options, error, text", [
    ([[S, 0], [0, 0]], {}, ValueError, "needs plane_mode"),
    ([[S, 0], [0, 0]], {"plane_mode": PlaneMode.PLANE_STRAIN}, ValueError, "needs Poisson's ratio nu"),
    ([[S, 0, 0], [0, 0, 0], [0, 0, 1j]], {}, TypeError, "complex"),
    ([S, 0, 0], {}, ValueError, "shape"),
    (ngs.CF((S, 0, 0)), {}, ValueError, "3 x 3 or 2 x 2"),
    (ngs.CF((S, 0, 0, 1j), dims=(2, 2)), {"plane_mode": "plane_stress"}, TypeError, "complex"),
    # Poisson's ratio lies in (-1, 0.5], and a flag is not a ratio of 1.
    ([[S, 0], [0, 0]], {"plane_mode": PlaneMode.PLANE_STRAIN, "nu": 0.7}, ValueError,
     re.escape("nu must be in (-1, 0.5], got 0.7")),
    ([[S, 0], [0, 0]], {"plane_mode": PlaneMode.PLANE_STRAIN, "nu": 0.5000001}, ValueError,
     re.escape("nu must be in (-1, 0.5], got 0.5000001")),
    (ngs.CF((S, 0, 0, 0), dims=(2, 2)), {"plane_mode": PlaneMode.PLANE_STRAIN, "nu": -1.0},
     ValueError, re.escape("nu must be in (-1, 0.5], got -1.0")),
    ([[S, 0], [0, 0]], {"plane_mode": PlaneMode.PLANE_STRAIN, "nu": True}, TypeError,
     "nu must be a real number, got True"),
    ([[S, 0], [0, 0]], {"plane_mode": PlaneMode.PLANE_STRAIN, "nu": 0.3j}, TypeError,
     "nu must be a real number, got 0.3j"),
    ([[S, 0], [0, 0]], {"plane_mode": PlaneMode.PLANE_STRAIN, "nu": "soft"}, TypeError,
     "nu must be a real number, got 'soft'"),
])
def test_von_mises_refuses(stress, options, error, text):
    with pytest.raises(error, match=text):
        von_mises(stress, **options)


# ---------------------------------------------------------------------------------------------
# Maximum of a field


def clamped_circular_plate():
    radius, t, q = 0.5, 0.02, 1.0e4
    disc = Circle((0, 0), radius).Face()
    disc.edges.name = "rim"
    model = (PlateDesk("disc", thickness=t, order=3, grid_spec=GridSpec(maxh=radius / 4, curvature_order=3))
             .set_pressure(q).clamp("rim").build())
    managed = built(model, disc)
    result = SteadyRunner().solve(managed.fes, managed.assembled_forms, StaticStudySettings())
    p = model.formulation.parameters
    rigidity = p.E * t**3 / (12 * (1 - p.nu**2))
    shear = p.shear_correction * p.E / (2 * (1 + p.nu)) * t
    centre = q * radius**4 / (64 * rigidity) + q * radius**2 / (4 * shear)
    return managed, result, radius, centre


def test_maximum_deflection_of_a_clamped_circular_plate_is_the_closed_form_at_the_centre():
    managed, result, radius, closed_form = clamped_circular_plate()
    value, where = field_maximum(result, component=PLATE_DEFLECTION)
    assert value == pytest.approx(closed_form, rel=1e-3)
    assert math.hypot(*where) < 0.02 * radius
    # The search finds the field's own maximum: at least the value at the centre.
    assert value >= value_at(result, (0.0, 0.0), component=PLATE_DEFLECTION) - 1e-15 * value


def peak(centre):
    """1 - |x - c|^2: its maximum 1 lies at c."""
    return 1 - sum((coordinate - c) ** 2 for coordinate, c in zip((ngs.x, ngs.y, ngs.z), centre))


def surface_mesh():
    return ngs.Mesh(OCCGeometry(Box((0, 0, 0), (1, 1, 1)).faces.Min(Z)).GenerateMesh(maxh=0.5))


@pytest.mark.parametrize("mesh_of, centre", [
    # Two coarse triangles: the peak lies deep inside an element, between lattice points.
    (lambda: unit_square(2.0), (0.3137, 0.6071)),
    (lambda: ngs.Mesh(OCCGeometry(Box((0, 0, 0), (1, 1, 1))).GenerateMesh(maxh=0.6)),
     (0.4123, 0.5711, 0.3319)),
    (surface_mesh, (0.2719, 0.6473, 0.0)),  # a surface in space: its boundary elements
])
def test_maximum_inside_an_element_is_found_to_the_closed_form(mesh_of, centre):
    mesh = mesh_of()
    space = ngs.H1(mesh, order=2) if mesh.ne else ngs.H1(mesh, order=2, definedon=mesh.Boundaries(".*"))
    gf = ngs.GridFunction(space)
    gf.Set(peak(centre), definedon=mesh.Boundaries(".*")) if not mesh.ne else gf.Set(peak(centre))
    value, where = field_maximum(gf)
    assert value == pytest.approx(1.0, abs=1e-12)
    assert np.allclose(where, centre[: mesh.dim], atol=1e-5)
    # The same field as a coefficient function, on the mesh given.
    assert field_maximum(peak(centre), mesh)[0] == pytest.approx(1.0, abs=1e-12)


def two_regions():
    a = Rectangle(1, 1).Face()
    b = Rectangle(1, 1).Face().Move((1, 0, 0))
    a.faces.name, b.faces.name = "a", "b"
    return ngs.Mesh(OCCGeometry(Glue([a, b]), dim=2).GenerateMesh(maxh=0.3))


@pytest.mark.parametrize("region, value, where", [
    (None, 1.0, (0.25, 0.5)),
    ("a", 1.0, (0.25, 0.5)),
    ("b", 1 - 0.75**2, (1.0, 0.5)),  # the region's own maximum, on its edge
    (["a", "b"], 1.0, (0.25, 0.5)),
])
def test_maximum_over_a_region(region, value, where):
    mesh = two_regions()
    found, point = field_maximum(peak((0.25, 0.5)), mesh, region=region)
    assert found == pytest.approx(value, abs=1e-9)
    assert np.allclose(point, where, atol=1e-4)
    if region is not None:
        assert field_maximum(peak((0.25, 0.5)), mesh, region=mesh.Materials("b" if region == "b" else ".*"))[0] == pytest.approx(value, abs=1e-9)


@pytest.mark.parametrize("field, options, error, text", [
    ("complex", {}, TypeError, "real scalar"),
    ("vector", {}, TypeError, "real scalar"),
    ("cf", {}, TypeError, "pass mesh="),
    ("scalar", {"region": "nowhere"}, ValueError, "no element in region 'nowhere'"),
    ("scalar", {"samples": 0}, ValueError, "from 1 to 64"),
    ("scalar", {"samples": 2.5}, TypeError, "integer"),
    ("scalar", {"samples": np.int64(65)}, ValueError, r"from 1 to 64, got np.int64\(65\)"),
    ("scalar", {"samples": 10**400}, ValueError, "from 1 to 64, got 1000"),
    ("product", {}, ValueError, "pass component="),
    ("scalar", {"component": 0}, ValueError, "has none"),
    ("product", {"component": True}, TypeError, "component must be an integer, got True"),
    ("product", {"component": 0.0}, TypeError, "component must be an integer, got 0.0"),
])
def test_field_maximum_refuses(field, options, error, text):
    mesh = unit_square(0.5)
    fields = {
        "complex": ngs.GridFunction(ngs.H1(mesh, order=1, complex=True)),
        "vector": ngs.GridFunction(ngs.VectorH1(mesh, order=1)),
        "cf": ngs.x,
        "scalar": ngs.GridFunction(ngs.H1(mesh, order=1)),
        "product": ngs.GridFunction(ngs.H1(mesh, order=1) * ngs.H1(mesh, order=1)),
    }
    with pytest.raises(error, match=text):
        field_maximum(fields[field], **options)


def test_field_maximum_takes_a_numpy_integer_of_samples():
    field = ngs.GridFunction(ngs.H1(unit_square(0.5), order=2))
    field.Set(1 - (ngs.x - 0.3) ** 2 - (ngs.y - 0.6) ** 2)
    assert field_maximum(field, samples=np.int64(4)) == field_maximum(field, samples=4)


# ---------------------------------------------------------------------------------------------
# Values at points and sweep responses


def test_value_at_points():
    mesh = unit_square(0.3)
    scalar = ngs.GridFunction(ngs.H1(mesh, order=3))
    scalar.Set(ngs.x**3 - 2 * ngs.x * ngs.y)
    vector = ngs.GridFunction(ngs.VectorH1(mesh, order=2))
    vector.Set((ngs.x * ngs.y, 1 - ngs.y**2))
    assert value_at(scalar, (0.3, 0.7)) == pytest.approx(0.3**3 - 2 * 0.3 * 0.7, abs=1e-13)
    assert value_at(StaticResult(gridfunction=scalar, residual_norm=0.0), (0.3, 0.7, 0.0)) == pytest.approx(-0.393, abs=1e-13)
    assert value_at(vector, (0.5, 0.5)) == pytest.approx((0.25, 0.75), abs=1e-13)
    assert value_at(ngs.x + 1j * ngs.y, (0.25, 0.5), mesh) == pytest.approx(0.25 + 0.5j)


@pytest.mark.parametrize("point, error, text", [
    ((1.5, 0.5), ValueError, "outside the mesh"),
    ((0.5, 0.5, 1.0), ValueError, "has 2 coordinates"),
    ((0.5,), ValueError, "has 2 coordinates"),
    ((float("nan"), 0.5), ValueError, "finite"),
    ((True, 0.5), TypeError, "point must hold real numbers, got True"),
    ((0.5, 0.5j), TypeError, "point must hold real numbers, got 0.5j"),
])
def test_value_at_refuses(point, error, text):
    gf = ngs.GridFunction(ngs.H1(unit_square(0.5), order=1))
    with pytest.raises(error, match=text):
        value_at(gf, point)


def constant_sweep(values, frequencies):
    mesh = unit_square(0.5)
    space = ngs.H1(mesh, order=1, complex=True) * ngs.H1(mesh, order=1, complex=True)
    results = []
    for value in values:
        gf = ngs.GridFunction(space)
        gf.components[0].Set(value)
        gf.components[1].Set(2 * value)
        results.append(StaticResult(gridfunction=gf, residual_norm=0.0))
    return FrequencySweepResult(frequencies=frequencies, results=results)


def test_response_at_picks_a_component_at_every_frequency():
    values = [1 + 2j, -0.5j, 3.0]
    sweep = constant_sweep(values, [10.0, 20.0, 30.0])
    response = response_at(sweep, (0.4, 0.6), component=1)
    assert response.dtype == np.complex128
    assert response == pytest.approx([2 * v for v in values], abs=1e-14)
    assert response_at(sweep, (0.4, 0.6), component=0) == pytest.approx(values, abs=1e-14)
    # NGSolve evaluates a product space's solution as a whole to 0: a component must be named.
    with pytest.raises(ValueError, match="has 2 components: pass component="):
        response_at(sweep, (0.4, 0.6))
    assert response_at(FrequencySweepResult(frequencies=[], results=[]), (0, 0)).shape == (0,)


def test_matched_duct_response_has_unit_magnitude_at_every_frequency():
    # A duct driven by p = 1 at its inlet and closed by its characteristic impedance carries the
    # plane wave exp(-ikx): |p| = 1 everywhere, phase -kx.
    length, speed, density = 1.0, 343.0, 1.225
    duct = Rectangle(length, 0.2).Face()
    duct.edges.Min(X).name, duct.edges.Max(X).name = "inlet", "outlet"
    duct.edges.Min(Y).name = duct.edges.Max(Y).name = "wall"
    model = (SoundDesk("duct", FemDimension.DIM_2D, speed, density, order=4, grid_spec=GridSpec(maxh=0.1))
             .add_sound_soft_wall("inlet", 1.0).add_sound_hard_wall("wall")
             .add_impedance_boundary("outlet", density * speed).build())
    managed = built(model, duct)
    frequencies = [100.0, 250.0, 400.0]
    sweep = HarmonicScanner().solve(managed.sim_deck, managed.fes,
                                    FrequencySweepStudySettings(frequencies=frequencies))
    x = 0.63
    response = response_at(sweep, (x, 0.1))
    assert np.abs(response) == pytest.approx(np.ones(3), abs=1e-5)
    expected = np.exp(-1j * 2 * np.pi * np.array(frequencies) / speed * x)
    assert response == pytest.approx(expected, abs=1e-5)


# ---------------------------------------------------------------------------------------------
# Sound pressure level


@pytest.mark.parametrize("pressure", [True, np.array([1.0, True], dtype=object), "1", None, 10**400],
                         ids=["flag", "object array", "text", "None", "huge int"])
def test_sound_pressure_level_takes_numbers_only(pressure):
    with pytest.raises(TypeError, match="^pressure must be a number, numbers or a coefficient "
                                        "function, got "):
        sound_pressure_level(pressure)


@pytest.mark.parametrize("pressure, options, level", [
    (1.0, {}, 93.97940008672037),  # 20 log10(1 / 20e-6)
    (REFERENCE_PRESSURE, {}, 0.0),
    (2.0, {}, 93.97940008672037 + 20 * math.log10(2)),
    (3 + 4j, {}, 20 * math.log10(5 / 20e-6)),
    (-1.0, {}, 93.97940008672037),
    (math.sqrt(2), {"peak": True}, 93.97940008672037),  # a peak amplitude of sqrt(2) Pa is 1 Pa rms
    (0.0, {}, -math.inf),
])
def test_sound_pressure_level(pressure, options, level):
    assert sound_pressure_level(pressure, **options) == pytest.approx(level, abs=1e-12)
    assert sound_pressure_level([pressure, pressure], **options) == pytest.approx([level, level], abs=1e-12)
    if level != -math.inf:
        field = sound_pressure_level(ngs.CF(pressure), **options)
        assert field(unit_square(1.0)(0.5, 0.5)) == pytest.approx(level, abs=1e-12)
