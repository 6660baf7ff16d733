"""Validation answers with messages, never raises, whatever kind of value a record holds: a whole
record of another kind (a text for the meshing settings, a number for the formulation), a
container field that is no container (a truth value for a law's components, None for a table's
abscissae), an enumerated field that holds no member, a NumPy array where one number belongs. A
model read from a file or put together field by field may hold any of them."""
import copy
import dataclasses
import math
import random

import ngsolve as ngs
import numpy as np
import pytest
from netgen.occ import OCCGeometry, Rectangle

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, RegionKind
from vantle.facades.plate_desk import PlateDesk
from vantle.facades.solid_desk import SolidDesk
from vantle.facades.sound_desk import SoundDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec
from vantle.models.lookup_quantity import LookupQuantity
from vantle.services.deck_auditor import DeckAuditor


def plate():
    return PlateDesk().clamp("rim").build()


def solid():
    return SolidDesk(dimension=FemDimension.DIM_2D).clamp("left").add_pressure("right", 1e3).build()


def sound():
    return (SoundDesk("duct", FemDimension.DIM_2D, 343.0, 1.2).add_impedance_boundary("out", 400.0)
            .add_velocity_boundary("in", 1.0).build())


def tabulated():
    model = sound()
    model.edge_laws[0].robin_coefficient = None
    model.edge_laws[0].robin_coefficient_table = LookupQuantity(x=[1.0, 2.0], y_real=[1.0, 1.0],
                                                                y_imag=[0.0, 0.0])
    return model


def put(path, value, make=plate):
    """A model of `make` whose field at the dotted `path` (an integer part indexes a list) holds
    `value`, assigned after construction so that no record converts it."""
    def edited():
        model = make()
        *parents, last = path.split(".")
        owner = model
        for part in parents:
            owner = owner[int(part)] if part.isdigit() else getattr(owner, part)
        if last.isdigit():
            owner[int(last)] = value
        else:
            setattr(owner, last, value)
        return model
    return edited


# (model maker, the message): one wrong kind each, answered by one message naming the field.
CASES = {
    "grid_spec a text": (put("grid_spec", "abc"), "grid_spec must be a GridSpec, got 'abc'"),
    "grid_spec None": (put("grid_spec", None), "grid_spec must be a GridSpec, got None"),
    "formulation a number": (put("formulation", 0), "formulation must be a PhysicsRecipe, got 0"),
    "function_space a number": (put("function_space", 0),
                                "function_space must be a BasisSpec, got 0"),
    "a component None": (put("function_space.components.0", None),
                         "function_space.components[0] must be a BasisSpec, got None"),
    "components a number": (put("function_space.components", 5),
                            "function_space.components must be a list of BasisSpec records, "
                            "got 5"),
    "space_type None": (put("function_space.space_type", None),
                        "function_space.space_type must be a FunctionSpaceType, got None"),
    "is_complex an array": (put("function_space.is_complex", np.zeros(2)),
                            "function_space.is_complex must be a truth value, got "
                            "array([0., 0.])"),
    "edge_laws a float": (put("edge_laws", 1.0),
                          "edge_laws must be a list of EdgeLaw records, got 1.0"),
    "a law a number": (put("edge_laws.0", 3), "edge_laws[0] must be an EdgeLaw, got 3"),
    "dimension a text": (put("dimension", "x"), "dimension must be a FemDimension, got 'x'"),
    "formulation_type a dict": (put("formulation.formulation_type", {}),
                                "formulation.formulation_type must be a text, got {}"),
    "law.components True": (put("edge_laws.0.components", True),
                            "Boundary condition 'dirichlet' components must be None or a tuple of "
                            "component indices, got True"),
    "tangential_components a float": (put("edge_laws.0.tangential_components", 1.5),
                                      "Boundary condition 'dirichlet' tangential_components must "
                                      "be None or a tuple of component indices, got 1.5"),
    "bc_type a list": (put("edge_laws.0.bc_type", []),
                       "Boundary condition bc_type must be an EdgeLawType, got []"),
    "value an array": (put("edge_laws.0.value", np.zeros(3)),
                       "Boundary condition 'dirichlet' value must be a finite number, got "
                       "array([0., 0., 0.])"),
    "expression an array": (put("edge_laws.0.expression", np.zeros(2)),
                            "Boundary condition 'dirichlet' expression must be None or a text, "
                            "got array([0., 0.])"),
    "vector_value of arrays": (put("edge_laws.0.vector_value", (np.zeros(2), 1.0)),
                               "Boundary condition 'dirichlet' vector_value must be None or a "
                               "tuple of finite numbers, got (array([0., 0.]), 1.0)"),
    "vector_value a 2D array": (put("edge_laws.0.vector_value", np.ones((2, 2))),
                                "Boundary condition 'dirichlet' vector_value must be None or a "
                                "tuple of finite numbers, got " + repr(np.ones((2, 2)))),
    "table a number": (put("edge_laws.0.robin_coefficient_table", 5, tabulated),
                       "Boundary condition 'robin' robin_coefficient_table must be None or a "
                       "LookupQuantity, got 5"),
    "table x None": (put("edge_laws.0.robin_coefficient_table.x", None, tabulated),
                     "Boundary condition 'robin' robin_coefficient_table.x must be a list of "
                     "numbers, got None"),
    "region_maxh a number": (put("grid_spec.region_maxh", 1),
                             "grid_spec.region_maxh must be a mapping of region name to size, "
                             "got 1"),
    "curvature_order an array": (put("grid_spec.curvature_order", np.ones(2)),
                                 "GridSpec curvature_order must be a real number, got "
                                 "array([1., 1.])"),
    "plane_mode complex": (put("formulation.parameters.plane_mode", 1j, solid),
                           "Formulation 'elastic_solid' parameter plane_mode must be a PlaneMode, "
                           "got 1j"),
    "parameter an array": (put("formulation.parameters.E", np.zeros(3)),
                           "Formulation 'plate' parameter E must be a finite number, got "
                           "array([0., 0., 0.])"),
}


@pytest.mark.parametrize("make, message", CASES.values(), ids=CASES.keys())
def test_a_field_of_another_kind_is_one_message_naming_it(make, message):
    model = make()
    DeckAuditor.sync_dirichlet_boundaries(model)
    assert DeckAuditor.validate(model) == [message]


def test_a_model_that_is_no_simdeck():
    for check in (DeckAuditor.validate, DeckAuditor.value_problems):
        assert check("abc") == ["model must be a SimDeck, got 'abc'"]


def test_the_checks_of_readable_parts_go_on():
    model = plate()
    model.grid_spec = "abc"
    model.edge_laws[0].components = True
    model.formulation.parameters.nu = 0.7
    messages = DeckAuditor.validate(model)
    assert messages[0] == "grid_spec must be a GridSpec, got 'abc'"
    assert messages[1].startswith("Boundary condition 'dirichlet' components must be")
    # The physics' own check reads the laws and the meshing settings, so it is skipped; the
    # parameter values are still checked where they are read.
    assert len(messages) == 2


class Unforeseen:
    """A value that raises on every question a check could ask of it."""

    def __getattr__(self, name):
        raise AttributeError(name)

    def __eq__(self, other):
        raise TypeError("no comparison")

    __hash__ = None

    def __bool__(self):
        raise ValueError("no truth")


def test_an_error_no_check_foresaw_is_a_message_naming_the_part():
    model = plate()
    model.edge_laws[0].name = "clamped"
    model.edge_laws[0].regions = None  # shadows the law's own method: calling it raises
    assert "Boundary condition 'clamped' could not be checked: TypeError: 'NoneType' object is " \
           "not callable" in DeckAuditor.validate(model)


@pytest.mark.parametrize("error", [KeyboardInterrupt, RuntimeError])
def test_interrupts_and_other_errors_pass(error):
    def raising():
        raise error("out")

    model = plate()
    model.edge_laws[0].regions = raising
    with pytest.raises(error):
        DeckAuditor.validate(model)


@pytest.fixture(scope="module")
def mesh():
    face = Rectangle(1, 1).Face()
    face.edges.name = "rim"
    return ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.5))


@pytest.mark.parametrize("make, message", [CASES["grid_spec a text"][:1] + (None,),
                                           CASES["edge_laws a float"],
                                           CASES["a law a number"],
                                           CASES["formulation a number"]],
                         ids=["grid", "laws", "a law", "formulation"])
def test_the_other_entry_points_answer_too(make, message, mesh):
    model = make()
    DeckAuditor.sync_dirichlet_boundaries(model)
    found = DeckAuditor.validate_regions_against_mesh(model, mesh)
    problems = DeckAuditor.value_problems(model)
    if message is None:  # the meshing settings are neither a region nor a value
        assert found == [] and problems == []
    elif message.startswith("edge_laws["):
        assert found == [] and problems == [message]
    else:
        assert found == [message] and problems == [message]


def test_the_manager_reports_the_messages(run_child):
    out = run_child("""
from vantle.facades.plate_desk import PlateDesk
from vantle.managers.deck_keeper import DeckKeeper

class Keeper(DeckKeeper):
    def _notify_operation_failed(self, operation, message):
        print(operation, "|", message)

model = PlateDesk().clamp("rim").build()
model.grid_spec = "abc"
model.edge_laws[0].components = True
keeper = Keeper()
print(keeper.create_model(model))
good = keeper.create_model(PlateDesk().clamp("rim").build())
model = PlateDesk().clamp("rim").build()
model.function_space.components[0] = None
print(keeper.update_model(good.model_id, model))
""")
    assert out.splitlines() == [
        "Create Model | grid_spec must be a GridSpec, got 'abc'; "
        "Boundary condition 'dirichlet' components must be None or a tuple of component indices, "
        "got True",
        "None",
        "Update Model | function_space.components[0] must be a "
        "BasisSpec, got None",
        "None"]


# Values a record field may be handed from outside: every kind of the host's and NumPy's values,
# records of the wrong class, enumeration members of the wrong enumeration.
HOSTILE = ["abc", "", 0, -1, 1.0, math.nan, math.inf, None, 1j, True, [], {}, (), (0.5, 0.5),
           [None], ("a", 1.5), np.zeros(3), np.ones((2, 2)), np.float64(1.5), np.int64(2),
           np.bool_(True), object(), Unforeseen(), b"x", 10 ** 400, GridSpec(),
           LookupQuantity(), FemDimension.DIM_3D, RegionKind.POINT, EdgeLawType.DIRICHLET,
           FunctionSpaceType.PRODUCT, {"a": 1}, {"a": None}, {1, 2}]


def field_paths(record, prefix=()):
    """Every field of every record of a model, every item of its lists and every key of its
    mappings, as paths of attribute names, list indices and keys."""
    if dataclasses.is_dataclass(record) and not isinstance(record, type):
        for field in dataclasses.fields(record):
            yield prefix + (field.name,)
            yield from field_paths(getattr(record, field.name), prefix + (field.name,))
    elif isinstance(record, list):
        for index, item in enumerate(record):
            yield prefix + (index,)
            yield from field_paths(item, prefix + (index,))
    elif isinstance(record, dict):
        for key in list(record):
            yield prefix + (key,)


def assign(model, path, value):
    owner = model
    for part in path[:-1]:
        owner = owner[part] if isinstance(owner, (list, dict)) else getattr(owner, part)
    if isinstance(owner, (list, dict)):
        owner[path[-1]] = value
    else:
        setattr(owner, path[-1], value)


def test_random_hostile_models_are_answered_with_messages(mesh):
    rng = random.Random(30)
    plate_model = plate()
    plate_model.grid_spec.region_maxh = {"rim": 0.1}
    bases = [plate_model, solid(), sound(), tabulated()]
    for _ in range(300):
        model = copy.deepcopy(rng.choice(bases))
        for _ in range(rng.randint(1, 3)):
            path = rng.choice(list(field_paths(model)))
            try:
                assign(model, path, copy.deepcopy(rng.choice(HOSTILE)))
            except (TypeError, ValueError):  # a frozen record or a NumPy scalar refuses it
                continue
        DeckAuditor.sync_dirichlet_boundaries(model)
        messages = DeckAuditor.validate(model)
        assert isinstance(messages, list) and all(isinstance(m, str) for m in messages)
        assert isinstance(DeckAuditor.value_problems(model), list)
        assert isinstance(DeckAuditor.validate_regions_against_mesh(model, mesh), list)
