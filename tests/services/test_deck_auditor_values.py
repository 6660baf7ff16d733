"""The validation of every value a form multiplies: material and load parameters, boundary values,
expressions, vectors and Robin coefficients must be finite numbers (complex ones on a complex
space), expressions the evaluator accepts, or vectors of finite numbers."""
import fractions
import json
import math

import numpy as np
import pytest

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.lookup_quantity import LookupQuantity
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import (
    ElasticSolidParameters,
    HelmholtzParameters,
    PlateParameters,
    ShellParameters,
)
from vantle.models.sim_deck import SimDeck
from vantle.physics.plate import plate_function_space
from vantle.physics.shell import shell_function_space
from vantle.services.deck_auditor import DeckAuditor

NAN, INF = float("nan"), float("inf")
DIRICHLET, NEUMANN, ROBIN, PERIODIC = (
    EdgeLawType.DIRICHLET, EdgeLawType.NEUMANN, EdgeLawType.ROBIN, EdgeLawType.PERIODIC)
FINITE = " must be a finite number, got "
REAL = " must be a finite real number (the function space is real), got "


def plate(*laws, **parameters):
    return SimDeck(dimension=FemDimension.DIM_2D,
                   formulation=PhysicsRecipe(formulation_type="plate",
                                             parameters=PlateParameters(**parameters)),
                   function_space=plate_function_space(3), edge_laws=list(laws))


def sound(*laws, is_complex=True, **parameters):
    return SimDeck(dimension=FemDimension.DIM_2D,
                   formulation=PhysicsRecipe(formulation_type="helmholtz",
                                             parameters=HelmholtzParameters(**parameters)),
                   function_space=BasisSpec(is_complex=is_complex), edge_laws=list(laws))


def shell(*laws, grid=None, **parameters):
    return SimDeck(dimension=FemDimension.SHELL,
                   formulation=PhysicsRecipe(formulation_type="shell",
                                             parameters=ShellParameters(**parameters)),
                   function_space=shell_function_space(2),
                   grid_spec=grid or GridSpec(curvature_order=3), edge_laws=list(laws))


def law(bc_type, **fields):
    return EdgeLaw(bc_type=bc_type, region="rim", **fields)


def on_rim(rest):
    return "Boundary condition on region 'rim': " + rest


@pytest.mark.parametrize(
    "model, messages",
    [
        (plate(pressure=None), ["Formulation 'plate' parameter pressure" + FINITE + "None"]),
        (plate(pressure=[1, 2]), ["Formulation 'plate' parameter pressure" + FINITE + "[1, 2]"]),
        (plate(pressure="1e3"), ["Formulation 'plate' parameter pressure" + FINITE + "'1e3'"]),
        (plate(E=NAN), ["Formulation 'plate' parameter E" + FINITE + "nan"]),
        (plate(E=True), ["Formulation 'plate' parameter E" + FINITE + "True"]),
        (plate(E=np.bool_(True)), ["Formulation 'plate' parameter E" + FINITE + "np.True_"]),
        (plate(thickness=INF, density=-INF),
         ["Formulation 'plate' parameter thickness" + FINITE + "inf",
          "Formulation 'plate' parameter density" + FINITE + "-inf",
          "Plate requires density > 0"]),  # a number, so the plate's own check still runs
        (plate(E=10**400), ["Formulation 'plate' parameter E" + FINITE + "1" + "0" * 199 + "..."]),
        (plate(pressure=1 + 2j), ["Formulation 'plate' parameter pressure" + REAL + "(1+2j)"]),
        (sound(source=None), ["Formulation 'helmholtz' parameter source" + FINITE + "None"]),
        (sound(source=complex(0, NAN)),
         ["Formulation 'helmholtz' parameter source" + FINITE + "nanj"]),
        (sound(source=2j, is_complex=False),
         ["HELMHOLTZ formulation requires a complex-valued function space (is_complex=True)",
          "Formulation 'helmholtz' parameter source" + REAL + "2j"]),
        (sound(wave_speed=None),
         ["Formulation 'helmholtz' parameter wave_speed" + FINITE + "None"]),
        (shell(surface_force_z=NAN, drilling=None),
         ["Formulation 'shell' parameter drilling" + FINITE + "None",
          "Formulation 'shell' parameter surface_force_z" + FINITE + "nan"]),
    ],
)
def test_parameters_that_are_not_finite_numbers(model, messages):
    assert DeckAuditor.validate(model) == messages


@pytest.mark.parametrize(
    "model, messages",
    [
        (plate(law(NEUMANN, value=None)), [on_rim("value" + FINITE + "None")]),
        (plate(law(NEUMANN, value="5")), [on_rim("value" + FINITE + "'5'")]),
        (plate(law(NEUMANN, value=NAN)), [on_rim("value" + FINITE + "nan")]),
        (plate(law(NEUMANN, value=3j)), [on_rim("value" + REAL + "3j")]),
        (plate(law(ROBIN, value=None, robin_coefficient=NAN)),
         [on_rim("value" + FINITE + "None"), on_rim("robin_coefficient" + FINITE + "nan")]),
        (sound(law(ROBIN, robin_coefficient_per_omega=complex(INF, 1))),
         [on_rim("robin_coefficient_per_omega" + FINITE + "(inf+1j)")]),
        (sound(law(DIRICHLET, value=None)), [on_rim("value" + FINITE + "None")]),
        (sound(law(NEUMANN, expression=5)), [on_rim("expression must be a text, got 5")]),
        (sound(law(NEUMANN, expression="foo(x)")),
         [on_rim("expression 'foo(x)' is not an expression the evaluator accepts: Unknown "
                 "identifier: 'foo'")]),
        (sound(law(NEUMANN, expression="1/0")),
         [on_rim("expression '1/0' is not an expression the evaluator accepts: division by zero")]),
        (sound(law(NEUMANN, expression="1e400")),
         [on_rim("expression '1e400' gives inf; it must give a finite number")]),
        (sound(law(NEUMANN, expression="sqrt(-1)")),
         [on_rim("expression 'sqrt(-1)' gives nan; it must give a finite number")]),
        # An expression replaces the value, which is then not read.
        (sound(law(NEUMANN, expression="x*y", value=None)), []),
        # Shell edges carry vectors of three entries.
        (shell(law(NEUMANN, vector_value=(1.0, NAN, None))),
         [on_rim("vector_value[1]" + FINITE + "nan"), on_rim("vector_value[2]" + FINITE + "None")]),
        (shell(law(NEUMANN, vector_value=5)),
         [on_rim("vector_value must be a tuple of finite numbers, got 5")]),
        (shell(law(NEUMANN, vector_value="abc")),
         [on_rim("vector_value must be a tuple of finite numbers, got 'abc'")]),
        # A truth value is no coordinate.
        (sound(EdgeLaw(bc_type=EdgeLawType.POINT_SOURCE, region="", vector_value=(True, 0.5),
                       value=1.0)),
         ["Point source needs vector_value = its 2 finite coordinates in a 2d model, got "
          "(True, 0.5)"]),
        # A Dirichlet vector that is no sequence at all is reported once, not raised.
        (sound(law(DIRICHLET, vector_value=1j)),
         [on_rim("vector_value must be a tuple of finite numbers, got 1j")]),
        # Table samples the host cannot order or interpolate.
        (sound(law(ROBIN, robin_coefficient_table=LookupQuantity(
            x=[0.0, 1j], y_real=[1.0, 1.0], y_imag=[0.0, 0.0]))),
         ["Robin robin_coefficient_table on region 'rim' requires real numbers in x, y_real and "
          "y_imag, got 1j"]),
        (sound(law(ROBIN, robin_coefficient_table=LookupQuantity(
            x=[0.0, 1.0], y_real=[1.0, "2"], y_imag=[0.0, True]))),
         ["Robin robin_coefficient_table on region 'rim' requires real numbers in x, y_real and "
          "y_imag, got '2'"]),
        # A vector replaces the value of a Neumann or Dirichlet law.
        (shell(law(NEUMANN, vector_value=(0, 0, 1), value=None)), []),
    ],
)
def test_boundary_values_that_are_not_finite_numbers(model, messages):
    assert DeckAuditor.validate(model) == messages


@pytest.mark.parametrize(
    "model",
    [
        plate(law(NEUMANN, value=np.float32(2.5)), E=7e10, thickness=1, pressure=np.int64(3)),
        plate(law(NEUMANN, value=fractions.Fraction(1, 3)), pressure=1 + 0j),
        sound(law(DIRICHLET, value=2 - 1j), law(NEUMANN, expression="sin(x)*exp(y)"),
              law(ROBIN, robin_coefficient=1j, value=0.5j), source=1 + 2j),
        SimDeck(formulation=PhysicsRecipe(custom_bilinear_form="u*v*dx", custom_linear_form="v*dx"),
                edge_laws=[law(PERIODIC, value=None, periodic_partner_region="rim")]),
    ],
    ids=["numpy and int values", "fraction and real complex", "complex on a complex space",
         "a periodic law multiplies no value"],
)
def test_finite_numbers_of_every_kind_pass(model):
    assert DeckAuditor.validate(model) == []


def test_the_value_messages_come_after_the_vector_length():
    model = shell(law(NEUMANN, vector_value=(1.0, NAN)))
    assert DeckAuditor.validate(model) == [
        "Boundary condition on region 'rim' has a 2-component vector_value for a shell model, "
        "which needs 3",
        on_rim("vector_value[1]" + FINITE + "nan"),
    ]


# Each of these killed the host in NGSolve's multiplication once validation had let it pass.
DESK_CHILD = """
import json
from netgen.occ import OCCGeometry, Rectangle, X
from vantle.enums import FemDimension
from vantle.facades.plate_desk import PlateDesk
from vantle.facades.sound_desk import SoundDesk
from vantle.managers.deck_keeper import DeckKeeper

class Keeper(DeckKeeper):
    def _notify_operation_failed(self, operation, message):
        print(json.dumps([operation, message]), flush=True)

face = Rectangle(1, 1).Face()
face.edges.Max(X).name = "rim"
face.edges.Min(X).name = "left"
geometry = OCCGeometry(face, dim=2)
# The desks refuse these values at the call: the models are edited after their build, as a
# definition read from a file may hold anything.
def edited(model, edit):
    edit(model)
    return model

def parameters(model):
    return model.formulation.parameters

models = [
    edited(PlateDesk().clamp("left").build(), lambda m: setattr(parameters(m), "pressure", None)),
    edited(PlateDesk().clamp("left").add_line_force("rim", 1.0).build(),
           lambda m: setattr(m.edge_laws[1], "value", None)),
    edited(PlateDesk().clamp("left").build(), lambda m: setattr(parameters(m), "pressure", [1, 2])),
    edited(SoundDesk(dimension=FemDimension.DIM_2D).build(),
           lambda m: setattr(parameters(m), "source", None)),
    edited(SoundDesk(dimension=FemDimension.DIM_2D).add_sound_soft_wall("rim").build(),
           lambda m: setattr(m.edge_laws[0], "value", None)),
]
for model in models:
    print(json.dumps(Keeper().build_model(model, geo=geometry) is None), flush=True)

# A registered definition edited in place is validated again before its forms are built.
keeper = Keeper()
managed = keeper.create_model(PlateDesk().clamp("left").build())
managed.sim_deck.formulation.parameters.pressure = None
print(json.dumps(keeper.build_all(managed.model_id, geo=geometry)), flush=True)
"""


def test_values_that_are_not_numbers_never_reach_a_form_through_the_manager(run_child):
    lines = [json.loads(line) for line in run_child(DESK_CHILD).splitlines()]
    create = "Create Model"
    assert lines == [
        [create, "Formulation 'plate' parameter pressure" + FINITE + "None"], True,
        [create, "Boundary condition on region 'rim': value" + FINITE + "None"], True,
        [create, "Formulation 'plate' parameter pressure" + FINITE + "[1, 2]"], True,
        [create, "Formulation 'helmholtz' parameter source" + FINITE + "None"], True,
        [create, "Boundary condition on region 'rim': value" + FINITE + "None"], True,
        ["Build Forms", "Formulation 'plate' parameter pressure" + FINITE + "None"], False,
    ]


# ---------------------------------------------------------------------------------------------
# Parameters the physics compares with a bound, and the orders it compares with its minimum

def solid(*laws, is_complex=False, **parameters):
    return SimDeck(dimension=FemDimension.DIM_2D,
                   formulation=PhysicsRecipe(formulation_type="elastic_solid",
                                             parameters=ElasticSolidParameters(**parameters)),
                   function_space=BasisSpec(space_type=FunctionSpaceType.VECTOR_H1,
                                            is_complex=is_complex),
                   edge_laws=list(laws))


REAL_ONLY = " must be a finite real number, got "


@pytest.mark.parametrize(
    "model, messages",
    [
        # A complex speed of sound (a lossy medium) has no sign to check, and the forms take a
        # real one: it is refused, while a complex source on the same space is a load and passes.
        (sound(wave_speed=343 * (1 + 0.005j)),
         ["Formulation 'helmholtz' parameter wave_speed" + REAL_ONLY + "(343+1.715j)"]),
        (sound(wave_speed=complex(343, 0), source=1 + 1j),
         ["Formulation 'helmholtz' parameter wave_speed" + REAL_ONLY + "(343+0j)"]),
        (solid(E=2e11 + 1e9j, nu=0.3 + 0.1j, body_force_x=1j, is_complex=True),
         ["Formulation 'elastic_solid' parameter E" + REAL_ONLY + "(200000000000+1000000000j)",
          "Formulation 'elastic_solid' parameter nu" + REAL_ONLY + "(0.3+0.1j)"]),
        # A zero imaginary part passes the real space's test, but is still not ordered.
        (plate(nu=complex(0.3, 0)), ["Formulation 'plate' parameter nu" + REAL_ONLY + "(0.3+0j)"]),
        (shell(density=complex(7850, 0)),
         ["Formulation 'shell' parameter density" + REAL_ONLY + "(7850+0j)"]),
        # NumPy's complex scalars compare with numbers (real part first): refused all the same.
        (sound(wave_speed=np.complex128(343 + 1.715j)),
         ["Formulation 'helmholtz' parameter wave_speed" + REAL_ONLY +
          "np.complex128(343+1.715j)"]),
        (solid(E=np.complex128(2e11 + 1e9j), is_complex=True),
         ["Formulation 'elastic_solid' parameter E" + REAL_ONLY +
          "np.complex128(200000000000+1000000000j)"]),
    ],
    ids=["lossy speed", "real complex speed", "solid material", "plate", "shell", "numpy speed",
         "numpy modulus"],
)
def test_compared_parameters_must_be_real(model, messages):
    assert DeckAuditor.validate(model) == messages


def test_complex_loads_on_a_complex_space_still_pass():
    assert DeckAuditor.validate(solid(body_force_x=1j, body_force_y=2 - 1j, is_complex=True)) == []


@pytest.mark.parametrize(
    "model, messages",
    [
        (SimDeck(dimension=FemDimension.DIM_2D,
                 formulation=PhysicsRecipe(formulation_type="helmholtz",
                                           parameters=HelmholtzParameters()),
                 function_space=BasisSpec(is_complex=True, order="2")),
         ["Function space order must be a real number, got '2'"]),
        (SimDeck(dimension=FemDimension.DIM_2D,
                 formulation=PhysicsRecipe(formulation_type="plate",
                                           parameters=PlateParameters()),
                 function_space=BasisSpec(space_type=FunctionSpaceType.PRODUCT, components=[
                     BasisSpec(order=None), BasisSpec(space_type=FunctionSpaceType.VECTOR_H1)])),
         ["Function space component 0 order must be a real number, got None"]),
        # Orders the function spaces are not built for: the build would fail without a word.
        (SimDeck(dimension=FemDimension.DIM_2D,
                 formulation=PhysicsRecipe(formulation_type="helmholtz",
                                           parameters=HelmholtzParameters()),
                 function_space=BasisSpec(is_complex=True, order=2.0)),
         ["Function space order must be an integer from 0 to 20, got 2.0"]),
        (SimDeck(dimension=FemDimension.DIM_2D,
                 formulation=PhysicsRecipe(formulation_type="plate",
                                           parameters=PlateParameters()),
                 function_space=BasisSpec(space_type=FunctionSpaceType.PRODUCT, components=[
                     BasisSpec(order=10**6),
                     BasisSpec(space_type=FunctionSpaceType.VECTOR_H1, order=10**6)])),
         ["Function space component 0 order must be an integer from 0 to 20, got 1000000",
          "Function space component 1 order must be an integer from 0 to 20, got 1000000"]),
        # The grid check names a curvature order the shell's check could not compare.
        (shell(grid=GridSpec(curvature_order="high")),
         ["GridSpec curvature_order must be a real number, got 'high'"]),
    ],
    ids=["helmholtz", "plate component", "float order", "order past the range",
         "shell curvature"],
)
def test_orders_the_physics_compares_must_be_numbers(model, messages):
    assert DeckAuditor.validate(model) == messages


# ---------------------------------------------------------------------------------------------
# Every expression the builders read is one the evaluator can evaluate

def at_point(**fields):
    return EdgeLaw(bc_type=EdgeLawType.POINT_SOURCE, region="", vector_value=(0.5, 0.5), **fields)


REFUSED = "is not an expression the evaluator accepts: "


@pytest.mark.parametrize(
    "model, messages",
    [
        (solid(law(EdgeLawType.PRESSURE, expression="abc")),
         [on_rim("expression 'abc' " + REFUSED + "Unknown identifier: 'abc'")]),
        (solid(law(EdgeLawType.PRESSURE, expression="x*")),
         [on_rim("expression 'x*' " + REFUSED + "invalid syntax (<unknown>, line 1)")]),
        (solid(law(EdgeLawType.PRESSURE, expression="1e400")),
         [on_rim("expression '1e400' gives inf; it must give a finite number")]),
        (sound(law(EdgeLawType.VELOCITY, expression="v0*x")),
         [on_rim("expression 'v0*x' " + REFUSED + "Unknown identifier: 'v0'")]),
        (sound(at_point(expression="q")),
         ["Point source at (0.5, 0.5): expression 'q' " + REFUSED + "Unknown identifier: 'q'"]),
        # What the builders read passes: coordinates and the desk's functions.
        (solid(law(EdgeLawType.PRESSURE, expression="1e5*(1 - y) + sin(x)")), []),
        (sound(law(EdgeLawType.VELOCITY, expression="0.01*cos(y)"), at_point(expression="2")), []),
        # A vector replaces a Dirichlet or Neumann expression, which is then never evaluated.
        (solid(law(EdgeLawType.NEUMANN, vector_value=(1.0, 0.0), expression="abc")), []),
    ],
    ids=["pressure name", "pressure syntax", "pressure overflow", "velocity", "point source",
         "valid pressure", "valid sources", "replaced by a vector"],
)
def test_expressions_of_pressures_and_sources_are_evaluated(model, messages):
    assert DeckAuditor.validate(model) == messages
    assert DeckAuditor.value_problems(model) == messages


def test_a_pressure_that_cannot_be_evaluated_is_refused_before_any_solve():
    from vantle.facades.solid_desk import SolidDesk
    from vantle.managers.deck_keeper import DeckKeeper

    message = on_rim("expression 'abc' " + REFUSED + "Unknown identifier: 'abc'")
    # The desk evaluates it where it is given, with the validation's words.
    with pytest.raises(ValueError) as err:
        SolidDesk().clamp("f1").add_pressure("rim", "abc")
    assert str(err.value) == "pressure 'abc' " + REFUSED + "Unknown identifier: 'abc'"

    class Keeper(DeckKeeper):
        def _notify_operation_failed(self, operation, message):
            self.failures.append(message)

    keeper = Keeper()
    keeper.failures = []
    assert keeper.create_model(solid(law(EdgeLawType.PRESSURE, expression="abc"))) is None
    assert keeper.failures == [message]


# ---------------------------------------------------------------------------------------------
# The quantities the builders derive from finite values must be floats as well: a thickness of
# 1e308 made the plate's build fail with "(34, 'Numerical result out of range')", a speed of sound
# of 1e-308 the sweep with "float division by zero".

STIFF = "a finite non-zero float, got "


@pytest.mark.parametrize("model, messages", [
    (plate(thickness=1e308),
     ["Formulation 'plate' parameters E, thickness and nu must keep the bending stiffness "
      "E*t**3/(12*(1-nu**2)) " + STIFF + "E=210000000000.0, thickness=1e+308, nu=0.3"]),
    (plate(shear_correction=1e300, E=1e10),
     ["Formulation 'plate' parameters shear_correction, E, nu and thickness must keep the shear "
      "stiffness kappa*G*t with G = E/(2*(1+nu)) " + STIFF +
      "shear_correction=1e+300, E=10000000000.0, nu=0.3, thickness=0.01"]),
    (sound(wave_speed=1e-308),
     ["Formulation 'helmholtz' parameters wave_speed must keep the factor 1/c**2 of the squared "
      "wave number (omega/c)**2 " + STIFF + "1e-308"]),
    (sound(wave_speed=1e160),
     ["Formulation 'helmholtz' parameters wave_speed must keep the factor 1/c**2 of the squared "
      "wave number (omega/c)**2 " + STIFF + "1e+160"]),
    (shell(drilling=1e300),
     ["Formulation 'shell' parameters drilling, E, nu and thickness must keep the drilling "
      "stiffness drilling*G*t with G = E/(2*(1+nu)) " + STIFF +
      "drilling=1e+300, E=210000000000.0, nu=0.3, thickness=0.01"]),
    (solid(E=1e300, nu=0.4999999999999999),
     ["Formulation 'elastic_solid' parameters E and nu must keep the Lame constant lambda = "
      "E*nu/((1+nu)*(1-2*nu)) a finite float, got E=1e+300, nu=0.4999999999999999"]),
    # A value outside its own range is its own check's to report, once.
    (plate(thickness=0.0), ["Plate requires thickness > 0"]),
    (plate(thickness=1e-2, E=1e300), []),
], ids=["plate bending", "plate shear", "slow sound", "fast sound", "shell drilling",
        "solid lambda", "zero thickness", "large but finite"])
def test_derived_quantities_must_be_floats(model, messages):
    assert DeckAuditor.validate(model) == messages
    assert DeckAuditor.value_problems(model) == [m for m in messages if "must keep" in m]
