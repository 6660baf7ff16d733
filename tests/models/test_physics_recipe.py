import json

import pytest

import vantle.physics as physics
from vantle.enums import FemDimension, PlaneMode, RegionKind
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import CustomParameters, ElasticSolidParameters, PlateParameters
from vantle.physics.base import Physics, UnknownPhysicsError

KEYS = ["formulation_type", "parameters", "custom_bilinear_form", "custom_linear_form", "domain", "domain_kind"]
ELASTIC_ID = "recipe-test-elastic"


@pytest.fixture(scope="module")
def elastic_id():
    """A registered physics whose parameters are not the custom ones (the registry keeps it)."""
    if not physics.is_registered(ELASTIC_ID):
        physics.register_physics(Physics(id=ELASTIC_ID, parameters_class=ElasticSolidParameters))
    return ELASTIC_ID


def test_default_record_and_its_dictionary_form():
    recipe = PhysicsRecipe()
    assert recipe.formulation_type == "custom" == physics.CUSTOM.id
    assert recipe.parameters == CustomParameters()
    assert (recipe.custom_bilinear_form, recipe.custom_linear_form, recipe.domain, recipe.domain_kind) == (None,) * 4
    assert recipe.physics is physics.CUSTOM
    d = recipe.to_dict()
    assert list(d) == KEYS
    assert d == dict.fromkeys(KEYS) | {"formulation_type": "custom", "parameters": {}}
    assert PhysicsRecipe.from_dict({}) == recipe


def test_default_parameters_are_fresh():
    a, b = PhysicsRecipe(), PhysicsRecipe()
    assert a.parameters is not b.parameters


@pytest.mark.parametrize(
    "domain, stored, written, regions",
    [
        (None, None, None, ()),
        (2, 2, 2, (2,)),
        ("s4", "s4", "s4", ("s4",)),
        ([1, 3], (1, 3), [1, 3], (1, 3)),
        ((1, "wall"), (1, "wall"), [1, "wall"], (1, "wall")),
        (range(2), (0, 1), [0, 1], (0, 1)),
        ((), (), [], ()),
    ],
)
def test_domain_coercion_dictionary_form_and_regions(domain, stored, written, regions):
    recipe = PhysicsRecipe(domain=domain)
    assert recipe.domain == stored and type(recipe.domain) is type(stored)
    assert recipe.domains() == regions
    d = recipe.to_dict()
    assert d["domain"] == written and type(d["domain"]) is type(written)
    assert PhysicsRecipe.from_dict(d).domain == stored


def test_domains_accepts_a_sequence_assigned_later():
    recipe = PhysicsRecipe(domain=(1, 2))
    assert recipe.domains() is recipe.domain
    recipe.domain = [4, 5]
    assert recipe.domain == [4, 5]  # assignment converts nothing
    assert recipe.domains() == (4, 5)
    assert recipe.domain_name(3) == "s4|s5"
    assert recipe.to_dict()["domain"] == [4, 5]


@pytest.mark.parametrize(
    "domain, domain_kind, mesh_dim, kind, name",
    [
        ((1, 3), None, 3, RegionKind.SOLID, "s1|s3"),
        (("wall", 2), None, FemDimension.DIM_3D, RegionKind.SOLID, "wall|s2"),
        ((1, 3), None, FemDimension.DIM_2D, RegionKind.FACE, "f1|f3"),
        (1, None, FemDimension.SHELL, RegionKind.FACE, "f1"),
        (3, RegionKind.FACE, 3, RegionKind.FACE, "f3"),  # the given kind's prefix
        ((2, 2), None, 3, RegionKind.SOLID, "s2|s2"),
        ((), None, 3, RegionKind.SOLID, ""),
        (None, None, 3, RegionKind.SOLID, None),
        (None, RegionKind.EDGE, FemDimension.SHELL, RegionKind.EDGE, None),
    ],
)
def test_domain_names(domain, domain_kind, mesh_dim, kind, name):
    recipe = PhysicsRecipe(domain=domain, domain_kind=domain_kind)
    assert recipe.resolved_domain_kind(mesh_dim=mesh_dim) is kind
    assert "|".join(recipe.domain_names(mesh_dim)) == (name or "")
    assert recipe.domain_name(mesh_dim) == name


@pytest.mark.parametrize(
    "raw, kind",
    [(None, None), ("", None), (0, None), ("face", RegionKind.FACE), (RegionKind.SOLID, RegionKind.SOLID)],
)
def test_from_dict_domain_kind(raw, kind):
    assert PhysicsRecipe.from_dict({"domain_kind": raw}).domain_kind is kind


def test_from_dict_reads_the_stored_physics_parameters(elastic_id):
    # a registered id without parameters gives that physics' defaults
    assert PhysicsRecipe.from_dict({"formulation_type": elastic_id}).parameters == ElasticSolidParameters()
    # parameters are always read with the stored physics' class, whatever wrote them
    data = PhysicsRecipe(parameters=PlateParameters(E=1.0)).to_dict()
    assert PhysicsRecipe.from_dict(data).parameters == CustomParameters()


def test_json_round_trip_with_enumeration_parameters(elastic_id):
    recipe = PhysicsRecipe(
        formulation_type=elastic_id,
        parameters=ElasticSolidParameters(E=7e10, plane_mode=PlaneMode.PLANE_STRESS),
        custom_bilinear_form="grad(u)*grad(v)*dx",
        domain=[1, "core"],
        domain_kind=RegionKind.FACE,
    )
    text = json.dumps(recipe.to_dict())
    back = PhysicsRecipe.from_dict(json.loads(text))
    assert back == recipe
    assert back.parameters is not recipe.parameters
    assert back.parameters.plane_mode is PlaneMode.PLANE_STRESS
    assert back.physics.parameters_class is ElasticSolidParameters


def test_unknown_formulation_type_fails_only_when_resolved():
    recipe = PhysicsRecipe(formulation_type="no-such-physics", domain=1)
    assert recipe.domain_name(3) == "s1"  # the other operations ignore the type
    assert recipe.to_dict()["formulation_type"] == "no-such-physics"
    with pytest.raises(UnknownPhysicsError, match="no-such-physics"):
        recipe.physics


def test_physics_is_looked_up_on_every_access(elastic_id):
    recipe = PhysicsRecipe()
    assert recipe.physics is physics.CUSTOM
    recipe.formulation_type = elastic_id
    assert recipe.physics is physics.physics_for(elastic_id)


def test_non_iterable_domain_fails_on_construction():
    """Named as the boundary conditions' region is (the host said "'float' object is not
    iterable")."""
    with pytest.raises(TypeError) as info:
        PhysicsRecipe(domain=1.5)
    assert str(info.value) == "domain must be a region's index or name, or a tuple of them, got 1.5"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"domain_kind": "face"}, "'str' object has no attribute 'value'"),
        ({"parameters": {}}, "'dict' object has no attribute 'to_dict'"),
    ],
)
def test_to_dict_errors(kwargs, message):
    with pytest.raises(AttributeError) as info:
        PhysicsRecipe(**kwargs).to_dict()
    assert str(info.value) == message


def test_physics_registry_is_consulted_on_every_call(monkeypatch):
    import vantle.models.physics_recipe as recipe_module

    asked = []

    def physics_for(formulation_type):
        asked.append(formulation_type)
        return physics.physics_for(formulation_type)

    monkeypatch.setattr(recipe_module, "physics_for", physics_for)
    recipe = PhysicsRecipe()
    assert recipe.physics is recipe.physics is physics.CUSTOM
    assert PhysicsRecipe.from_dict({}) == recipe
    assert asked == ["custom"] * 3


@pytest.mark.parametrize(
    "obj, doc",
    [
        (PhysicsRecipe.physics, "The registered physics of formulation_type; raises UnknownPhysicsError if none is."),
        (PhysicsRecipe.domains, "The domain's regions as a tuple; empty for the whole mesh (None)."),
    ],
)
def test_documentation_texts(obj, doc):
    assert obj.__doc__ == doc
