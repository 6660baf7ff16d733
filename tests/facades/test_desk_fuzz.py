"""Hostile desk sessions: random chains of desk calls with values a script or a front end's text
field can hand in (huge, tiny, NaN, text, arrays, iterators, truth values, wrong shapes). Every
call either takes the value or refuses it with a TypeError or ValueError whose message names what
was wrong in the desk's words, never the host's bare text (an unpacking, an errno, a division by
zero); a built model's validation never raises. The sessions run in a child process: a crash or a
hang there fails the test, not the run."""
import sys
import textwrap

import pytest

from ..conftest import run_alone

SESSIONS = textwrap.dedent(
    """
    import fractions, itertools, random, sys

    import numpy as np

    from vantle.enums import RegionKind
    from vantle.facades.plate_desk import PlateDesk
    from vantle.facades.shell_desk import ShellDesk
    from vantle.facades.solid_desk import SolidDesk
    from vantle.facades.sound_desk import SoundDesk
    from vantle.services.deck_auditor import DeckAuditor

    rng = random.Random(int(sys.argv[1]))
    NUMBERS = [0, 1, -1, 2, 2.0, 0.5, 1e-308, 1e308, 1.7e308, -1e308, 5e-324, 1e-160, 1e160, 1e120,
               1e-120, float("nan"), float("inf"), -float("inf"), 10**6, 2**64, 10**400, True, False,
               None, "1", "1e3", "abc", "", b"x", 1j, 1 + 0j, np.float64(3.0), np.int64(2),
               np.bool_(True), np.array(1.0), np.array([1, 0]), np.float32(1e38),
               fractions.Fraction(1, 3), 0.4999999999999999, -0.9999999999999999, 0.3, 21, 20, 1e6]


    def value():
        r = rng.random()
        if r < 0.65:
            return rng.choice(NUMBERS)
        if r < 0.75:
            return tuple(rng.choice(NUMBERS) for _ in range(rng.randint(0, 4)))
        if r < 0.8:
            return iter([rng.choice(NUMBERS) for _ in range(rng.randint(0, 4))])
        if r < 0.83:
            return itertools.count()
        if r < 0.9:
            return [rng.choice(NUMBERS) for _ in range(3)]
        if r < 0.95:
            return np.array([rng.choice([0.0, 1.0, 1e308, -2.5]) for _ in range(rng.randint(1, 4))])
        return rng.choice(["rim", ("a", "b"), 3, 0, RegionKind.POINT, "point"])


    CALLS = {
        PlateDesk: ["set_thickness", "set_density", "set_order", "set_pressure", ("clamp", 1),
                    ("add_line_force", 2), ("add_point_force", 2), ("add_elastic_support", 2)],
        ShellDesk: ["set_thickness", "set_density", "set_order", "set_pressure",
                    "set_surface_force", "set_self_weight", ("add_line_force", 2),
                    ("add_point_force", 2), ("fix", 2), ("pin", 1)],
        SolidDesk: ["set_density", "set_order", "set_body_force", "set_self_weight",
                    ("set_material", 3), ("fix", 3), ("add_traction", 2), ("add_point_force", 2),
                    ("add_pressure", 2), "set_plane_mode"],
        SoundDesk: ["set_speed_of_sound", "set_density", "set_order", "set_source",
                    ("add_velocity_boundary", 2), ("add_point_source", 2),
                    ("add_impedance_boundary", 2), ("add_sound_soft_wall", 2),
                    ("add_impedance_table", 3)],
    }
    SETTINGS = {PlateDesk: ["E", "nu", "thickness", "density", "order"],
                ShellDesk: ["E", "nu", "thickness", "density", "order"],
                SolidDesk: ["E", "nu", "density", "order", "dimension"],
                SoundDesk: ["speed_of_sound", "density", "order", "dimension"]}
    # The host's own texts, which say nothing of the argument they came from.
    BARE = ["unpack", "not iterable", "ambiguous", "Numerical result", "division by zero",
            "has no attribute", "Errno", "could not convert", "unsupported operand",
            "not subscriptable", "invalid literal", "must be real number, not"]


    def report(kind, *what):
        print(kind, *map(repr, what), flush=True)


    for _ in range(int(sys.argv[2])):
        cls = rng.choice(list(CALLS))
        settings = {}
        if rng.random() < 0.5:
            for name in rng.sample(SETTINGS[cls], rng.randint(1, 2)):
                settings[name] = (rng.choice(["2d", "3d", "shell", 5]) if name == "dimension"
                                  else value())
        try:
            desk = cls(**settings)
        except (TypeError, ValueError) as error:
            if any(text in str(error) for text in BARE):
                report("BARE", cls.__name__, settings, str(error))
            continue
        for _ in range(rng.randint(1, 5)):
            call = rng.choice(CALLS[cls])
            name, count = (call, 1) if isinstance(call, str) else call
            args = [value() for _ in range(count)]
            try:
                getattr(desk, name)(*args)
            except (TypeError, ValueError) as error:
                if any(text in str(error) for text in BARE):
                    report("BARE", cls.__name__, name, args, str(error))
            except Exception as error:
                report("RAISED", cls.__name__, name, args, type(error).__name__, str(error))
        try:
            model = desk.build()
        except ValueError:
            continue
        except Exception as error:
            report("BUILD", cls.__name__, type(error).__name__, str(error))
            continue
        for check in (DeckAuditor.validate, DeckAuditor.value_problems):
            try:
                check(model)
            except Exception as error:
                report("VALIDATION RAISED", cls.__name__, type(error).__name__, str(error))
    print("DONE", flush=True)
    """
)


@pytest.mark.parametrize("seed", range(4))
def test_hostile_desk_sessions_are_refused_in_the_desks_words(seed):
    done = run_alone([sys.executable, "-c", SESSIONS, str(seed), "600"], timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert lines[-1:] == ["DONE"]
    assert lines[:-1] == []
