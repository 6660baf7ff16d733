import pytest


@pytest.fixture
def unit_square_mesh():
    """A small structured-enough unit-square mesh with boundaries 'bottom', 'right', 'top', 'left'."""
    import ngsolve
    from netgen.occ import OCCGeometry, unit_square

    return ngsolve.Mesh(OCCGeometry(unit_square.shape, dim=2).GenerateMesh(maxh=0.25))


def run_alone(argv, stdin=None, timeout=120):
    """Runs `argv` in a session of its own (a crash or hang there fails one test, not the run);
    a hung child is ended with everything it started. Returns the CompletedProcess."""
    import os
    import signal
    import subprocess

    child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = child.communicate(stdin, timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        raise
    return subprocess.CompletedProcess(argv, child.returncode, out, err)


def _run_child(code, timeout=120):
    """The stdout of `code` run by a fresh interpreter alone (run_alone), which must end
    normally."""
    import sys

    done = run_alone([sys.executable, "-"], code, timeout)
    assert done.returncode == 0, f"child ended with {done.returncode}:\n{done.stderr[-3000:]}"
    return done.stdout


@pytest.fixture(scope="session")
def run_child():
    """run_child(code, timeout=120): the stdout of `code` run by a child interpreter, which must
    end normally (a SIGSEGV shows as a negative return code)."""
    return _run_child


class UseCounter:
    """Stands in for a module global: counts its uses (calls and attribute reads), delegates to
    the real object."""

    def __init__(self, real):
        self._real = real
        self.used = 0

    def __call__(self, *args, **kwargs):
        self.used += 1
        return self._real(*args, **kwargs)

    def __getattr__(self, name):
        self.used += 1
        return getattr(self._real, name)


@pytest.fixture(scope="session")
def use_counter():
    """use_counter(real): a UseCounter standing in for `real`."""
    return UseCounter


def _assert_load_fails(module, blocked):
    """Importing `module` in a fresh interpreter where `blocked` cannot be imported fails with an
    ImportError naming `blocked` somewhere down its chain of causes."""
    import os
    import subprocess
    import sys

    code = f"""
import sys
sys.modules[{blocked!r}] = None
try:
    import {module}
except ImportError as err:
    causes = []
    while err is not None:
        causes.append(str(err))
        err = err.__cause__
    print("ImportError", any({blocked!r} in text for text in causes))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.strip() == "ImportError True", out.stderr


@pytest.fixture(scope="session")
def assert_load_fails():
    """assert_load_fails(module, blocked): see _assert_load_fails."""
    return _assert_load_fails


def _make_special_path(folder, kind):
    """A path in `folder` (a pathlib.Path) naming something other than a plain new or regular
    file: "fifo", "socket", "device", "folder", "link to fifo", "dangling link" or "link to
    file"; None where it cannot be made. The device is a character device with the null device's
    numbers (only a superuser may make one). A dangling link points to "target" in the folder, a
    link to a file to the existing regular file "target"."""
    import os
    import socket
    import stat

    path = folder / kind.replace(" ", "_")
    target = folder / "target"
    if kind in ("fifo", "link to fifo"):
        os.mkfifo(folder / "fifo")
    if kind == "socket":
        with socket.socket(socket.AF_UNIX) as server:
            server.bind(str(path))  # the socket file outlives the socket
    elif kind == "device":
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except OSError:
            return None
    elif kind == "folder":
        path.mkdir()
    elif kind == "link to fifo":
        path.symlink_to(folder / "fifo")
    elif kind in ("dangling link", "link to file"):
        if kind == "link to file":
            target.write_bytes(b"earlier\n")
        path.symlink_to(target)
    return path


@pytest.fixture(scope="session")
def make_special_path():
    """make_special_path(folder, kind): see _make_special_path."""
    return _make_special_path


class LossyStrip:
    """A 2D strip 1 m x 0.05 m of air (c = 340 m/s, rho = 1.21 kg/m^3), rigid along its length,
    driven at p = 1 at x = 0 (a sound-soft wall) and closed by the lossy impedance
    Z = rho c (2 - 1.5j) at x = 1; order 4, maxh 0.05: 405 DOFs. Its closed form is
    p(x) = [cos k(L-x) + i z sin k(L-x)] / [cos kL + i z sin kL], z = rho c / Z. The matrix is
    indefinite: at 200 Hz an LDL^T without pivoting meets a pivot near zero (2e-3 off)."""

    SPEED, DENSITY, LENGTH = 340.0, 1.21, 1.0
    IMPEDANCE = DENSITY * SPEED * (2 - 1.5j)

    def __init__(self):
        from netgen.occ import Rectangle, X, Y

        from vantle.enums import FemDimension
        from vantle.facades.sound_desk import SoundDesk
        from vantle.managers.deck_keeper import DeckKeeper
        from vantle.models.grid_spec import GridSpec

        strip = Rectangle(self.LENGTH, 0.05).Face()
        strip.edges.Min(X).name = "inlet"
        strip.edges.Max(X).name = "outlet"
        strip.edges.Min(Y).name = strip.edges.Max(Y).name = "wall"
        desk = SoundDesk("Strip", FemDimension.DIM_2D, self.SPEED, self.DENSITY, order=4,
                         grid_spec=GridSpec(maxh=0.05))
        desk.add_sound_hard_wall("wall").add_sound_soft_wall("inlet", 1.0)
        desk.add_impedance_boundary("outlet", self.IMPEDANCE)
        managed = DeckKeeper().build_model(desk.build(), geo=strip)
        self.sim_deck, self.fes, self.mesh = managed.sim_deck, managed.fes, managed.mesh

    def error(self, gridfunction, frequency):
        """The largest difference to the closed form at 101 points of the strip's axis."""
        import math

        import numpy as np

        k = 2 * math.pi * frequency / self.SPEED
        z = self.DENSITY * self.SPEED / self.IMPEDANCE
        xs = np.linspace(0.0, self.LENGTH, 101)
        exact = ((np.cos(k * (self.LENGTH - xs)) + 1j * z * np.sin(k * (self.LENGTH - xs))) /
                 (math.cos(k * self.LENGTH) + 1j * z * math.sin(k * self.LENGTH)))
        found = np.array([gridfunction(self.mesh(x, 0.025)) for x in xs])
        return np.max(np.abs(found - exact))


@pytest.fixture(scope="session")
def lossy_strip():
    """The LossyStrip, built once."""
    strip = LossyStrip()
    assert strip.fes.ndof == 405
    return strip
