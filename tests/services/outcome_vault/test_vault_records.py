"""Records: the model's and the studies' texts and every attribute a read takes carry checksums of
their own, so accept_changes refuses a changed one (it sealed a model text with one flipped bit,
and the file then loaded another model beside its results); a key this vantle does not know is
refused, not read with a default; vantle's own marker tells a result file whose user block is
damaged from a plain HDF5 file; damage at a file's start, and whatever HDF5 or a parser says of a
damaged file during accept_changes, is told in vantle's words, with the path. A read of a file
that fails its digest names the part whose record changed, which accept_changes would refuse,
rather than sending the user there."""
import io
import json
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

from vantle.enums import StudyType
from vantle.models.sim_portfolio import SimPortfolio
from vantle.models.study import Study
from vantle.services.outcome_vault import OutcomeVault, StoredModel, StoredStudy

from ...conftest import run_alone
from . import accept_fuzz
from .conftest import KEEP_REST, USER_BLOCK, WHOLE_REFUSED, append_refused, edited, part_refused, reseal

CHANGED = ("{path} has changed since vantle saved it (damage, or another program writing to it): its bytes do "
           "not match the checksum it was saved with, so it is not read; if the change was made on purpose, "
           "OutcomeVault.accept_changes(path) accepts it")
DAMAGED_AT_START = ("{path} is damaged at its start (cut short there, or a byte removed or added there), so HDF5 "
                    "cannot find its data")
AT_ITS_START = "{path} is not accepted: it is " + DAMAGED_AT_START[len("{path} is "):]


def save(model, path, project=None):
    OutcomeVault().save_models(path, model.mesh, {model.sim_deck.name: StoredModel(
        sim_deck=model.sim_deck, fes=model.fes, studies=model.studies)}, project=project)
    return path


@pytest.fixture
def plate_file(plate_model, tmp_path):
    return save(plate_model, tmp_path / "plate.h5")


def refusal(call, path):
    with pytest.raises(ValueError) as refused:
        call(path)
    return str(refused.value)


def accepted_refusal(path, message, records=True):
    """accept_changes' refusal of a file for the reason `message` (the reader's own, where it names
    the file first); a damaged part of a file with records leaves the rest to the reads."""
    if message.startswith(str(path)):
        return message
    return f"{path} is not accepted: {message}" + (KEEP_REST if records else "")


def eigenvectors(loaded):
    return [gf.vec.FV().NumPy().copy() for gf in loaded.studies["modes"].result.eigenvectors]


# ------------------------------------------------------------------------------------------------
# Changed records


def test_a_bit_flipped_in_the_model_text_is_refused(duct_model, tmp_path):
    """One bit turns "wave_speed": 343.0 into 243.0; accept_changes sealed the file, which then
    loaded a duct with c = 243 m/s beside results computed with 343."""
    path = save(duct_model, tmp_path / "duct.h5")
    data = bytearray(path.read_bytes())
    at = data.find(b'"wave_speed": 343.0') + len(b'"wave_speed": ')
    data[at] ^= 1
    assert data[at:at + 5] == b"243.0"
    path.write_bytes(data)
    message = f"Model 'duct' in {path} is damaged: its \"sim_deck\" does not match the checksum of its record"
    assert refusal(OutcomeVault.accept_changes, path) == accepted_refusal(path, message)
    assert path.read_bytes() == data
    reseal(path)  # as if the digest had been sealed again: the record still refuses it
    for read in (OutcomeVault().load, OutcomeVault().read_model_setup, OutcomeVault().load_models):
        assert refusal(read, path) == message


def modes_text(f):
    study = json.loads(f["models/plate/studies/modes"].attrs["study"])
    study["parameters"]["num_modes"] += 1
    f["models/plate/studies/modes"].attrs["study"] = json.dumps(study)


MODES = "Study 'modes' of model 'plate' in {path} is damaged: "
RECORD = " does not match the checksum of its record"
MISSING = " is missing, though its record holds it (the attribute's name is damaged, or it was removed)"


@pytest.mark.parametrize("change, message", [
    (modes_text, MODES + 'its "study"' + RECORD),
    (lambda f: f["models/plate/studies/static"].attrs.__setitem__("result_type", "frequency_sweep"),
     "Study 'static' of model 'plate' in {path} is damaged: its \"result_type\"" + RECORD),
    (lambda f: f["models/plate/studies/modes"].attrs.__setitem__("num_converged", 3),
     MODES + 'its "num_converged"' + RECORD),
    (lambda f: f["models/plate/studies/modes"].attrs.__delitem__("num_converged"),
     MODES + 'its "num_converged"' + MISSING),
    (lambda f: f["models/plate"].attrs.__setitem__("ndof", f["models/plate"].attrs["ndof"] + 1),
     "Model 'plate' in {path} is damaged: its \"ndof\"" + RECORD),
    (lambda f: f.move("models/plate/studies/sweep", "models/plate/studies/swept"),
     "Study 'swept' of model 'plate' in {path} is damaged: its name" + RECORD),
    (lambda f: f["models/plate/studies/modes/eigenvalues"].attrs.__delitem__("sha256"),
     MODES + 'the checksum of its "eigenvalues"' + MISSING),
    (lambda f: f["models/plate/studies/modes"].attrs.__delitem__("sha256_record"),
     MODES + "it has no checksum of its record, which every part of its file has"),
    (lambda f: f.attrs.__setitem__("ngsolve_version", "0.0"),
     "{path} is damaged: its \"ngsolve_version\"" + RECORD),
    (lambda f: f.attrs.__setitem__("project", SimPortfolio(name="another").to_json()),
     "{path} is damaged: its \"project\"" + RECORD),
], ids=["a study's text", "a result type", "num_converged", "num_converged removed", "ndof", "a study renamed",
        "a dataset's checksum removed", "a record's checksum removed", "ngsolve_version", "a project added"])
def test_a_changed_record_is_refused_naming_it(plate_file, change, message):
    """Changed on purpose with h5py, the file's digest sealed again: reads and accept_changes meet
    the record, which names what changed; accept_changes leaves the file byte for byte."""
    with h5py.File(plate_file, "a") as f:
        change(f)
    reseal(plate_file)
    data = plate_file.read_bytes()
    message = message.format(path=plate_file)
    vault = OutcomeVault()
    reads = [vault.load, vault.list_studies]
    if '"project"' in message:  # read only where the project is: the models read without it
        assert sorted(vault.load(plate_file).studies) == sorted(vault.list_studies(plate_file))
        reads = [vault.read_project_attr, vault.load_models]
    assert message in [refusal(read, plate_file) for read in reads]
    assert refusal(OutcomeVault.accept_changes, plate_file) == accepted_refusal(plate_file, message)
    assert plate_file.read_bytes() == data


# ------------------------------------------------------------------------------------------------
# A changed record told by the reads, with the file's digest as it was


def pressure_edited(f):
    """The model's text changed on purpose: "pressure": 1000.0 to 2000.0."""
    f["models/plate"].attrs["sim_deck"] = f["models/plate"].attrs["sim_deck"].replace(
        '"pressure": 1000.0', '"pressure": 2000.0')


def bit_flipped(text, offset, bit):
    """One bit of the file's bytes flipped, at `offset` into `text`."""
    def change(path):
        data = bytearray(path.read_bytes())
        at = data.find(text) + offset
        assert at > USER_BLOCK and data.find(text, at + 1) == -1
        data[at] ^= bit
        path.write_bytes(data)
    return change


def with_h5py(change):
    def edit(path):
        with h5py.File(path, "a") as f:
            change(f)
    return edit


PRESSURE = b'"pressure": 1000.0'
SIM_DECK = "Model 'plate' in {path} is damaged: its \"sim_deck\"" + RECORD


@pytest.mark.parametrize("change, fault, damaged", [
    (with_h5py(pressure_edited), SIM_DECK, "model 'plate'"),
    (bit_flipped(PRESSURE, len(b'"pressure": '), 0x02), SIM_DECK, "model 'plate'"),
    (bit_flipped(PRESSURE, len(b'"pressure": '), 0x80), SIM_DECK, "model 'plate'"),
    (with_h5py(modes_text), MODES + 'its "study"' + RECORD, "study 'modes' of model 'plate'"),
    (with_h5py(lambda f: f["meshes/main"].attrs.__setitem__("sha256", "0" * 64)),
     "Mesh 'main' in {path} is damaged: its \"sha256\"" + RECORD, "mesh 'main'"),
    # A version no vantle writes is damage of the header, which every read takes.
    (with_h5py(lambda f: f.attrs.__setitem__("format_version", -3)),
     "{path} is damaged: its \"format_version\" is -3, which no vantle writes; this vantle reads versions [3]", None),
], ids=["pressure edited with h5py", "a bit flipped in a digit", "a bit flipped out of UTF-8", "a study's text",
        "a mesh's checksum", "a negative format version"])
def test_a_changed_record_is_told_by_the_reads_naming_the_part(plate_model, plate_file, change, fault, damaged):
    """The reads said the file "has changed since vantle saved it ... if the change was made on
    purpose, OutcomeVault.accept_changes(path) accepts it", and accept_changes then refused it for
    its record: the user was sent back and forth. The reads now name the damaged part and the
    intact ones, and how to keep them; accept_changes still refuses it, and all leave the file."""
    change(plate_file)
    data = plate_file.read_bytes()
    fault = fault.format(path=plate_file)
    append = lambda p: OutcomeVault().save(p, plate_model.sim_deck, plate_model.mesh, plate_model.fes,  # noqa: E731
                                           {"again": plate_model.studies["static"]}, append=True)
    vault = OutcomeVault()
    if damaged is None:
        for read in (vault.list_models, vault.load, append):
            assert refusal(read, plate_file) == WHOLE_REFUSED.format(reason=fault)
    else:
        assert refusal(vault.load, plate_file) == part_refused(plate_file, fault, [damaged])
        assert refusal(append, plate_file) == append_refused(plate_file, fault, [damaged])
        assert vault.list_models(plate_file) == ["plate"]
    assert refusal(OutcomeVault.accept_changes, plate_file) == accepted_refusal(plate_file, fault)
    assert plate_file.read_bytes() == data


@pytest.mark.parametrize("records", [True, False], ids=["with records", "saved before the records"])
def test_a_change_outside_the_records_is_still_sent_to_accept_changes(plate_model, plate_file, records):
    """An attribute added with h5py, or a changed text in a file saved before the records (which
    has none to name): accept_changes takes either, so the reads send the user there, as before."""
    if records:
        with h5py.File(plate_file, "a") as f:
            f["models/plate"].attrs["note"] = "coarse mesh"
    else:
        without_records(plate_file)
        with h5py.File(plate_file, "a") as f:
            pressure_edited(f)
    assert refusal(OutcomeVault().list_models, plate_file) == CHANGED.format(path=plate_file)
    OutcomeVault.accept_changes(plate_file)
    pressure = OutcomeVault().load(plate_file).sim_deck.formulation.parameters.pressure
    assert pressure == (1000.0 if records else 2000.0)


def test_only_a_file_that_fails_its_digest_starts_a_child(plate_file, monkeypatch):
    """The parts are checked in a child process on the failure path alone: a healthy read starts
    none. The child runs with one thread in every pool its imports start (they took 1.6-2.0
    CPU-seconds of BLAS threads for a check that reads a file)."""
    started, environments = [], []
    real_popen = subprocess.Popen

    def popen(*args, **kwargs):
        started.append(args[0])
        if "_check_parts" in " ".join(map(str, args[0])):
            environments.append(kwargs.get("env"))
        return real_popen(*args, **kwargs)

    monkeypatch.setattr(subprocess, "Popen", popen)
    vault = OutcomeVault()
    vault.load(plate_file)
    vault.list_models(plate_file)
    assert started == []
    with_h5py(pressure_edited)(plate_file)
    refusal(vault.load, plate_file)
    assert any("_check_parts" in " ".join(map(str, command)) for command in started)
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        assert [env[name] for env in environments] == ["1"]
    # Once per process and file state: the next read of the damaged file starts no child.
    started.clear()
    assert vault.list_models(plate_file) == ["plate"]
    assert started == []


def test_a_file_written_while_its_records_are_read_is_refused_as_changing(plate_file, monkeypatch):
    """What the child read is not what the file holds by then: neither part nor digest is told."""
    with_h5py(pressure_edited)(plate_file)
    real_popen = subprocess.Popen

    def popen(*args, **kwargs):
        if "_check_parts" in " ".join(map(str, args[0])):
            with open(plate_file, "ab") as f:
                f.write(b"written meanwhile")
        return real_popen(*args, **kwargs)

    monkeypatch.setattr(subprocess, "Popen", popen)
    assert refusal(OutcomeVault().list_models, plate_file) == (
        f"{plate_file} changed while vantle was reading it (another program writing to it), so it is not read")


# A front end that embeds Python has its own program as sys.executable (here /bin/false): the
# records are read in the running Python's own interpreter, or, where there is none, not at all
# (reading them in the host would let the changed bytes end it), and the read says the parts
# could not be checked, never that the file has nothing damaged.
EMBEDDED_READ = textwrap.dedent(
    """
    import sys
    {setup}
    from vantle.services.outcome_vault import OutcomeVault

    try:
        OutcomeVault().load(sys.argv[1])
    except Exception as error:
        print(type(error).__name__, error)
    """
)

NOT_CHECKED = ("RuntimeError {path} has changed since vantle saved it, and which of its parts are damaged cannot be "
               "told: checking it needs a Python interpreter to read it in a process of its own (a damaged file can "
               "end the process that reads it), and none was found (tried /bin/false (exit status 1), ")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux paths")
@pytest.mark.parametrize("setup, names_the_part", [
    ("sys.executable = sys._base_executable = '/bin/false'", True),
    ("sys.executable = sys._base_executable = '/bin/false'; sys.prefix = sys.base_prefix = '/nonexistent/python'",
     False),
], ids=["a real interpreter", "none"])
def test_an_embedded_host_names_the_changed_part_only_with_a_real_interpreter(plate_file, setup, names_the_part):
    with_h5py(pressure_edited)(plate_file)
    done = run_alone([sys.executable, "-c", EMBEDDED_READ.format(setup=setup), str(plate_file)])
    assert done.returncode == 0, done.stderr[-3000:]
    if names_the_part:
        told = part_refused(plate_file, SIM_DECK.format(path=plate_file), ["model 'plate'"])
        assert done.stdout.strip() == f"ValueError {told}"
    else:
        assert done.stdout.strip().startswith(NOT_CHECKED.format(path=plate_file))


def unknown_key(node, attribute, name):
    def change(f):
        record = json.loads(f[node].attrs[attribute])
        record["formulation" if attribute == "sim_deck" else "parameters"][name] = 1
        f[node].attrs[attribute] = json.dumps(record)
    return change


def renamed_key(old, new):
    def change(f):
        text = f["models/plate"].attrs["sim_deck"]
        f["models/plate"].attrs["sim_deck"] = text.replace(f'"{old}"', f'"{new}"', 1)
    return change


def project_key(f):
    project = json.loads(f.attrs["project"])
    project["notes"] = "mine"
    f.attrs["project"] = json.dumps(project)


UNKNOWN = "{} holds a key this vantle does not know in its \"{}\": {!r} (a read would leave it out and take a " \
          "default in its place)"


@pytest.mark.parametrize("change, part, attribute, key", [
    # A damaged "formulation_type" read a Helmholtz model as a custom one; here the plate's.
    (renamed_key("formulation_type", "formulation_typf"), "Model 'plate' in {path}", "sim_deck",
     "formulation.formulation_typf"),
    (renamed_key("maxh", "maxi"), "Model 'plate' in {path}", "sim_deck", "grid_spec.maxi"),
    (unknown_key("models/plate/studies/static", "study", "num_threadz"),
     "Study 'static' of model 'plate' in {path}", "study", "parameters.num_threadz"),
    (project_key, "{path}", "project", "notes"),
], ids=["formulation_type", "maxh", "a study's parameter", "the project"])
@pytest.mark.parametrize("records", [True, False], ids=["with records", "saved before the records"])
def test_a_key_this_vantle_does_not_know_is_refused(plate_model, tmp_path, change, part, attribute, key, records):
    """The records are sealed again here (and in a file saved before them there are none), so the
    text itself is what is judged: a read would drop the key and take a default."""
    path = save(plate_model, tmp_path / "plate.h5", project=SimPortfolio(name="project"))
    if not records:
        without_records(path)
    with edited(path) as f:
        change(f)
    data = path.read_bytes()
    message = UNKNOWN.format(part.format(path=path), attribute, key)
    assert refusal(OutcomeVault.accept_changes, path) == accepted_refusal(path, message, records)
    assert path.read_bytes() == data


def test_a_key_of_another_kind_of_record_is_one_this_vantle_knows(plate_model, tmp_path):
    """A modal study made without settings keeps a static study's (its "inverse"), which the modal
    study's reader leaves out: the format knows the key, and the file is accepted."""
    modes = plate_model.studies["modes"]
    studies = {"modes": StoredStudy(Study("modes", StudyType.MODAL), modes.result)}
    path = tmp_path / "plate.h5"
    OutcomeVault().save(path, plate_model.sim_deck, plate_model.mesh, plate_model.fes, studies)
    with h5py.File(path, "r") as f:
        assert "inverse" in json.loads(f["models/plate/studies/modes"].attrs["study"])["parameters"]
    OutcomeVault.accept_changes(path)


@pytest.mark.parametrize("add", [
    lambda f: f.attrs.__setitem__("checked by", "a colleague"),
    lambda f: f["models/plate"].attrs.__setitem__("note", "coarse mesh"),
    lambda f: f["models/plate/studies/modes"].attrs.__setitem__("note", 1),
    lambda f: f.create_group("notes").attrs.__setitem__("text", "kept"),
    lambda f: f["models/plate/studies/modes"].create_dataset("damping", data=np.zeros(4)),
    lambda f: f["meshes/main"].attrs.__setitem__("source", "step file"),
], ids=["a root attribute", "a model attribute", "a study attribute", "a group", "a dataset in a study",
        "a mesh attribute"])
def test_an_added_attribute_or_group_is_still_accepted(plate_model, plate_file, add):
    with h5py.File(plate_file, "a") as f:
        add(f)
    OutcomeVault.accept_changes(plate_file)
    loaded = OutcomeVault().load(plate_file)
    assert loaded.sim_deck == plate_model.sim_deck
    for stored, given in zip(eigenvectors(loaded), plate_model.studies["modes"].result.eigenvectors):
        assert np.array_equal(stored, given.vec.FV().NumPy())


# ------------------------------------------------------------------------------------------------
# Files saved before the records


def without_records(path):
    """Makes a saved file one saved before the records: no marker, no record checksums."""
    with h5py.File(path, "a") as f:
        nodes = [f]
        f.visit(lambda name: nodes.append(f[name]))
        for node in nodes:
            for name in ("sha256_record", "format_marker"):
                if name in node.attrs:
                    del node.attrs[name]
    reseal(path)
    return path


def test_a_file_saved_before_the_records_is_read_and_accepted_as_before(plate_model, plate_file):
    without_records(plate_file)
    vault = OutcomeVault()
    assert vault.load(plate_file).sim_deck == plate_model.sim_deck
    vault.save(plate_file, plate_model.sim_deck, plate_model.mesh, plate_model.fes,
               {"again": plate_model.studies["static"]}, append=True)
    with h5py.File(plate_file, "r") as f:  # an append keeps its layout
        assert "format_marker" not in f.attrs and "sha256_record" not in f["models/plate/studies/again"].attrs
    # A changed value in its text has no record to meet: accepted and read as changed, as before.
    data = bytearray(plate_file.read_bytes())
    at = data.find(b'"E": 210000000000.0') + len(b'"E": ')
    data[at:at + 1] = b"9"
    plate_file.write_bytes(data)
    OutcomeVault.accept_changes(plate_file)
    assert vault.load(plate_file).sim_deck.formulation.parameters.E == 910000000000.0
    # Text that is no JSON is told in vantle's words, not the decoder's.
    data = bytearray(plate_file.read_bytes())
    data[at - 2:at - 1] = b";"
    plate_file.write_bytes(data)
    message = f"Model 'plate' in {plate_file} is damaged: its \"sim_deck\" is not a model this vantle reads"
    assert refusal(OutcomeVault.accept_changes, plate_file) == accepted_refusal(plate_file, message, False)


# ------------------------------------------------------------------------------------------------
# vantle's marker, and damage at a file's start


def plain_file(path, make):
    """A plain HDF5 file with a user block of its own (zeros) holding the format's name."""
    with h5py.File(path, "w", userblock_size=USER_BLOCK) as f:
        make(f)
    return path


@pytest.mark.parametrize("make", [
    lambda f: f.attrs.__setitem__("source", "vantle-results"),
    lambda f: f.create_dataset("names", data=np.array([b"vantle-results"])),
    lambda f: f.create_group("vantle-results"),
], ids=["in an attribute", "in a dataset", "as a group's name"])
def test_a_plain_hdf5_file_holding_the_format_name_is_not_a_result_file(plate_model, tmp_path, make):
    """It was told it "has changed since vantle saved it": the format's name in its data was taken
    for vantle's. vantle's marker is the magic line's 19 bytes, in every file it writes."""
    path = plain_file(tmp_path / "plain.h5", make)
    data = path.read_bytes()
    append = lambda p: OutcomeVault().save(p, plate_model.sim_deck, plate_model.mesh, plate_model.fes,  # noqa: E731
                                           {"again": plate_model.studies["static"]}, append=True)
    for call in (OutcomeVault().list_models, OutcomeVault().load, append, OutcomeVault.accept_changes):
        assert refusal(call, path) == f"{path} is not a vantle result file"
    assert path.read_bytes() == data


def cut(size):
    return lambda data: data[:size]


def deleted(position):
    return lambda data: data[:position] + data[position + 1:]


@pytest.mark.parametrize("damage", [cut(1), cut(10), cut(18), deleted(0), deleted(9), deleted(18)],
                         ids=["cut to 1 byte", "cut to 10 bytes", "cut to 18 bytes", "byte 0 deleted",
                              "byte 9 deleted", "byte 18 deleted"])
def test_damage_at_a_files_start_is_told_in_vantles_words(plate_file, damage):
    """h5py said "Unable to synchronously open file (file signature not found)", without the path.
    The reads then said the file had changed and that accept_changes accepts a change made on
    purpose, which it then refused: they say what it says."""
    data = damage(plate_file.read_bytes())
    plate_file.write_bytes(data)
    for read in (OutcomeVault().list_models, OutcomeVault().load):
        assert refusal(read, plate_file) == DAMAGED_AT_START.format(path=plate_file)
    assert refusal(OutcomeVault.accept_changes, plate_file) == AT_ITS_START.format(path=plate_file)
    assert plate_file.read_bytes() == data


def every_reader(vault, model):
    """Every operation that takes a result file's path, each as a call of the path alone."""
    return {
        "list_models": vault.list_models, "list_meshes": vault.list_meshes, "list_studies": vault.list_studies,
        "read_project_attr": vault.read_project_attr, "read_model_setup": vault.read_model_setup,
        "read_vectors": lambda p: vault.read_vectors(p, "modes"), "load": vault.load,
        "load_model": vault.load_model, "load_models": vault.load_models,
        "load_study": lambda p: vault.load_study(p, "modes", model.fes),
        "append": lambda p: vault.save(p, model.sim_deck, model.mesh, model.fes,
                                       {"again": model.studies["static"]}, append=True),
        "accept_changes": OutcomeVault.accept_changes,
    }


@pytest.mark.parametrize("content", [b"", b"x", b"results: none yet\n", bytes(4096)],
                         ids=["empty", "one byte", "text", "zeros"])
def test_a_file_hdf5_cannot_open_is_no_result_file_for_every_reader(plate_model, tmp_path, content):
    """An empty file got h5py's "Unable to synchronously open file (file signature not found)",
    without the path, from every reader but accept_changes, which said it in vantle's words."""
    path = tmp_path / "empty.h5"
    path.write_bytes(content)
    refusals = {name: refusal(call, path) for name, call in every_reader(OutcomeVault(), plate_model).items()}
    assert refusals == dict.fromkeys(refusals, f"{path} is not a vantle result file")
    assert path.read_bytes() == content
    stream = io.BytesIO(content)
    assert refusal(OutcomeVault().list_models, stream) == f"{stream} is not a vantle result file"


def test_a_file_cut_in_its_hdf5_data_is_refused_in_vantles_words(plate_file):
    """accept_changes said "Unable to synchronously open file (truncated file: eof = …)"."""
    data = plate_file.read_bytes()[:30000]
    plate_file.write_bytes(data)
    assert refusal(OutcomeVault.accept_changes, plate_file) == (
        f"{plate_file} is damaged: HDF5 cannot open it (its structure is cut short or changed)")
    assert plate_file.read_bytes() == data


# ------------------------------------------------------------------------------------------------
# A byte fuzz


def test_a_byte_fuzz_of_accept_changes(plate_file, tmp_path):
    """Damaged copies of a saved plate (a bit or byte changed, a byte removed, the file cut; half
    of them in its texts and names), each checked as accept_changes checks it: every refusal is in
    vantle's words and names the file, and every file accepted reads back as what was saved. The
    fuzz reported accepted 98 of 15,046 damaged files, 76 of them then loaded as another model or
    study; 4,116 refusals ended in host text. bench/accept_fuzz.py runs more."""
    data = plate_file.read_bytes()
    damages = accept_fuzz.damages(data, 400, seed=5)
    outcomes = accept_fuzz.run(plate_file, tmp_path, damages)
    assert sorted(outcomes) == list(range(len(damages)))
    wrong = {}
    for index, outcome in outcomes.items():
        if outcome.startswith("refused "):
            message = json.loads(outcome[len("refused "):])
            if f"case-{index}.h5" in message and not any(text in message for text in accept_fuzz.HOST_TEXT):
                continue
        elif outcome == "same" or outcome.startswith("ended by signal"):
            continue
        wrong[damages[index]] = outcome
    assert wrong == {}
    assert sum(outcome == "same" for outcome in outcomes.values()) > 0
