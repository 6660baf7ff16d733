import copy
import dataclasses
import json
import re

import pytest

from vantle.enums import StudyType
from vantle.models import study_settings
from vantle.models.study_settings import (
    EIGENSOLVERS,
    FrequencySweepStudySettings,
    ModalStudySettings,
    StaticStudySettings,
    StudySettings,
    parameters_class_for,
)

RECORDS = [
    StaticStudySettings(inverse="umfpack", num_threads=0),
    ModalStudySettings(num_modes=10, shift=1.5e4, tolerance=0.0, eigensolver="scipy",
                       num_threads=2),
    FrequencySweepStudySettings(frequencies=[10.0, 20.5], inverse="pardiso", num_threads=None),
    StudySettings(),
]


@pytest.mark.parametrize(
    "record, items",
    [
        (StaticStudySettings(), [("inverse", "sparsecholesky"), ("num_threads", None)]),
        (ModalStudySettings(), [("num_modes", 6), ("shift", 0.0), ("tolerance", 1e-08),
                                ("eigensolver", "ngsolve"), ("num_threads", None)]),
        (FrequencySweepStudySettings(), [("frequencies", []), ("inverse", "sparsecholesky"),
                                         ("num_threads", None)]),
        (StudySettings(), []),
    ],
)
def test_default_dictionary_forms_in_key_order(record, items):
    assert list(record.to_dict().items()) == items


def test_constants():
    assert EIGENSOLVERS == ("ngsolve", "scipy")
    assert list(study_settings._STUDY_SETTINGS_CLASS.items()) == [
        (StudyType.STATIC, StaticStudySettings),
        (StudyType.MODAL, ModalStudySettings),
        (StudyType.FREQUENCY_SWEEP, FrequencySweepStudySettings),
    ]
    assert StudySettings.__doc__ == "Base class for per-study-type analysis-run parameters."


@pytest.mark.parametrize(
    "study_type, expected",
    [
        (StudyType.STATIC, StaticStudySettings),
        (StudyType.MODAL, ModalStudySettings),
        (StudyType.FREQUENCY_SWEEP, FrequencySweepStudySettings),
        (None, StudySettings),
        ("buckling", StudySettings),
    ],
)
def test_parameters_class_for(study_type, expected):
    assert parameters_class_for(study_type=study_type) is expected


def test_parameters_class_for_sees_later_table_changes(monkeypatch):
    class BucklingSettings(StudySettings):
        pass

    monkeypatch.setitem(study_settings._STUDY_SETTINGS_CLASS, "buckling", BucklingSettings)
    assert parameters_class_for("buckling") is BucklingSettings


def test_to_dict_keeps_the_records_own_values():
    sweep = FrequencySweepStudySettings(frequencies=[1.0])
    assert sweep.to_dict()["frequencies"] is sweep.frequencies
    sweep.inverse = "umfpack"  # what is written is the current attribute
    assert sweep.to_dict()["inverse"] == "umfpack"


@pytest.mark.parametrize(
    "cls, data, expected",
    [
        (FrequencySweepStudySettings, {}, FrequencySweepStudySettings()),
        (StaticStudySettings, {"num_threads": 0, "num_modes": 4},
         StaticStudySettings(inverse="sparsecholesky", num_threads=0)),
        (ModalStudySettings, {"eigensolver": None}, ModalStudySettings(eigensolver=None)),
        (ModalStudySettings, {"num_modes": 3.0}, ModalStudySettings(num_modes=3.0)),
        (StudySettings, {"inverse": "umfpack"}, StudySettings()),
    ],
)
def test_from_dict(cls, data, expected):
    record = cls.from_dict(data=data)
    assert type(record) is cls and record == expected


def test_from_dict_frequencies_list_handling():
    a = FrequencySweepStudySettings.from_dict({})
    b = FrequencySweepStudySettings.from_dict({})
    assert a.frequencies is not b.frequencies
    freqs = [5.0, 6.0]
    assert FrequencySweepStudySettings.from_dict({"frequencies": freqs}).frequencies is freqs


@pytest.mark.parametrize("record", RECORDS, ids=lambda r: type(r).__name__)
def test_round_trip_through_json_text(record):
    back = type(record).from_dict(json.loads(json.dumps(record.to_dict())))
    assert back == record
    if isinstance(record, FrequencySweepStudySettings):
        assert back.frequencies is not record.frequencies


@pytest.mark.parametrize("record", RECORDS, ids=lambda r: type(r).__name__)
def test_record_semantics(record):
    with pytest.raises(TypeError, match="unhashable"):
        hash(record)
    clone = copy.deepcopy(record)
    assert clone == record
    assert dataclasses.replace(record) == record


def test_equality_is_per_class():
    assert StaticStudySettings() != FrequencySweepStudySettings()
    assert StudySettings() == StudySettings()
    assert ModalStudySettings() != dataclasses.replace(ModalStudySettings(), num_modes=7)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: StaticStudySettings.from_dict(None), AttributeError,
         "'NoneType' object has no attribute 'get'"),
        (lambda: parameters_class_for([]), TypeError, "unhashable type: 'list'"),
    ],
)
def test_errors(call, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        call()


def test_parameters_class_for_reads_the_table_at_call_time(monkeypatch):
    monkeypatch.setattr(study_settings, "_STUDY_SETTINGS_CLASS", {StudyType.STATIC: ModalStudySettings})
    assert parameters_class_for(StudyType.STATIC) is ModalStudySettings
    assert parameters_class_for(StudyType.MODAL) is StudySettings
