import copy
import dataclasses
import enum
import json

import pytest

import vantle.models.sim_deck as sim_deck_module
from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, RegionKind
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.lookup_quantity import LookupQuantity
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.sim_deck import SimDeck
from vantle.physics.base import UnknownPhysicsError

KEYS = ["schema", "name", "dimension", "formulation", "function_space", "grid_spec", "edge_laws"]


def robin_law():
    return EdgeLaw(
        bc_type=EdgeLawType.ROBIN,
        region=(3, "outlet"),
        robin_coefficient=2 - 1j,
        robin_coefficient_table=LookupQuantity(x=[10.0, 20.0], y_real=[1.0, 2.0], y_imag=[0.0, 0.5]),
        vector_value=(0.0, 1.0),
        name="Impedance",
    )


def recipe():
    return PhysicsRecipe(custom_bilinear_form="grad(u)*grad(v)*dx", domain=[1, "core"], domain_kind=RegionKind.FACE)


def model():
    """A model with a product space, a domain, region sizes and two boundary conditions."""
    space = BasisSpec(
        space_type=FunctionSpaceType.PRODUCT,
        components=[
            BasisSpec(order=3, dirichlet_boundaries=["f1"]),
            BasisSpec(space_type=FunctionSpaceType.VECTOR_H1, order=3, dirichlet_tangential=["e2"]),
        ],
    )
    return SimDeck(
        name="bracket",
        dimension=FemDimension.DIM_2D,
        formulation=recipe(),
        function_space=space,
        grid_spec=GridSpec(maxh=0.2, region_maxh={"f1": 0.05, "hole": 0.01}, quad_dominated=True),
        edge_laws=[EdgeLaw(region=[1, 2], components=[0], tangential_components=[1]), robin_law()],
    )


SAMPLES = pytest.mark.parametrize("make", [model, recipe, robin_law], ids=["SimDeck", "PhysicsRecipe", "EdgeLaw"])


def mutable_parts(obj, found=None):
    """id -> object of every record, list, dict and set reachable from obj."""
    found = {} if found is None else found
    if dataclasses.is_dataclass(obj):
        found[id(obj)] = obj
        for f in dataclasses.fields(obj):
            mutable_parts(getattr(obj, f.name), found)
    elif isinstance(obj, (list, dict, set)):
        found[id(obj)] = obj
        for item in obj.values() if isinstance(obj, dict) else obj:
            mutable_parts(item, found)
    elif isinstance(obj, tuple):
        for item in obj:
            mutable_parts(item, found)
    return found


def leaves(obj):
    """The values below obj that are neither records nor containers, in field order."""
    if dataclasses.is_dataclass(obj):
        return [x for f in dataclasses.fields(obj) for x in leaves(getattr(obj, f.name))]
    if isinstance(obj, dict):
        return [x for item in obj.items() for x in leaves(item)]
    if isinstance(obj, (list, tuple, set)):
        return [x for item in obj for x in leaves(item)]
    return [obj]


def assert_independent(a, b):
    shared = mutable_parts(a).keys() & mutable_parts(b).keys()
    assert not shared, [mutable_parts(a)[i] for i in shared]


# -- record behaviour shared by the three records ------------------------------------------


@SAMPLES
def test_dictionary_form_round_trips_through_json_text(make):
    record = make()
    back = type(record).from_dict(json.loads(json.dumps(record.to_dict())))
    assert back == record
    assert_independent(back, record)


@SAMPLES
def test_records_are_unhashable(make):
    record = make()
    with pytest.raises(TypeError) as info:
        hash(record)
    assert str(info.value) == f"unhashable type: '{type(record).__name__}'"


@SAMPLES
def test_deepcopy_is_equal_and_independent(make):
    record = make()
    clone = copy.deepcopy(record)
    assert clone == record
    assert_independent(clone, record)
    # enumeration members stay the same members
    members = [m for m in leaves(record) if isinstance(m, enum.Enum)]
    assert members and [m for m in leaves(clone) if isinstance(m, enum.Enum)] == members
    assert all(a is b for a, b in zip(leaves(clone), leaves(record)) if isinstance(b, enum.Enum))


@SAMPLES
def test_subclass_from_dict_builds_the_subclass(make):
    record = make()
    Sub = type("Sub", (type(record),), {})
    back = Sub.from_dict(record.to_dict())
    assert type(back) is Sub
    assert back != record  # equality holds within one class only
    assert dataclasses.astuple(back) == dataclasses.astuple(record)


def test_subclass_of_sim_deck_reads_nested_records_with_the_base_readers():
    class Deck(SimDeck):
        pass

    back = Deck.from_dict(model().to_dict())
    assert type(back.formulation) is PhysicsRecipe and type(back.grid_spec) is GridSpec
    assert type(back.function_space) is BasisSpec and {type(law) for law in back.edge_laws} == {EdgeLaw}


def test_dataclasses_replace():
    deck = model()
    renamed = dataclasses.replace(deck, name="other")
    assert renamed.name == "other" and renamed.formulation is deck.formulation and deck.name == "bracket"
    # replace constructs anew, so the coercions of construction apply again
    assert dataclasses.replace(robin_law(), region=[5, 6], components=[1]).region == (5, 6)
    assert dataclasses.replace(recipe(), domain=[4]).domain == (4,)


# -- SimDeck ---------------------------------------------------------------------------------


def test_default_dictionary_form():
    d = SimDeck().to_dict()
    assert list(d) == KEYS
    assert d == {
        "schema": 1,
        "name": "FEM Model",
        "dimension": FemDimension.DIM_3D.value,
        "formulation": PhysicsRecipe().to_dict(),
        "function_space": BasisSpec().to_dict(),
        "grid_spec": GridSpec().to_dict(),
        "edge_laws": [],
    }
    assert SimDeck.from_dict({"schema": 1}) == SimDeck()


def test_model_round_trip_reads_new_records():
    deck = model()
    back = SimDeck.from_dict(deck.to_dict())
    assert back == deck
    assert back.dimension is FemDimension.DIM_2D
    assert back.function_space.components[1] is not deck.function_space.components[1]
    assert back.edge_laws[1].robin_coefficient_table is not deck.edge_laws[1].robin_coefficient_table
    assert [law.to_dict() for law in back.edge_laws] == deck.to_dict()["edge_laws"]


def test_defaults_are_fresh_for_every_record():
    a, b = SimDeck(), SimDeck()
    a.grid_spec.maxh = 0.1
    a.edge_laws.append(EdgeLaw())
    assert b.grid_spec.maxh == 1.0 and b.edge_laws == []
    assert a.formulation is not b.formulation and a.function_space is not b.function_space


def test_constructor_stores_the_given_objects():
    laws = [EdgeLaw()]
    grid = GridSpec()
    deck = SimDeck("m", FemDimension.SHELL, PhysicsRecipe(), BasisSpec(), grid, laws)
    assert deck.edge_laws is laws and deck.grid_spec is grid and deck.dimension is FemDimension.SHELL


def test_from_dict_hands_the_schema_check_the_mapping_itself(monkeypatch):
    calls = []
    monkeypatch.setattr(sim_deck_module, "check_schema", lambda *args: calls.append(args))
    data = {"schema": 7, "extra": "ignored"}
    assert SimDeck.from_dict(data=data) == SimDeck()
    assert len(calls) == 1
    kind, given, version, keys = calls[0]
    assert (kind, version) == ("SimDeck", 1) and given is data
    assert keys == frozenset(KEYS) and keys is sim_deck_module._KEYS
    assert sim_deck_module.SCHEMA == 1


@pytest.mark.parametrize(
    "data, expected",
    [
        ({"schema": 1, "name": None}, SimDeck(name=None)),  # taken as it stands
        ({"schema": 1, "dimension": FemDimension.SHELL}, SimDeck(dimension=FemDimension.SHELL)),
        ({"schema": 1, "dimension": "2d", "edge_laws": [{}]}, SimDeck(dimension=FemDimension.DIM_2D, edge_laws=[EdgeLaw()])),
        ({"schema": 1, "formulation": {}, "function_space": {}, "grid_spec": {}, "edge_laws": []}, SimDeck()),
    ],
)
def test_from_dict_fields(data, expected):
    assert SimDeck.from_dict(data) == expected


def test_to_dict_needs_enumeration_members():
    with pytest.raises(AttributeError) as info:
        SimDeck(dimension="3d").to_dict()
    assert str(info.value) == "'str' object has no attribute 'value'"


# -- bad dictionaries: SimDeck and the nested readers ------------------------------------------

NO_GET = "'NoneType' object has no attribute 'get'"
NOT_ITERABLE = "'NoneType' object is not iterable"


def deck(**entries):
    return {"schema": 1, **entries}


@pytest.mark.parametrize(
    "reader, data, error, message",
    [
        # SimDeck
        (SimDeck, {"schema": 2}, ValueError, "SimDeck dictionary has schema version 2; this library reads version 1"),
        (SimDeck, {"schema": 2, "formulation": None}, ValueError, "SimDeck dictionary has schema version 2; this library reads version 1"),
        (SimDeck, {}, ValueError, "SimDeck dictionary has no 'schema' marker (expected version 1)"),
        (SimDeck, None, AttributeError, NO_GET),
        (SimDeck, deck(dimension=None), ValueError, "None is not a valid FemDimension"),
        (SimDeck, deck(dimension="4d"), ValueError, "'4d' is not a valid FemDimension"),
        (SimDeck, deck(formulation=None), AttributeError, NO_GET),
        (SimDeck, deck(function_space=None), AttributeError, NO_GET),
        (SimDeck, deck(grid_spec=None), AttributeError, NO_GET),
        (SimDeck, deck(edge_laws=None), TypeError, NOT_ITERABLE),
        (SimDeck, deck(edge_laws=[None]), AttributeError, NO_GET),
        (SimDeck, deck(formulation={"formulation_type": "no-such-physics"}), UnknownPhysicsError, "unknown formulation type 'no-such-physics'"),
        (SimDeck, deck(function_space={"space_type": None}), ValueError, "None is not a valid FunctionSpaceType"),
        (SimDeck, deck(grid_spec={"region_maxh": None}), TypeError, NOT_ITERABLE),
        (SimDeck, deck(edge_laws=[{}, {"bc_type": None}]), ValueError, "None is not a valid EdgeLawType"),
        # PhysicsRecipe: the unknown type stops it before the parameters are read
        (PhysicsRecipe, {"formulation_type": "no-such-physics", "parameters": None}, UnknownPhysicsError, "unknown formulation type 'no-such-physics'"),
        (PhysicsRecipe, {"formulation_type": None}, UnknownPhysicsError, "unknown formulation type None"),
        (PhysicsRecipe, {"parameters": None}, AttributeError, NO_GET),
        (PhysicsRecipe, {"domain_kind": "volume"}, ValueError, "'volume' is not a valid RegionKind"),
        (PhysicsRecipe, {"domain": 1.5}, TypeError, "domain must be a region's index or name, or a tuple of them, got 1.5"),
        (PhysicsRecipe, None, AttributeError, NO_GET),
        # EdgeLaw
        (EdgeLaw, {"bc_type": None}, ValueError, "None is not a valid EdgeLawType"),
        (EdgeLaw, {"bc_type": "clamped"}, ValueError, "'clamped' is not a valid EdgeLawType"),
        (EdgeLaw, {"region_kind": "volume"}, ValueError, "'volume' is not a valid RegionKind"),
        (EdgeLaw, {"region": None}, TypeError, "region must be a region's index or name, or a tuple of them, got None"),
        (EdgeLaw, {"components": None, "tangential_components": 1}, TypeError, "'int' object is not iterable"),
        (EdgeLaw, {"vector_value": 1.0}, TypeError, "'float' object is not iterable"),
        (EdgeLaw, {"robin_coefficient": 5}, TypeError, "'int' object is not subscriptable"),
        (EdgeLaw, {"robin_coefficient_per_omega": [1.0]}, IndexError, "list index out of range"),
        (EdgeLaw, {"robin_coefficient_table": {"y_imag": None}}, TypeError, NOT_ITERABLE),
        (EdgeLaw, {"robin_coefficient_table": 3}, AttributeError, "'int' object has no attribute 'get'"),
        (EdgeLaw, None, AttributeError, NO_GET),
    ],
)
def test_bad_dictionaries(reader, data, error, message):
    with pytest.raises(Exception) as info:
        reader.from_dict(data)
    assert type(info.value) is error
    assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    "obj, doc",
    [
        (SimDeck, "Aggregate description of everything needed to build an NGSolve FEM model."),
        (SimDeck.to_dict, "Convert to dictionary."),
        (SimDeck.from_dict, "Create from dictionary.\n\nRaises:\n    ValueError: The dictionary has another schema version."),
    ],
)
def test_documentation_texts(obj, doc):
    assert obj.__doc__ == doc


# What each model module loads of the library when it is loaded (beside the package markers).
LOADS = {
    "vantle.enums": set(),
    "vantle.models._schema": set(),
    "vantle.models.lookup_quantity": set(),
    "vantle.models.grid_spec": set(),
    "vantle.models.recipe_settings": {"vantle.enums"},
    "vantle.models.basis_spec": {"vantle.enums"},
    "vantle.models.study_settings": {"vantle.enums"},
    "vantle.models.edge_law": {"vantle.enums", "vantle.models.lookup_quantity"},
    "vantle.models.study": {"vantle.enums", "vantle.models._schema", "vantle.models.study_settings"},
}
# These load the physics package, whose own imports are its business; at least these.
LOADS_AT_LEAST = {
    "vantle.models.physics_recipe": {"vantle.models.edge_law", "vantle.models.recipe_settings", "vantle.physics"},
    "vantle.models.sim_deck": {
        "vantle.models._schema", "vantle.models.basis_spec", "vantle.models.edge_law",
        "vantle.models.grid_spec", "vantle.models.physics_recipe",
    },
}


@pytest.mark.parametrize("name", [*LOADS, *LOADS_AT_LEAST])
def test_modules_load_only_their_collaborators(name):
    import subprocess
    import sys

    code = (
        "import sys, importlib; importlib.import_module(sys.argv[1]); "
        "print(' '.join(m for m in sys.modules if m.startswith('vantle.')))"
    )
    out = subprocess.run([sys.executable, "-c", code, name], capture_output=True, text=True, check=True)
    loaded = set(out.stdout.split()) - {name, "vantle.models"}
    if name in LOADS:
        assert loaded == LOADS[name]
    else:
        assert loaded >= LOADS_AT_LEAST[name]
        assert "vantle.models.sim_deck" not in loaded and "vantle.models.study" not in loaded
