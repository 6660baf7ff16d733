import copy
import dataclasses
import json

import pytest

from vantle.enums import FemDimension, StudyType
from vantle.models import sim_portfolio as portfolio_module
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.sim_portfolio import SCHEMA, SimPortfolio
from vantle.models.study import Study
from vantle.models.study_settings import ModalStudySettings


@pytest.fixture
def project():
    project = SimPortfolio(name="Hall")
    project.add_model("floor", SimDeck(name="floor slab", dimension=FemDimension.DIM_2D))
    project.add_model("air", SimDeck(name="room", formulation=PhysicsRecipe(
        formulation_type="helmholtz", parameters=HelmholtzParameters(wave_speed=340.0))))
    project.add_study("floor", Study("modes", StudyType.MODAL, ModalStudySettings(num_modes=8)))
    project.add_study("floor", Study("load"))
    return project


def test_a_new_project_is_empty_and_owns_its_maps():
    assert SimPortfolio() == SimPortfolio(name="Project", models={}, studies={})
    assert SimPortfolio().models is not SimPortfolio().models
    assert [f.name for f in dataclasses.fields(SimPortfolio)] == ["name", "models", "studies"]
    assert SCHEMA == 1 and portfolio_module._KEYS == frozenset({"schema", "name", "models", "studies"})


def test_adding_and_listing(project):
    assert project.list_models() == ["floor", "air"]
    assert [s.name for s in project.list_studies("floor")] == ["modes", "load"]
    assert project.list_studies("air") == []
    listed = project.list_studies("floor")
    listed.clear()
    assert len(project.studies["floor"]) == 2


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: p.add_model("floor", SimDeck()), ValueError, "Model 'floor' is already in the project"),
        (lambda p: p.add_study("roof", Study()), KeyError, "No model 'roof' in the project; models: ['floor', 'air']"),
        (lambda p: p.list_studies("roof"), KeyError, "No model 'roof' in the project; models: ['floor', 'air']"),
    ],
)
def test_errors_change_nothing(project, call, error, message):
    before = copy.deepcopy(project)
    with pytest.raises(error) as raised:
        call(project)
    assert raised.value.args[0] == message
    assert project == before


def test_dictionary_and_json_forms_round_trip(project):
    data = project.to_dict()
    assert list(data) == ["schema", "name", "models", "studies"]
    assert data["models"]["floor"] == project.models["floor"].to_dict()
    assert data["studies"]["floor"][0] == project.studies["floor"][0].to_dict()
    text = project.to_json()
    assert text == json.dumps(data)
    assert SimPortfolio.from_json(text) == project
    assert SimPortfolio.from_dict(json.loads(text)) == project


def test_reading_defaults_and_subclasses():
    class Mine(SimPortfolio):
        pass

    read = Mine.from_json('{"schema": 1, "studies": {"x": null}, "future": 1}')
    assert type(read) is Mine and read == Mine(name="Project", models={}, studies={"x": []})


@pytest.mark.parametrize(
    "text, message",
    [
        ("{damaged", "Expecting property name"),
        ("[1, 2]", "Project JSON text holds no project object"),
        ('{"schema": 2}', "SimPortfolio dictionary has schema version 2; this library reads version 1"),
        ("{}", "SimPortfolio dictionary has no 'schema' marker"),
    ],
)
def test_damaged_texts_are_value_errors(text, message):
    with pytest.raises(ValueError, match=message):
        SimPortfolio.from_json(text)
