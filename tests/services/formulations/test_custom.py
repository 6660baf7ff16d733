"""Custom weak forms: texts evaluated by the restricted evaluator, solved with NGSolve directly."""
import subprocess
import sys

import ngsolve as ngs
import numpy as np
import pytest
from netgen.occ import Glue, OCCGeometry, Rectangle, X, Y

import vantle.physics.custom  # noqa: F401  (registers the formulation)
from vantle.enums import EdgeLawType, FemDimension
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import CustomParameters, HelmholtzParameters, ShellParameters
from vantle.models.sim_deck import SimDeck
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.formulations import build_spec_for, custom, helmholtz
from vantle.services.operator_sets import AssembledForms


def custom_model(bilinear="grad(u)*grad(v)*dx", linear="1*v*dx", edge_laws=(), domain=None, parameters=None,
                 dimension=FemDimension.DIM_2D):
    return SimDeck(
        dimension=dimension,
        formulation=PhysicsRecipe(parameters=parameters or CustomParameters(), custom_bilinear_form=bilinear,
                                  custom_linear_form=linear, domain=domain),
        edge_laws=list(edge_laws),
    )


def ones(fes):
    one = ngs.GridFunction(fes)
    mesh = fes.mesh
    # A surface mesh in space has boundary elements only.
    one.Set(1, definedon=mesh.Materials(".*") if mesh.ne else mesh.Boundaries(".*"))
    return one.vec


def linear_value(model, fes):
    """The assembled linear form applied to the constant 1."""
    forms = custom.build_forms(model, fes, EdgeLawDesk())
    forms.linear_form.Assemble()
    return ngs.InnerProduct(forms.linear_form.vec, ones(fes))


def bilinear_value(model, fes):
    """The assembled bilinear form applied to the constant 1 twice."""
    forms = custom.build_forms(model, fes, EdgeLawDesk())
    forms.bilinear_form.Assemble()
    return ngs.InnerProduct(forms.bilinear_form.mat * ones(fes), ones(fes))


@pytest.fixture(scope="module")
def square():
    face = Rectangle(1, 1).Face()
    face.edges.Min(X).name = "left"
    face.edges.Max(X).name = "right"
    face.edges.Min(Y).name = "bottom"
    face.edges.Max(Y).name = "top"
    return ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.2))


# ---------------------------------------------------------------------------------------------
# The same problem as the Helmholtz static forms


@pytest.mark.parametrize(
    "dirichlet, laws",
    [
        (".*", []),
        ("bottom", [EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="left", value=2.0),
                    EdgeLaw(bc_type=EdgeLawType.ROBIN, region="right", robin_coefficient=3.0, value=1.5)]),
    ],
    ids=["dirichlet everywhere", "neumann and robin"],
)
def test_poisson_equals_the_helmholtz_static_solve(square, dirichlet, laws):
    fes = ngs.H1(square, order=3, dirichlet=dirichlet)

    def solve(forms):
        assert isinstance(forms, AssembledForms) and forms.dirichlet_lift is None
        forms.bilinear_form.Assemble()
        forms.linear_form.Assemble()
        gf = ngs.GridFunction(fes)
        gf.vec.data = forms.bilinear_form.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky") * forms.linear_form.vec
        return gf.vec.FV().NumPy().copy()

    ours = solve(custom.build_forms(custom_model(edge_laws=laws), fes, EdgeLawDesk()))
    acoustic = SimDeck(dimension=FemDimension.DIM_2D, edge_laws=list(laws), formulation=PhysicsRecipe(
        formulation_type="helmholtz", parameters=HelmholtzParameters(source=1.0)))
    reference = solve(helmholtz.build_forms(acoustic, fes, EdgeLawDesk()))
    assert np.max(np.abs(reference)) > 0.01
    np.testing.assert_allclose(ours, reference, rtol=0, atol=1e-12 * np.max(np.abs(reference)))


# ---------------------------------------------------------------------------------------------
# Measures, regions and the namespace


@pytest.fixture(scope="module")
def lookalikes():
    """Faces 'a.b' ([0,1]^2) and 'aab' ([1,2]x[0,1]): a pattern 'a.b' would match both."""
    first = Rectangle(1, 1).Face()
    first.faces.name = "a.b"
    first.edges.Min(X).name = "edge(1)"
    second = Rectangle(1, 1).Face().Move((1, 0, 0))
    second.faces.name = "aab"
    second.edges.Max(X).name = "edge11"
    return ngs.Mesh(OCCGeometry(Glue([first, second]), dim=2).GenerateMesh(maxh=0.4))


@pytest.mark.parametrize(
    "linear, domain, expected",
    [
        ("v*dx", None, 2.0),
        ("1*v*dx('a.b')", None, 1.0),
        ("v*dx(\"aab\") + v*dx('a.b')", None, 2.0),
        ("v*ds", None, 7.0),  # the outline and the edge the faces share
        ("v*ds('edge(1)')", None, 1.0),
        ("x*v*dx('aab')", None, 1.5),
        ("(sin(x)**2 + cos(x)**2)*v*dx + exp(0*y)*sqrt(4)*v*ds('edge11')", None, 4.0),
        ("z*v*dx", None, 0.0),
        # The model's domain restricts dx, not a named region or the boundary.
        ("v*dx", "aab", 1.0),
        ("v*dx('a.b')", "aab", 1.0),
        ("v*ds", "aab", 7.0),
    ],
)
def test_measures_and_regions(lookalikes, linear, domain, expected):
    fes = ngs.H1(lookalikes, order=2)
    model = custom_model(linear=linear, domain=domain)
    assert linear_value(model, fes) == pytest.approx(expected, rel=1e-10, abs=1e-12)


@pytest.mark.parametrize(
    "field, text, kind, name, available",
    [
        ("custom_linear_form", "v*ds('rigth')", "edge", "rigth", ["edge(1)", "edge11", "default"]),
        ("custom_linear_form", "v*ds('edge(1)') + v*dx('a')", "face", "a", ["a.b", "aab"]),
        ("custom_bilinear_form", "u*v*dx('a.b') + u*v*ds('edge1')", "edge", "edge1",
         ["edge(1)", "edge11", "default"]),
        ("custom_bilinear_form", "u*v*dx('')", "face", "", ["a.b", "aab"]),
    ],
)
def test_a_region_the_mesh_lacks_is_named_with_those_it_has(lookalikes, field, text, kind, name,
                                                            available):
    # NGSolve would integrate over nothing and solve another problem without a word.
    model = custom_model(**{field.removeprefix("custom_").removesuffix("_form"): text})
    with pytest.raises(ValueError) as err:
        custom.build_forms(model, ngs.H1(lookalikes, order=1), EdgeLawDesk())
    assert str(err.value) == (f"{field} {text!r} names the {kind} region {name!r}, which the mesh "
                              f"does not have; its {kind} regions: {sorted(available)!r}")


def test_bilinear_measures(lookalikes):
    fes = ngs.H1(lookalikes, order=2)
    assert bilinear_value(custom_model(bilinear="u*v*dx('a.b') + 2*u*v*ds('edge11')"), fes) == pytest.approx(3.0)
    assert bilinear_value(custom_model(bilinear="grad(u)*grad(v)*dx"), fes) == pytest.approx(0.0, abs=1e-10)


def test_surface_mesh_in_space():
    # A shell model: dx integrates over the surface, ds along its edges, grad is tangential.
    face = Rectangle(2, 1).Face()
    face.name = "roof"
    face.edges.Min(X).name = "eave"
    mesh = ngs.Mesh(OCCGeometry(face).GenerateMesh(maxh=0.4))
    fes = ngs.H1(mesh, order=2)
    for linear, expected in [("v*dx", 2.0), ("v*dx('roof')", 2.0), ("v*ds", 6.0), ("v*ds('eave')", 1.0)]:
        model = custom_model(linear=linear, dimension=FemDimension.SHELL)
        assert linear_value(model, fes) == pytest.approx(expected, rel=1e-10)
    # There dx names faces and ds edges.
    for linear, kind, name, available in [("v*dx('rooф')", "face", "rooф", ["roof"]),
                                          ("v*ds('roof')", "edge", "roof", ["default", "eave"])]:
        model = custom_model(linear=linear, dimension=FemDimension.SHELL)
        with pytest.raises(ValueError) as err:
            linear_value(model, fes)
        assert str(err.value).endswith(f"names the {kind} region {name!r}, which the mesh does not "
                                       f"have; its {kind} regions: {available!r}")
    bilinear = custom_model(bilinear="grad(u)*grad(v)*dx", dimension=FemDimension.SHELL)
    assert bilinear_value(bilinear, fes) == pytest.approx(0.0, abs=1e-10)


# ---------------------------------------------------------------------------------------------
# Texts that are not forms


NOT_BILINEAR = "it is not linear in the trial function u and the test function v"
NOT_LINEAR = "it is not linear in the test function v"


def refusal(field, kind, text):
    return f"{field} {text!r} is not a {kind} form: "


@pytest.mark.parametrize(
    "text, reason",
    [
        ("u.__class__*v*dx", "Unsupported expression element: Attribute"),
        ("__import__('os').system('echo hacked')*u*v*dx", "Only direct calls to whitelisted names are allowed"),
        ("__import__('os')", "Unknown identifier: '__import__'"),
        ("(lambda: u)()*v*dx", "Only direct calls to whitelisted names are allowed"),
        ("eval('u')*v*dx", "Unknown identifier: 'eval'"),
        ("foo(u)*v*dx", "Unknown identifier: 'foo'"),
        ("u*v*dx*9**9**9", "Integer power too large"),
        ("2**(10**9)*u*v*dx", "Integer power too large"),
        ("u*v*dx(definedon='a.b')", "Keyword arguments are not allowed"),
        ("u[0]*v*dx", "Unsupported expression element: Subscript"),
        ("u*v*dx if 1 else 0", "Unsupported expression element: IfExp"),
        ("q*dx", "Unknown identifier: 'q'"),
        ("u*v*ds('left', 1)", "Unsupported constant: 'left'"),
        ("u*v*dx(1)", ""),
        ("u*v*", "invalid syntax"),
        ("1", "it has no measure (dx or ds)"),
        ("grad(u)*grad(v)", "it has no measure (dx or ds)"),
        ("dx", "it has no measure (dx or ds)"),
        ("u*dx", "every term needs the trial function u and the test function v"),
        ("u*v*dx + v*dx", "every term needs the trial function u and the test function v"),
        ("grad(u)*dx", "its integrand is not scalar"),
        ("u*v*dx('" + "r" * 1001 + "')", "Region name is longer than 1000 characters"),
        # NGSolve would assemble these as some other form.
        ("sin(u)*v*dx", NOT_BILINEAR),
        ("u*u*v*dx", NOT_BILINEAR),
        ("u**2*v*dx", NOT_BILINEAR),
        ("u*v/u*dx", NOT_BILINEAR),
        ("(u*v + v)*dx", NOT_BILINEAR),
        ("grad(u)*grad(v)*v*dx", NOT_BILINEAR),
    ],
)
def test_bilinear_texts_that_are_not_forms(square, text, reason):
    with pytest.raises(ValueError) as err:
        custom.build_forms(custom_model(bilinear=text), ngs.H1(square, order=1), EdgeLawDesk())
    message = str(err.value)
    prefix = refusal("custom_bilinear_form", "bilinear", text)
    assert message.startswith(prefix[:220]) if len(text) > 150 else message.startswith(prefix)
    assert reason in message


@pytest.mark.parametrize(
    "text, reason",
    [
        ("u*v*dx", "every term needs the test function v and no trial function u"),
        ("v*dx + u*dx", "every term needs the test function v and no trial function u"),
        ("x*dx", "every term needs the test function v and no trial function u"),
        ("1*dx", "unsupported operand type(s) for *"),
        ("grad(v)*ds", "its integrand is not scalar"),
        ("open('/etc/passwd')", "Unknown identifier: 'open'"),
        ("'v*dx'", "Unsupported constant: 'v*dx'"),
        ("v*v*dx", NOT_LINEAR),
        ("sqrt(v)*dx", NOT_LINEAR),
        ("(v + 1)*dx", NOT_LINEAR),
        ("x/v*dx", NOT_LINEAR),
    ],
)
def test_linear_texts_that_are_not_forms(square, text, reason):
    with pytest.raises(ValueError) as err:
        custom.build_forms(custom_model(linear=text), ngs.H1(square, order=1), EdgeLawDesk())
    assert str(err.value).startswith(refusal("custom_linear_form", "linear", text))
    assert reason in str(err.value)


def test_a_long_text_is_cut_between_characters(square):
    # Two bytes a character: a cut by bytes would split one and make the message unreadable.
    text = "xy" + "é" * 250 + "*u*v*dx"
    with pytest.raises(ValueError) as err:
        custom.build_forms(custom_model(bilinear=text), ngs.H1(square, order=1), EdgeLawDesk())
    assert str(err.value).startswith(
        f"custom_bilinear_form {repr(text)[:200]}... is not a bilinear form: Unknown identifier")


@pytest.mark.parametrize("bilinear", [
    "(u + 2*u)*v/3*dx",
    "-(-u)*v*dx",
    "u*v*(x**2 + 1)*dx - x**2*u*v*dx",
    "u/2*v*dx + u*(v/2)*dx",
])
def test_forms_linear_in_u_and_v_are_accepted_however_written(square, bilinear):
    fes = ngs.H1(square, order=1)
    assert bilinear_value(custom_model(bilinear=bilinear), fes) == pytest.approx(1.0)


def test_a_refusal_keeps_its_cause(square):
    with pytest.raises(ValueError) as err:
        custom.build_forms(custom_model(linear="v*ds +"), ngs.H1(square, order=1), EdgeLawDesk())
    assert isinstance(err.value.__cause__, SyntaxError)


def test_deeply_nested_texts_are_refused_without_crashing():
    code = (
        "import ngsolve as ngs\n"
        "from netgen.occ import OCCGeometry, unit_square\n"
        "import vantle.physics\n"
        "from vantle.models.physics_recipe import PhysicsRecipe\n"
        "from vantle.models.sim_deck import SimDeck\n"
        "from vantle.services.edge_law_desk import EdgeLawDesk\n"
        "from vantle.services.formulations import custom\n"
        "fes = ngs.H1(ngs.Mesh(OCCGeometry(unit_square.shape, dim=2).GenerateMesh(maxh=0.5)))\n"
        "for text in ['(' * 5000 + 'u' + ')' * 5000 + '*v*dx', '-' * 200000 + 'u*v*dx',\n"
        "             '+'.join(['u*v*dx'] * 20000) + '*' * 0]:\n"
        "    model = SimDeck(formulation=PhysicsRecipe(custom_bilinear_form=text, custom_linear_form='v*dx'))\n"
        "    try:\n"
        "        custom.build_forms(model, fes, EdgeLawDesk())\n"
        "        print('built')\n"
        "    except ValueError as err:\n"
        "        print('refused')\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() in (["refused", "refused", "built"], ["refused", "refused", "refused"])


@pytest.mark.parametrize(
    "bilinear, linear, message",
    [
        (None, "v*dx", "CUSTOM formulation requires custom_bilinear_form"),
        ("u*v*dx", "", "CUSTOM formulation requires custom_linear_form"),
    ],
)
def test_missing_texts(square, bilinear, linear, message):
    with pytest.raises(ValueError) as err:
        custom.build_forms(custom_model(bilinear, linear), ngs.H1(square, order=1), EdgeLawDesk())
    assert str(err.value) == message


def test_parameters_of_another_physics(square):
    with pytest.raises(TypeError) as err:
        custom.build_forms(custom_model(parameters=ShellParameters()), ngs.H1(square, order=1), EdgeLawDesk())
    assert str(err.value) == "CUSTOM formulation requires CustomParameters, got ShellParameters"


def test_build_spec_has_static_forms_only():
    spec = custom.BUILD_SPEC
    assert build_spec_for("custom") is spec
    assert spec.build is custom.build_forms
    assert (spec.build_sweep, spec.build_mass, spec.build_stress, spec.build_fields) == (None,) * 4
