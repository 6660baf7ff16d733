import dataclasses

import pytest

from vantle.services.history_stack import HistoryStack, UndoCommand, mark_state_applied


class Target:
    """A value that commands set; `fail` makes the next apply raise once."""

    def __init__(self):
        self.value = 0
        self.calls = []
        self.fail = None

    def apply(self, state, is_undo):
        self.calls.append((state, is_undo))
        if self.fail is not None:
            err, self.fail = self.fail, None
            raise err
        self.value = state


def change(stack, target, new):
    """Makes a change and records it, as a manager does."""
    old, target.value = target.value, new
    stack.push(UndoCommand(f"set {new}", old, new, target.apply))


@pytest.fixture
def stack():
    return HistoryStack()


@pytest.fixture
def heard(stack):
    calls = []
    stack.add_listener(lambda can_undo, can_redo: calls.append((can_undo, can_redo)))
    return calls


def test_command_record():
    cmd = UndoCommand("d", {1: None}, {1: "x"}, print)
    assert (cmd.description, cmd.before, cmd.after, cmd.apply) == ("d", {1: None}, {1: "x"}, print)
    assert [f.name for f in dataclasses.fields(UndoCommand)] == ["description", "before", "after", "apply"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        cmd.description = "other"


def test_new_stack_is_empty(stack):
    assert (stack.can_undo, stack.can_redo, stack.depth()) == (False, False, 0)
    assert stack.undo() is False and stack.redo() is False


def test_push_does_not_apply_and_undo_redo_walk_the_history(stack, heard):
    target = Target()
    for v in (1, 2, 3):
        change(stack, target, v)
    assert target.calls == []
    assert heard == [(True, False)] * 3 and stack.depth() == 3

    assert stack.undo() is True
    assert stack.undo() is True
    assert target.value == 1 and target.calls == [(2, True), (1, True)]
    assert (stack.can_undo, stack.can_redo, stack.depth()) == (True, True, 1)
    assert stack.redo() is True
    assert target.value == 2 and target.calls[-1] == (2, False)
    assert heard[3:] == [(True, True), (True, True), (True, True)]

    # Undo everything, then nothing more happens.
    assert stack.undo() and stack.undo()
    assert target.value == 0 and stack.undo() is False
    assert (stack.can_undo, stack.can_redo) == (False, True)
    assert heard[-1] == (False, True)


def test_push_drops_the_redo_side(stack, heard):
    target = Target()
    change(stack, target, 1)
    change(stack, target, 2)
    stack.undo()
    change(stack, target, 5)
    assert (stack.can_redo, stack.depth()) == (False, 2)
    assert heard[-1] == (True, False)
    stack.undo()
    stack.undo()
    assert target.value == 0
    assert stack.redo() and stack.redo() and not stack.redo()
    assert target.value == 5


@pytest.mark.parametrize("side", ["undo", "redo"])
def test_failing_apply_leaves_the_history_for_a_retry(stack, side):
    target = Target()
    change(stack, target, 1)
    if side == "redo":
        stack.undo()
    before = (stack.can_undo, stack.can_redo, stack.depth())
    heard = []
    stack.add_listener(lambda u, r: heard.append((u, r)))
    target.fail = RuntimeError("apply failed")
    with pytest.raises(RuntimeError, match="apply failed"):
        getattr(stack, side)()
    assert (stack.can_undo, stack.can_redo, stack.depth()) == before and heard == []
    assert getattr(stack, side)() is True
    assert target.value == (0 if side == "undo" else 1)


class Notifying(Target):
    """Applies the state, then fails as a component's own notification would."""

    def apply(self, state, is_undo):
        self.value = state
        raise mark_state_applied(RuntimeError("hook failed"))


@pytest.mark.parametrize("side", ["undo", "redo"])
def test_an_error_raised_after_the_state_is_applied_moves_the_history(stack, side):
    target = Notifying()
    change(stack, target, 1)
    change(stack, target, 2)
    if side == "redo":
        with pytest.raises(RuntimeError):
            stack.undo()
    heard = []
    stack.add_listener(lambda u, r: heard.append((u, r)))
    stack.add_listener(lambda u, r: 1 / 0)  # the applied state's own error goes first
    with pytest.raises(RuntimeError, match="hook failed"):
        getattr(stack, side)()
    expected = (True, True, 1) if side == "undo" else (True, False, 2)
    assert (stack.can_undo, stack.can_redo, stack.depth()) == expected
    assert heard == [expected[:2]] and target.value == expected[2]


@pytest.mark.parametrize("unmarked", [RuntimeError("apply failed"), KeyboardInterrupt()])
def test_only_an_exception_marked_as_applied_moves_the_history(stack, unmarked):
    target = Target()
    change(stack, target, 1)
    target.fail = unmarked
    with pytest.raises(type(unmarked)):
        stack.undo()
    assert (stack.can_undo, stack.can_redo) == (True, False)
    assert mark_state_applied(unmarked) is unmarked


def test_listener_errors_lose_no_entry_and_reach_every_listener(stack):
    target = Target()
    heard = []

    def bad(u, r):
        heard.append(("bad", u, r))
        raise ValueError("hook")

    def worse(u, r):
        raise KeyError("second")

    stack.add_listener(bad)
    stack.add_listener(worse)
    stack.add_listener(lambda u, r: heard.append(("good", u, r)))
    with pytest.raises(ValueError, match="hook"):
        change(stack, target, 1)
    assert heard == [("bad", True, False), ("good", True, False)]
    assert stack.depth() == 1
    with pytest.raises(ValueError):
        stack.undo()
    assert target.value == 0 and (stack.can_undo, stack.can_redo) == (False, True)


def test_listener_must_be_callable(stack):
    with pytest.raises(TypeError, match="listener must be callable, got 5"):
        stack.add_listener(5)
    change(stack, Target(), 1)
    assert stack.depth() == 1


def test_interrupt_in_listener_stops_at_once(stack):
    heard = []

    def interrupt(u, r):
        raise KeyboardInterrupt

    stack.add_listener(interrupt)
    stack.add_listener(lambda u, r: heard.append(1))
    with pytest.raises(KeyboardInterrupt):
        change(stack, Target(), 1)
    assert heard == [] and stack.depth() == 1


def test_clear(stack, heard):
    stack.clear()
    assert heard == []
    target = Target()
    change(stack, target, 1)
    change(stack, target, 2)
    stack.undo()
    stack.clear()
    assert (stack.can_undo, stack.can_redo, stack.depth()) == (False, False, 0)
    assert heard[-1] == (False, False)
    assert target.value == 1


@pytest.mark.parametrize(
    "pushes, undos, checkpoint, expect_depth, expect_redo",
    [
        (5, 0, 2, 2, False),  # entries after the checkpoint go
        (5, 2, 2, 2, False),  # undone entries above it go too
        (5, 4, 2, 1, True),  # below the checkpoint: the cursor stays, the entry above it stays undoable
        (3, 0, 3, 3, False),  # at the top: nothing to trim
        (3, 0, 10, 3, False),
        (3, 0, 0, 0, False),
    ],
)
def test_trim_to(stack, pushes, undos, checkpoint, expect_depth, expect_redo):
    target = Target()
    for v in range(1, pushes + 1):
        change(stack, target, v)
    for _ in range(undos):
        stack.undo()
    value = target.value
    stack.trim_to(checkpoint)
    assert target.value == value  # nothing applied
    assert (stack.depth(), stack.can_redo) == (expect_depth, expect_redo)
    while stack.redo():
        pass
    assert stack.depth() == min(pushes, checkpoint)


def test_trim_to_a_checkpoint_drops_what_came_after(stack, heard):
    target = Target()
    change(stack, target, 1)
    mark = stack.depth()
    change(stack, target, 2)
    change(stack, target, 3)
    stack.trim_to(mark)
    assert heard[-1] == (True, False)
    stack.undo()
    assert target.value == 0 and not stack.can_undo


@pytest.mark.parametrize(
    "bad, err, message",
    [
        (-1, ValueError, "depth must be >= 0, got -1"),
        (10**30, ValueError, f"depth must be <= sys.maxsize, got {10**30}"),
        (1.5, TypeError, None),
        ("2", TypeError, None),
        (None, TypeError, None),
    ],
)
def test_trim_to_rejects_bad_depths(stack, bad, err, message):
    change(stack, Target(), 1)
    with pytest.raises(err) as raised:
        stack.trim_to(bad)
    assert message is None or str(raised.value) == message
    assert stack.depth() == 1


def test_listener_keeps_its_owner_alive_and_cycles_are_collected():
    import gc
    import weakref

    class Owner:
        def hear(self, u, r):
            pass

    stack = HistoryStack()
    owner = Owner()
    owner.stack = stack
    stack.add_listener(owner.hear)
    ref = weakref.ref(owner)
    del owner
    assert ref() is not None
    del stack
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize(
    "member, expected",
    [
        (HistoryStack, "()"),
        (HistoryStack.add_listener, "(self, callback)"),
        (HistoryStack.push, "(self, command)"),
        (HistoryStack.undo, "(self)"),
        (HistoryStack.trim_to, "(self, depth)"),
        (mark_state_applied, "(error)"),
    ],
)
def test_signatures(member, expected):
    import inspect

    assert str(inspect.signature(member)) == expected
