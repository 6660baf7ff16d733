"""Damage to the structure of a two-model file (model 'plate' on mesh 'plate' with two studies,
model 'duct' on mesh 'duct' with three): a deleted mesh dataset, a damaged link name, zeroed bytes
inside a global heap collection (which HDF5 walked without end). A missing or unreadable piece is
named as the part it belongs to, every other part reads (listings included), what a message
calls intact reads, no read says accept_changes accepts a file it refuses, and the file is
decided at once. Each damaged file is read in a child process, as damage may end or hang the
process that reads it."""
import json
import subprocess
import sys
from pathlib import Path

import h5py
import pytest

from vantle.services.outcome_vault import OutcomeVault, StoredModel

from ...conftest import run_alone
from .accept_fuzz import flip_link_name
from .conftest import KEEP_REST, RUN_CALLS, WHOLE_REFUSED, stand_in_check

HERE = Path(__file__).resolve().parent

# Every read of both models, then accept_changes, in a child: what each read (a summary) or the
# message of its refusal.
READ_ALL = """
import json, sys
from vantle.services.outcome_vault import OutcomeVault

path = sys.argv[1]
vault = OutcomeVault()
calls = {"list_models": lambda: vault.list_models(path), "list_meshes": lambda: vault.list_meshes(path)}
for model, studies in (("plate", ["modes", "static"]), ("duct", ["modes", "static", "sweep"])):
    calls.update({
        f"list_studies {model}": lambda m=model: sorted(vault.list_studies(path, model_key=m)),
        f"read_model_setup {model}": lambda m=model: vault.read_model_setup(path, model_key=m)[1],
        f"load_model {model}": lambda m=model: vault.load_model(path, model_key=m)[2].ndof,
        f"load {model}": lambda m=model: sorted(vault.load(path, model_key=m).studies),
    })
    for study in studies:
        calls[f"read_vectors {model}/{study}"] = (
            lambda m=model, s=study: list(vault.read_vectors(path, s, model_key=m).shape))
calls["accept_changes"] = lambda: OutcomeVault.accept_changes(path)
""" + RUN_CALLS

PLATE_STUDIES = {"modes": [4, 159], "static": [1, 159]}
DUCT_STUDIES = {"modes": [4, 101], "static": [1, 101], "sweep": [3, 101]}
PARTS = ["mesh 'duct'", "mesh 'plate'", "model 'duct'", "study 'modes' of model 'duct'",
         "study 'static' of model 'duct'", "study 'sweep' of model 'duct'", "model 'plate'",
         "study 'modes' of model 'plate'", "study 'static' of model 'plate'"]


@pytest.fixture(scope="module")
def two_models(plate_model, duct_model, tmp_path_factory):
    path = tmp_path_factory.mktemp("two") / "two.h5"
    plate_studies = {key: plate_model.studies[key] for key in PLATE_STUDIES}
    OutcomeVault().save_models(path, {"plate": plate_model.mesh, "duct": duct_model.mesh}, {
        "plate": StoredModel(sim_deck=plate_model.sim_deck, fes=plate_model.fes, studies=plate_studies,
                             mesh_key="plate"),
        "duct": StoredModel(sim_deck=duct_model.sim_deck, fes=duct_model.fes, studies=duct_model.studies,
                            mesh_key="duct")})
    return path


def deleted_mesh(path):
    with h5py.File(path, "a") as f:
        del f["meshes/duct"]


def damaged_link_name(path):
    """One bit of the link name "studies" of model 'duct' flipped."""
    flip_link_name(path, b"studies", lambda f: "studies" not in f["models/duct"] and "studies" in f["models/plate"])


def zeroed_heap(path):
    """4 KiB zeroed from the first object of the global heap collection that holds the records
    (its header left whole): a free object of size 0, on which HDF5's walk of the collection
    never ended."""
    data = bytearray(path.read_bytes())
    signature = b"GCOL\x01\0\0\0"
    at = data.find(signature)
    while at != -1 and not data[at + 32:at + 47] == b"frequency_sweep":
        at = data.find(signature, at + 1)
    assert at != -1, "no collection of the records found"
    data[at + 16:at + 16 + 4096] = bytes(4096)
    path.write_bytes(data)


def unreadable_study_group(path):
    """The object header of study 'modes' of model 'plate' zeroed at its start: HDF5 cannot open
    the group (its address counts from the superblock, after the user block)."""
    with h5py.File(path, "r") as f:
        at = h5py.h5o.get_info(f["models/plate/studies/modes"].id).addr + f.userblock_size
    data = bytearray(path.read_bytes())
    data[at:at + 16] = bytes(16)
    path.write_bytes(data)


def told(path, fault, damaged, intact=None):
    """A read's refusal of a damaged part: its fault, the damaged parts and the intact ones (all
    the others, unless given)."""
    intact = [part for part in PARTS if part not in damaged] if intact is None else intact
    if not intact:
        return (f"{fault}; no part of {path} is intact (damaged: {', '.join(damaged)}); restore the file "
                f"from a copy, or save its models again")
    return Opening(f"{fault}; {path} has damaged parts ({', '.join(damaged)}); its intact parts read as "
                   f"before ({', '.join(intact)}). ")


class Opening(str):
    """A refusal's opening, which names the damaged and the intact parts; the advice that follows it
    (the calls that keep each intact part) is tested where it is run, in test_vault_advice."""

    def __eq__(self, other):
        return isinstance(other, str) and other.startswith(self)

    __hash__ = str.__hash__


def reads(plate=True, duct=True, duct_studies=True, duct_mesh=True):
    """What the reads give where the parts named read."""
    out = {"list_models": ["read", ["duct", "plate"]],
           "list_meshes": ["read", ["duct", "plate"] if duct_mesh else ["plate"]]}
    for model, studies, ndof, whole in (("plate", PLATE_STUDIES, 159, plate), ("duct", DUCT_STUDIES, 101, duct)):
        if not whole:
            continue
        out.update({f"list_studies {model}": ["read", sorted(studies)],
                    f"read_model_setup {model}": ["read", model], f"load_model {model}": ["read", ndof],
                    f"load {model}": ["read", sorted(studies)]})
        out.update({f"read_vectors {model}/{key}": ["read", shape] for key, shape in studies.items()})
    return out


def damaged_reads(path, damage):
    damage(path)
    done = run_alone([sys.executable, "-c", READ_ALL, str(path)], timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


def test_a_deleted_mesh_is_named_and_its_model_and_studies_read(two_models, tmp_path):
    """The reads refused the whole file as changed, sending the user to accept_changes, which
    refused it for the missing mesh: the mesh is the damaged part, the model's setup and its
    studies read, and only what rebuilds the model on its mesh is refused."""
    path = tmp_path / "damaged.h5"
    path.write_bytes(two_models.read_bytes())
    got = damaged_reads(path, deleted_mesh)
    fault = f"Model 'duct' in {path} refers to a missing mesh 'duct'"
    refused = ["ValueError", told(path, fault, ["mesh 'duct'"])]
    expected = reads(duct_mesh=False)
    expected.update({"load_model duct": refused, "load duct": refused,
                     "accept_changes": ["ValueError", f"{path} is not accepted: {fault}{KEEP_REST}"]})
    assert got == expected


def deleted_meshes(path):
    with h5py.File(path, "a") as f:
        del f["meshes"]


def meshes_made_a_dataset(path):
    with h5py.File(path, "a") as f:
        del f["meshes"]
        f["meshes"] = [1, 2, 3]


MESHES_LOST = ("the file's \"meshes\" group cannot be read (its name or structure is damaged, or it was removed or "
               "replaced)")


@pytest.mark.parametrize("damage", [deleted_meshes, meshes_made_a_dataset], ids=["deleted", "made a dataset"])
def test_a_lost_meshes_group_costs_only_what_needs_a_mesh(two_models, tmp_path, damage):
    """No part of the file was read ("it has no "meshes", so no part of it can be read"), though a
    deleted single mesh left its model's setup and studies readable: each mesh a model is on is
    the damaged part, the listings, setups and studies read, and what rebuilds a model on its mesh
    is refused naming its mesh."""
    path = tmp_path / "damaged.h5"
    path.write_bytes(two_models.read_bytes())
    got = damaged_reads(path, damage)
    expected = reads()
    expected["list_meshes"] = ["read", []]
    for model in ("duct", "plate"):
        fault = f"Mesh '{model}' in {path} is damaged: {MESHES_LOST}"
        refused = ["ValueError", told(path, fault, ["mesh 'duct'", "mesh 'plate'"])]
        expected.update({f"load_model {model}": refused, f"load {model}": refused})
    accepted = got.pop("accept_changes")
    assert got == expected
    assert accepted[0] == "ValueError" and f"{path} is damaged: " in accepted[1]


def test_a_damaged_studies_link_leaves_the_models_setup_and_mesh_readable(two_models, tmp_path):
    """The message called model 'duct' intact, yet its setup and load_model were refused in
    HDF5's terms: they do not take its studies, which are refused naming them."""
    path = tmp_path / "damaged.h5"
    path.write_bytes(two_models.read_bytes())
    got = damaged_reads(path, damaged_link_name)
    fault = f"Model 'duct' in {path} is damaged: it has no \"studies\""
    intact = ["mesh 'duct'", "mesh 'plate'", "model 'duct'", "model 'plate'", "study 'modes' of model 'plate'",
              "study 'static' of model 'plate'"]
    refused = ["ValueError", told(path, fault, ["the studies of model 'duct'"], intact)]
    expected = reads()
    expected.update({call: refused for call in ["list_studies duct", "load duct"] +
                     [f"read_vectors duct/{key}" for key in DUCT_STUDIES]})
    expected["accept_changes"] = ["ValueError", f"{path} is not accepted: {fault}{KEEP_REST}"]
    assert got == expected


def test_a_study_whose_group_cannot_be_opened_is_named_and_left_out_of_the_listing(two_models, tmp_path):
    """list_studies was refused outright, and accept_changes blamed the model's studies where
    the reads blamed the study: the study is named alike by all, and the listing lists the rest."""
    path = tmp_path / "damaged.h5"
    path.write_bytes(two_models.read_bytes())
    got = damaged_reads(path, unreadable_study_group)
    fault = f"Study 'modes' of model 'plate' in {path} is damaged: it cannot be read as vantle writes it"
    refused = ["ValueError", told(path, fault, ["study 'modes' of model 'plate'"])]
    expected = reads()
    expected.update({"list_studies plate": ["read", ["static"]], "read_vectors plate/modes": refused,
                     "load plate": refused,
                     "accept_changes": ["ValueError", f"{path} is not accepted: {fault}{KEEP_REST}"]})
    assert got == expected


def test_a_zeroed_heap_collection_is_decided_at_once(two_models, tmp_path):
    """The check of the parts spun on the collection until its time ran out, and the read then
    sent the user to accept_changes, which spun for minutes and refused: HDF5 no longer reads the
    collection, so every part whose records it holds is named damaged (here all of them), the
    listings read, and accept_changes refuses at once, saying no part is kept."""
    path = tmp_path / "damaged.h5"
    path.write_bytes(two_models.read_bytes())
    got = damaged_reads(path, zeroed_heap)
    damaged = ["mesh 'duct'", "mesh 'plate'", "model 'duct'", "model 'plate'"]
    expected = {"list_models": ["read", ["duct", "plate"]], "list_meshes": ["read", ["duct", "plate"]]}
    for call in got:
        if call not in expected and call != "accept_changes":
            model = call.split()[-1].split("/")[0]
            fault = f"Model '{model}' in {path} is damaged: it cannot be read as vantle writes it"
            expected[call] = ["ValueError", told(path, fault, damaged, intact=[])]
    fault = f"Mesh 'duct' in {path} is damaged: it cannot be read as vantle writes it"
    expected["accept_changes"] = ["ValueError", f"{path} is not accepted: {fault}"]
    assert got == expected


CHECKS = """
import subprocess, sys
sys.path.insert(0, sys.argv[4])
from conftest import stand_in_check
from vantle.services.outcome_vault import OutcomeVault

path, status, said = sys.argv[1], int(sys.argv[2]), sys.argv[3]
started = []
real_popen = subprocess.Popen

def popen(command, *args, **kwargs):
    if "_check_parts" in " ".join(map(str, command)):
        started.append(command)
        if status >= 0:
            command = stand_in_check(said, "what the child wrote to stderr", status)
    return real_popen(command, *args, **kwargs)

subprocess.Popen = popen
for _ in range(2):
    try:
        OutcomeVault().list_models(path)
    except Exception as error:
        print(type(error).__name__, error)
print(len(started))
"""


def cut_short(path):
    data = path.read_bytes()
    path.write_bytes(data[:len(data) // 2])


def renamed_format(path):
    with h5py.File(path, "a") as f:
        f.attrs["formal"] = f.attrs["format"]
        del f.attrs["format"]


CUT_SHORT = "{path} is damaged: HDF5 cannot open it (its structure is cut short or changed)"
NO_FORMAT = ("{path} is damaged: its \"format\" is missing, though its record holds it (the attribute's name "
             "is damaged, or it was removed)")
FAILED = "RuntimeError The check of {path} failed to run (exit status {status}): what the child wrote to stderr"


@pytest.mark.parametrize("damage, status, said, refusal, checks", [
    # A file no part of which reads: the outcome is remembered, as for any other.
    (cut_short, -1, "", "ValueError " + WHOLE_REFUSED.format(reason=CUT_SHORT), 1),
    # Header damage in a file with vantle's marker and records is damage, not another kind of file.
    (renamed_format, -1, "", "ValueError " + WHOLE_REFUSED.format(reason=NO_FORMAT), 1),
    # A check that failed to run says nothing of the file: never "no damaged part", never kept.
    (renamed_format, 0, "no report", FAILED, 2),
    (renamed_format, 0, '{"records": true, "damaged": [["model \'plate\'"]], "intact": []}', FAILED, 2),
    (renamed_format, 1, '{"records": true, "damaged": [], "intact": []}', FAILED, 2),
], ids=["cut short", "format renamed", "report not parsed", "report malformed", "exit status 1"])
def test_the_outcome_of_a_check_is_remembered_and_a_failed_check_is_no_verdict(two_models, tmp_path, damage,
                                                                             status, said, refusal, checks):
    path = tmp_path / "damaged.h5"
    path.write_bytes(two_models.read_bytes())
    damage(path)
    done = run_alone([sys.executable, "-c", CHECKS, str(path), str(status), said, str(HERE)],
                     timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    expected = refusal.format(path=path, status=status)
    assert done.stdout.splitlines() == [expected, expected, str(checks)]


def test_a_failed_check_of_accept_changes_is_not_taken_for_a_verdict(two_models, tmp_path, monkeypatch):
    """accept_changes refuses a file whose check did not report: nothing is sealed."""
    path = tmp_path / "changed.h5"
    path.write_bytes(two_models.read_bytes())
    with h5py.File(path, "a") as f:
        f.attrs["reviewed"] = "yes"
    data = path.read_bytes()
    real_popen = subprocess.Popen

    def popen(command, *args, **kwargs):
        if "_check_contents" in " ".join(map(str, command)):
            command = stand_in_check("", "Traceback", 1)
        return real_popen(command, *args, **kwargs)

    monkeypatch.setattr(subprocess, "Popen", popen)
    with pytest.raises(RuntimeError) as failed:
        OutcomeVault.accept_changes(path)
    assert str(failed.value) == f"The check of {path} failed to run (exit status 1): Traceback"
    assert path.read_bytes() == data


@pytest.mark.parametrize("padding, seconds", [(0, 1), (8 << 20, 3)], ids=["small", "8 MiB more"])
def test_the_checks_time_grows_with_the_files_size(two_models, tmp_path, monkeypatch, padding, seconds):
    """A read's check of the parts waited 60 s and accept_changes' check 300 s, whatever the file:
    now a base and a second more per `_CHECK_BYTES_PER_SECOND` of the file. The bases are set to
    one second here and the checks never end, so each gives up at its own file's limit."""
    from vantle.services import outcome_vault

    path = tmp_path / "changed.h5"
    path.write_bytes(two_models.read_bytes())
    with h5py.File(path, "a") as f:
        f.attrs["reviewed"] = "yes"
    with open(path, "ab") as f:  # bytes after HDF5's data, which it leaves alone
        f.write(bytes(padding))
    monkeypatch.setattr(outcome_vault, "_PARTS_CHECK_SECONDS", 1)
    monkeypatch.setattr(outcome_vault, "_ACCEPT_CHECK_SECONDS", 1)
    monkeypatch.setattr(outcome_vault, "_CHECK_BYTES_PER_SECOND", 4 << 20)
    real_popen = subprocess.Popen

    def popen(command, *args, **kwargs):
        if any(name in " ".join(map(str, command)) for name in ("_check_parts", "_check_contents")):
            command = [sys.executable, "-c", "import time; time.sleep(120)"]
        return real_popen(command, *args, **kwargs)

    monkeypatch.setattr(subprocess, "Popen", popen)
    with pytest.raises(ValueError, match=f"did not end within {seconds} s \\(damage can"):
        OutcomeVault().list_models(path)
    with pytest.raises(ValueError, match=f"is not accepted: reading it did not end within {seconds} s"):
        OutcomeVault.accept_changes(path)
