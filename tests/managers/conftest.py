"""Stand-ins for the manager's collaborators and a manager that logs its hooks."""

import logging

import pytest

from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec
from vantle.models.sim_deck import SimDeck
from vantle.services.history_stack import HistoryStack


class Auditor:
    """Validation stand-in: messages per model name, region messages on demand, every call logged."""

    def __init__(self):
        self.calls = []
        self.errors = {}
        self.region_errors = []

    def sync_dirichlet_boundaries(self, model):
        self.calls.append(("sync", model))

    def validate(self, model):
        self.calls.append(("validate", model))
        return list(self.errors.get(model.name, []))

    def validate_regions_against_mesh(self, model, mesh):
        self.calls.append(("regions", model, mesh))
        return list(self.region_errors)


class SpyStack(HistoryStack):
    """A HistoryStack that keeps every command pushed on it."""

    def __init__(self):
        super().__init__()
        self.pushed = []

    def push(self, command):
        self.pushed.append(command)
        super().push(command)


class Recorder(DeckKeeper):
    """Logs every hook call as a tuple; `raising` names hooks that raise after logging."""

    def __init__(self, *args, **kwargs):
        self.log = []
        self.raising = set()
        super().__init__(*args, **kwargs)

    def _hear(self, *entry):
        self.log.append(entry)
        if entry[0] in self.raising:
            raise RuntimeError(f"hook {entry[0]}")

    def _notify_model_created(self, model_id, mm):
        self._hear("created", model_id, mm)

    def _notify_model_updated(self, model_id, mm):
        self._hear("updated", model_id, mm)

    def _notify_model_removed(self, model_id):
        self._hear("removed", model_id)

    def _notify_all_cleared(self):
        self._hear("cleared")

    def _notify_mesh_built(self, model_id, mm):
        self._hear("mesh", model_id, mm)

    def _notify_fes_built(self, model_id, mm):
        self._hear("fes", model_id, mm)

    def _notify_forms_built(self, model_id, mm):
        self._hear("forms", model_id, mm)

    def _notify_operation_failed(self, operation, message):
        self._hear("failed", operation, message)

    def _notify_undo_redo_changed(self, can_undo, can_redo):
        self._hear("undo_redo", can_undo, can_redo)


def deck(name="m", maxh=1.0):
    return SimDeck(name=name, grid_spec=GridSpec(maxh=maxh))


@pytest.fixture
def auditor():
    return Auditor()


@pytest.fixture
def stack():
    return SpyStack()


@pytest.fixture
def keeper(auditor, stack):
    """A logging manager on stand-ins; the build services are plain objects it never calls here."""
    return Recorder(
        grid_factory=object(),
        fes_service=object(),
        bc_service=object(),
        equation_builder=object(),
        validation_service=auditor,
        history_stack=stack,
    )


@pytest.fixture
def warnings_logged(keeper):
    """The manager's WARNING lines, appended to the keeper's hook log as they are written."""
    logger = logging.getLogger("vantle.managers.deck_keeper")
    handler = logging.Handler()
    handler.emit = lambda record: keeper.log.append(("warning", record.levelname, record.getMessage()))
    logger.addHandler(handler)
    yield
    logger.removeHandler(handler)
