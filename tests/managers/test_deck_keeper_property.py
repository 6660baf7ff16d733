"""Random sessions against a plain reference model of the registry and its undo history."""

from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

from vantle.services.history_stack import HistoryStack

from .conftest import Auditor, Recorder, deck


class PassThroughMesher:
    def wrap_prebuilt_mesh(self, prebuilt_mesh):
        return prebuilt_mesh


class Reference:
    """The registry as a list of [id, name, definition form, built] and a list of commands
    (description, before, after) with a cursor; a state maps ids to (name, form, index) or None."""

    def __init__(self):
        self.models = []
        self.history = []
        self.cursor = 0

    def index(self, model_id):
        return next((i for i, m in enumerate(self.models) if m[0] == model_id), None)

    def snap(self, model_id):
        i = self.index(model_id)
        return None if i is None else (self.models[i][1], self.models[i][2], i)

    def record(self, description, before, after):
        del self.history[self.cursor:]
        self.history.append((description, before, after))
        self.cursor += 1

    def apply(self, description, state, is_undo):
        if description == "Clear Models" and not is_undo:
            self.models.clear()
            return
        for model_id, snap in state.items():
            i = self.index(model_id)
            if snap is None:
                if i is not None:
                    del self.models[i]
            elif i is not None:
                self.models[i][1:] = [snap[0], snap[1], False]
            else:
                self.models.insert(min(snap[2], len(self.models)), [model_id, snap[0], snap[1], False])


class Session(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        auditor = Auditor()
        auditor.errors["bad"] = ["rejected"]
        self.keeper = Recorder(PassThroughMesher(), None, None, None, auditor, HistoryStack())
        self.ref = Reference()
        # False once a trim has dropped changes that stay made: undo then applies older states
        # over them, so an undo and a redo need no longer cancel out.
        self.consistent = True

    def pick(self, data):
        ids = self.keeper.get_all_model_ids()
        return data.draw(st.sampled_from(ids + ["not-registered"]))

    @rule(name=st.sampled_from(["a", "b", "bad"]), maxh=st.sampled_from([1.0, 0.5]), label=st.none() | st.just("x"))
    def create(self, name, maxh, label):
        d = deck(name, maxh)
        mm = self.keeper.create_model(d, name=label)
        if name == "bad":
            assert mm is None
            return
        ref = self.ref
        ref.models.append([mm.model_id, label if label is not None else name, d.to_dict(), False])
        ref.record("Create Model", {mm.model_id: None}, {mm.model_id: ref.snap(mm.model_id)})

    @rule(data=st.data(), name=st.sampled_from(["a", "bad"]), maxh=st.sampled_from([1.0, 0.5, 0.25]))
    def update(self, data, name, maxh):
        model_id = self.pick(data)
        d = deck(name, maxh)
        mm = self.keeper.update_model(model_id, d)
        ref = self.ref
        i = ref.index(model_id)
        if i is None or name == "bad":
            assert mm is None
            return
        before = ref.snap(model_id)
        ref.models[i][2:] = [d.to_dict(), False]
        if before[1] != d.to_dict():
            ref.record("Update Model", {model_id: before}, {model_id: ref.snap(model_id)})

    @rule(data=st.data())
    def remove(self, data):
        model_id = self.pick(data)
        ref = self.ref
        before = ref.snap(model_id)
        assert self.keeper.remove_model(model_id) is (before is not None)
        if before is not None:
            del ref.models[before[2]]
            ref.record("Remove Model", {model_id: before}, {model_id: None})

    @rule()
    def clear(self):
        ref = self.ref
        before = {m[0]: ref.snap(m[0]) for m in ref.models}
        self.keeper.clear_all()
        ref.models.clear()
        if before:
            ref.record("Clear Models", before, dict.fromkeys(before))

    @rule(data=st.data())
    def build(self, data):
        model_id = self.pick(data)
        assert self.keeper.build_mesh(model_id, prebuilt_mesh="mesh") is (self.ref.index(model_id) is not None)
        if self.ref.index(model_id) is not None:
            self.ref.models[self.ref.index(model_id)][3] = True

    @rule()
    def undo(self):
        self.keeper.undo()
        ref = self.ref
        if ref.cursor:
            ref.cursor -= 1
            description, before, _ = ref.history[ref.cursor]
            ref.apply(description, before, True)

    @rule()
    def redo(self):
        self.keeper.redo()
        ref = self.ref
        if ref.cursor < len(ref.history):
            description, _, after = ref.history[ref.cursor]
            ref.apply(description, after, False)
            ref.cursor += 1

    @rule(data=st.data())
    def trim(self, data):
        depth = data.draw(st.integers(0, self.keeper.undo_depth() + 1))
        self.keeper.trim_undo_to(depth)
        ref = self.ref
        if depth < ref.cursor:
            self.consistent = depth == 0
        del ref.history[depth:]
        ref.cursor = min(ref.cursor, depth)

    @rule()
    def forget_history(self):
        self.keeper.clear_undo_history()
        self.ref.history.clear()
        self.ref.cursor = 0
        self.consistent = True

    @precondition(lambda self: self.keeper.can_undo and self.consistent)
    @rule()
    def undo_then_redo_is_no_change(self):
        state = self.state()
        self.undo()
        self.redo()
        assert self.state() == state

    def state(self):
        k = self.keeper
        return [(i, k.get_model(i).name, k.get_model(i).sim_deck.to_dict()) for i in k.get_all_model_ids()]

    @invariant()
    def same_as_reference(self):
        k, ref = self.keeper, self.ref
        ids = k.get_all_model_ids()
        assert len(set(ids)) == len(ids)
        assert self.state() == [(m[0], m[1], m[2]) for m in ref.models]
        assert [k.get_model(i).mesh is not None for i in ids] == [m[3] for m in ref.models]
        assert (k.can_undo, k.can_redo, k.undo_depth()) == (
            ref.cursor > 0, ref.cursor < len(ref.history), ref.cursor,
        )
        # No definition object is shared between two records or with the history.
        decks = [k.get_model(i).sim_deck for i in ids]
        assert len({id(d) for d in decks}) == len(decks)


Session.TestCase.settings = settings(max_examples=200, stateful_step_count=25, deadline=None)
test_random_sessions = Session.TestCase
