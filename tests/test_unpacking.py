"""A desk takes a vector as the host's `a, b, c = value` takes three items: a value it could not
unpack is refused with the host's exception type, in the argument's words instead of the host's
text; the value is iterated rather than copied (an endless iterator is refused after one item too
many), and an error of the iteration itself is passed on unchanged."""
import itertools

import numpy as np
import pytest

from vantle.facades.shell_desk import ShellDesk


class IterReturnsInt:
    def __iter__(self):
        return 5


def failing_after(n):
    yield from range(n)
    raise RuntimeError("source failed")


def host_unpack_error(make):
    try:
        a, b, c = make()  # noqa: F841
    except Exception as error:  # the host's own error is the expected answer
        return type(error), str(error)
    raise AssertionError("the host unpacked it")


@pytest.mark.parametrize(
    "make",
    [
        lambda: 5,
        lambda: None,
        lambda: np.float64(1.0),
        lambda: (1.0, 2.0),
        lambda: [],
        lambda: (1, 2, 3, 4),
        lambda: itertools.count(),
        lambda: iter([1.0]),
        lambda: failing_after(2),
        lambda: failing_after(3),
        lambda: IterReturnsInt(),
    ],
    ids=["int", "None", "numpy-scalar", "two", "empty", "four", "endless", "iterator-of-one",
         "fails-inside", "fails-after-three", "iter-returns-int"],
)
def test_three_items_as_the_host_unpacks(make):
    error_type, message = host_unpack_error(make)
    desk = ShellDesk()
    with pytest.raises(error_type) as info:
        desk.set_surface_force(make())
    if "source failed" in message:  # the iteration's own error, unchanged
        assert str(info.value) == message
    else:
        assert str(info.value).startswith(("surface_force must be a sequence of numbers, got ",
                                           "surface_force needs 3 components in a shell model, "))
    assert desk.surface_force == (0.0, 0.0, 0.0)


def test_an_endless_iterator_is_read_one_item_past_the_count():
    items = itertools.count()
    with pytest.raises(ValueError):
        ShellDesk().set_surface_force(items)
    assert next(items) == 4
