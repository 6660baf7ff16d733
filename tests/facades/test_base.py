"""The base builder: what build() makes of a desk, and the desks as ordinary subclassable classes."""
import copy

import pytest

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType
from vantle.facades.base import PhysicsModelBuilder
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters
from vantle.models.sim_deck import SimDeck


class Recorder(PhysicsModelBuilder):
    """A desk whose hooks read one field and count their calls."""

    def __init__(self, **kwargs):
        self.calls = []
        super().__init__(**kwargs)
        self.order = 2

    def _function_space(self):
        self.calls.append("space")
        return BasisSpec(space_type=FunctionSpaceType.H1, order=self.order)

    def _formulation(self):
        self.calls.append("formulation")
        return PhysicsRecipe(formulation_type="helmholtz", parameters=HelmholtzParameters())


def test_build_fills_every_field_of_the_model():
    spec = GridSpec(maxh=0.3, curvature_order=2)
    desk = Recorder(name="Duct", dimension=FemDimension.DIM_2D, grid_spec=spec)
    laws = [EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="in", value=2.0), EdgeLaw(region=3)]
    desk.edge_laws.extend(laws)
    model = desk.build()
    assert type(model) is SimDeck
    assert model == SimDeck(
        name="Duct",
        dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(formulation_type="helmholtz", parameters=HelmholtzParameters()),
        function_space=BasisSpec(space_type=FunctionSpaceType.H1, order=2),
        grid_spec=spec,
        edge_laws=laws,
    )


def test_constructor_defaults_and_no_hook_calls():
    desk = Recorder()
    assert (desk.name, desk.dimension, desk.grid_spec, desk.edge_laws) == (
        "FEM Model",
        FemDimension.DIM_3D,
        None,
        [],
    )
    assert desk.calls == []


def test_without_meshing_settings_the_model_gets_the_default_ones():
    desk = Recorder()
    assert desk.build().grid_spec == GridSpec()
    assert desk.grid_spec is None


def test_hooks_read_the_fields_at_build_time():
    desk = Recorder()
    first = desk.build()
    desk.order = 5
    second = desk.build()
    assert (first.function_space.order, second.function_space.order) == (2, 5)
    assert desk.calls.count("space") == 2 and desk.calls.count("formulation") == 2


def test_two_builds_are_independent_models():
    desk = Recorder(grid_spec=GridSpec(maxh=0.5))
    desk.edge_laws.append(EdgeLaw(region="a", vector_value=(1.0, 2.0)))
    snapshot = copy.deepcopy(desk.edge_laws)
    first, second = desk.build(), desk.build()
    first.edge_laws.append(EdgeLaw(region="b"))
    first.edge_laws[0].region = "changed"
    first.grid_spec.maxh = 9.0
    assert second.edge_laws == snapshot and desk.edge_laws == snapshot
    assert second.grid_spec.maxh == 0.5 and desk.grid_spec.maxh == 0.5
    desk.edge_laws.append(EdgeLaw(region="c"))
    assert len(second.edge_laws) == 1


@pytest.mark.parametrize("hook", ["_function_space", "_formulation"])
def test_the_base_itself_has_no_hooks(hook):
    with pytest.raises(NotImplementedError, match=hook):
        getattr(PhysicsModelBuilder(), hook)()
    with pytest.raises(NotImplementedError):
        PhysicsModelBuilder().build()


def test_constructor_takes_keywords_only():
    with pytest.raises(TypeError):
        PhysicsModelBuilder("name")
    with pytest.raises(TypeError):
        PhysicsModelBuilder(name="x", colour="red")


def test_desks_are_ordinary_classes():
    desk = Recorder(name="x")
    desk.note = "free attribute"
    assert vars(desk)["note"] == "free attribute"
    assert isinstance(desk, PhysicsModelBuilder)
    assert PhysicsModelBuilder.__module__ == "vantle.facades.base"
    assert PhysicsModelBuilder.__init__.__qualname__ == "PhysicsModelBuilder.__init__"
