"""A scripted session of two managers sharing one undo history, checked step by step."""

from vantle.managers.deck_keeper import ManagedSimDeck
from vantle.services.history_stack import HistoryStack

from .conftest import Auditor, Recorder, deck

DECKS = {"p": deck("p"), "q": deck("q", maxh=0.5), "r": deck("r", maxh=0.25), "r2": deck("r", maxh=0.125)}


def U(can_undo, can_redo):
    return ("undo_redo", can_undo, can_redo)


def test_two_managers_one_history():
    stack = HistoryStack()
    a = Recorder(*[object()] * 4, Auditor(), stack)
    b = Recorder(*[object()] * 4, Auditor(), stack)
    ids = {}  # model id -> model letter

    def create(manager, letter):
        def run():
            mm = manager.create_model(DECKS[letter])
            ids[mm.model_id] = letter
        return run

    def id_of(letter):
        return next(i for i, name in ids.items() if name == letter)

    def normalised(entry):
        return tuple(
            e.name if isinstance(e, ManagedSimDeck) else ids.get(e, e) if isinstance(e, str) else e for e in entry
        )

    T, F = True, False
    # action, A's registry, B's registry (letter and definition), A's new hook calls, B's new hook calls
    steps = [
        (create(a, "p"), ["p"], [], [U(T, F), ("created", "p", "p")], [U(T, F)]),
        (create(a, "q"), ["p", "q"], [], [U(T, F), ("created", "q", "q")], [U(T, F)]),
        (create(b, "r"), ["p", "q"], ["r"], [U(T, F)], [U(T, F), ("created", "r", "r")]),
        (lambda: b.update_model(id_of("r"), DECKS["r2"]), ["p", "q"], ["r2"], [U(T, F)], [U(T, F), ("updated", "r", "r")]),
        (lambda: a.remove_model(id_of("q")), ["p"], ["r2"], [U(T, F), ("removed", "q")], [U(T, F)]),
        (b.clear_all, ["p"], [], [U(T, F)], [U(T, F), ("cleared",)]),
        # Undo everything, alternating the manager asked: each command goes to the one that recorded it.
        (a.undo, ["p"], ["r2"], [U(T, T)], [("created", "r", "r"), U(T, T)]),
        (b.undo, ["p", "q"], ["r2"], [("created", "q", "q"), U(T, T)], [U(T, T)]),
        (a.undo, ["p", "q"], ["r"], [U(T, T)], [("updated", "r", "r"), U(T, T)]),
        (b.undo, ["p", "q"], [], [U(T, T)], [("removed", "r"), U(T, T)]),
        (a.undo, ["p"], [], [("removed", "q"), U(T, T)], [U(T, T)]),
        (b.undo, [], [], [("removed", "p"), U(F, T)], [U(F, T)]),
        (a.undo, [], [], [], []),  # nothing left: no change, no report
        # Redo everything.
        (b.redo, ["p"], [], [("created", "p", "p"), U(T, T)], [U(T, T)]),
        (a.redo, ["p", "q"], [], [("created", "q", "q"), U(T, T)], [U(T, T)]),
        (b.redo, ["p", "q"], ["r"], [U(T, T)], [("created", "r", "r"), U(T, T)]),
        (a.redo, ["p", "q"], ["r2"], [U(T, T)], [("updated", "r", "r"), U(T, T)]),
        (b.redo, ["p"], ["r2"], [("removed", "q"), U(T, T)], [U(T, T)]),
        (a.redo, ["p"], [], [U(T, F)], [("cleared",), U(T, F)]),
        (b.redo, ["p"], [], [], []),
    ]
    for number, (action, a_models, b_models, a_log, b_log) in enumerate(steps, 1):
        a.log.clear()
        b.log.clear()
        action()
        for manager, expected, log in ((a, a_models, a_log), (b, b_models, b_log)):
            registered = [manager.get_model(i) for i in manager.get_all_model_ids()]
            assert [ids[m.model_id] for m in registered] == [e[0] for e in expected], number
            assert [m.sim_deck.to_dict() for m in registered] == [DECKS[e].to_dict() for e in expected], number
            assert [m.name for m in registered] == [e[0] for e in expected], number
            assert [normalised(e) for e in manager.log] == log, number
