"""The check of a changed file's parts and accept_changes' check run in a child process. A check
that cannot run (no interpreter answers: a wrong PYTHONHOME, tries ended from outside), fails to
run or is ended from outside (as the out-of-memory killer ends a process) says nothing of the
file: it is a RuntimeError naming why, nothing of it is kept, and the next call checks again. The
check child imports the very vantle package its host runs. Each scenario runs in a host process
of its own, which forces the moment it means (an environment variable, a stand-in child)."""
import json
import random
import sys

import h5py
import pytest

from vantle.services.outcome_vault import OutcomeVault

from ...conftest import run_alone
from .conftest import OUTCOME, RUN_CALLS

CHANGED = ("{path} has changed since vantle saved it (damage, or another program writing to it): its bytes do not "
           "match the checksum it was saved with, so it is not read; if the change was made on purpose, "
           "OutcomeVault.accept_changes(path) accepts it")
ROW_DAMAGED = "Study 'modes' of model 'plate' in {path} is damaged: row 1 of its vectors does not match its checksum; "


@pytest.fixture
def copies(plate_model, tmp_path):
    """A plate file changed on purpose (an attribute added), two copies with a damaged row (one
    read only once the checks run again) and one more changed file."""
    saved = tmp_path / "plate.h5"
    OutcomeVault().save(saved, plate_model.sim_deck, plate_model.mesh, plate_model.fes, plate_model.studies)
    paths = {}
    for name in ("changed", "damaged", "fresh", "primer"):
        paths[name] = tmp_path / f"{name}.h5"
        paths[name].write_bytes(saved.read_bytes())
        with h5py.File(paths[name], "a") as f:
            if name in ("changed", "primer"):
                f.attrs["reviewed by"] = "a colleague"
            else:
                f["models/plate/studies/modes/vectors"][1, 0] += 1.0
    return paths


# The host: `{breaks}` makes the checks unable to run, `{mends}` makes the environment whole
# again; every read and accept_changes is run in between and after, and what each gave printed.
HOST = """
import json, os, signal, subprocess, sys
from vantle.services.outcome_vault import OutcomeVault

changed, damaged, fresh, primer = sys.argv[1:5]
vault = OutcomeVault()
real_popen = subprocess.Popen
KILLED = [sys.executable, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGKILL)"]

def killing(marker):
    def popen(command, *args, **kwargs):
        if marker in " ".join(map(str, command)):
            command = KILLED
        return real_popen(command, *args, **kwargs)
    return popen

def outcome(call):
    try:
        return ["read", call()]
    except Exception as error:
        return [type(error).__name__, str(error)]

def calls():
    return [outcome(lambda: vault.list_models(changed)), outcome(lambda: vault.list_models(changed)),
            outcome(lambda: sorted(vault.load(damaged).studies)),
            outcome(lambda: OutcomeVault.accept_changes(changed))]

{primes}
before = open(changed, "rb").read()
{breaks}
broken = calls()
unchanged = open(changed, "rb").read() == before  # nothing sealed while the check could not run
{mends}
whole = calls() + [outcome(lambda: sorted(vault.load(fresh).studies)), outcome(lambda: vault.list_models(changed))]
print(json.dumps({{"broken": broken, "unchanged": unchanged, "whole": whole}}))
"""

PRIME = "outcome(lambda: vault.list_models(primer))  # the interpreter is chosen here"
WRONG_HOME = "os.environ['PYTHONHOME'] = '/nonexistent/python-home'"
RIGHT_HOME = "del os.environ['PYTHONHOME']"
PROBES_KILLED = "subprocess.Popen = killing('importlib.import_module(sys.argv[1])')"
CHECKS_KILLED = "subprocess.Popen = killing('import _check_')"
REAL_POPEN = "subprocess.Popen = real_popen"

NO_INTERPRETER_READ = ("{path} has changed since vantle saved it, and which of its parts are damaged cannot be told: "
                       "checking it needs a Python interpreter to read it in a process of its own (a damaged file can "
                       "end the process that reads it), and none was found (tried ")
NO_INTERPRETER_ACCEPT = ("{path} is not accepted: checking it needs a Python interpreter to read it in a process of its "
                         "own (a damaged file can end the process that reads it), and none was found (tried ")
KILLED = ("The check of {path} was ended by signal 9 from outside it before it finished (as the system's out-of-memory "
          "killer ends a process), which says nothing of the file; the next call checks it again")


NO_MODULE = "(exit status 1: ModuleNotFoundError: No module named 'encodings')"
KILLED_TRY = "(ended by signal 9)"
KILLED_CHECK = "was ended by signal 9 from outside it before it finished"
FAILED = "failed to run (exit status 1)"


@pytest.mark.parametrize("primes, breaks, mends, told", [
    # The four calls while the checks cannot run: two reads of the changed file, a load of the
    # damaged copy, accept_changes of the changed file.
    ("", WRONG_HOME, RIGHT_HOME, [NO_MODULE] * 4),
    # The chosen interpreter fails to start: the next call looks for one again.
    (PRIME, WRONG_HOME, RIGHT_HOME, [FAILED] + [NO_MODULE] * 3),
    ("", PROBES_KILLED, REAL_POPEN, [KILLED_TRY] * 4),
    ("", CHECKS_KILLED, REAL_POPEN, [KILLED_CHECK] * 4),
], ids=["PYTHONHOME wrong at the first check", "PYTHONHOME wrong once an interpreter was chosen",
        "interpreter tries killed", "checks killed"])
def test_a_check_that_cannot_run_is_no_verdict_and_runs_again_at_the_next_call(copies, primes, breaks, mends, told):
    """Before, a read of a changed file said it had nothing damaged and sent the user to accept_changes,
    and that answer (and "no interpreter") stayed for the rest of the process, also for a damaged copy
    never read before."""
    host = HOST.format(primes=primes, breaks=breaks, mends=mends)
    done = run_alone([sys.executable, "-c", host] + [str(copies[name]) for name in ("changed", "damaged", "fresh",
                                                                                    "primer")], timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout.splitlines()[-1])
    changed, damaged, fresh = (str(copies[name]) for name in ("changed", "damaged", "fresh"))
    for (kind, said), fragment in zip(got["broken"], told):
        assert kind == "RuntimeError", said
        assert fragment in said
        assert "accept_changes(path) accepts it" not in said
    for index, fragment in enumerate(told):
        path = damaged if index == 2 else changed
        if fragment in (NO_MODULE, KILLED_TRY):
            start = NO_INTERPRETER_ACCEPT if index == 3 else NO_INTERPRETER_READ
            assert got["broken"][index][1].startswith(start.format(path=path))
        elif fragment == KILLED_CHECK:
            assert got["broken"][index][1] == KILLED.format(path=path)
    assert got["unchanged"]
    first, again, load, accepted, load_fresh, listed = got["whole"]
    assert first == again == ["ValueError", CHANGED.format(path=changed)]
    assert load[0] == load_fresh[0] == "ValueError"
    assert load[1].startswith(ROW_DAMAGED.format(path=damaged))
    assert load_fresh[1].startswith(ROW_DAMAGED.format(path=fresh))
    assert accepted == ["read", None]
    assert listed == ["read", ["plate"]]


# A host that imported vantle through the package's hand-off (the folder first on its path held no
# build) while a build then begins in that folder: the check child imports the host's package, not
# the half-built one the path now finds first.
HANDED_OFF = """
import json, os, shutil, sys, sysconfig
import importlib.util

tree, damaged = sys.argv[1:3]
real = importlib.util.find_spec("vantle").origin
os.makedirs(os.path.join(tree, "vantle"))
shutil.copy(real, os.path.join(tree, "vantle", "__init__.py"))
sys.path.insert(0, tree)
import vantle
assert os.path.dirname(vantle.__file__) == os.path.dirname(real), vantle.__file__
from vantle.services.outcome_vault import OutcomeVault
open(os.path.join(tree, "vantle", "enums" + sysconfig.get_config_var("EXT_SUFFIX")), "w").close()
try:
    OutcomeVault().load(damaged)
except Exception as error:
    print(json.dumps([type(error).__name__, str(error)]))
"""


def test_the_check_imports_the_package_its_host_runs(copies, tmp_path):
    """The check child looked vantle up again on the host's path and took the half-built tree:
    "No module named 'vantle.models.run_outcome'" (here 'vantle.services'), as a failed check."""
    done = run_alone([sys.executable, "-c", HANDED_OFF, str(tmp_path / "tree"), str(copies["damaged"])], timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    kind, said = json.loads(done.stdout.splitlines()[-1])
    assert kind == "ValueError"
    assert said.startswith(ROW_DAMAGED.format(path=copies["damaged"]))


def zeroed(count):
    def damage(data):
        data[:count] = bytes(count)
    return damage


def random_run(data):
    run = random.Random(7).randbytes(4096)
    data[:4096] = b"\x01" + run[1:]  # no leading zero byte


START = ("{path} is {kept}damaged at its start: {lost} where vantle's checksum block and HDF5's superblock (which leads "
         "HDF5 to everything else in the file) were, so HDF5 cannot find its data and no part of it can be read{also}; "
         "restore the file from a copy, or save its models again")

# Every read of the file and accept_changes, in a child: what each gave. With "accept first",
# what a read gave, then accept_changes, then the reads.
READS = """
import json, sys
from vantle.services.outcome_vault import OutcomeVault

path = sys.argv[1]
vault = OutcomeVault()
calls = {"list_models": lambda: vault.list_models(path), "list_meshes": lambda: vault.list_meshes(path),
         "list_studies": lambda: sorted(vault.list_studies(path)), "load": lambda: sorted(vault.load(path).studies),
         "read_vectors": lambda: list(vault.read_vectors(path, "modes").shape),
         "read_project_attr": lambda: vault.read_project_attr(path)}
accept = {"accept_changes": lambda: OutcomeVault.accept_changes(path)}
if sys.argv[2:] == ["accept first"]:
    calls = {"first read": calls["list_models"], **accept, **calls}
else:
    calls.update(accept)
""" + RUN_CALLS


@pytest.mark.parametrize("damage", [zeroed(520), zeroed(4096), zeroed(8192), random_run],
                         ids=["520 bytes zeroed", "4 KiB zeroed", "8 KiB zeroed", "4 KiB overwritten"])
def test_a_result_file_whose_start_is_overwritten_is_damaged(copies, tmp_path, damage):
    """It was "is not a vantle result file", from every read and accept_changes alike: the block at
    its start and HDF5's superblock are gone, but its data still holds vantle's marker."""
    path = tmp_path / "overwritten.h5"
    data = bytearray(copies["changed"].read_bytes())
    damage(data)
    path.write_bytes(data)
    done = run_alone([sys.executable, "-c", READS, str(path)], timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    zeros = len(data) - len(bytes(data).lstrip(b"\0"))
    lost = f"its first {zeros} bytes are zeros" if zeros else "its first bytes were overwritten"
    read = START.format(path=path, kept="", lost=lost, also=" (OutcomeVault.accept_changes refuses it too)")
    accept = START.format(path=path, kept="not accepted: it is ", lost=lost, also="")
    got = json.loads(done.stdout.splitlines()[-1])
    assert got.pop("accept_changes") == ["ValueError", accept]
    assert got == {call: ["ValueError", read] for call in got}
    assert path.read_bytes() == data


def test_a_plain_file_whose_start_is_zeroed_is_still_no_result_file(tmp_path):
    path = tmp_path / "plain.h5"
    with h5py.File(path, "w", userblock_size=512) as f:
        f["values"] = list(range(2000))
        f.attrs["format"] = "vantle-results"  # the format's name as text is no marker
    data = bytearray(path.read_bytes())
    zeroed(4096)(data)
    path.write_bytes(data)
    done = run_alone([sys.executable, "-c", READS, str(path)], timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout.splitlines()[-1])
    assert got == {call: ["ValueError", f"{path} is not a vantle result file"] for call in got}


def group_in(where):
    def add(f):
        f[where].create_group("notes").attrs["by"] = "a colleague"
    return add


@pytest.mark.parametrize("add", [group_in("models"), group_in("models/plate/studies"), group_in("meshes"),
                                 group_in("models/plate")],
                         ids=["in models", "in studies", "in meshes", "in a model"])
def test_a_users_own_group_inside_vantles_groups_is_an_addition(copies, tmp_path, add):
    """A group of the user's own inside "models" (or a model's "studies", or "meshes") was read as
    a damaged part ("it has no checksum of its record") and the file refused: now it is an addition,
    which accept_changes takes, and the listings and reads give what was saved."""
    saved, path = tmp_path / "plate.h5", tmp_path / "added.h5"
    path.write_bytes(saved.read_bytes())
    with h5py.File(path, "a") as f:
        add(f)
    before = run_alone([sys.executable, "-c", READS, str(saved)], timeout=300)
    done = run_alone([sys.executable, "-c", READS, str(path), "accept first"], timeout=300)
    assert before.returncode == 0 and done.returncode == 0, before.stderr[-3000:] + done.stderr[-3000:]
    expected = json.loads(before.stdout.splitlines()[-1])
    got = json.loads(done.stdout.splitlines()[-1])
    assert got.pop("first read") == ["ValueError", CHANGED.format(path=path)]
    assert got == expected
    with h5py.File(path, "r") as f:  # the addition stays
        assert sum(name == "notes" for group in ("models", "models/plate", "models/plate/studies", "meshes")
                   for name in f[group]) == 1


def retyped(where):
    def change(f):
        del f[where]
        f[where] = [1.0, 2.0]
    return change


def regrouped(f):
    del f["meshes/main"]
    f["meshes"].create_group("main")


@pytest.mark.parametrize("change, part, fault", [
    (retyped("models/plate"), "model 'plate'", "Model 'plate' in {path} is damaged: "),
    (retyped("models/plate/studies/modes"), "study 'modes' of model 'plate'",
     "Study 'modes' of model 'plate' in {path} is damaged: "),
    (regrouped, "mesh 'main'", "Model 'plate' in {path} refers to a missing mesh 'main'"),
], ids=["a model made a dataset", "a study made a dataset", "a mesh made a group"])
def test_a_part_of_vantles_retyped_is_damage_not_an_addition(copies, tmp_path, change, part, fault):
    """What stands under a part's name in another kind (a dataset for a model's or study's group, a
    group without its attributes for a mesh's dataset) is that part damaged, not the user's own."""
    path = tmp_path / "retyped.h5"
    path.write_bytes((tmp_path / "plate.h5").read_bytes())
    with h5py.File(path, "a") as f:
        change(f)
    done = run_alone([sys.executable, "-c", READS, str(path)], timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout.splitlines()[-1])
    kind, said = got["accept_changes"]
    assert kind == "ValueError" and said.startswith(f"{path} is not accepted: " + fault.format(path=path))
    kind, said = got["load"]
    assert kind == "ValueError" and f"{path} has damaged parts ({part}" in said


# The start of a host's script: the vault, and `outcome(call)`.
HOST_START = '''
import json, os, subprocess, sys
from vantle.services.outcome_vault import OutcomeVault

vault = OutcomeVault()
''' + OUTCOME

# A sitecustomize for the check's child: where VANTLE_TEST_CHECK_RAISES holds an error (as Python
# text), reading a model's text raises it in every check started while it does, as an allocation
# that fails there would.
RAISING_HOOK = '''
import importlib.machinery, os, sys

class _Raising:
    def find_spec(self, name, path, target=None):
        error = os.environ.get("VANTLE_TEST_CHECK_RAISES")
        if name != "vantle.services.outcome_vault" or not error:
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        load = spec.loader.exec_module

        def exec_module(module):
            load(module)

            def from_dict(data):
                from netgen.libngpy._meshing import NgException
                raise eval(error)

            module.SimDeck = type("SimDeck", (), {"from_dict": staticmethod(from_dict)})

        spec.loader.exec_module = exec_module
        return spec

sys.meta_path.insert(0, _Raising())
'''

OUT_OF_MEMORY_HOST = HOST_START + """
changed, hook, error = sys.argv[1:4]
os.environ["PYTHONPATH"] = os.pathsep.join([hook] + [p for p in [os.environ.get("PYTHONPATH")] if p])
os.environ["VANTLE_TEST_CHECK_RAISES"] = error
before = open(changed, "rb").read()
broken = [outcome(lambda: vault.list_models(changed)), outcome(lambda: OutcomeVault.accept_changes(changed))]
unchanged = open(changed, "rb").read() == before
del os.environ["VANTLE_TEST_CHECK_RAISES"]
whole = [outcome(lambda: vault.list_models(changed)), outcome(lambda: OutcomeVault.accept_changes(changed)),
         outcome(lambda: vault.list_models(changed))]
print(json.dumps({"broken": broken, "unchanged": unchanged, "whole": whole}))
"""

OUT_OF_MEMORY = ("The check of {path} ran out of memory before it finished, which says nothing of the file; the next "
                 "call checks it again")


@pytest.mark.parametrize("error", [
    "MemoryError()",
    "NgException('Could not allocate localheap, heapsize = 800000000')",
], ids=["MemoryError", "Netgen's local heap"])
def test_a_check_that_runs_out_of_memory_is_no_verdict(copies, tmp_path, error):
    """accept_changes named an intact model damaged ("its function space cannot be rebuilt") when its
    check's child ran out of memory under an address-space limit. Both checks now end as ones that
    could not finish, keep nothing, and the next call checks again."""
    hook = tmp_path / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(RAISING_HOOK)
    changed = str(copies["changed"])
    done = run_alone([sys.executable, "-c", OUT_OF_MEMORY_HOST, changed, str(hook), error], timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout.splitlines()[-1])
    assert got["broken"] == [["RuntimeError", OUT_OF_MEMORY.format(path=changed)]] * 2
    assert got["unchanged"]
    assert got["whole"] == [["ValueError", CHANGED.format(path=changed)], ["read", None], ["read", ["plate"]]]


# A host whose check children matching `marker` are stood in for by one ended by `signal` (sent
# from outside it, as a watchdog or an operator sends one) until `real` is set.
SIGNALLED_HOST = HOST_START + """
path, marker, signal_name = sys.argv[1:4]
real_popen = subprocess.Popen
real = False
ended = [sys.executable, "-c", "import os, resource, signal; resource.setrlimit(resource.RLIMIT_CORE, (0, 0)); "
         f"os.kill(os.getpid(), signal.{signal_name})"]

def popen(command, *args, **kwargs):
    if not real and marker in " ".join(map(str, command)):
        command = ended
    return real_popen(command, *args, **kwargs)

subprocess.Popen = popen
calls = {"list": lambda: vault.list_models(path), "accept": lambda: OutcomeVault.accept_changes(path)}
first = outcome(calls[sys.argv[4]])
real = True
print(json.dumps({"first": first, "then": [outcome(calls[name]) for name in sys.argv[5:]]}))
"""

CRASHED = ("{path} is damaged: reading it ended the process that read it (signal {number}), as damage in a file can, "
           "so no part of it can be read (OutcomeVault.accept_changes refuses it too); restore the file from a copy, "
           "or save its models again")


@pytest.mark.parametrize("signal_name", ["SIGSEGV", "SIGBUS", "SIGABRT"])
def test_a_crash_of_a_reads_check_is_not_kept(copies, signal_name):
    """A signal sent from outside to the child of a read's check of an intact changed file was kept
    as the file's damage for the rest of the process, while accept_changes accepted the file. A
    crash is told as before, and the next read checks again."""
    import signal

    changed = str(copies["changed"])
    done = run_alone([sys.executable, "-c", SIGNALLED_HOST, changed, "_check_parts", signal_name, "list", "list",
                      "accept", "list"], timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout.splitlines()[-1])
    number = int(getattr(signal, signal_name))
    assert got["first"] == ["ValueError", CRASHED.format(path=changed, number=number)]
    assert got["then"] == [["ValueError", CHANGED.format(path=changed)], ["read", None], ["read", ["plate"]]]


KEEP_REST = "; the reads still read the file's intact parts, and their refusals name the calls that keep each of them"


def test_accept_changes_raises_a_check_of_the_parts_ended_from_outside(copies):
    """accept_changes' refusal of a damaged study asks the check of the parts whether the reads keep
    the intact ones; that check killed from outside dropped the clause from the refusal."""
    damaged = str(copies["damaged"])
    done = run_alone([sys.executable, "-c", SIGNALLED_HOST, damaged, "_check_parts", "SIGKILL", "accept", "accept"],
                     timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout.splitlines()[-1])
    assert got["first"] == ["RuntimeError", KILLED.format(path=damaged)]
    kind, said = got["then"][0]
    assert kind == "ValueError"
    assert said.startswith(f"{damaged} is not accepted: " + ROW_DAMAGED.format(path=damaged)[:-2])
    assert said.endswith(KEEP_REST)
