import dataclasses
import enum
import importlib

import pytest

from vantle.enums import EdgeLawType, RegionKind
from vantle.models.edge_law import EdgeLaw
from vantle.physics.base import Physics, register_physics
from vantle.physics.supports import (
    PLATE_CLAMPED,
    PLATE_HARD_SIMPLE_SUPPORT,
    PLATE_SIMPLY_SUPPORTED,
    SHELL_CLAMPED,
    SHELL_PINNED,
    Support,
    axis_index,
    component_names,
    normalized_components,
    shell_rigid_diaphragm,
    shell_supports,
    shell_symmetry_plane,
    support_of,
    supports,
)

PERP = "\u22a5"
PLATE_PRESETS = (PLATE_CLAMPED, PLATE_SIMPLY_SUPPORTED, PLATE_HARD_SIMPLE_SUPPORT)
SHELL_NAMES = ("ux", "uy", "uz", "rx", "ry", "rz")

# The registry cannot unregister, so the stand-in physics carry ids of their own that no other
# test or module uses.
PLATE_LIKE = "supports-test-plate"
SHELL_LIKE = "supports-test-shell"


@pytest.fixture(scope="module")
def plate_like():
    return register_physics(
        Physics(id=PLATE_LIKE, supports=PLATE_PRESETS, component_names=("w", "theta"))
    )


@pytest.fixture(scope="module")
def shell_like():
    return register_physics(
        Physics(id=SHELL_LIKE, supports=shell_supports(), component_names=SHELL_NAMES)
    )


def _sym(letter):
    return f"Symmetry plane {PERP} {letter}"


def _dia(letter):
    return f"Rigid diaphragm {PERP} {letter}"


# ---------------------------------------------------------------------------------------------
# The record and the presets


@pytest.mark.parametrize(
    "preset, name, components, tangential",
    [
        (PLATE_CLAMPED, "Clamped", None, None),
        (PLATE_SIMPLY_SUPPORTED, "Simply supported", (0,), None),
        (PLATE_HARD_SIMPLE_SUPPORT, "Hard simple support", (0,), (1,)),
        (SHELL_CLAMPED, "Clamped", (0, 1, 2, 3, 4, 5), None),
        (SHELL_PINNED, "Pinned", (0, 1, 2), None),
    ],
    ids=["plate-clamped", "plate-simple", "plate-hard-simple", "shell-clamped", "shell-pinned"],
)
def test_preset_constants(preset, name, components, tangential):
    assert type(preset) is Support
    assert (preset.name, preset.components, preset.tangential_components) == (
        name,
        components,
        tangential,
    )


def test_support_is_a_frozen_hashable_dataclass():
    assert [f.name for f in dataclasses.fields(Support)] == [
        "name",
        "components",
        "tangential_components",
    ]
    assert Support("A", (0,)) == Support(name="A", components=(0,), tangential_components=None)
    assert Support("A", (0,), (1,)) != Support("A", (0,))
    # Same name, different components: not the same support.
    assert PLATE_CLAMPED != SHELL_CLAMPED
    assert {PLATE_CLAMPED: 1, SHELL_CLAMPED: 2}[Support("Clamped", None)] == 1
    assert len({SHELL_PINNED, Support("Pinned", (0, 1, 2))}) == 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        PLATE_CLAMPED.name = "Fixed"
    assert PLATE_CLAMPED.name == "Clamped"
    assert "every one" in Support.__doc__ and "tangential" in Support.__doc__


def test_support_stores_values_unchanged():
    components = [2, 0, 2]
    support = Support("Odd", components, [])
    assert support.components is components
    assert support.tangential_components == []


MISSING_ONE = "Support.__init__() missing 1 required positional argument: 'components'"
MISSING_TWO = (
    "Support.__init__() missing 2 required positional arguments: 'name' and 'components'"
)
TOO_MANY = "Support.__init__() takes from 3 to 4 positional arguments but 5 were given"
UNKNOWN = "Support.__init__() got an unexpected keyword argument 'colour'"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("Clamped",), {}, MISSING_ONE),
        ((), {}, MISSING_TWO),
        (("A", None, None, None), {}, TOO_MANY),
        (("A", None), {"colour": 1}, UNKNOWN),
    ],
)
def test_support_constructor_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Support(*args, **kwargs)
    assert str(info.value) == message


# ---------------------------------------------------------------------------------------------
# Conditions


def test_condition_is_a_homogeneous_unnamed_dirichlet_law():
    bc = PLATE_HARD_SIMPLE_SUPPORT.condition("f3")
    assert type(bc) is EdgeLaw
    assert bc == EdgeLaw(
        bc_type=EdgeLawType.DIRICHLET,
        region="f3",
        region_kind=None,
        components=(0,),
        tangential_components=(1,),
    )
    assert bc.value == 0.0 and bc.name == "" and bc.expression is None
    assert bc.is_homogeneous()


def test_condition_passes_regions_and_kind_to_the_law():
    bc = SHELL_PINNED.condition(region=[7, "corner"], region_kind=RegionKind.POINT)
    assert bc.region == (7, "corner")
    assert bc.region_kind is RegionKind.POINT
    assert bc.components == (0, 1, 2) and bc.tangential_components is None
    assert PLATE_CLAMPED.condition(4).components is None


def test_condition_builds_a_new_law_each_call():
    first = PLATE_SIMPLY_SUPPORTED.condition(1)
    first.value = 5.0
    assert PLATE_SIMPLY_SUPPORTED.condition(1).value == 0.0


def test_condition_rejects_extra_arguments():
    with pytest.raises(TypeError):
        PLATE_CLAMPED.condition(1, None, 2)
    with pytest.raises(TypeError):
        PLATE_CLAMPED.condition()


# ---------------------------------------------------------------------------------------------
# Axes and the shell factories


class _Letter(str, enum.Enum):
    Y = "y"


class _Index(enum.IntEnum):
    Z = 2


@pytest.mark.parametrize(
    "axis, expected",
    [("x", 0), ("y", 1), ("z", 2), (0, 0), (1, 1), (2, 2), (_Letter.Y, 1), (_Index.Z, 2)],
)
def test_axis_index(axis, expected):
    assert axis_index(axis) == expected


def test_axis_index_returns_an_integer_axis_itself():
    assert axis_index(_Index.Z) is _Index.Z


@pytest.mark.parametrize("operation", [axis_index, shell_symmetry_plane, shell_rigid_diaphragm])
@pytest.mark.parametrize(
    "axis, exc_type, message",
    [
        (True, ValueError, "axis must be 'x', 'y' or 'z', got True"),
        (False, ValueError, "axis must be 'x', 'y' or 'z', got False"),
        (3, ValueError, "axis must be 'x', 'y' or 'z', got 3"),
        (-1, ValueError, "axis must be 'x', 'y' or 'z', got -1"),
        (2.0, ValueError, "axis must be 'x', 'y' or 'z', got 2.0"),
        ("X", ValueError, "axis must be 'x', 'y' or 'z', got 'X'"),
        ("", ValueError, "axis must be 'x', 'y' or 'z', got ''"),
        (None, ValueError, "axis must be 'x', 'y' or 'z', got None"),
        (["x"], TypeError, "unhashable type: 'list'"),
    ],
)
def test_axis_errors(operation, axis, exc_type, message):
    with pytest.raises(exc_type) as info:
        operation(axis)
    assert type(info.value) is exc_type
    assert str(info.value) == message


@pytest.mark.parametrize(
    "axis, letter, plane, diaphragm",
    [
        ("x", "x", (0, 4, 5), (1, 2)),
        ("y", "y", (1, 3, 5), (0, 2)),
        ("z", "z", (2, 3, 4), (0, 1)),
        (0, "x", (0, 4, 5), (1, 2)),
        (1, "y", (1, 3, 5), (0, 2)),
        (2, "z", (2, 3, 4), (0, 1)),
    ],
)
def test_shell_factories(axis, letter, plane, diaphragm):
    assert shell_symmetry_plane(axis) == Support(_sym(letter), plane, None)
    assert shell_rigid_diaphragm(axis) == Support(_dia(letter), diaphragm, None)


def test_factory_names_use_the_perpendicular_sign():
    assert shell_symmetry_plane(0).name == "Symmetry plane \u22a5 x"
    assert shell_symmetry_plane(normal_axis="z") == shell_symmetry_plane(2)
    assert shell_rigid_diaphragm(axis="y").name == "Rigid diaphragm \u22a5 y"


@pytest.mark.parametrize(
    "factory, doc",
    [
        (
            shell_symmetry_plane,
            "An edge on a symmetry plane normal to a global axis: no displacement across the "
            "plane and no rotation about the in-plane axes.",
        ),
        (
            shell_rigid_diaphragm,
            "An edge attached to a diaphragm rigid in its plane, normal to a global axis: the "
            "in-plane displacements are zero; the one along `axis` and the rotations stay free "
            "(e.g. the end of a cylindrical roof).",
        ),
    ],
)
def test_factory_documentation_texts(factory, doc):
    assert factory.__doc__ == doc


def test_shell_supports():
    presets = shell_supports()
    assert type(presets) is tuple
    assert [p.name for p in presets] == [
        "Clamped",
        "Pinned",
        _sym("x"),
        _sym("y"),
        _sym("z"),
        _dia("x"),
        _dia("y"),
        _dia("z"),
    ]
    assert presets[0] is SHELL_CLAMPED and presets[1] is SHELL_PINNED
    assert all(p.tangential_components is None for p in presets)
    again = shell_supports()
    assert again == presets and again is not presets


# ---------------------------------------------------------------------------------------------
# Registry look-ups


@pytest.mark.parametrize(
    "components, count, expected",
    [
        (None, 6, None),
        ((5, 4, 3, 2, 1, 0, 0), 6, None),
        ((2, 0, 2), 6, (0, 2)),
        ((), 0, None),
        ([], -1, None),
        ((), 2, ()),
        ((0, 1, 2), 2, (0, 1, 2)),
        ([1, 0], 2, None),
        (iter([3, 1]), 6, (1, 3)),
    ],
)
def test_normalized_components(components, count, expected):
    assert normalized_components(components, count) == expected


@pytest.mark.parametrize(
    "components, count, message",
    [
        (5, 2, "'int' object is not iterable"),
        ((0, "a"), 2, "'<' not supported between instances of 'str' and 'int'"),
        ((0, 1), 2.0, "'float' object cannot be interpreted as an integer"),
    ],
)
def test_normalized_components_errors(components, count, message):
    with pytest.raises(TypeError) as info:
        normalized_components(components, count)
    assert message in str(info.value)


def test_unregistered_type_has_no_presets():
    bc = PLATE_CLAMPED.condition(1)
    assert supports("supports-test-nobody") == ()
    assert component_names("supports-test-nobody") == ()
    assert support_of(bc, "supports-test-nobody") is None


def test_registered_record_tuples_are_returned_as_held(shell_like):
    assert supports(SHELL_LIKE) is shell_like.supports
    assert component_names(SHELL_LIKE) is shell_like.component_names


def test_physics_without_presets():
    register_physics(Physics(id="supports-test-bare"))
    assert supports("supports-test-bare") == ()
    assert support_of(PLATE_CLAMPED.condition(1), "supports-test-bare") is None


def test_registry_is_read_at_every_call():
    late = "supports-test-late"
    bc = PLATE_SIMPLY_SUPPORTED.condition(2)
    assert support_of(bc, late) is None
    register_physics(
        Physics(id=late, supports=PLATE_PRESETS, component_names=("w", "theta"))
    )
    assert supports(late) == PLATE_PRESETS
    assert support_of(bc, late) is PLATE_SIMPLY_SUPPORTED


# ---------------------------------------------------------------------------------------------
# Recognition


@pytest.mark.parametrize(
    "physics_id, preset",
    [(PLATE_LIKE, p) for p in PLATE_PRESETS] + [(SHELL_LIKE, p) for p in shell_supports()],
    ids=lambda v: v.name if isinstance(v, Support) else v,
)
@pytest.mark.parametrize(
    "region, region_kind", [("f3", None), ([1, 4], RegionKind.EDGE), (7, RegionKind.POINT)]
)
def test_every_preset_is_recognised_from_its_condition(
    plate_like, shell_like, physics_id, preset, region, region_kind
):
    found = support_of(preset.condition(region, region_kind), physics_id)
    assert found == preset
    assert found in supports(physics_id)


@pytest.mark.parametrize(
    "bc_type, components, expected",
    [
        (EdgeLawType.DIRICHLET, None, SHELL_CLAMPED),
        (EdgeLawType.DIRICHLET, (0, 1, 2, 3, 4, 5), SHELL_CLAMPED),
        (EdgeLawType.DIRICHLET, (5, 4, 3, 2, 1, 0, 1), SHELL_CLAMPED),
        (EdgeLawType.DIRICHLET, (2, 1, 0), SHELL_PINNED),
        (EdgeLawType.DIRICHLET, (5, 4, 0), shell_symmetry_plane("x")),
        (EdgeLawType.DIRICHLET, (2, 0), shell_rigid_diaphragm("y")),
        (EdgeLawType.DIRICHLET, (0, 1, 2, 3), None),
        (EdgeLawType.DIRICHLET, (), None),
        (EdgeLawType.NEUMANN, None, None),
        (EdgeLawType.ROBIN, (0, 1, 2), None),
    ],
)
def test_support_of_shell(shell_like, bc_type, components, expected):
    bc = EdgeLaw(bc_type=bc_type, region=3, components=components)
    assert support_of(bc, SHELL_LIKE) == expected


@pytest.mark.parametrize(
    "components, tangential, expected",
    [
        ((0, 1), None, PLATE_CLAMPED),
        (None, None, PLATE_CLAMPED),
        ((1, 0, 0), (), PLATE_CLAMPED),
        ((0,), (1,), PLATE_HARD_SIMPLE_SUPPORT),
        ((0,), (1, 1), PLATE_HARD_SIMPLE_SUPPORT),
        ((0, 0), [1], PLATE_HARD_SIMPLE_SUPPORT),
        ((0,), None, PLATE_SIMPLY_SUPPORTED),
        ((0,), (), PLATE_SIMPLY_SUPPORTED),
        (None, (1,), None),
        ((1,), None, None),
        ((0,), (0,), None),
    ],
)
def test_support_of_plate(plate_like, components, tangential, expected):
    bc = EdgeLaw(region="left", components=components, tangential_components=tangential)
    assert support_of(bc, PLATE_LIKE) is expected


def test_support_of_ignores_name_value_and_regions(plate_like):
    bc = EdgeLaw(region=(1, 2), value=3.5, expression="x", name="Anything", components=(0,))
    assert support_of(bc, PLATE_LIKE) is PLATE_SIMPLY_SUPPORTED


def test_support_of_returns_the_first_matching_preset():
    fixed = Support("Fixed", (0, 1))
    register_physics(
        Physics(
            id="supports-test-first", supports=(fixed, PLATE_CLAMPED), component_names=("a", "b")
        )
    )
    assert support_of(PLATE_CLAMPED.condition(1), "supports-test-first") is fixed


def test_support_of_needs_a_condition_record(plate_like):
    with pytest.raises(AttributeError):
        support_of(object(), PLATE_LIKE)


@pytest.mark.parametrize(
    "module, constant", [("vantle.physics.plate", "PLATE"), ("vantle.physics.shell", "SHELL")]
)
def test_built_in_presets_are_recognised(module, constant):
    physics = getattr(pytest.importorskip(module), constant)
    assert physics.supports, f"{constant} lists no supports"
    for preset in physics.supports:
        assert support_of(preset.condition(1), physics.id) is preset
    if constant == "SHELL":
        assert physics.supports == shell_supports()
        assert component_names(physics.id) == SHELL_NAMES
    else:
        assert set(physics.supports) == set(PLATE_PRESETS)
        assert len(component_names(physics.id)) == 2


def test_module_constants():
    module = importlib.import_module("vantle.physics.supports")
    assert module._AXES == {"x": 0, "y": 1, "z": 2}
    assert {int, str} <= set(getattr(module.Region, "__args__", ()))
    assert {int, str} <= set(getattr(module.Axis, "__args__", ()))
