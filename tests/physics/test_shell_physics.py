import pytest

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, StudyType
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import SHELL_MIN_ORDER, PlateParameters, ShellParameters
from vantle.models.sim_deck import SimDeck
from vantle.physics.base import is_registered, physics_for
from vantle.physics.shell import SHELL, SHELL_DEFAULT_ORDER, _check, shell_function_space
from vantle.physics.supports import SHELL_CLAMPED, component_names, shell_supports, support_of

H1, VH1, PRODUCT = FunctionSpaceType.H1, FunctionSpaceType.VECTOR_H1, FunctionSpaceType.PRODUCT
PRODUCT_MESSAGE = (
    "The SHELL formulation needs a PRODUCT function space of six H1 components (ux, uy, uz, rx, "
    "ry, rz)"
)
SAME_ORDER = "The SHELL formulation needs all six components at the same order"
MIN_ORDER = "The SHELL formulation needs order >= 2"


def curving(order):
    return (
        f"The SHELL formulation at order {order} needs grid_spec.curvature_order >= {order} "
        "(order + 1 recommended): the shell's curvature comes from the curved mesh"
    )


def shell_model(params=None, space=None, curvature_order=4, edge_laws=()):
    return SimDeck(
        dimension=FemDimension.SHELL,
        formulation=PhysicsRecipe(formulation_type="shell", parameters=params or ShellParameters()),
        function_space=space or shell_function_space(),
        grid_spec=GridSpec(curvature_order=curvature_order),
        edge_laws=list(edge_laws),
    )


def product(*components):
    return BasisSpec(space_type=PRODUCT, components=list(components))


def test_shell_record_is_registered_with_its_fields():
    assert is_registered("shell")
    assert physics_for("shell") is SHELL
    assert SHELL.id == "shell"
    assert SHELL.parameters_class is ShellParameters
    assert SHELL.default_function_space == PRODUCT
    assert SHELL.is_vector_valued and SHELL.structural
    assert not SHELL.is_complex and not SHELL.user_form and not SHELL.weak_tangential_supports
    assert SHELL.studies == {StudyType.STATIC, StudyType.MODAL, StudyType.FREQUENCY_SWEEP}
    assert isinstance(SHELL.studies, frozenset) and isinstance(SHELL.dimensions, frozenset)
    assert SHELL.dimensions == frozenset({FemDimension.SHELL})
    assert (SHELL.min_order, SHELL.default_order) == (SHELL_MIN_ORDER, SHELL_DEFAULT_ORDER)
    assert (SHELL_MIN_ORDER, SHELL_DEFAULT_ORDER) == (2, 3)
    assert SHELL.space_builder is shell_function_space
    assert SHELL.supports == shell_supports()
    assert SHELL.component_names == ("ux", "uy", "uz", "rx", "ry", "rz")
    assert SHELL.check is _check
    assert SHELL.view_subdivision == 3
    assert SHELL.forms == "vantle.services.formulations.shell"


def test_supports_module_sees_the_shell_presets():
    assert component_names("shell") == SHELL.component_names
    assert support_of(EdgeLaw(components=(5, 4, 3, 2, 1, 0)), "shell") is SHELL_CLAMPED


@pytest.mark.parametrize("args, kwargs, order, is_complex", [
    ((), {}, 3, False),
    ((2,), {}, 2, False),
    ((4, True), {}, 4, True),
    ((), {"order": 5, "is_complex": True}, 5, True),
])
def test_shell_function_space(args, kwargs, order, is_complex):
    spec = shell_function_space(*args, **kwargs)
    assert spec.space_type == PRODUCT and spec.is_complex is is_complex
    assert spec.order == BasisSpec().order  # a product's own order stays the default
    assert [c.space_type for c in spec.components] == [H1] * 6
    assert [c.order for c in spec.components] == [order] * 6
    assert not any(c.is_complex for c in spec.components)
    assert len({id(c) for c in spec.components}) == 6
    assert shell_function_space(*args, **kwargs) == spec
    assert shell_function_space(*args, **kwargs) is not spec


@pytest.mark.parametrize("order, message", [(1, "shell order must be >= 2, got 1"),
                                            (-3, "shell order must be >= 2, got -3")])
def test_shell_function_space_refuses_low_orders(order, message):
    with pytest.raises(ValueError) as err:
        shell_function_space(order)
    assert str(err.value) == message


def test_shell_function_space_passes_on_errors_of_uncomparable_orders():
    with pytest.raises(TypeError):
        shell_function_space("3")


def test_shell_function_space_default_is_bound_at_load():
    import vantle.physics.shell as module

    saved = module.SHELL_DEFAULT_ORDER
    module.SHELL_DEFAULT_ORDER = 7
    try:
        assert shell_function_space().components[0].order == 3
    finally:
        module.SHELL_DEFAULT_ORDER = saved


def test_check_passes_a_sound_shell_model():
    laws = [EdgeLaw(region="end"), EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="edge")]
    assert _check(shell_model(edge_laws=laws)) == []
    assert _check(model=shell_model(curvature_order=3)) == []
    assert SHELL.validate(shell_model()) == []


def test_check_ignores_models_of_other_physics():
    model = shell_model(params=PlateParameters(E=-1.0), space=BasisSpec(), curvature_order=0,
                        edge_laws=[EdgeLaw(bc_type=EdgeLawType.ROBIN)])
    assert _check(model) == []


def five_h1():
    return product(*[BasisSpec(space_type=H1, order=3) for _ in range(5)])


def one_vector():
    spec = shell_function_space(3)
    spec.components[2] = BasisSpec(space_type=VH1, order=3)
    return spec


def mixed_orders():
    spec = shell_function_space(3)
    spec.components[5].order = 2
    return spec


ALL_ZERO = ["Shell requires thickness > 0", "Shell requires density > 0",
            "Shell requires shear_correction > 0", "Shell requires drilling > 0"]


@pytest.mark.parametrize(
    "params, space, curvature_order, laws, messages",
    [
        ({"E": 0.0}, None, 4, [], ["Shell requires Young's modulus E > 0"]),
        ({"nu": -1.0}, None, 4, [], ["Shell requires Poisson's ratio nu in (-1, 0.5)"]),
        ({"nu": 0.5}, None, 4, [], ["Shell requires Poisson's ratio nu in (-1, 0.5)"]),
        ({"nu": 0.49}, None, 4, [], []),
        ({"thickness": 0.0, "density": 0.0, "shear_correction": 0.0, "drilling": 0.0}, None, 4, [],
         ALL_ZERO),
        ({"drilling": -1e-3}, None, 4, [], ["Shell requires drilling > 0"]),
        ({}, five_h1(), 0, [], [PRODUCT_MESSAGE]),
        ({}, one_vector(), 0, [], [PRODUCT_MESSAGE]),
        ({}, BasisSpec(space_type=H1, order=3), 0, [], [PRODUCT_MESSAGE]),
        ({}, mixed_orders(), 0, [], [SAME_ORDER]),
        ({}, shell_function_space(2).with_order(1), 1, [], [MIN_ORDER]),
        ({}, shell_function_space(2).with_order(1), 0, [], [MIN_ORDER, curving(1)]),
        ({}, shell_function_space(3), 3, [], []),
        ({}, shell_function_space(3), 2, [], [curving(3)]),
        ({}, None, 4, [EdgeLawType.ROBIN, EdgeLawType.ROBIN, EdgeLawType.PERIODIC,
                       EdgeLawType.NEUMANN],
         ["The SHELL formulation does not support PERIODIC conditions",
          "The SHELL formulation does not support ROBIN conditions"]),
        # Every test at once: the messages in the order of the steps.
        ({"E": -1.0, "nu": 0.6, "density": 0.0}, shell_function_space(3), 1,
         [EdgeLawType.PERIODIC, EdgeLawType.DIRICHLET],
         ["Shell requires Young's modulus E > 0", "Shell requires Poisson's ratio nu in (-1, 0.5)",
          "Shell requires density > 0", curving(3),
          "The SHELL formulation does not support PERIODIC conditions"]),
    ],
)
def test_check_messages(params, space, curvature_order, laws, messages):
    edge_laws = [EdgeLaw(bc_type=bc_type, region="e") for bc_type in laws]
    model = shell_model(ShellParameters(**params), space, curvature_order, edge_laws)
    assert _check(model) == messages


def test_check_accepts_a_subclass_of_the_parameters_and_changes_nothing():
    class Special(ShellParameters):
        pass

    model = shell_model(Special(E=0.0))
    before = model.to_dict()
    assert _check(model) == ["Shell requires Young's modulus E > 0"]
    assert model.to_dict() == before


@pytest.mark.parametrize("field", ["E", "thickness"])
def test_check_passes_on_errors_of_uncomparable_values(field):
    with pytest.raises(TypeError):
        _check(shell_model(ShellParameters(**{field: None})))
