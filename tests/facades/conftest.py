"""Shared by the desk tests: models built by the model manager and solved by the solve services,
and the check of one setter call."""
import pytest

from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.study_settings import FrequencySweepStudySettings, StaticStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner
from vantle.services.steady_runner import SteadyRunner


class StrictKeeper(DeckKeeper):
    """A manager that fails the test with its message instead of only reporting it."""

    def _notify_operation_failed(self, operation, message):
        raise AssertionError(f"{operation}: {message}")


def _built(model, geometry):
    managed = StrictKeeper().build_model(model, geo=geometry)
    assert managed is not None
    return managed


def _static(model, geometry):
    managed = _built(model, geometry)
    result = SteadyRunner().solve(managed.fes, managed.assembled_forms, StaticStudySettings())
    assert result is not None
    return result.gridfunction, managed.mesh


def _harmonic(model, geometry, frequency):
    managed = _built(model, geometry)
    settings = FrequencySweepStudySettings(frequencies=[frequency])
    result = HarmonicScanner().solve(managed.sim_deck, managed.fes, settings)
    assert result is not None
    return result.results[0].gridfunction, managed.mesh


@pytest.fixture(scope="session")
def solve_static():
    """solve_static(model, geometry): (static solution, mesh) of the model meshed from geometry."""
    return _static


@pytest.fixture(scope="session")
def solve_harmonic():
    """solve_harmonic(model, geometry, frequency): (solution at `frequency` Hz, mesh)."""
    return _harmonic


def _check_setter(desk, setter, field, value, error, message):
    before = getattr(desk, field)
    if error is None:
        assert getattr(desk, setter)(value) is desk
        assert getattr(desk, field) is value
        return
    with pytest.raises(error) as info:
        getattr(desk, setter)(value)
    if message is not None:
        assert str(info.value) == message
    assert getattr(desk, field) is before


@pytest.fixture(scope="session")
def check_setter():
    """check_setter(desk, setter, field, value, error, message): an accepted value is stored as it
    is and the desk returned; a refused one raises `error` (with exactly `message`, unless None)
    and leaves the field as it was."""
    return _check_setter
