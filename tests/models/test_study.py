import copy
import dataclasses
import json
import re

import pytest

from vantle.enums import StudyType
from vantle.models import study as study_module
from vantle.models.study import SCHEMA, Study
from vantle.models.study_settings import (
    FrequencySweepStudySettings,
    ModalStudySettings,
    StaticStudySettings,
    StudySettings,
)


def test_constants():
    assert SCHEMA == 1
    assert study_module._KEYS == frozenset({"schema", "name", "study_type", "parameters"})


def test_default_study():
    assert list(Study().to_dict().items()) == [
        ("schema", 1),
        ("name", "Study"),
        ("study_type", StudyType.STATIC.value),
        ("parameters", {"inverse": "sparsecholesky", "num_threads": None}),
    ]
    assert Study().parameters is not Study().parameters


@pytest.mark.parametrize(
    "data, expected",
    [
        ({"schema": 1}, Study()),
        ({"schema": 1, "study_type": StudyType.MODAL.value},
         Study(study_type=StudyType.MODAL, parameters=ModalStudySettings())),
        ({"schema": 1, "study_type": StudyType.FREQUENCY_SWEEP.value,
          "parameters": {"frequencies": [10.0, 20.0]}},
         Study(study_type=StudyType.FREQUENCY_SWEEP,
               parameters=FrequencySweepStudySettings([10.0, 20.0], "sparsecholesky", None))),
        ({"schema": 1, "name": None, "extra": 1}, Study(name=None)),
    ],
)
def test_from_dict(data, expected):
    assert Study.from_dict(data=data) == expected


def test_settings_follow_the_study_type_when_read():
    mixed = Study("m", StudyType.MODAL, StaticStudySettings(num_threads=2))
    data = mixed.to_dict()
    assert data["parameters"] == {"inverse": "sparsecholesky", "num_threads": 2}
    assert Study.from_dict(data).parameters == ModalStudySettings(num_threads=2)


@pytest.fixture
def table_without_modal():
    from vantle.models import study_settings

    table = study_settings._STUDY_SETTINGS_CLASS
    saved = dict(table)
    del table[StudyType.MODAL]
    yield
    table.clear()
    table.update(saved)  # keeps the original order


def test_a_type_without_settings_class_reads_base_settings(table_without_modal):
    read = Study.from_dict({"schema": 1, "study_type": "modal", "parameters": {"num_modes": 3}})
    assert type(read.parameters) is StudySettings


def test_from_dict_leaves_data_unchanged_and_builds_called_class():
    class NamedStudy(Study):
        pass

    data = {"schema": 1, "name": "sweep", "study_type": "frequency_sweep",
            "parameters": {"frequencies": [1.0]}}
    snapshot = copy.deepcopy(data)
    assert type(NamedStudy.from_dict(data)) is NamedStudy
    assert data == snapshot


@pytest.mark.parametrize(
    "study",
    [
        Study(),
        Study("modes", StudyType.MODAL, ModalStudySettings(num_modes=12, shift=100.0)),
        Study("sweep", StudyType.FREQUENCY_SWEEP,
              FrequencySweepStudySettings([50.0, 100.0], "umfpack", 0)),
    ],
    ids=["static", "modal", "sweep"],
)
def test_round_trip_through_json_text(study):
    back = Study.from_dict(json.loads(json.dumps(study.to_dict())))
    assert back == study
    assert back.parameters is not study.parameters
    assert back.study_type is study.study_type


def test_record_semantics():
    study = Study("sweep", StudyType.FREQUENCY_SWEEP, FrequencySweepStudySettings([1.0]))
    with pytest.raises(TypeError, match="unhashable"):
        hash(study)
    clone = copy.deepcopy(study)
    clone.parameters.frequencies.append(2.0)
    assert study.parameters.frequencies == [1.0]
    assert dataclasses.replace(study, name="other") != study


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: Study.from_dict({"schema": 2}), ValueError,
         "Study dictionary has schema version 2; this library reads version 1"),
        (lambda: Study.from_dict({"name": "x"}), ValueError,
         "Study dictionary has no 'schema' marker (expected version 1)"),
        # The schema check comes before any value is read.
        (lambda: Study.from_dict({"schema": 0, "study_type": None}), ValueError,
         "Study dictionary has schema version 0; this library reads version 1"),
        (lambda: Study.from_dict({"schema": 1, "study_type": None}), ValueError,
         "None is not a valid StudyType"),
        (lambda: Study.from_dict({"schema": 1, "study_type": "buckling"}), ValueError,
         "'buckling' is not a valid StudyType"),
        (lambda: Study.from_dict({"schema": 1, "parameters": None}), AttributeError,
         "'NoneType' object has no attribute 'get'"),
        (lambda: Study.from_dict({"schema": 1, "parameters": []}), AttributeError,
         "'list' object has no attribute 'get'"),
        (lambda: Study(study_type="static").to_dict(), AttributeError,
         "'str' object has no attribute 'value'"),
        (lambda: Study(parameters={}).to_dict(), AttributeError,
         "'dict' object has no attribute 'to_dict'"),
    ],
)
def test_errors(call, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        call()


def test_from_dict_hands_the_schema_check_the_mapping_itself(monkeypatch):
    calls = []
    monkeypatch.setattr(study_module, "check_schema", lambda *args: calls.append(args))
    data = {"schema": 9, "study_type": "modal", "extra": 1}
    assert Study.from_dict(data) == Study(study_type=StudyType.MODAL, parameters=ModalStudySettings())
    assert len(calls) == 1
    kind, given, version, keys = calls[0]
    assert (kind, version) == ("Study", 1) and given is data and keys is study_module._KEYS
