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
