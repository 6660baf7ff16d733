"""Parts deleted from a saved file with h5py. The file records the parts it was saved with (the
root attribute "saved_parts", under its digest), so a read names what was removed before
accept_changes accepts it, and accepting rewrites that record and drops from the stored project
the models and studies the record lists that are gone, leaving those the project lists but never
saved. A file without the record (saved before it) reads as before, says that what was removed
cannot be told, and an append to it starts the record. Each scenario runs in a child process: it deletes the
part, reads, accepts and reads again."""
import json
import sys

import h5py
import numpy as np
import pytest

from vantle.models.sim_portfolio import SimPortfolio
from vantle.services.outcome_vault import OutcomeVault, StoredModel

from ...conftest import run_alone
from .conftest import OUTCOME, USER_BLOCK, record_checksum, reseal

CHANGED = ("{path} has changed since vantle saved it (damage, or another program writing to it): its bytes do not "
           "match the checksum it was saved with, so it is not read; if the change was made on purpose, "
           "OutcomeVault.accept_changes(path) accepts it")
REMOVED = ("{path} has changed since vantle saved it (damage, or another program writing to it): {parts} removed "
           "from the file, so it is not read; if {which} removed on purpose, OutcomeVault.accept_changes(path) "
           "accepts it and drops {what} from the file's own lists (its record of its parts and its stored project)")
CANNOT_TELL = CHANGED + "; {record}, so whether a part was removed from it cannot be told"
NO_RECORD = "it holds no record of the parts it was saved with (older vantle versions wrote none)"
# A file whose header names the vantle that writes the record, which it no longer holds.
MISSING_RECORD = ("it holds no record of the parts it was saved with, though the vantle version that saved it writes "
                  "one (the record's name is damaged, or it was removed)")
DAMAGED_RECORD = "its record of the parts it was saved with is damaged"


@pytest.fixture(scope="module")
def saved(plate_model, second_plate, tmp_path_factory):
    """Two models on one mesh, a spare mesh no model uses, and a project that lists their studies
    and also a model ("draft") and a study of "plate" ("later") that were never saved."""
    project = SimPortfolio(name="deck")
    for key, model in (("plate", plate_model), ("disc", second_plate), ("draft", plate_model)):
        project.add_model(key, model.sim_deck)
    for key, model in (("plate", plate_model), ("disc", second_plate)):
        for stored in model.studies.values():
            project.add_study(key, stored.study)
    later = dict(plate_model.studies["static"].study.to_dict(), name="later")
    project.add_study("plate", type(plate_model.studies["static"].study).from_dict(later))
    path = tmp_path_factory.mktemp("removed") / "two.h5"
    OutcomeVault().save_models(path, {"main": plate_model.mesh, "spare": plate_model.mesh},
                               {"plate": StoredModel(plate_model.sim_deck, plate_model.fes, plate_model.studies),
                                "disc": StoredModel(second_plate.sim_deck, second_plate.fes, second_plate.studies)},
                               project=project)
    return path


# The child: makes the change `case` names with h5py, then runs every read, accept_changes and
# every read again; prints what each gave, and the file's own record of its parts after.
CHILD = """
import json, sys
import h5py
import numpy as np
from vantle.services.outcome_vault import OutcomeVault

path, case = sys.argv[1], sys.argv[2]
with h5py.File(path, "a") as f:
    if case in ("study", "no record", "record renamed"):
        del f["models/plate/studies/modes"]
    if case == "record renamed":  # one flipped bit of its name
        f.attrs["saved_partr"] = f.attrs["saved_parts"]
        del f.attrs["saved_parts"]
    elif case == "model":
        del f["models/disc"]
    elif case == "mesh":
        del f["meshes/spare"]
    elif case == "mesh made a group":
        del f["meshes/spare"]
        f.create_group("meshes/spare")
    elif case == "own groups":  # the user's own, beside vantle's parts
        for name in ("meshes/mine", "models/mine", "models/plate/studies/mine"):
            f.create_group(name)
    elif case == "damaged record":
        f.attrs["saved_parts"] = "{\\"meshes\\": [\\"main\\"], \\"models\\": "
vault = OutcomeVault()
""" + OUTCOME + """
def reads():
    def project():
        found = vault.read_project_attr(path)
        return {"models": sorted(found.models),
                "studies": {key: sorted(study.name for study in studies) for key, studies in found.studies.items()}}
    def vectors():
        return {model: {key: vault.read_vectors(path, key, model_key=model).tolist()
                        for key in vault.list_studies(path, model_key=model)}
                for model in vault.list_models(path)}
    def loads():
        return {model: sorted(vault.load(path, model).studies) for model in vault.list_models(path)}
    def load_all():
        found = vault.load_models(path)
        return {"meshes": sorted(found.meshes), "models": {key: sorted(stored.studies)
                                                           for key, stored in found.models.items()}}
    return {"models": outcome(lambda: vault.list_models(path)), "meshes": outcome(lambda: vault.list_meshes(path)),
            "project": outcome(project), "vectors": outcome(vectors), "load": outcome(loads),
            "load_models": outcome(load_all),
            "setup": outcome(lambda: vault.read_model_setup(path, "plate")[0].to_dict())}

before = reads()
accepted = outcome(lambda: OutcomeVault.accept_changes(path))
after = reads()
with h5py.File(path, "r") as f:
    record = json.loads(f.attrs["saved_parts"]) if "saved_parts" in f.attrs else None
print(json.dumps({"before": before, "accepted": accepted, "after": after, "record": record}))
"""


def run_case(path, case):
    done = run_alone([sys.executable, "-c", CHILD, str(path), case], timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


def expected_vectors(path, drop_model=None, drop_study=None):
    vault = OutcomeVault()
    return {model: {key: vault.read_vectors(path, key, model_key=model).tolist()
                    for key in vault.list_studies(path, model_key=model) if (model, key) != drop_study}
            for model in vault.list_models(path) if model != drop_model}


PLATE_STUDIES = ["modes", "static", "sweep"]


@pytest.mark.parametrize("case, told, record, models, meshes, project", [
    ("study", REMOVED.format(path="{path}", parts="study 'modes' of model 'plate' was", which="it was", what="it"),
     {"meshes": ["main", "spare"], "models": {"disc": PLATE_STUDIES, "plate": ["static", "sweep"]}},
     ["disc", "plate"], ["main", "spare"], ["disc", "draft", "plate"]),
    ("model", REMOVED.format(path="{path}", parts="model 'disc' and its 3 studies were", which="they were",
                             what="them"),
     {"meshes": ["main", "spare"], "models": {"plate": PLATE_STUDIES}}, ["plate"], ["main", "spare"],
     ["draft", "plate"]),
    ("mesh", REMOVED.format(path="{path}", parts="mesh 'spare' was", which="it was", what="it"),
     {"meshes": ["main"], "models": {"disc": PLATE_STUDIES, "plate": PLATE_STUDIES}}, ["disc", "plate"], ["main"],
     ["disc", "draft", "plate"]),
    ("mesh made a group", REMOVED.format(path="{path}", parts="mesh 'spare' was", which="it was", what="it"),
     {"meshes": ["main"], "models": {"disc": PLATE_STUDIES, "plate": PLATE_STUDIES}}, ["disc", "plate"], ["main"],
     ["disc", "draft", "plate"]),
    ("own groups", CHANGED,
     {"meshes": ["main", "spare"], "models": {"disc": PLATE_STUDIES, "plate": PLATE_STUDIES}},
     ["disc", "plate"], ["main", "spare"], ["disc", "draft", "plate"]),
    ("no record", CANNOT_TELL.format(path="{path}", record=NO_RECORD),
     {"meshes": ["main", "spare"], "models": {"disc": PLATE_STUDIES, "plate": ["static", "sweep"]}},
     ["disc", "plate"], ["main", "spare"], ["disc", "draft", "plate"]),
    # Never "older vantle versions wrote none" of a file that this version saved.
    ("record renamed", CANNOT_TELL.format(path="{path}", record=MISSING_RECORD),
     {"meshes": ["main", "spare"], "models": {"disc": PLATE_STUDIES, "plate": ["static", "sweep"]}},
     ["disc", "plate"], ["main", "spare"], ["disc", "draft", "plate"]),
    ("damaged record", CANNOT_TELL.format(path="{path}", record=DAMAGED_RECORD),
     {"meshes": ["main", "spare"], "models": {"disc": PLATE_STUDIES, "plate": PLATE_STUDIES}},
     ["disc", "plate"], ["main", "spare"], ["disc", "draft", "plate"]),
])
def test_a_part_removed_is_named_and_accepting_keeps_the_files_lists_true(saved, tmp_path, case, told, record,
                                                                          models, meshes, project):
    path = tmp_path / "two.h5"
    path.write_bytes(saved.read_bytes())
    if case == "no record":  # as a file an older version saved
        with h5py.File(path, "a") as f:
            del f.attrs["saved_parts"]
            f.attrs["vantle_version"] = "0.0.1"
        reseal(path)
    found = run_case(path, case)
    refusal = ["ValueError", told.format(path=path)]
    # Every read refuses the file whole, saying what was removed where the file can tell.
    assert found["before"] == {name: refusal for name in found["before"]}
    assert found["accepted"] == ["read", None]
    after = found["after"]
    assert after["models"] == ["read", models] and after["meshes"] == ["read", meshes]
    # The stored project lists the saved models and studies that are left and those never saved.
    listed = {"plate": sorted(PLATE_STUDIES + ["later"]), "disc": PLATE_STUDIES, "draft": []}
    if case == "study":
        listed["plate"].remove("modes")
    assert after["project"] == ["read", {"models": project, "studies": {key: listed[key] for key in project}}]
    assert found["record"] == record
    drop_model = "disc" if case == "model" else None
    drop_study = ("plate", "modes") if case in ("study", "no record", "record renamed") else None
    assert after["vectors"] == ["read", expected_vectors(saved, drop_model, drop_study)]
    assert after["load"] == ["read", {model: sorted(studies) for model, studies in record["models"].items()}]
    # Every read goes over vantle's parts alone, as the listings and accept_changes do.
    assert after["load_models"] == ["read", {"meshes": meshes, "models": after["load"][1]}]
    assert after["setup"] == ["read", OutcomeVault().read_model_setup(saved, "plate")[0].to_dict()]


def test_the_record_is_a_plain_attribute_older_readers_pass_over(saved, tmp_path):
    """Plain h5py reads the file as before: the parts where they were, the header's record over
    the entries it always covered, the record of the parts one more text attribute; with it
    removed, vantle reads the file as one saved before it, and an append to that file starts it."""
    with h5py.File(saved, "r") as f:
        assert f.userblock_size == USER_BLOCK and list(f) == ["meshes", "models"]
        assert list(f["models"]) == ["disc", "plate"] and list(f["meshes"]) == ["main", "spare"]
        assert f.attrs["sha256_record"] == record_checksum(f, "header", "")
        info = h5py.check_string_dtype(f.attrs.get_id("saved_parts").dtype)
        assert (info.encoding, info.length) == ("utf-8", None)
        assert json.loads(f.attrs["saved_parts"]) == {"meshes": ["main", "spare"],
                                                      "models": {"disc": PLATE_STUDIES, "plate": PLATE_STUDIES}}
    older = tmp_path / "older.h5"
    older.write_bytes(saved.read_bytes())
    with h5py.File(older, "a") as f:
        del f.attrs["saved_parts"]
    reseal(older)
    vault = OutcomeVault()
    assert vault.list_models(older) == ["disc", "plate"]
    assert sorted(vault.read_project_attr(older).models) == ["disc", "draft", "plate"]
    for key in PLATE_STUDIES:
        assert np.array_equal(vault.read_vectors(older, key, model_key="plate"),
                              vault.read_vectors(saved, key, model_key="plate"))
    stored = vault.load(saved, "plate")
    vault.save(older, stored.sim_deck, stored.mesh, stored.fes, {"again": stored.studies["static"]}, append=True)
    with h5py.File(older, "r") as f:
        assert json.loads(f.attrs["saved_parts"]) == {
            "meshes": ["main", "spare"], "models": {"disc": PLATE_STUDIES, "plate": ["again"] + PLATE_STUDIES}}


# A model deleted beside a damaged row: the reads go on with the intact parts, and what names the
# damage (here the listing's warning) names what was removed too; accept_changes refuses the damage.

def test_a_removal_beside_a_damaged_part_is_named_with_it(saved, tmp_path):
    path = tmp_path / "two.h5"
    path.write_bytes(saved.read_bytes())
    child = """
import json, logging, sys
import h5py
from vantle.services.outcome_vault import OutcomeVault

path = sys.argv[1]
with h5py.File(path, "a") as f:
    del f["models/disc"]
    f["models/plate/studies/modes/vectors"][1, 0] += 1.0
warned = []
handler = logging.Handler()
handler.emit = lambda record: warned.append(record.getMessage())
logging.getLogger("vantle.services.outcome_vault").addHandler(handler)
vault = OutcomeVault()
models = vault.list_models(path)
static = vault.read_vectors(path, "static", model_key="plate").tolist()
setup = vault.read_model_setup(path, "plate")[0].to_dict()
try:
    OutcomeVault.accept_changes(path)
    accepted = None
except ValueError as error:
    accepted = str(error)
print(json.dumps({"models": models, "static": static, "setup": setup, "warned": warned, "accepted": accepted}))
"""
    done = run_alone([sys.executable, "-c", child, str(path)], timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    found = json.loads(done.stdout.splitlines()[-1])
    vault = OutcomeVault()
    assert found["models"] == ["plate"]
    assert found["static"] == vault.read_vectors(saved, "static", model_key="plate").tolist()
    assert found["setup"] == vault.read_model_setup(saved, "plate")[0].to_dict()
    assert len(found["warned"]) == 1
    assert (f"row 1 of its vectors does not match its checksum; model 'disc' and its 3 studies were removed from the "
            f"file; {path} has damaged parts (study 'modes' of model 'plate')") in found["warned"][0]
    # The damage is refused as damage, not sealed in.
    assert found["accepted"].startswith(f"{path} is not accepted: Study 'modes' of model 'plate' in {path} is "
                                        "damaged: row 1 of its vectors")


def message_version(name):
    """The version byte of the attribute message of the root attribute `name` (version 1: the
    byte 8 before its name) flipped: HDF5 can neither list the root's attributes nor look an
    absent one up by name, and h5py's `attrs.get` takes that for absence."""
    def damage(data):
        at = data.find(name, USER_BLOCK)
        assert data.count(name) == 1 and data[at - 8] == 1
        data[at - 8] ^= 1
    return damage


def record_text_size(data):
    """One bit of the size of the heap object that holds the record of the parts' JSON text."""
    at = data.find(b'{"meshes": ')
    assert data.count(b'{"meshes": ') == 1
    data[at - 8] ^= 1


ATTRIBUTES = "{path} is damaged: HDF5 cannot read its attributes (one of them is damaged where it is stored)"
KEEP_REST = "; the reads still read the file's intact parts, and their refusals name the calls that keep each of them"


@pytest.mark.parametrize("own, damage", [
    (False, message_version(b"saved_parts")),
    (False, record_text_size),
    (True, message_version(b"reviewed by")),
], ids=["the record's attribute message", "the record's text", "an attribute of the user's own"])
def test_a_root_attribute_hdf5_cannot_read_is_named_alike_by_the_reads_and_accept_changes(saved, tmp_path, own,
                                                                                        damage):
    """The reads said every part was intact and that accept_changes accepts the file; accept_changes
    then raised h5py's own RuntimeError ("Can't synchronously determine if attribute exists by
    name") as it rewrote the record, or refused it naming no part. Now both read every root
    attribute: the reads name the damage and read the intact parts, accept_changes refuses the
    same damage in vantle's words and leaves the file as it is."""
    path = tmp_path / "two.h5"
    path.write_bytes(saved.read_bytes())
    if own:  # accepted before its message was damaged
        with h5py.File(path, "a") as f:
            f.attrs["reviewed by"] = "a colleague"
        OutcomeVault.accept_changes(path)
    data = bytearray(path.read_bytes())
    damage(data)
    path.write_bytes(data)
    child = """
import json, logging, sys
from vantle.services.outcome_vault import OutcomeVault

path = sys.argv[1]
warned = []
handler = logging.Handler()
handler.emit = lambda record: warned.append(record.getMessage())
logging.getLogger("vantle.services.outcome_vault").addHandler(handler)
vault = OutcomeVault()
found = {"models": vault.list_models(path), "studies": sorted(vault.load(path, "plate").studies),
         "modes": vault.read_vectors(path, "modes", model_key="plate").tolist()}
for _ in range(2):
    try:
        OutcomeVault.accept_changes(path)
        found.setdefault("accepted", []).append(["read", None])
    except Exception as error:
        found.setdefault("accepted", []).append([type(error).__name__, str(error)])
print(json.dumps({**found, "warned": warned}))
"""
    done = run_alone([sys.executable, "-c", child, str(path)], timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    found = json.loads(done.stdout.splitlines()[-1])
    assert found["models"] == ["disc", "plate"] and found["studies"] == PLATE_STUDIES
    assert found["modes"] == OutcomeVault().read_vectors(saved, "modes", model_key="plate").tolist()
    fault = ATTRIBUTES.format(path=path)
    assert found["warned"] and all(said.startswith(f"{path} has changed since vantle saved it: {fault}; {path} has "
                                                   "damaged parts (the file's attributes); its intact parts read as "
                                                   "before (") for said in found["warned"])
    assert found["accepted"] == [["ValueError", fault + KEEP_REST]] * 2
    assert path.read_bytes() == data
