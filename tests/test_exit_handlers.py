"""Exit handlers and vantle: the handlers registered after importing vantle run before the exit
begins for vantle, and may hand work to daemon threads; vantle's own handler then waits for the
threads inside vantle's code (not for a section's block, which is the program's own code); a
handler that runs after h5py's is told that nothing can be read or written any more."""
import json
import sys

import pytest

from .conftest import run_alone
from .test_exit import IMPORT_ORDERS, assert_quiet, stored_studies
from .test_exit_counted import TELL
from .test_parallel import plate_setup

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="flock of Linux")


def run(tmp_path, code, timeout=120):
    return run_alone([sys.executable, "-"], f"import os; os.chdir({str(tmp_path)!r})\n" + code,
                     timeout=timeout)


# A daemon thread whose section (or turn) is open around the program's own code, a service loop
# waiting on a queue, when the main thread returns; with a service's SIGTERM handler. Another
# daemon thread may be waiting for the turn the first one holds.
SERVICE = """
import queue, signal, sys, threading
import vantle.parallel as par
signal.signal(signal.SIGTERM, lambda *args: sys.exit(3))
jobs = queue.Queue()
inside = threading.Event()

def service():
    with SCOPE():
        inside.set()
        jobs.get()

def waiting_for_the_turn():
    with par._turn():
        print("got the turn", flush=True)

threading.Thread(target=service, daemon=True).start()
inside.wait()
if WAITER:
    threading.Thread(target=waiting_for_the_turn, daemon=True).start()
"""


@pytest.mark.parametrize("scope", ["lambda: par.parallel_section(2)",
                                   "lambda: par.parallel_section(None)", "lambda: par._turn()"])
@pytest.mark.parametrize("waiter", [False, True])
def test_a_daemon_thread_in_the_programs_code_inside_a_section_does_not_hold_the_exit(
        tmp_path, scope, waiter):
    done = run(tmp_path, f"SCOPE, WAITER = {scope}, {waiter}\n" + SERVICE, timeout=60)
    assert_quiet(done)
    assert done.stdout == ""


# Such a thread's next vantle call, once the exit began, stops it, and its section is left on the
# way out: a handler that runs after vantle's (registered before vantle was imported) wakes the
# thread, which stops at its next call, and then takes the turn the section held.
STOPPED_IN_A_SECTION = TELL + """
import atexit, queue, threading
jobs = queue.Queue()
stopped = threading.Event()

@atexit.register
def wake_the_service():
    jobs.put("job")
    stopped.wait()
    with par._turn():
        print("the section was left", flush=True)

import vantle.parallel as par
from vantle.models.edge_law import EdgeLaw
inside = threading.Event()

def service():
    with par.parallel_section(2):
        inside.set()
        jobs.get()
        tell(lambda: EdgeLaw(region="rim"), stopped)

threading.Thread(target=service, daemon=True).start()
inside.wait()
"""


def test_a_section_thread_stops_at_its_next_vantle_call_and_leaves_its_section(tmp_path):
    done = run(tmp_path, STOPPED_IN_A_SECTION, timeout=60)
    assert_quiet(done)
    assert done.stdout == "refused\nthe section was left\n"


# A service's daemon writer thread fed by a queue, and an exit handler that hands it the final
# result and waits until the queue is done with it: registered after importing vantle, the save
# is done; registered before, it runs once the exit began for vantle, the writer's save is
# refused (the thread ends quietly) and the handler stops waiting with the file as it was.
WRITER = """
import atexit, queue, threading
from vantle.services.outcome_vault import OutcomeVault, StoredStudy
jobs = queue.Queue()
written = threading.Event()

def writer():
    while True:
        name = jobs.get()
        try:
            OutcomeVault().save(path, deck, mesh, model.fes, {name: StoredStudy(
                Study(name, StudyType.STATIC, StaticStudySettings()), static)}, append=True)
        finally:
            written.set()

def hand_over_the_final_result():
    jobs.put("final")
    written.wait()

threading.Thread(target=writer, daemon=True).start()
jobs.put("first")
written.wait()
written.clear()
"""


@pytest.mark.parametrize("order", list(IMPORT_ORDERS))
@pytest.mark.parametrize("registered, saved", [
    ("after", ["final", "first", "static"]),
    ("before", ["first", "static"]),
])
def test_an_exit_handler_hands_the_final_save_to_a_daemon_writer(tmp_path, run_child, order,
                                                                  registered, saved):
    register = "atexit.register(lambda: hand_over_the_final_result())\n"
    code = "import atexit\n"
    if registered == "before":
        code += register
    code += IMPORT_ORDERS[order] + plate_setup() + WRITER
    if registered == "after":
        code += register
    assert_quiet(run(tmp_path, code))
    assert stored_studies(run_child, tmp_path, "plate.h5") == saved


# An exit handler that runs after h5py's own (registered before h5py or vantle was imported):
# every read and write of a result file through h5py, healthy or damaged, is refused in vantle's
# words, and the files stay as they were. accept_changes reads in a child process of its own and
# writes no HDF5: it accepts as at any other time.
AFTER_H5PY = """
import atexit, json

def outcome(call):
    try:
        call()
        return "done"
    except Exception as error:
        return type(error).__name__ + ": " + str(error)

@atexit.register
def after_h5py():
    vault = OutcomeVault()
    stored = {"late": StoredStudy(Study("late", StudyType.STATIC, StaticStudySettings()),
                                  static)}
    calls = {
        "load": lambda: vault.load(path),
        "list": lambda: vault.list_studies(path),
        "load damaged": lambda: vault.load("damaged.h5"),
        "save": lambda: vault.save("new.h5", deck, mesh, model.fes, stored),
        "append": lambda: vault.save(path, deck, mesh, model.fes, stored, append=True),
        "accept": lambda: OutcomeVault.accept_changes("changed.h5"),
    }
    print(json.dumps({name: outcome(call) for name, call in calls.items()}), flush=True)

""" + plate_setup() + """
data = bytearray(open(path, "rb").read())
data[data.find(b'"name": "disc"') + len(b'"name": "')] ^= 1
open("damaged.h5", "wb").write(data)
import h5py, shutil
shutil.copy(path, "changed.h5")
with h5py.File("changed.h5", "a") as f:  # a change on purpose, to accept
    f.attrs["note"] = "mine"
"""


def test_an_exit_handler_after_h5pys_reads_and_writes_nothing(tmp_path, run_child):
    done = run(tmp_path, AFTER_H5PY)
    assert_quiet(done)
    assert "Failed to find converter" not in done.stderr
    said = json.loads(done.stdout)
    assert said.pop("accept") == "done"
    for name, text in said.items():
        file = {"load damaged": "damaged.h5", "save": "new.h5"}.get(name, "plate.h5")
        assert text == (
            f"RuntimeError: {file} is not read or written: h5py has already shut down at this "
            "point of the program's exit (its exit handler has run, which ends its type "
            "conversions), so vantle reads and writes no result file here; an exit handler that "
            "reads or saves results must be registered after importing vantle (atexit runs the "
            "handler registered last first)"), name
    assert not (tmp_path / "new.h5").exists()
    assert stored_studies(run_child, tmp_path, "plate.h5") == ["static"]
    assert stored_studies(run_child, tmp_path, "changed.h5") == ["static"]


# A module of vantle first imported by another thread once the exit's wait is over: the import
# fails with the ImportError "initialization failed", from vantle's ImportError saying why.
LATE_IMPORT = """
import atexit, threading
ending, done = threading.Event(), threading.Event()

@atexit.register
def let_the_thread_import():
    ending.set()
    done.wait()

def late():
    ending.wait()
    try:
        import vantle.services.mode_finder
    except ImportError as error:
        print(f"{error}; {type(error.__cause__).__name__}: {error.__cause__}", flush=True)
    done.set()

threading.Thread(target=late, daemon=True).start()
import vantle.enums
"""


def test_a_first_import_in_another_thread_after_the_exits_wait(tmp_path):
    done = run(tmp_path, LATE_IMPORT)
    assert_quiet(done)
    assert done.stdout == ("initialization failed; ImportError: the interpreter is ending: no "
                           "module of vantle is imported in another thread any more\n")
