"""The desks' supports module hands out the physics' presets and factories themselves."""
import pytest

import vantle.facades.supports as facade
import vantle.physics.supports as physics

NAMES = [
    "Support",
    "PLATE_CLAMPED",
    "PLATE_SIMPLY_SUPPORTED",
    "PLATE_HARD_SIMPLE_SUPPORT",
    "SHELL_CLAMPED",
    "SHELL_PINNED",
    "shell_symmetry_plane",
    "shell_rigid_diaphragm",
]


@pytest.mark.parametrize("name", NAMES)
def test_same_object_under_the_same_name(name):
    assert getattr(facade, name) is getattr(physics, name)


def test_factories_work_through_the_facade():
    assert facade.shell_rigid_diaphragm("y") == physics.Support("Rigid diaphragm \u22a5 y", (0, 2))
