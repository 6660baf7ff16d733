import copy
import dataclasses
import os
import re
import subprocess
import sys
import uuid

import pytest

from vantle.managers import deck_keeper
from vantle.managers.deck_keeper import DeckKeeper, ManagedSimDeck, _ModelSnapshot
from vantle.services.history_stack import HistoryStack, UndoCommand

from .conftest import Auditor, Recorder, SpyStack, deck

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def names(keeper):
    return [keeper.get_model(i).name for i in keeper.get_all_model_ids()]


def events(keeper, *kinds):
    """The hook log without undo-state reports, ids and records replaced by model names."""
    out = []
    for entry in keeper.log:
        if entry[0] == "undo_redo" or (kinds and entry[0] not in kinds):
            continue
        out.append(tuple(e.name if isinstance(e, ManagedSimDeck) else e for e in entry if not UUID.match(str(e))))
    return out


# --- module and records -------------------------------------------------------------------------


def test_module_binds_its_collaborators():
    from vantle import enums, run_ledger
    from vantle.models import sim_deck
    from vantle.services import (
        basis_factory, deck_auditor, edge_law_desk, equation_builder, grid_factory, history_stack,
    )

    expected = {
        "FemDimension": enums.FemDimension,
        "SimDeck": sim_deck.SimDeck,
        "EdgeLawDesk": edge_law_desk.EdgeLawDesk,
        "EdgeLawDeskProtocol": edge_law_desk.EdgeLawDeskProtocol,
        "EquationBuilder": equation_builder.EquationBuilder,
        "EquationBuilderProtocol": equation_builder.EquationBuilderProtocol,
        "BasisFactory": basis_factory.BasisFactory,
        "BasisFactoryProtocol": basis_factory.BasisFactoryProtocol,
        "GridFactory": grid_factory.GridFactory,
        "GridFactoryProtocol": grid_factory.GridFactoryProtocol,
        "mesh_dimension": grid_factory.mesh_dimension,
        "DeckAuditor": deck_auditor.DeckAuditor,
        "UndoCommand": history_stack.UndoCommand,
        "HistoryStack": history_stack.HistoryStack,
        "mesh_info": run_ledger.mesh_info,
        "space_info": run_ledger.space_info,
        "timed": run_ledger.timed,
        "copy": copy,
        "uuid": uuid,
        "dataclasses": dataclasses,
    }
    for name, value in expected.items():
        assert getattr(deck_keeper, name) is value, name


@pytest.mark.parametrize(
    "blocked",
    ["vantle.services.deck_auditor", "vantle.services.equation_builder"],
)
def test_a_missing_collaborator_fails_the_load(assert_load_fails, blocked):
    # A module that needs the blocked one fails its load as well: the name is down the chain.
    assert_load_fails("vantle.managers.deck_keeper", blocked)


def test_managed_record():
    d = deck()
    mm = ManagedSimDeck("id", "n", d)
    assert (mm.mesh, mm.fes, mm.assembled_forms) == (None, None, None)
    assert [f.name for f in dataclasses.fields(ManagedSimDeck)] == [
        "model_id", "name", "sim_deck", "mesh", "fes", "assembled_forms",
    ]
    assert mm == ManagedSimDeck(model_id="id", name="n", sim_deck=d)
    assert mm != ManagedSimDeck("id", "n", d, mesh="m")
    mm.name = "other"
    assert mm.name == "other"
    with pytest.raises(TypeError):
        ManagedSimDeck("id", "n")


def test_snapshot_copies_the_definition_and_is_frozen():
    d = deck()
    mm = ManagedSimDeck("id", "n", d, mesh="mesh")
    snap = _ModelSnapshot.of(mm, 3)
    assert (snap.model_id, snap.name, snap.position) == ("id", "n", 3)
    assert snap.sim_deck == d and snap.sim_deck is not d
    assert snap.sim_deck.dimension is d.dimension
    d.grid_spec.maxh = 0.5
    assert snap.sim_deck != d
    with pytest.raises(dataclasses.FrozenInstanceError):
        snap.name = "x"
    assert snap.name == "n"
    assert [f.name for f in dataclasses.fields(_ModelSnapshot)] == ["model_id", "name", "sim_deck", "position"]
    assert snap == _ModelSnapshot("id", "n", copy.deepcopy(snap.sim_deck), 3)


# --- construction -------------------------------------------------------------------------------


def test_default_collaborators_are_new_and_private():
    from vantle.services.basis_factory import BasisFactory
    from vantle.services.deck_auditor import DeckAuditor
    from vantle.services.edge_law_desk import EdgeLawDesk
    from vantle.services.equation_builder import EquationBuilder
    from vantle.services.grid_factory import GridFactory

    a, b = DeckKeeper(), DeckKeeper()
    kinds = {
        "_undo_redo": HistoryStack,
        "_grid_factory": GridFactory,
        "_fes_service": BasisFactory,
        "_bc_service": EdgeLawDesk,
        "_equation_builder": EquationBuilder,
        "_validation_service": DeckAuditor,
    }
    for attr, cls in kinds.items():
        assert type(getattr(a, attr)) is cls
        assert getattr(a, attr) is not getattr(b, attr)
    assert a._models == {} and a._models is not b._models
    assert a._undo_redo._listeners == [a._notify_undo_redo_changed]
    assert a.history_stack is a._undo_redo


class Falsy:
    def __bool__(self):
        return False

    def __len__(self):
        return 0


def test_injected_collaborators_are_kept_as_given_even_when_falsy():
    given = [Falsy() for _ in range(5)] + [HistoryStack()]
    keeper = DeckKeeper(*given)
    attrs = ["_grid_factory", "_fes_service", "_bc_service", "_equation_builder", "_validation_service", "_undo_redo"]
    assert [getattr(keeper, a) for a in attrs] == given
    assert all(getattr(keeper, a) is g for a, g in zip(attrs, given))


def test_shared_stack_reaches_every_manager(auditor):
    stack = HistoryStack()
    a = Recorder(validation_service=auditor, history_stack=stack)
    b = Recorder(validation_service=auditor, history_stack=stack)
    assert len(stack._listeners) == 2
    a.create_model(deck("x"))
    assert a.log[0] == ("undo_redo", True, False) and b.log == [("undo_redo", True, False)]
    b.undo()
    assert b.log[-1] == ("undo_redo", False, True) and a.log[-1] == ("undo_redo", False, True)
    assert a.get_all_model_ids() == []


def test_construction_errors_pass_through():
    class Refusing(HistoryStack):
        def add_listener(self, callback):
            raise RuntimeError("no listeners")

    with pytest.raises(RuntimeError, match="no listeners"):
        DeckKeeper(history_stack=Refusing())


# --- registry -----------------------------------------------------------------------------------


@pytest.mark.parametrize("given, expected", [(None, "from deck"), ("", ""), ("chosen", "chosen")])
def test_create_model_names(keeper, given, expected):
    mm = keeper.create_model(deck("from deck"), name=given)
    assert mm.name == expected


def test_create_model_registers_the_object_itself(keeper, auditor, stack):
    d = deck("a")
    mm = keeper.create_model(d)
    assert mm.sim_deck is d and keeper.get_model(mm.model_id) is mm
    assert (mm.mesh, mm.fes, mm.assembled_forms) == (None, None, None)
    assert auditor.calls == [("sync", d), ("validate", d)]
    (cmd,) = stack.pushed
    assert (cmd.description, cmd.before) == ("Create Model", {mm.model_id: None})
    snap = cmd.after[mm.model_id]
    assert (snap.model_id, snap.name, snap.position) == (mm.model_id, "a", 0)
    assert snap.sim_deck == d and snap.sim_deck is not d
    assert cmd.apply == keeper._apply_models
    assert keeper.log == [("undo_redo", True, False), ("created", mm.model_id, mm)]


def test_ids_are_distinct_uuid4_texts(keeper):
    ids = [keeper.create_model(deck()).model_id for _ in range(20)]
    assert len(set(ids)) == 20
    assert all(UUID.match(i) and len(i) == 36 for i in ids)


def test_create_twice_from_one_definition_shares_it(keeper, stack):
    d = deck("shared")
    a, b = keeper.create_model(d), keeper.create_model(d)
    assert a.model_id != b.model_id and a.sim_deck is b.sim_deck is d
    a.mesh = "built"
    d.grid_spec.maxh = 0.1
    assert b.sim_deck.grid_spec.maxh == 0.1 and a.mesh == "built" and len(stack.pushed) == 2


def test_create_positions(keeper, stack):
    for n in "abc":
        keeper.create_model(deck(n))
    assert [next(iter(c.after.values())).position for c in stack.pushed] == [0, 1, 2]


# The hook gets the message as it is; the log line names the model as the person did (its
# managed name, else the definition's), and nothing where there is no model to name.
@pytest.mark.parametrize(
    "call, operation, message, named, audited",
    [
        (lambda k, mm: k.create_model(deck("bad")), "Create Model", "first problem; second problem", "bad", True),
        (lambda k, mm: k.create_model(deck("bad"), name="shown"), "Create Model", "first problem; second problem",
         "shown", True),
        (lambda k, mm: k.create_model(None), "Create Model", "sim_deck must be a SimDeck, got NoneType", None, False),
        (lambda k, mm: k.create_model("a"), "Create Model", "sim_deck must be a SimDeck, got str", None, False),
        (lambda k, mm: k.build_model({"name": "a"}, prebuilt_mesh="m"), "Create Model",
         "sim_deck must be a SimDeck, got dict", None, False),
        (lambda k, mm: k.update_model("nope", deck()), "Update Model", "No model found with id 'nope'", None, False),
        (lambda k, mm: k.update_model(mm.model_id, deck("bad")), "Update Model",
         "first problem; second problem", "plate a", True),
        (lambda k, mm: k.update_model(mm.model_id, None), "Update Model",
         "sim_deck must be a SimDeck, got NoneType", "plate a", False),
    ],
)
def test_registry_failures_are_logged_then_reported(keeper, auditor, stack, warnings_logged, call, operation,
                                                    message, named, audited):
    auditor.errors["bad"] = ["first problem", "second problem"]
    mm = keeper.create_model(deck("a"), name="plate a")
    mm.mesh = "mesh"
    keeper.log.clear()
    auditor.calls.clear()
    pushes = len(stack.pushed)
    assert call(keeper, mm) is None
    logged = f"{operation} failed: {message}" if named is None else f"{operation} failed for model {named!r}: {message}"
    assert keeper.log == [("warning", "WARNING", logged), ("failed", operation, message)]
    assert bool(auditor.calls) is audited
    assert keeper.get_all_model_ids() == [mm.model_id] and mm.sim_deck == deck("a") and mm.mesh == "mesh"
    assert len(stack.pushed) == pushes


def test_a_failure_is_printed_when_no_logging_is_configured():
    code = """
from vantle.managers.deck_keeper import DeckKeeper
assert DeckKeeper().create_model(None) is None
"""
    out = subprocess.run([sys.executable, "-"], input=code, capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert "Create Model failed: sim_deck must be a SimDeck, got NoneType" in out.stderr.splitlines()


def test_create_model_rejected(keeper, auditor, stack):
    auditor.errors["bad"] = ["first problem", "second problem"]
    d = deck("bad")
    assert keeper.create_model(d) is None
    assert keeper.log == [("failed", "Create Model", "first problem; second problem")]
    assert keeper.get_all_model_ids() == [] and stack.pushed == []
    assert auditor.calls == [("sync", d), ("validate", d)]


def test_update_model_records_a_change(keeper, stack):
    mm = keeper.create_model(deck("a"))
    mm.mesh, mm.fes, mm.assembled_forms = "mesh", "fes", "forms"
    new = deck("renamed", maxh=0.5)
    assert keeper.update_model(mm.model_id, new) is mm
    assert mm.sim_deck is new and mm.name == "a"
    assert (mm.mesh, mm.fes, mm.assembled_forms) == (None, None, None)
    cmd = stack.pushed[-1]
    before, after = cmd.before[mm.model_id], cmd.after[mm.model_id]
    assert cmd.description == "Update Model" and cmd.apply == keeper._apply_models
    assert (before.name, before.position, after.name, after.position) == ("a", 0, "a", 0)
    assert before.sim_deck == deck("a") and after.sim_deck == new and after.sim_deck is not new
    assert events(keeper)[-1] == ("updated", "a")


@pytest.mark.parametrize("how", ["equal copy", "same object edited in place"])
def test_update_without_a_change_records_nothing(keeper, stack, how):
    d = deck("a")
    mm = keeper.create_model(d)
    mm.mesh = "mesh"
    if how == "equal copy":
        new = copy.deepcopy(d)
    else:
        new = d
        d.grid_spec.maxh = 0.25  # the host's in-place edit goes unrecorded
    assert keeper.update_model(mm.model_id, new) is mm
    assert mm.sim_deck is new and mm.mesh is None
    assert len(stack.pushed) == 1
    assert events(keeper)[-1] == ("updated", "a")


def test_update_unknown_id(keeper, auditor):
    d = deck()
    assert keeper.update_model("nope", d) is None
    assert keeper.update_model(7, d) is None
    assert keeper.update_model("it's", d) is None
    assert events(keeper) == [
        ("failed", "Update Model", "No model found with id 'nope'"),
        ("failed", "Update Model", "No model found with id 7"),
        ("failed", "Update Model", "No model found with id \"it's\""),
    ]
    assert auditor.calls == []


def test_update_rejected_keeps_the_built_model(keeper, auditor, stack):
    mm = keeper.create_model(deck("a"))
    mm.mesh, mm.fes, mm.assembled_forms = "mesh", "fes", "forms"
    auditor.errors["bad"] = ["only problem"]
    bad = deck("bad")
    assert keeper.update_model(mm.model_id, bad) is None
    assert events(keeper)[-1] == ("failed", "Update Model", "only problem")
    assert (mm.sim_deck.name, mm.mesh, mm.fes, mm.assembled_forms) == ("a", "mesh", "fes", "forms")
    assert len(stack.pushed) == 1 and auditor.calls[-2:] == [("sync", bad), ("validate", bad)]


def test_remove_model(keeper, stack):
    mms = [keeper.create_model(deck(n)) for n in "abc"]
    assert keeper.remove_model(mms[1].model_id) is True
    assert names(keeper) == ["a", "c"]
    cmd = stack.pushed[-1]
    assert cmd.description == "Remove Model" and cmd.after == {mms[1].model_id: None}
    assert cmd.before[mms[1].model_id].position == 1
    assert events(keeper)[-1] == ("removed",)
    log_length, pushes = len(keeper.log), len(stack.pushed)
    assert keeper.remove_model(mms[1].model_id) is False
    assert keeper.remove_model("never") is False
    assert len(keeper.log) == log_length and len(stack.pushed) == pushes


def test_get_model_and_ids(keeper):
    assert keeper.get_all_model_ids() == [] and keeper.get_model("x") is None
    mm = keeper.create_model(deck())
    ids = keeper.get_all_model_ids()
    ids.append("extra")
    assert keeper.get_all_model_ids() == [mm.model_id]


def test_clear_all(keeper, stack):
    keeper.clear_all()
    assert stack.pushed == [] and keeper.log == [("cleared",)]
    mms = [keeper.create_model(deck(n)) for n in "abc"]
    models = keeper._models
    keeper.clear_all()
    assert keeper.get_all_model_ids() == [] and keeper._models is models
    cmd = stack.pushed[-1]
    assert cmd.description == "Clear Models" and cmd.apply == keeper._apply_clear
    assert list(cmd.before) == [m.model_id for m in mms]
    assert [s.position for s in cmd.before.values()] == [0, 1, 2]
    assert cmd.after == {m.model_id: None for m in mms} and list(cmd.after) == list(cmd.before)
    assert events(keeper)[-1] == ("cleared",) and ("removed",) not in events(keeper)


def test_effects_come_in_order_registry_entry_hook(auditor):
    seen = []

    class Watching(SpyStack):
        def push(self, command):
            seen.append(("push", list(keeper.get_all_model_ids())))
            super().push(command)

    class Keeper(Recorder):
        def _hear(self, *entry):
            if entry[0] != "undo_redo":
                seen.append((entry[0], len(self._undo_redo.pushed)))

    keeper = Keeper(validation_service=auditor, history_stack=Watching())
    mm = keeper.create_model(deck("a"))
    keeper.update_model(mm.model_id, deck("a", maxh=2.0))
    keeper.remove_model(mm.model_id)
    keeper.create_model(deck("b"))
    keeper.clear_all()
    ids = keeper.history_stack.pushed[-2].after
    (b_id,) = ids
    assert seen == [
        ("push", [mm.model_id]), ("created", 1),
        ("push", [mm.model_id]), ("updated", 2),
        ("push", []), ("removed", 3),
        ("push", [b_id]), ("created", 4),
        ("push", []), ("cleared", 5),
    ]


# --- undo and redo ------------------------------------------------------------------------------


def test_undo_remove_of_the_middle_model(keeper):
    a, b, c = (keeper.create_model(deck(n)) for n in "abc")
    keeper.remove_model(b.model_id)
    keeper.log.clear()
    keeper.undo()
    assert names(keeper) == ["a", "b", "c"] and events(keeper) == [("created", "b")]
    restored = keeper.get_model(b.model_id)
    assert restored is not b and restored.sim_deck is not b.sim_deck and restored.sim_deck == b.sim_deck
    keeper.redo()
    assert names(keeper) == ["a", "c"] and events(keeper)[-1] == ("removed",)


def test_undo_create_then_redo_restores_the_index(keeper):
    a, b = keeper.create_model(deck("a")), keeper.create_model(deck("b"))
    a.mesh = "mesh"
    keeper.undo()
    keeper.undo()
    assert names(keeper) == [] and events(keeper)[-2:] == [("removed",), ("removed",)]
    keeper.redo()
    keeper.redo()
    assert names(keeper) == ["a", "b"]
    back = keeper.get_model(a.model_id)
    assert back is not a and (back.mesh, back.fes, back.assembled_forms) == (None, None, None)
    assert events(keeper)[-2:] == [("created", "a"), ("created", "b")]


def test_restored_index_past_the_end_goes_last(keeper):
    a, b, c, d = (keeper.create_model(deck(n)) for n in "abcd")
    keeper.remove_model(c.model_id)  # recorded at index 2
    mark = keeper.undo_depth()
    keeper.remove_model(a.model_id)
    keeper.remove_model(b.model_id)
    keeper.trim_undo_to(mark)  # the two removals stay done but leave the history
    keeper.undo()
    assert names(keeper) == ["d", "c"]


def test_undo_update_restores_definition_on_the_same_record(keeper):
    mm = keeper.create_model(deck("a"))
    keeper.update_model(mm.model_id, deck("a", maxh=0.5))
    mm.mesh, mm.fes, mm.assembled_forms = "mesh", "fes", "forms"
    mm.name = "host renamed"
    keeper.undo()
    assert keeper.get_model(mm.model_id) is mm
    assert mm.sim_deck == deck("a") and mm.name == "a"
    assert (mm.mesh, mm.fes, mm.assembled_forms) == (None, None, None)
    assert events(keeper)[-1] == ("updated", "a")
    keeper.redo()
    assert mm.sim_deck == deck("a", maxh=0.5)
    first = mm.sim_deck
    keeper.undo()
    keeper.redo()
    assert mm.sim_deck == first and mm.sim_deck is not first


def test_unrecorded_update_is_skipped_by_undo(keeper):
    mm = keeper.create_model(deck("a"))
    keeper.update_model(mm.model_id, deck("a", maxh=0.5))
    keeper.update_model(mm.model_id, deck("a", maxh=0.5))
    keeper.undo()
    assert mm.sim_deck == deck("a")


def test_undo_redo_clear(keeper):
    for n in "abc":
        keeper.create_model(deck(n))
    ids = keeper.get_all_model_ids()
    keeper.clear_all()
    keeper.log.clear()
    keeper.undo()
    assert keeper.get_all_model_ids() == ids and names(keeper) == ["a", "b", "c"]
    assert events(keeper) == [("created", "a"), ("created", "b"), ("created", "c")]
    keeper.log.clear()
    keeper.redo()
    assert keeper.get_all_model_ids() == [] and events(keeper) == [("cleared",)]


def test_apply_state_entries(keeper):
    mm = keeper.create_model(deck("a"))
    keeper.log.clear()
    keeper._apply_models({"ghost": None}, True)
    assert keeper.log == [] and keeper.get_all_model_ids() == [mm.model_id]
    # The state's key names the model, not the snapshot's own id.
    snap = _ModelSnapshot("other", "copy", deck("c"), 0)
    keeper._apply_models({"key": snap}, False)
    assert keeper.get_all_model_ids() == ["key", mm.model_id]
    assert keeper.get_model("key").model_id == "key" and keeper.get_model("key").name == "copy"


def test_pass_throughs(keeper, stack):
    assert (keeper.can_undo, keeper.can_redo, keeper.undo_depth()) == (False, False, 0)
    keeper.create_model(deck("a"))
    mark = keeper.undo_depth()
    keeper.create_model(deck("b"))
    keeper.create_model(deck("c"))
    assert keeper.undo_depth() == 3 and keeper.can_undo
    keeper.trim_undo_to(mark)
    assert keeper.undo_depth() == 1 and names(keeper) == ["a", "b", "c"]
    keeper.undo()
    assert (keeper.can_undo, keeper.can_redo) == (False, True) and names(keeper) == ["b", "c"]
    keeper.clear_undo_history()
    assert (keeper.can_undo, keeper.can_redo, keeper.undo_depth()) == (False, False, 0)
    assert keeper.undo() is None and keeper.redo() is None
    with pytest.raises(ValueError, match=r"^depth must be <= sys.maxsize, got 1000000000000000000000000000000$"):
        keeper.trim_undo_to(10**30)


@pytest.mark.parametrize("change", ["remove", "clear", "update", "create"])
def test_a_restored_model_is_a_copy_that_host_edits_cannot_reach_the_history_through(keeper, change):
    a = keeper.create_model(deck("a"))
    original = copy.deepcopy(a.sim_deck)
    back, forth = keeper.undo, keeper.redo
    if change == "remove":
        keeper.remove_model(a.model_id)
    elif change == "clear":
        keeper.clear_all()
    elif change == "update":
        keeper.update_model(a.model_id, deck("a", maxh=0.5))
    else:
        keeper.undo()  # the creation is undone; redo restores the model
        back, forth = keeper.redo, keeper.undo
    back()
    restored = keeper.get_model(a.model_id).sim_deck
    assert restored == original
    restored.grid_spec.maxh = 9.0  # the host edits the restored model in place
    restored.name = "edited"
    forth()
    back()
    assert keeper.get_model(a.model_id).sim_deck == original


def test_clear_all_takes_the_snapshots_of_a_subclass(auditor, stack):
    class Tagging(Recorder):
        def _snapshot(self, model_id):
            snap = super()._snapshot(model_id)
            return dataclasses.replace(snap, name=snap.name + "*")

    keeper = Tagging(object(), object(), object(), object(), auditor, stack)
    for n in "abc":
        keeper.create_model(deck(n))
    keeper.clear_all()
    assert [(s.name, s.position) for s in stack.pushed[-1].before.values()] == [("a*", 0), ("b*", 1), ("c*", 2)]
    keeper.undo()
    assert names(keeper) == ["a*", "b*", "c*"]


# --- hooks --------------------------------------------------------------------------------------


HOOKS = [
    "_notify_model_created", "_notify_model_updated", "_notify_model_removed", "_notify_all_cleared",
    "_notify_mesh_built", "_notify_fes_built", "_notify_forms_built", "_notify_operation_failed",
    "_notify_undo_redo_changed",
]


def test_members_in_declaration_order():
    members = [n for n in vars(DeckKeeper) if not n.startswith("__") or n == "__init__"]
    assert members == ["__init__", *HOOKS] + [
        "history_stack", "can_undo", "can_redo", "undo", "redo", "clear_undo_history", "undo_depth",
        "trim_undo_to", "_snapshot", "_record", "_apply_models", "_apply_clear",
        "create_model", "update_model", "remove_model", "get_model", "get_all_model_ids", "clear_all",
        "build_mesh", "build_function_space", "build_forms", "build_all", "build_model",
    ]
    assert DeckKeeper.__bases__ == (object,)


def test_base_hooks_do_nothing():
    keeper = DeckKeeper(*[object()] * 5)
    args = {"_notify_all_cleared": (), "_notify_model_removed": ("id",)}
    for hook in HOOKS:
        assert getattr(keeper, hook)(*args.get(hook, ("a", "b"))) is None


@pytest.mark.parametrize(
    "hook, operation",
    [
        ("created", lambda k, mm: k.create_model(deck("n"))),
        ("updated", lambda k, mm: k.update_model(mm.model_id, deck("n", maxh=3.0))),
        ("removed", lambda k, mm: k.remove_model(mm.model_id)),
        ("cleared", lambda k, mm: k.clear_all()),
    ],
)
def test_raising_hook_comes_after_the_change_and_its_entry(keeper, stack, hook, operation):
    mm = keeper.create_model(deck("first"))
    state = (keeper.get_all_model_ids(), [keeper.get_model(i).sim_deck for i in keeper.get_all_model_ids()])
    pushes = len(stack.pushed)
    keeper.raising.add(hook)
    with pytest.raises(RuntimeError, match=f"hook {hook}"):
        operation(keeper, mm)
    assert len(stack.pushed) == pushes + 1
    keeper.raising.clear()
    keeper.undo()
    assert (keeper.get_all_model_ids(), [keeper.get_model(i).sim_deck for i in keeper.get_all_model_ids()]) == state


def twin():
    return Recorder(object(), object(), object(), object(), Auditor(), SpyStack())


def trace(keeper):
    """Every hook call, listener reports included, with ids left out and records by name."""
    return [tuple(e.name if isinstance(e, ManagedSimDeck) else e for e in entry if not UUID.match(str(e)))
            for entry in keeper.log]


def state(keeper):
    models = [keeper.get_model(i) for i in keeper.get_all_model_ids()]
    return ([(mm.name, mm.sim_deck) for mm in models], keeper.can_undo, keeper.can_redo,
            keeper.undo_depth())


def change_b(keeper, change):
    """Three models a, b, c and one recorded change."""
    a, b, c = (keeper.create_model(deck(n)) for n in "abc")
    if change == "create":
        keeper.create_model(deck("d"))
    elif change == "update":
        keeper.update_model(b.model_id, deck("b", maxh=0.5))
    elif change == "remove":
        keeper.remove_model(b.model_id)
    else:
        keeper.clear_all()


@pytest.mark.parametrize(
    "change, side, hook",
    [
        ("create", "undo", "removed"),
        ("create", "redo", "created"),
        ("update", "undo", "updated"),
        ("update", "redo", "updated"),
        ("remove", "undo", "created"),
        ("remove", "redo", "removed"),
        ("clear", "undo", "created"),  # three hooks that each raise: all three models come back
        ("clear", "redo", "cleared"),
    ],
)
def test_a_raising_hook_in_undo_or_redo_changes_nothing_but_raising(change, side, hook):
    quiet, loud = twin(), twin()
    for keeper in (quiet, loud):
        change_b(keeper, change)
        if side == "redo":
            keeper.undo()
        keeper.log.clear()
    getattr(quiet, side)()
    loud.raising.add(hook)
    with pytest.raises(RuntimeError, match=f"hook {hook}"):
        getattr(loud, side)()
    # The state is applied, the history has moved, and every hook and listener was heard.
    assert state(loud) == state(quiet) and trace(loud) == trace(quiet)
    loud.raising.clear()
    for keeper in (quiet, loud):
        getattr(keeper, "redo" if side == "undo" else "undo")()
    assert state(loud) == state(quiet)


def test_an_interrupt_in_a_hook_leaves_the_undo_to_be_retried(keeper):
    mm = keeper.create_model(deck("a"))

    def interrupt(model_id):
        raise KeyboardInterrupt

    keeper._notify_model_removed = interrupt
    with pytest.raises(KeyboardInterrupt):
        keeper.undo()
    assert keeper.get_all_model_ids() == [] and keeper.can_undo
    del keeper._notify_model_removed
    keeper.undo()  # the model is already gone: nothing to do, the entry moves to the redo side
    assert (keeper.can_undo, keeper.can_redo) == (False, True)
    keeper.redo()
    assert keeper.get_all_model_ids() == [mm.model_id]


def test_raising_undo_listener(keeper):
    keeper.raising.add("undo_redo")
    with pytest.raises(RuntimeError, match="hook undo_redo"):
        keeper.create_model(deck("a"))
    # The entry is recorded; the created hook is not reached.
    assert keeper.can_undo and len(keeper.get_all_model_ids()) == 1
    assert [e[0] for e in keeper.log] == ["undo_redo"]


# --- module globals and signatures ----------------------------------------------------------------


def _session(unit_square_mesh):
    DeckKeeper()
    keeper = DeckKeeper(validation_service=Auditor())
    mm = keeper.create_model(deck("m"))
    keeper.build_mesh(mm.model_id, prebuilt_mesh=unit_square_mesh)
    keeper.update_model(mm.model_id, deck("changed"))
    keeper.undo()
    keeper.remove_model(mm.model_id)
    keeper.undo()
    keeper.clear_all()


@pytest.mark.parametrize(
    "name",
    ["HistoryStack", "GridFactory", "BasisFactory", "EdgeLawDesk", "EquationBuilder", "DeckAuditor",
     "uuid", "copy", "UndoCommand", "ManagedSimDeck", "_ModelSnapshot", "timed", "mesh_info"],
)
def test_calls_go_through_the_module_globals(monkeypatch, use_counter, unit_square_mesh, name):
    spy = use_counter(getattr(deck_keeper, name))
    monkeypatch.setattr(deck_keeper, name, spy)
    _session(unit_square_mesh)
    assert spy.used > 0


def test_the_mesher_choice_reads_the_dimension_global(monkeypatch, use_counter, unit_square_mesh):
    from vantle.enums import FemDimension
    from vantle.models.sim_deck import SimDeck

    class Mesher:
        def build_mesh_from_geo2d(self, geo, grid_spec):
            return unit_square_mesh

    spy = use_counter(FemDimension)
    monkeypatch.setattr(deck_keeper, "FemDimension", spy)
    keeper = DeckKeeper(grid_factory=Mesher(), validation_service=Auditor())
    mm = keeper.create_model(SimDeck(dimension=FemDimension.DIM_2D))
    assert keeper.build_mesh(mm.model_id, geo="plane") and spy.used > 0


@pytest.mark.parametrize(
    "path, expected",
    [
        ("DeckKeeper", "(grid_factory=None, fes_service=None, bc_service=None, equation_builder=None, "
                       "validation_service=None, history_stack=None)"),
        ("DeckKeeper.create_model", "(self, sim_deck, name=None)"),
        ("DeckKeeper.update_model", "(self, model_id, sim_deck)"),
        ("DeckKeeper.build_mesh", "(self, model_id, geo=None, prebuilt_mesh=None)"),
        ("DeckKeeper.build_model", "(self, sim_deck, geo=None, prebuilt_mesh=None, name=None)"),
        ("DeckKeeper.trim_undo_to", "(self, depth)"),
        ("DeckKeeper._apply_models", "(self, state, is_undo)"),
        ("DeckKeeper._notify_operation_failed", "(self, operation, message)"),
        ("DeckKeeper._notify_all_cleared", "(self)"),
        ("_ModelSnapshot.of", "(mm, position)"),
    ],
)
def test_signatures(path, expected):
    import inspect

    value = deck_keeper
    for part in path.split("."):
        value = getattr(value, part)
    assert str(inspect.signature(value)) == expected
