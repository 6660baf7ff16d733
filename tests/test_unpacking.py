"""The library unpacks a value into a fixed number of items exactly as the host's `a, b, c = value`
does: same exception type and text, the value iterated rather than copied (an endless iterator is
refused after one item too many), and an error of the iteration itself passed on unchanged."""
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
    assert str(info.value) == message
