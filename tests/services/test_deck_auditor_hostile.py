"""Validation answers with messages, never raises: records built by hand with a value of the
wrong kind in every field that names a region or a point (the desks refuse these at the call,
but a definition read from a file or built record by record may hold anything)."""
import math

import ngsolve as ngs
import numpy as np
import pytest
from netgen.occ import OCCGeometry, Rectangle, X

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, RegionKind
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import ElasticSolidParameters, PlateParameters
from vantle.models.sim_deck import SimDeck
from vantle.physics.plate import plate_function_space
from vantle.services.deck_auditor import DeckAuditor

# Values that name no region: coordinates, numbers that are no index, None, bytes, containers of
# them, objects, a truth value of NumPy's.
WRONG = [(0.5, 0.5), [0.5], ("a", 1.0), ("a", None), 0.5, math.nan, 1.5 + 2j, None, b"ab",
         bytearray(b"x"), np.float64(2.0), np.bool_(True), {"a": 1}, object(), ((1, 2),)]
WRONG_IDS = ["coordinates", "list of a float", "name and float", "name and None", "float", "nan",
             "complex", "None", "bytes", "bytearray", "numpy float", "numpy bool", "dict",
             "object", "nested tuple"]


def plate(*laws, **recipe):
    return SimDeck(dimension=FemDimension.DIM_2D,
                   formulation=PhysicsRecipe(formulation_type="plate",
                                             parameters=PlateParameters(pressure=1e3), **recipe),
                   function_space=plate_function_space(3),
                   edge_laws=[EdgeLaw(region="rim"), *laws])


def law(**fields):
    """A law whose fields are assigned after construction: the record converts nothing then."""
    record = EdgeLaw(bc_type=fields.pop("bc_type", EdgeLawType.NEUMANN), region="a", value=1.0)
    for name, value in fields.items():
        setattr(record, name, value)
    return record


def recipe(**fields):
    model = plate()
    for name, value in fields.items():
        setattr(model.formulation, name, value)
    return model


# (field, model maker): each maker puts one wrong value in one field. None is no region, but it
# is the absence of a kind, a partner or a domain.
FIELDS = [
    ("region", lambda v: plate(law(region=v))),
    ("point", lambda v: plate(law(region=v, region_kind=RegionKind.POINT))),
    ("dirichlet region", lambda v: plate(law(bc_type=EdgeLawType.DIRICHLET, region=v))),
    ("region_kind", lambda v: plate(law(region_kind=v))),
    ("periodic partner", lambda v: plate(law(bc_type=EdgeLawType.PERIODIC, region="a",
                                            periodic_partner_region=v))),
    ("partner of a neumann law", lambda v: plate(law(periodic_partner_region=v))),
    ("domain", lambda v: recipe(domain=v)),
    ("domain_kind", lambda v: recipe(domain=1, domain_kind=v)),
]


@pytest.fixture(scope="module")
def mesh():
    face = Rectangle(1, 1).Face()
    face.edges.name = "rim"
    face.edges.Max(X).name = "a"
    return ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.5))


NONE_MEANS_ABSENT = {"region_kind", "periodic partner", "partner of a neumann law", "domain",
                     "domain_kind"}


@pytest.mark.parametrize("value", WRONG, ids=WRONG_IDS)
@pytest.mark.parametrize("field, make", FIELDS, ids=[f for f, _ in FIELDS])
def test_wrong_kinds_in_region_fields_are_messages(field, make, value, mesh):
    if value is None and field in NONE_MEANS_ABSENT:
        return
    model = make(value)
    DeckAuditor.sync_dirichlet_boundaries(model)
    messages = DeckAuditor.validate(model)
    assert messages and all(isinstance(m, str) for m in messages)
    assert DeckAuditor.value_problems(model) == []
    assert isinstance(DeckAuditor.validate_regions_against_mesh(model, mesh), list)


@pytest.mark.parametrize("model, message", [
    (plate(law(region=(0.5, 0.5), region_kind=RegionKind.POINT)),
     "Boundary condition 'neumann' region must be a region's index or name, or a tuple of them, "
     "got (0.5, 0.5)"),
    (plate(law(name="load", region=("a", None))),
     "Boundary condition 'load' region must be a region's index or name, or a tuple of them, "
     "got ('a', None)"),
    (plate(law(region_kind="corner")),
     "Boundary condition 'neumann' region_kind must be a RegionKind, got 'corner'"),
    (plate(law(periodic_partner_region=[1])),
     "Boundary condition 'neumann' periodic_partner_region must be a region's index or name, "
     "got [1]"),
    (recipe(domain=(1.5,)),
     "Formulation domain must be a region's index or name, or a tuple of them, got (1.5,)"),
    (recipe(domain_kind=0.5), "Formulation domain_kind must be a RegionKind, got 0.5"),
], ids=["coordinates as a point", "None in a tuple", "kind", "partner", "domain", "domain kind"])
def test_the_message_names_the_field_and_what_it_holds(model, message):
    assert DeckAuditor.validate(model) == [message]


# What names regions as the records read them passes: NumPy's integer index, a truth value as
# index 1 (the records' own reading), a kind given by its value, a list of names.
@pytest.mark.parametrize("model", [
    plate(law(region=(np.int64(2), "a"))),
    plate(law(region=np.int64(2))),
    plate(law(region=[True])),
    plate(law(bc_type=EdgeLawType.DIRICHLET, region=["a", "rim"], region_kind="edge", value=0.0)),
    recipe(domain=[1], domain_kind="face"),
    recipe(domain=np.int64(1)),
], ids=["numpy index", "lone numpy index", "truth value", "kind as its value", "domain list",
        "numpy domain"])
def test_region_references_the_records_read_pass(model):
    DeckAuditor.sync_dirichlet_boundaries(model)
    assert DeckAuditor.validate(model) == []


def test_a_kind_given_by_its_value_is_named_in_messages():
    model = plate(law(bc_type=EdgeLawType.ROBIN, region="a", region_kind="point",
                      robin_coefficient=1.0))
    assert "(kind=point)" in DeckAuditor.validate(model)[0]


def test_a_vector_space_model_skips_laws_it_cannot_name():
    model = SimDeck(dimension=FemDimension.DIM_2D,
                    formulation=PhysicsRecipe(formulation_type="elastic_solid",
                                              parameters=ElasticSolidParameters()),
                    function_space=BasisSpec(space_type=FunctionSpaceType.VECTOR_H1),
                    edge_laws=[EdgeLaw(region="left", components=(0,)),
                               law(bc_type=EdgeLawType.DIRICHLET, region=(0.5,), components=(1,))])
    DeckAuditor.sync_dirichlet_boundaries(model)
    assert [c.dirichlet_boundaries for c in model.function_space.components] == [["left"], []]
    assert DeckAuditor.validate(model) == [
        "Boundary condition 'dirichlet' region must be a region's index or name, or a tuple of "
        "them, got (0.5,)"]
