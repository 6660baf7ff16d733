import ctypes
import errno
import json
import logging
import os
import re
import resource
import stat
import sys
import time

import pytest

from vantle import run_ledger

from .conftest import run_alone

MB = 1024 * 1024
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
MEMORY = r"rss \d+\.\d MB \(peak \d+\.\d MB\)"


@pytest.fixture
def stats_logger():
    """The "vantle.stats" logger, restored (level and handlers) after the test."""
    logger = logging.getLogger("vantle.stats")
    level, handlers = logger.level, list(logger.handlers)
    yield logger
    for handler in logger.handlers:
        if handler not in handlers:
            logger.removeHandler(handler)
            handler.close()
    logger.setLevel(level)


@pytest.fixture
def counted(monkeypatch):
    """Counts every memory probe and clock reading the module makes."""
    calls = {"probe": 0, "clock": 0}

    def probe():
        calls["probe"] += 1
        return (412 * MB, int(430.5 * MB))

    clock = time.perf_counter

    def perf_counter():
        calls["clock"] += 1
        return clock()

    monkeypatch.setattr(sys, "platform", "linux")
    monkeypatch.setattr(run_ledger, "_linux_memory", probe)
    monkeypatch.setattr(time, "perf_counter", perf_counter)
    return calls


def ledger_lines(path):
    return path.read_text(encoding="utf-8").splitlines()


# --- line format -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "stage, seconds, info, memory, expected",
    [
        ("mesh", 0.412, {"ne": 18342, "nv": 3561}, True,
         "mesh        | 0.412 s | ne=18342 nv=3561 | rss 412.0 MB (peak 430.5 MB)"),
        ("fespace", 0.031, {"ndof": 10683, "free": 10215, "complex": False}, False,
         "fespace     | 0.031 s | ndof=10683 free=10215 complex=False"),
        ("solve", 0.957, {"inverse": None}, True,
         "solve       | 0.957 s | inverse=None | rss 412.0 MB (peak 430.5 MB)"),
        ("assemble_mass", 1.0, {}, False, "assemble_mass | 1.000 s"),
        ("mesh", None, {"ne": 1}, False, "mesh        | ne=1"),
        ("fespace", None, {}, False, "fespace    "),
        ("residual", 0.0004, {}, False, "residual    | 0.000 s"),
        ("residual", 12.3456, {}, False, "residual    | 12.346 s"),
        ("solve", None, {"inverse": "sparsecholesky", "threads": 4}, False,
         "solve       | inverse=sparsecholesky threads=4"),
        ("élan", None, {}, False, "élan       "),
    ],
)
def test_line(monkeypatch, stage, seconds, info, memory, expected):
    monkeypatch.setattr(run_ledger, "memory_usage", lambda: (412 * MB, int(430.5 * MB)))
    assert run_ledger._line(stage, seconds, info, memory) == expected


@pytest.mark.parametrize(
    "value, text",
    [
        (2.0, "2"), (0.1, "0.1"), (123.456, "123.5"), (2.5e6, "2.5e+06"), (1e-05, "1e-05"),
        (0.000123456, "0.0001235"), (10215, "10215"), (True, "True"), (None, "None"),
        ("sparse cholesky", "sparse cholesky"), (float("nan"), "nan"),
    ],
)
def test_format_value(value, text):
    assert run_ledger._format_value(value) == text


def test_format_value_numpy_float():
    np = pytest.importorskip("numpy")
    assert run_ledger._format_value(np.float64(123.456)) == "123.5"


@pytest.mark.parametrize(
    "pair, text",
    [
        ((412 * MB, int(430.5 * MB)), "rss 412.0 MB (peak 430.5 MB)"),
        ((None, int(430.5 * MB)), "peak rss 430.5 MB"),
        ((412 * MB, None), "rss 412.0 MB"),
        ((0, None), "rss 0.0 MB"),
        ((None, None), ""),
    ],
)
def test_format_memory(monkeypatch, pair, text):
    monkeypatch.setattr(run_ledger, "memory_usage", lambda: pair)
    assert run_ledger._format_memory() == text


def test_line_leaves_out_unknown_memory(monkeypatch):
    monkeypatch.setattr(run_ledger, "memory_usage", lambda: (None, None))
    assert run_ledger._line("mesh", 0.5, {}, True) == "mesh        | 0.500 s"


@pytest.mark.parametrize(
    "call",
    [
        lambda: run_ledger._format_value(),
        lambda: run_ledger._format_value(1, 2),
        lambda: run_ledger._line("a", None, {}),
        lambda: run_ledger._line("a", None, {}, False, 1),
        lambda: run_ledger.timed("a", 20, True, 4),
        lambda: run_ledger.timed("a", stage="b"),
        lambda: run_ledger.log_info("a", 20, 3),
        lambda: run_ledger.log_info("a", level=20, stage="b"),
        lambda: run_ledger.stats_enabled(20, 30),
        lambda: run_ledger.enable_run_ledger(None, 20, 3),
        lambda: run_ledger.mesh_info(),
        lambda: run_ledger.space_info(1, 2),
    ],
)
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


# --- memory probes -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "platform, probe",
    [("linux", "_linux_memory"), ("linux2", "_linux_memory"), ("win32", "_windows_memory"),
     ("darwin", "_macos_memory")],
)
def test_memory_usage_dispatch(monkeypatch, platform, probe):
    monkeypatch.setattr(sys, "platform", platform)
    for name in ("_linux_memory", "_windows_memory", "_macos_memory"):
        monkeypatch.setattr(run_ledger, name, lambda name=name: (name, None))
    assert run_ledger.memory_usage() == (probe, None)


@pytest.mark.parametrize("platform", ["sunos5", "cygwin", "emscripten"])
def test_memory_usage_other_platform(monkeypatch, platform):
    monkeypatch.setattr(sys, "platform", platform)
    assert run_ledger.memory_usage() == (None, None)
    assert run_ledger._line("mesh", None, {}, True) == "mesh       "


@pytest.mark.parametrize("error", [OSError("gone"), ValueError("bad field"), UnicodeDecodeError(
    "ascii", b"\xe9", 0, 1, "no"), ImportError("no psapi")])
def test_memory_usage_swallows_probe_errors(monkeypatch, error):
    def probe():
        raise error

    monkeypatch.setattr(sys, "platform", "linux")
    monkeypatch.setattr(run_ledger, "_linux_memory", probe)
    assert run_ledger.memory_usage() == (None, None)
    assert run_ledger._line("mesh", 1.0, {}, True) == "mesh        | 1.000 s"


def test_memory_usage_lets_interrupts_through(monkeypatch):
    def probe():
        raise KeyboardInterrupt

    monkeypatch.setattr(sys, "platform", "linux")
    monkeypatch.setattr(run_ledger, "_linux_memory", probe)
    with pytest.raises(KeyboardInterrupt):
        run_ledger.memory_usage()


@pytest.fixture
def status_file(tmp_path, monkeypatch):
    """Points the Linux probe at a status file of the test's own making."""
    path = tmp_path / "status"
    monkeypatch.setattr(run_ledger, "_STATUS_PATH", str(path))
    return path


@pytest.mark.parametrize(
    "content, pair",
    [
        (b"Name:\tpython\nVmHWM:\t  430 kB\nVmRSS:\t  412 kB\n", (412 * 1024, 430 * 1024)),
        (b"Name:\tpython\nVmRSS:\t412 kB\n", (412 * 1024, None)),
        (b"VmRSS:\t1 kB\nVmHWM:\t5 kB\nVmRSS:\t2 kB\n", (2 * 1024, 5 * 1024)),
        (b"Name:\tv\xe9ntle\xff\nVmHWM:\t7 kB\nVmRSS:\t3 kB", (3 * 1024, 7 * 1024)),
        (b"Name:\tvantle\nState:\tR\n", (None, None)),
        (b"", (None, None)),
    ],
    ids=["both", "no-peak", "later-wins", "non-ascii-name", "neither", "empty"],
)
def test_linux_probe_reads_status_file(monkeypatch, status_file, content, pair):
    status_file.write_bytes(content)
    assert run_ledger._linux_memory() == pair
    monkeypatch.setattr(sys, "platform", "linux")
    assert run_ledger.memory_usage() == pair


@pytest.mark.parametrize(
    "content, error",
    [
        (b"VmRSS:\n", "malformed VmRSS line in the process status file"),
        (b"VmRSS:\tlots kB\n", "malformed VmRSS line in the process status file"),
        (b"VmRSS:\t1 kB\nVmHWM:\t12x kB\n", "malformed VmHWM line in the process status file"),
    ],
)
def test_linux_probe_malformed_field(monkeypatch, status_file, content, error):
    status_file.write_bytes(content)
    with pytest.raises(ValueError, match=re.escape(error)):
        run_ledger._linux_memory()
    monkeypatch.setattr(sys, "platform", "linux")
    assert run_ledger.memory_usage() == (None, None)


def test_linux_probe_missing_file(monkeypatch, status_file):
    with pytest.raises(FileNotFoundError):
        run_ledger._linux_memory()
    monkeypatch.setattr(sys, "platform", "linux")
    assert run_ledger.memory_usage() == (None, None)


@pytest.fixture
def non_ascii_process_name():
    """Gives the process (its main thread) a name that is not ASCII, as the kernel shows it."""
    if not sys.platform.startswith("linux"):
        pytest.skip("process names are set through prctl on Linux")
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_name, pr_get_name = 15, 16
    old = ctypes.create_string_buffer(16)
    libc.prctl(pr_get_name, old, 0, 0, 0)
    libc.prctl(pr_set_name, b"v\xe9ntle\xff", 0, 0, 0)
    try:
        with open("/proc/self/status", "rb") as status:
            shown = any(b"\xe9" in line for line in status if line.startswith(b"Name:"))
        if not shown:
            pytest.skip("the kernel escapes process names")
        yield
    finally:
        libc.prctl(pr_set_name, old.value, 0, 0, 0)


def test_linux_probe_survives_non_ascii_process_name(non_ascii_process_name, monkeypatch):
    monkeypatch.setattr(sys, "platform", "linux")
    current, peak = run_ledger.memory_usage()
    assert isinstance(current, int) and isinstance(peak, int)
    assert 0 < current <= peak
    assert re.fullmatch(r"mesh        \| " + MEMORY, run_ledger._line("mesh", None, {}, True))


def test_macos_probe_reports_peak_only(monkeypatch):
    if sys.platform == "win32":
        pytest.skip("no resource usage on Windows")
    monkeypatch.setattr(sys, "platform", "darwin")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    current, peak = run_ledger.memory_usage()
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert current is None and before <= peak <= after
    assert run_ledger._format_memory().startswith("peak rss ")


def test_windows_probe_elsewhere_gives_no_figures(monkeypatch):
    if sys.platform == "win32":
        pytest.skip("the real counters are read on Windows")
    with pytest.raises(OSError):
        run_ledger._windows_memory()
    monkeypatch.setattr(sys, "platform", "win32")
    assert run_ledger.memory_usage() == (None, None)
    line = run_ledger._line("solve", 0.25, {"threads": 4}, True)
    assert line == "solve       | 0.250 s | threads=4"


# --- timed stages through enable_run_ledger ----------------------------------------------------


def test_timed_line_in_file(stats_logger, tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "platform", "linux")
    path = tmp_path / "ledger.log"
    run_ledger.enable_run_ledger(path)
    with run_ledger.timed("solve", inverse="sparsecholesky", threads=4) as values:
        assert values == {"inverse": "sparsecholesky", "threads": 4}
        values["norm"] = 1e-12
    (line,) = ledger_lines(path)
    assert re.fullmatch(
        STAMP + r" \| solve       \| \d+\.\d{3} s \| inverse=sparsecholesky threads=4 "
        r"norm=1e-12 \| " + MEMORY, line), line


def test_timed_memory_false(stats_logger, tmp_path, counted):
    path = tmp_path / "ledger.log"
    run_ledger.enable_run_ledger(str(path))
    with run_ledger.timed("residual", memory=False):
        pass
    with run_ledger.timed("residual", memory=False) as values:
        values["norm"] = 0.5
    first, second = ledger_lines(path)
    assert re.fullmatch(STAMP + r" \| residual    \| \d+\.\d{3} s", first)
    assert re.fullmatch(STAMP + r" \| residual    \| \d+\.\d{3} s \| norm=0\.5", second)
    assert counted["probe"] == 0


@pytest.mark.parametrize("error", [ValueError("singular"), KeyboardInterrupt(), SystemExit(3)])
def test_timed_failure_written_and_propagated(stats_logger, tmp_path, counted, error):
    path = tmp_path / "ledger.log"
    run_ledger.enable_run_ledger(path)
    with pytest.raises(type(error)) as raised:
        with run_ledger.timed("solve", inverse="sparsecholesky") as values:
            raise error
    assert raised.value is error
    assert values["status"] == "FAILED"
    (line,) = ledger_lines(path)
    assert re.fullmatch(
        STAMP + r" \| solve       \| \d+\.\d{3} s \| inverse=sparsecholesky status=FAILED \| "
        r"rss 412\.0 MB \(peak 430\.5 MB\)", line), line
    assert counted == {"probe": 1, "clock": 2}


def test_timed_status_kept_in_place(stats_logger, tmp_path):
    path = tmp_path / "ledger.log"
    run_ledger.enable_run_ledger(path)
    with run_ledger.timed("forms", memory=False, kind="static") as values:
        values["status"] = "OK"
        values["norm"] = 2.0
    with pytest.raises(RuntimeError):
        with run_ledger.timed("forms", memory=False, kind="static") as values:
            values["status"] = "OK"
            values["norm"] = 2.0
            raise RuntimeError("no forms")
    ok, failed = ledger_lines(path)
    assert ok.endswith(" | kind=static status=OK norm=2")
    assert failed.endswith(" | kind=static status=FAILED norm=2")


def test_timed_with_log_off_measures_nothing(stats_logger, tmp_path, counted):
    path = tmp_path / "ledger.log"
    run_ledger.enable_run_ledger(path, logging.WARNING)
    stats_logger.setLevel(logging.WARNING)
    with run_ledger.timed("mesh", ne=3) as values:
        assert values == {"ne": 3}
    with pytest.raises(ValueError, match="bad mesh"):
        with run_ledger.timed("mesh") as values:
            raise ValueError("bad mesh")
    assert values == {}
    assert run_ledger.mesh_info(object()) == {}
    run_ledger.log_info("fespace", ndof=3)
    assert counted == {"probe": 0, "clock": 0}
    assert path.read_text() == ""


def test_timed_level_decides_on_entry(stats_logger, tmp_path, counted):
    path = tmp_path / "ledger.log"
    run_ledger.enable_run_ledger(path, logging.DEBUG)
    stats_logger.setLevel(logging.INFO)
    with run_ledger.timed("combine", logging.DEBUG, terms=3):
        pass
    assert counted == {"probe": 0, "clock": 0}
    stats_logger.setLevel(logging.DEBUG)
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    stats_logger.addHandler(handler)
    with run_ledger.timed("combine", logging.DEBUG, terms=3):
        pass
    (line,) = ledger_lines(path)
    assert re.fullmatch(STAMP + r" \| combine     \| \d+\.\d{3} s \| terms=3 \| " + MEMORY, line)
    assert [r.levelno for r in records] == [logging.DEBUG]
    assert counted == {"probe": 1, "clock": 2}


def test_nested_scopes_write_inner_first(stats_logger, tmp_path):
    path = tmp_path / "ledger.log"
    run_ledger.enable_run_ledger(path)
    with run_ledger.timed("sweep", memory=False, points=1):
        with run_ledger.timed("solve", memory=False, point=0):
            pass
    inner, outer = ledger_lines(path)
    assert " | solve       | " in inner and inner.endswith("point=0")
    assert " | sweep       | " in outer and outer.endswith("points=1")


def test_log_info(stats_logger, tmp_path, counted):
    path = tmp_path / "ledger.log"
    run_ledger.enable_run_ledger(path)
    run_ledger.log_info("fespace", ndof=10683)
    run_ledger.log_info("fespace")
    run_ledger.log_info("detail", logging.DEBUG, hidden=1)
    lines = ledger_lines(path)
    assert [line.split(" | ", 1)[1] for line in lines] == ["fespace     | ndof=10683", "fespace    "]
    assert counted == {"probe": 0, "clock": 0}


# --- size queries ------------------------------------------------------------------------------


class Untouchable:
    """Fails the test when any attribute is read."""

    def __getattr__(self, name):
        pytest.fail(f"{name} was read while the log is off")


def test_size_queries_read_nothing_while_off(stats_logger):
    stats_logger.setLevel(logging.WARNING)
    for query in (run_ledger.mesh_info, run_ledger.space_info, run_ledger.matrix_info):
        assert query(Untouchable()) == {}


def test_size_queries(stats_logger, unit_square_mesh):
    import ngsolve

    stats_logger.setLevel(logging.INFO)
    mesh = unit_square_mesh
    fes = ngsolve.H1(mesh, order=2, dirichlet="left|bottom")
    u, v = fes.TnT()
    a = ngsolve.BilinearForm(ngsolve.grad(u) * ngsolve.grad(v) * ngsolve.dx).Assemble()
    assert run_ledger.mesh_info(mesh) == {"ne": mesh.ne, "nv": mesh.nv}
    info = run_ledger.space_info(fes)
    assert list(info) == ["ndof", "free", "complex"]
    assert info == {"ndof": fes.ndof, "free": sum(fes.FreeDofs()), "complex": False}
    assert info["free"] < info["ndof"]
    assert run_ledger.space_info(ngsolve.H1(mesh, order=1, complex=True))["complex"] is True
    assert run_ledger.matrix_info(a.mat) == {"nnz": a.mat.nze}
    assert run_ledger.mesh_info(object()) == {}
    assert run_ledger.space_info(mesh) == {}


def test_size_queries_let_interrupts_through(stats_logger):
    class Interrupting:
        @property
        def ne(self):
            raise KeyboardInterrupt

    stats_logger.setLevel(logging.INFO)
    with pytest.raises(KeyboardInterrupt):
        run_ledger.mesh_info(Interrupting())


# --- enabling ----------------------------------------------------------------------------------


def test_stats_enabled_follows_logger_hierarchy(stats_logger):
    root = logging.getLogger()
    root_level = root.level
    try:
        root.setLevel(logging.WARNING)  # the host's default configuration
        stats_logger.setLevel(logging.NOTSET)
        assert run_ledger.stats_enabled() is False
        root.setLevel(logging.INFO)
        assert run_ledger.stats_enabled() is True
        assert run_ledger.stats_enabled(logging.DEBUG) is False
        stats_logger.setLevel(logging.DEBUG)
        assert run_ledger.stats_enabled(logging.DEBUG) is True
    finally:
        root.setLevel(root_level)


def test_unformattable_seconds():
    with pytest.raises(ValueError, match="Unknown format code 'f'"):
        run_ledger._line("a", "soon", {}, False)


def test_enable_to_standard_error(stats_logger, capsys):
    handler = run_ledger.enable_run_ledger("")
    assert type(handler) is logging.StreamHandler and handler.stream is sys.stderr
    assert handler in stats_logger.handlers
    run_ledger.log_info("fespace", ndof=1)
    err = capsys.readouterr().err
    assert re.search(STAMP + r" \| fespace     \| ndof=1\n", err)


def test_enable_twice_writes_twice(stats_logger, tmp_path):
    path = tmp_path / "ledger.log"
    first = run_ledger.enable_run_ledger(str(path))
    second = run_ledger.enable_run_ledger(path)
    assert isinstance(first, logging.FileHandler) and first is not second
    run_ledger.log_info("mesh", ne=2)
    assert [line.split(" | ", 1)[1] for line in ledger_lines(path)] == ["mesh        | ne=2"] * 2
    stats_logger.removeHandler(first)
    stats_logger.removeHandler(second)
    run_ledger.log_info("mesh", ne=3)
    assert len(ledger_lines(path)) == 2


def test_enable_appends_utf8(stats_logger, tmp_path):
    path = tmp_path / "ledger.log"
    path.write_text("earlier\n", encoding="utf-8")
    run_ledger.enable_run_ledger(path)
    run_ledger.log_info("maillage", nom="é")
    lines = ledger_lines(path)
    assert lines[0] == "earlier" and lines[1].endswith(" | maillage    | nom=é")


@pytest.mark.parametrize(
    "logger_level, level, expected",
    [
        (logging.INFO, logging.DEBUG, logging.DEBUG),
        (logging.INFO, logging.WARNING, logging.INFO),
        (logging.NOTSET, logging.WARNING, logging.WARNING),
        (logging.DEBUG, logging.INFO, logging.DEBUG),
    ],
)
def test_enable_only_lowers_logger_level(stats_logger, tmp_path, logger_level, level, expected):
    stats_logger.setLevel(logger_level)
    handler = run_ledger.enable_run_ledger(tmp_path / "ledger.log", level)
    assert stats_logger.level == expected and handler.level == level


def test_enable_warning_handler_drops_info_lines(stats_logger, tmp_path, counted):
    stats_logger.setLevel(logging.INFO)
    path = tmp_path / "ledger.log"
    run_ledger.enable_run_ledger(path, logging.WARNING)
    with run_ledger.timed("mesh"):
        pass
    with run_ledger.timed("mesh", logging.WARNING):
        pass
    (line,) = ledger_lines(path)
    assert " | mesh        | " in line
    assert counted == {"probe": 2, "clock": 4}


def test_enable_unopenable_path(stats_logger, tmp_path):
    stats_logger.setLevel(logging.WARNING)
    handlers = list(stats_logger.handlers)
    with pytest.raises(OSError):
        run_ledger.enable_run_ledger(tmp_path / "missing" / "ledger.log", logging.DEBUG)
    assert stats_logger.handlers == handlers and stats_logger.level == logging.WARNING


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize(
    "stage, info",
    [
        ("solve", {"ndof": 10**5000}),  # beyond the host's integer-to-text limit
        ("solve", {"value": Unprintable()}),
        (None, {"ndof": 10**5000}),
    ],
)
@pytest.mark.parametrize("error", [None, ValueError("singular")])
def test_unformattable_values_never_change_the_blocks_outcome(stats_logger, tmp_path, counted,
                                                               stage, info, error):
    path = tmp_path / "ledger.log"
    run_ledger.enable_run_ledger(path)
    if error is None:
        with run_ledger.timed(stage, **info) as values:
            values["done"] = True
        assert values["done"]
    else:
        with pytest.raises(ValueError) as raised:
            with run_ledger.timed(stage, **info):
                raise error
        assert raised.value is error
    (line,) = ledger_lines(path)
    assert re.fullmatch(STAMP + r" \| " + re.escape(str(stage)) +
                        r" \| \d+\.\d{3} s \| values not shown \(\w+ while formatting them\)", line), line


def test_unformattable_info_line_is_replaced(stats_logger, tmp_path):
    path = tmp_path / "ledger.log"
    run_ledger.enable_run_ledger(path)
    run_ledger.log_info("mesh", ne=10**5000)
    (line,) = ledger_lines(path)
    assert line.endswith("mesh | values not shown (ValueError while formatting them)"), line


# --- what stands at the path -------------------------------------------------------------------


LOG_TARGETS = ("the run ledger is written to a regular file or a new one, a character device or a "
               "FIFO with a reader")


@pytest.fixture(scope="module")
def special_paths(tmp_path_factory, make_special_path):
    """kind -> (folder, path, outcome): enable_run_ledger on each special path, one line logged
    and the handler closed, in a child process alone (opening a FIFO can block it). The outcome
    is the error's text, or what a reader of the path received (None where nobody reads it)."""
    cases = {}
    for kind in ("fifo", "socket", "device", "folder", "link to fifo", "dangling link", "link to file",
                 "fifo with a reader"):
        folder = tmp_path_factory.mktemp("special")
        cases[kind] = (folder, make_special_path(folder, kind.removesuffix(" with a reader")))
    cases["/dev/null"] = (None, "/dev/null")
    cases["/dev/stderr"] = (None, "/dev/stderr")  # the child's standard error: a pipe
    made = {key: str(case[1]) for key, case in cases.items() if case[1] is not None}
    code = f"""
import json, logging, os, sys
from vantle import run_ledger

logger = run_ledger.logger
logger.setLevel(logging.WARNING)
outcome = {{}}
for kind, path in {made!r}.items():
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK) if kind.endswith("with a reader") else None
    try:
        handler = run_ledger.enable_run_ledger(path, logging.INFO)
        run_ledger.log_info("mesh", ne=2, target=kind)
        handler.close()
        run_ledger.logger.removeHandler(handler)
        outcome[kind] = None if reader is None else os.read(reader, 1000).decode()
    except Exception as error:
        untouched = logger.handlers == [] and logger.level == logging.WARNING
        outcome[kind] = f"{{type(error).__name__}}: {{error}}" + ("" if untouched else " (logger changed)")
    if reader is not None:
        os.close(reader)
    logger.setLevel(logging.WARNING)
print(json.dumps(outcome))
"""
    done = run_alone([sys.executable, "-"], code, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout)
    outcome["stderr"] = done.stderr
    return {kind: (*case, outcome.get(kind)) for kind, case in cases.items()} | {
        "stderr": (None, None, done.stderr)}


@pytest.mark.parametrize("kind, is_kind, error", [
    ("socket", stat.S_ISSOCK, "OSError: {path} is a socket: " + LOG_TARGETS),
    ("folder", stat.S_ISDIR, "OSError: {path} is a folder: " + LOG_TARGETS),
    # At once: an open that waited for a reader would never end.
    *[(kind, stat.S_ISFIFO, f"OSError: [Errno {errno.ENXIO}] {{path}} is a FIFO without a reader: "
                            "the run ledger would wait for one; start the reader first")
      for kind in ("fifo", "link to fifo")],
])
def test_enable_refuses_a_folder_a_socket_and_a_fifo_without_a_reader(special_paths, kind, is_kind,
                                                                       error):
    folder, path, outcome = special_paths[kind]
    if path is None:
        pytest.skip(f"no {kind} can be made here")
    assert outcome == error.format(path=path)
    assert is_kind(path.stat().st_mode)


@pytest.mark.parametrize("kind", ["/dev/null", "/dev/stderr", "device", "fifo with a reader"])
def test_enable_writes_to_character_devices_and_a_fifo_that_has_a_reader(special_paths, kind):
    folder, path, outcome = special_paths[kind]
    if path is None:
        pytest.skip(f"no {kind} can be made here")
    if kind == "fifo with a reader":
        assert re.fullmatch(STAMP + r" \| mesh        \| ne=2 target=fifo with a reader\n", outcome)
    else:
        assert outcome is None
    written = special_paths["stderr"][2]
    assert (f"| mesh        | ne=2 target={kind}\n" in written) == (kind == "/dev/stderr")


@pytest.mark.parametrize("kind, earlier", [("dangling link", []), ("link to file", ["earlier"])])
def test_enable_follows_a_link_to_its_target(special_paths, kind, earlier):
    folder, path, error = special_paths[kind]
    assert error is None
    assert path.is_symlink()
    lines = ledger_lines(folder / "target")
    assert lines[:-1] == earlier and lines[-1].endswith(f" | mesh        | ne=2 target={kind}")



# --- a reader that leaves ----------------------------------------------------------------------


LEFT = "The run ledger stopped writing to {path}: its reader left (broken pipe)"

# Run alone: a SIGPIPE at its default action ends the process, and a write to a FIFO can block.
# The ledger writes to a FIFO or to standard error as a pipe (the path "/dev/stderr"); the reader
# reads the first line and leaves; four threads then log 50 lines each at once.
READER_LEAVES = """
import json, logging, os, signal, tempfile, threading
if {sigpipe!r} == "default":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
disposition = signal.getsignal(signal.SIGPIPE)
from vantle import run_ledger

heard = []
other = logging.Handler()
other.emit = heard.append
run_ledger.logger.addHandler(other)
if {target!r} == "fifo":
    path = os.path.join(tempfile.mkdtemp(), "fifo")
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    handler = run_ledger.enable_run_ledger(path)
else:
    path = "/dev/stderr"
    reader, writer = os.pipe()
    kept = os.dup(2)
    os.dup2(writer, 2)
    handler = run_ledger.enable_run_ledger(path)
    os.dup2(kept, 2)  # the ledger alone writes to the pipe now
    os.close(writer)
    os.close(kept)
run_ledger.log_info("mesh", ne=1)
first = os.read(reader, 1000).decode()
os.close(reader)

masks = []
def log(thread):
    for point in range(50):
        run_ledger.log_info("solve", thread=thread, point=point)
    masks.append(signal.SIGPIPE in signal.pthread_sigmask(signal.SIG_BLOCK, []))
threads = [threading.Thread(target=log, args=(n,)) for n in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
run_ledger.log_info("mesh", ne=2)

back = None
if {target!r} == "fifo":  # a reader comes back: a new enable_run_ledger call writes to it
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    run_ledger.logger.removeHandler(handler)
    handler = run_ledger.enable_run_ledger(path)
    run_ledger.log_info("mesh", ne=3)
    back = os.read(reader, 1000).decode()
    os.close(reader)
    handler.close()
masks.append(signal.SIGPIPE in signal.pthread_sigmask(signal.SIG_BLOCK, []))
print(json.dumps({{
    "path": path, "first": first, "back": back, "masks": masks,
    "same disposition": signal.getsignal(signal.SIGPIPE) == disposition,
    "warnings": [r.getMessage() for r in heard if r.levelno == logging.WARNING],
    "lines": [r.getMessage() for r in heard if r.levelno == logging.INFO],
}}))
"""


@pytest.mark.parametrize("target", ["fifo", "stderr pipe"])
@pytest.mark.parametrize("sigpipe", ["default", "ignored"])  # "ignored": Python's own setting
def test_a_reader_that_leaves_stops_the_ledger_with_one_warning(sigpipe, target):
    done = run_alone([sys.executable, "-"], READER_LEAVES.format(sigpipe=sigpipe, target=target),
                     timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Logging error" not in done.stderr and "Traceback" not in done.stderr, done.stderr
    outcome = json.loads(done.stdout)
    assert re.fullmatch(STAMP + r" \| mesh        \| ne=1\n", outcome["first"])
    # Said once, to the other handlers, which keep every line; no signal reached the host and
    # neither its disposition nor a thread's mask changed.
    assert outcome["warnings"] == [LEFT.format(path=outcome["path"])]
    assert len(outcome["lines"]) == 1 + 4 * 50 + 1 + (target == "fifo")
    assert outcome["masks"] == [False] * 5 and outcome["same disposition"]
    if target == "fifo":
        assert re.fullmatch(STAMP + r" \| mesh        \| ne=3\n", outcome["back"])


def test_a_closed_ledger_on_a_fifo_reopens_without_waiting(tmp_path):
    # A closed FileHandler opens its file again at the next line; on a FIFO that open must not
    # wait for a reader that may never come.
    code = f"""
import os
from vantle import run_ledger
path = {str(tmp_path / "fifo")!r}
os.mkfifo(path)
reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
handler = run_ledger.enable_run_ledger(path)
handler.close()
run_ledger.log_info("mesh", ne=1)  # the reader is there: written
print(repr(os.read(reader, 1000).decode()))
os.close(reader)
handler.close()
run_ledger.log_info("mesh", ne=2)  # nobody reads: dropped at once
reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
print(repr(os.read(reader, 1000)))
"""
    done = run_alone([sys.executable, "-"], code, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    written, dropped = done.stdout.splitlines()
    assert re.fullmatch("'" + STAMP + r" \| mesh        \| ne=1\\n'", written)
    assert dropped == "b''" and done.stderr == ""
