"""The digest of the whole file in its user block: written with the finished bytes, verified by
every read before HDF5 parses anything. One changed byte anywhere is refused (it used to crash or
hang the process in HDF5's own parser, or to load another model without a word); files written
before the digest are read as they were."""
import io
import json
import os
import selectors
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from types import SimpleNamespace

import h5py
import numpy as np
import pytest

from vantle.services.outcome_vault import OutcomeVault

from ...conftest import run_alone
from .conftest import KEEP_REST, KIND, MAGIC, USER_BLOCK, WHOLE_REFUSED, bytes_read, edited, part_refused, user_block

TESTS = os.path.dirname(__file__)


CHANGED = ("{} has changed since vantle saved it (damage, or another program writing to it): its bytes do not "
           "match the checksum it was saved with, so it is not read; if the change was made on purpose, "
           "OutcomeVault.accept_changes(path) accepts it")


def damage_message(path):
    return CHANGED.format(path)


SIM_DECK_CHANGED = "Model 'plate' in {path} is damaged: its \"sim_deck\" does not match the checksum of its record"


@pytest.fixture
def saved(plate_model, tmp_path):
    """A plate with static, modal and sweep studies."""
    path = tmp_path / "plate.h5"
    OutcomeVault().save(path, plate_model.sim_deck, plate_model.mesh, plate_model.fes, plate_model.studies)
    return path


def test_the_digest_sits_in_a_user_block_that_hdf5_readers_skip(saved, plate_model):
    data = saved.read_bytes()
    assert data[:USER_BLOCK] == user_block(data[USER_BLOCK:])
    assert data[USER_BLOCK:USER_BLOCK + 8] == b"\x89HDF\r\n\x1a\n"
    with h5py.File(saved, "r") as f:  # as an older reader sees it
        assert f.userblock_size == USER_BLOCK and f.attrs["format_version"] == 3
        assert list(f["models"]) == ["plate"]
    # An append writes the digest of the new bytes.
    OutcomeVault().save(saved, plate_model.sim_deck, plate_model.mesh, plate_model.fes,
                        {"again": plate_model.studies["static"]}, append=True)
    data = saved.read_bytes()
    assert data[:USER_BLOCK] == user_block(data[USER_BLOCK:])
    assert OutcomeVault().list_studies(saved)["again"].n_steps == 1


def older_copy(source, target):
    """The same content in a file without a user block, as files were written before the digest."""
    with h5py.File(source, "r") as old, h5py.File(target, "w") as new:
        for name, value in old.attrs.items():
            new.attrs[name] = value
        for name in old:
            old.copy(old[name], new)
    assert target.read_bytes()[:8] == b"\x89HDF\r\n\x1a\n"
    return target


def test_files_without_the_digest_are_read_and_appended_to_as_before(saved, plate_model, tmp_path):
    older = older_copy(saved, tmp_path / "older.h5")
    vault = OutcomeVault()
    loaded = vault.load(older)
    assert set(loaded.studies) == {"static", "modes", "sweep"}
    assert np.array_equal(loaded.studies["modes"].result.eigenvectors[2].vec.FV().NumPy(),
                          plate_model.studies["modes"].result.eigenvectors[2].vec.FV().NumPy())
    vault.save(older, plate_model.sim_deck, plate_model.mesh, plate_model.fes,
               {"again": plate_model.studies["static"]}, append=True)
    assert older.read_bytes()[:8] == b"\x89HDF\r\n\x1a\n"  # it stays an older file
    assert list(vault.list_studies(older)) == ["again", "modes", "static", "sweep"]


@pytest.mark.parametrize("block", [b"", b"\x89vantle-results\r\n\x1a\n", MAGIC + KIND + b"g" * 64 + b"\n"],
                         ids=["zeros", "magic only", "a digest out of hex digits"])
def test_a_user_block_without_a_valid_digest_is_refused(saved, plate_model, block):
    """Damage in the block cannot switch the check off: a file whose superblock follows a user
    block is read only with the digest of its bytes. Appending reads it too, and leaves it."""
    data = bytearray(saved.read_bytes())
    data[:USER_BLOCK] = block.ljust(USER_BLOCK, b"\0")
    saved.write_bytes(data)
    vault = OutcomeVault()
    append = lambda path: vault.save(path, plate_model.sim_deck, plate_model.mesh, plate_model.fes,  # noqa: E731
                                     {"again": plate_model.studies["static"]}, append=True)
    for read in (vault.list_models, vault.load, append):
        with pytest.raises(ValueError) as refused:
            read(saved)
        assert str(refused.value) == damage_message(saved)
    assert saved.read_bytes() == data


# Every damaged read of a batch runs in one child process, which prints per position what it got.
ONE_BATCH = """
import json, os, re, sys
import numpy as np
from vantle.services.outcome_vault import OutcomeVault

source, folder, changes, refused = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), sys.argv[4]
damaged_forms = sys.argv[5]
vault = OutcomeVault()

def content(path):
    found = [vault.list_models(path), vault.list_meshes(path), vault.read_project_attr(path),
             vault.read_model_setup(path)[0].to_dict()]
    for key, info in vault.list_studies(path).items():
        found += [key, info.study.to_dict(), info.n_steps, vault.read_vectors(path, key).tolist()]
    loaded = vault.load(path)
    found += [loaded.sim_deck.to_dict(), loaded.mesh_key, loaded.fes.ndof, loaded.mesh.ne]
    for key, stored in loaded.studies.items():
        result = stored.result
        found += [key, stored.study.to_dict(), repr(getattr(result, "eigenvalues", None)),
                  repr(getattr(result, "frequencies", None)), repr(getattr(result, "residual_norm", None))]
    return json.dumps(found, default=repr)

expected = content(source)
data = open(source, "rb").read()
for position, value in changes:
    path = os.path.join(folder, f"changed-{position}.h5")
    changed = bytearray(data)
    changed[position] = value
    open(path, "wb").write(changed)
    try:
        outcome = "same" if content(path) == expected else "DIFFERENT"
    except ValueError as error:
        said = str(error)
        told = [form.replace("@", re.escape(path)) for form in json.loads(damaged_forms)]
        outcome = ("refused" if said == refused.format(path) or any(re.fullmatch(form, said, re.S) for form in told)
                   else f"other: {error}")
    except Exception as error:
        outcome = f"other: {type(error).__name__}: {error}"
    print(position, outcome, flush=True)
    os.remove(path)
"""


# A read's refusal of a file with damaged parts (the part it took, then its intact parts and how
# to keep them), or of one that no part of can be read, as regular expressions ("@": the path).
DAMAGED_FORMS = [
    r".*; @ has damaged parts \(.*\); its intact parts read as before \(.*\)\. .*What is damaged cannot be "
    r"read: restore it from a copy of the file, or solve it again",
    r".*; no part of @ is intact \(damaged: .*\); restore the file from a copy, or save its models again",
    r"@ .*, so no part of it can be read \(OutcomeVault\.accept_changes refuses it too\); restore the file from "
    r"a copy, or save its models again",
    r"@ has changed since vantle saved it .*accepts it; (its record of the parts it was saved with is damaged|it "
    r"holds no record of the parts it was saved with .*), so whether a part was removed from it cannot be told",
]


def run_batches(source, folder, changes, batches=6, per_change=120):
    """Runs the changes in `batches` child processes at once, each in its own session. A batch
    hangs when it spends `per_change` seconds on one change (its start counts as one): it is
    killed with its group. So the limit follows the work, one change at a time, however long a
    busy machine takes for all of them (one takes well under a second on a quiet one). Returns
    {position: outcome} and the batches' failures."""
    size = -(-len(changes) // batches)
    running = []
    for start in range(0, len(changes), size):
        argv = [sys.executable, "-c", ONE_BATCH, str(source), str(folder),
                json.dumps(changes[start:start + size]), CHANGED, json.dumps(DAMAGED_FORMS)]
        errors = tempfile.TemporaryFile()
        child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=errors, start_new_session=True)
        running.append(SimpleNamespace(child=child, errors=errors, out=b"", hung=False,
                                       moved=time.monotonic()))
    with selectors.DefaultSelector() as selector:
        for batch in running:
            selector.register(batch.child.stdout, selectors.EVENT_READ, batch)
        while selector.get_map():
            now = time.monotonic()
            for key, _ in selector.select(timeout=1.0):
                batch, said = key.data, os.read(key.fd, 65536)
                batch.out += said
                batch.moved = now
                if not said:
                    selector.unregister(key.fileobj)
            for key in list(selector.get_map().values()):
                if now - key.data.moved > per_change:
                    os.killpg(key.data.child.pid, signal.SIGKILL)
                    key.data.hung = True
                    selector.unregister(key.fileobj)
    outcomes, failures = {}, []
    for batch in running:
        batch.child.wait()
        batch.child.stdout.close()
        batch.errors.seek(0)
        err = batch.errors.read().decode(errors="replace")
        batch.errors.close()
        lines = batch.out.decode().splitlines()
        if batch.hung:
            failures.append(f"a batch hung for {per_change} s after {lines[-1:]}")
        elif batch.child.returncode != 0:
            failures.append(f"a batch ended with {batch.child.returncode} after {lines[-1:]}: {err[-500:]}")
        for line in lines:
            position, outcome = line.split(" ", 1)
            outcomes[int(position)] = outcome
    return outcomes, failures


def test_every_single_byte_change_is_refused_or_reads_the_stored_content(saved, tmp_path):
    """A sample spread over the whole file: the user block, the superblock, HDF5's structure and
    attributes (the model's JSON among them), the mesh stream and the vectors. Changes at the
    positions that crashed listing (SIGSEGV) or spun for minutes in h5py's attribute reading are
    among them."""
    data = saved.read_bytes()
    rng = np.random.default_rng(7)
    spread = np.linspace(0, len(data) - 1, 200).astype(int).tolist()
    positions = sorted(set(spread) | set(range(0, 48)) | {USER_BLOCK + p for p in (849, 3136, 3408, 3488)})
    changes = [(p, int((data[p] + rng.integers(1, 256)) % 256)) for p in positions]
    changes.append((USER_BLOCK + 849, 0x1F))  # the listing's SIGSEGV in a file without the block
    positions = sorted(set(positions) | {USER_BLOCK + 849})
    folder = tmp_path / "changed"
    folder.mkdir()
    outcomes, failures = run_batches(saved, folder, changes)
    assert failures == []
    assert sorted(outcomes) == positions
    assert {p: o for p, o in outcomes.items() if o not in ("refused", "same")} == {}


@pytest.mark.parametrize("text, offset, value", [(b'"E": 210000000000.0', 6, b"9"),  # E 2.1e11 to 9.1e11
                                                 (b'"pressure": 1000.0', 2, b"q")],  # a key name changed
                         ids=["a digit of E", "a key name"])
def test_a_changed_model_text_is_refused_not_loaded_as_another_model(saved, text, offset, value):
    """The model's JSON has no checksum of its own: one changed digit loaded a plate 4.33 times
    stiffer, a changed key name fell back to its default, both without a word."""
    data = bytearray(saved.read_bytes())
    at = data.find(text)
    assert at > USER_BLOCK and data.find(text, at + 1) == -1
    data[at + offset:at + offset + 1] = value
    saved.write_bytes(data)
    for read in (OutcomeVault().read_model_setup, OutcomeVault().load_model, OutcomeVault().load):
        with pytest.raises(ValueError) as refused:
            read(saved)
        assert str(refused.value) == part_refused(saved, SIM_DECK_CHANGED.format(path=saved), ["model 'plate'"])


def read_by(read):
    before = bytes_read()
    read()
    return bytes_read() - before


@pytest.fixture
def padded(saved):
    """The saved plate with 8 MB of incompressible bytes beside its results, and where they are."""
    with edited(saved) as f:
        padding = f.create_dataset("padding", data=np.random.default_rng(1).integers(0, 256, 8 << 20, np.uint8))
        middle = padding.id.get_offset() + (4 << 20)
    return saved, middle


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="counts the bytes read on Linux")
def test_a_file_is_hashed_once_while_it_stays_as_it_was(padded):
    """Every read used to read and hash the whole file (and hold it in memory), so one row of a
    large file cost many times reading that row (docs/performance.md has the measurements). Now a
    file is streamed through the digest at its first read in a process, and read again unchanged
    only as far as the call needs."""
    path, middle = padded
    size = path.stat().st_size
    vault = OutcomeVault()
    assert read_by(lambda: vault.list_models(path)) >= size
    again = [read_by(lambda: read(path)) for read in (
        vault.list_models, vault.list_studies, lambda p: vault.read_vectors(p, "modes", [1]), OutcomeVault().load)]
    assert max(again) < size / 8, again

    # Changed in place with its modification time set back: its change time tells, and the digest refuses it.
    before = path.stat()
    with open(path, "r+b") as f:
        f.seek(middle)
        value = f.read(1)[0]
        f.seek(middle)
        f.write(bytes([value ^ 1]))
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert path.stat().st_size == size
    for _ in range(2):
        with pytest.raises(ValueError) as refused:
            vault.list_models(path)
        assert str(refused.value) == damage_message(path)


def plain_file_with_a_block(path, block):
    with h5py.File(path, "w", userblock_size=USER_BLOCK) as f:
        f["values"] = np.arange(3.0)
    data = bytearray(path.read_bytes())
    data[:len(block)] = block
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("block", [b"", b"notes of my own\n", b"exported for vantle-results, by hand\n",
                                   MAGIC[1:] + b"notes\n"],
                         ids=["zeros", "text", "text naming the format", "the magic's words"])
def test_a_plain_hdf5_file_with_a_user_block_of_its_own_is_not_a_result_file(plate_model, tmp_path, block):
    """It used to be refused as damaged (with the format's name in its block, until the block was
    judged whole and the name looked for after it); a result file whose block is damaged still is
    (above)."""
    path = plain_file_with_a_block(tmp_path / "plain.h5", block)
    data = path.read_bytes()
    vault = OutcomeVault()
    append = lambda path: vault.save(path, plate_model.sim_deck, plate_model.mesh, plate_model.fes,  # noqa: E731
                                     {"again": plate_model.studies["static"]}, append=True)
    for read in (vault.list_models, vault.load, append, OutcomeVault.accept_changes):
        with pytest.raises(ValueError) as refused:
            read(path)
        assert str(refused.value) == f"{path} is not a vantle result file"
    assert path.read_bytes() == data


def test_a_file_changed_on_purpose_is_read_again_once_its_changes_are_accepted(saved, plate_model):
    with h5py.File(saved, "a") as f:
        f.attrs["checked by"] = "a colleague"
    changed = saved.read_bytes()
    saved.chmod(0o640)
    vault = OutcomeVault()
    with pytest.raises(ValueError) as refused:
        vault.load(saved)
    assert str(refused.value) == damage_message(saved)

    assert OutcomeVault.accept_changes(saved) is None
    data = saved.read_bytes()
    assert data[USER_BLOCK:] == changed[USER_BLOCK:] and data[:USER_BLOCK] == user_block(data[USER_BLOCK:])
    assert saved.stat().st_mode & 0o777 == 0o640
    loaded = vault.load(saved)
    for stored, given in zip(loaded.studies["modes"].result.eigenvectors, plate_model.studies["modes"].result.eigenvectors):
        assert np.array_equal(stored.vec.FV().NumPy(), given.vec.FV().NumPy())
    with h5py.File(saved, "r") as f:
        assert f.attrs["checked by"] == "a colleague"
    vault.accept_changes(str(saved))  # an instance's call, with a text path: the same file again
    assert saved.read_bytes() == data


def change_at(text, offset, value):
    def change(data):
        at = data.find(text, USER_BLOCK) + offset
        data[at:at + 1] = value
    return change


def change_mesh(data):
    with h5py.File(io.BytesIO(bytes(data)), "r") as f:
        at = f["meshes/main"].id.get_offset() + 1000
    data[at] ^= 1


def change_row_value(data):
    """One value of row 1 of the modal vectors changed, written by HDF5 as a valid chunk: only the
    row's checksum tells."""
    image = io.BytesIO(bytes(data))
    with h5py.File(image, "r+") as f:
        f["models/plate/studies/modes/vectors"][1, 5] += 1e-9
    data[:] = image.getvalue()


def damage_chunk(data):
    """One byte in the middle of row 1's compressed chunk of the modal vectors flipped."""
    with h5py.File(io.BytesIO(bytes(data)), "r") as f:
        spot = f["models/plate/studies/modes/vectors"].id.get_chunk_info(1)
    data[spot.byte_offset + spot.size // 2] ^= 0xFF


MODES = "Study 'modes' of model 'plate' in {path} is damaged: "
MESH_DAMAGED = "Mesh 'main' in {path} is damaged: its stream does not match its checksum, so it is not read"
SIGNAL_11 = "reading it ended the process that read it (signal 11), as damage in a file can"


@pytest.mark.parametrize("change, fault, damaged", [
    (change_mesh, MESH_DAMAGED, "mesh 'main'"),
    # Both used to be accepted, sealing a file that every read then refused.
    (change_row_value, MODES + "row 1 of its vectors does not match its checksum", "study 'modes' of model 'plate'"),
    (damage_chunk, MODES + "row 1 of its vectors does not decompress", "study 'modes' of model 'plate'"),
    (change_at(b'"E": 210000000000.0', 7, b"}"), SIM_DECK_CHANGED, "model 'plate'"),
    # A file with vantle's marker and records whose format's name changed is a damaged result file.
    (change_at(b"vantle-results", 0, b"V"), '{path} is damaged: its "format" does not match the checksum of its record',
     None),
    # A change of HDF5's structure that ends the reading process (SIGSEGV) in HDF5's parser.
    (change_at(b"\x89HDF", 849, b"\x1f"), "{path} is not accepted: " + SIGNAL_11, None),
], ids=["a mesh stream", "a value of a row", "a compressed chunk", "a model's text", "the format's name",
        "HDF5's structure"])
def test_accepting_refuses_what_a_read_would_refuse_in_a_child_process(saved, change, fault, damaged):
    """accept_changes refuses what a load would refuse; a read of the file names the damaged part
    and keeps the intact ones readable, or, where no part can be read, says so and what to do."""
    data = bytearray(saved.read_bytes())
    change(data)
    saved.write_bytes(data)
    fault = fault.format(path=saved)
    with pytest.raises(ValueError) as refused:
        OutcomeVault.accept_changes(saved)
    accepted = fault if fault.startswith(str(saved)) else f"{saved} is not accepted: {fault}"
    assert str(refused.value).startswith(accepted)
    assert saved.read_bytes() == data
    with pytest.raises(ValueError) as refused:
        OutcomeVault().load(saved)
    if damaged:
        assert str(refused.value) == part_refused(saved, fault, [damaged])
    else:
        reason = f"{saved} is damaged: {SIGNAL_11}" if "signal" in fault else fault
        assert str(refused.value) == WHOLE_REFUSED.format(reason=reason)


def test_accepting_leaves_a_file_without_a_digest_as_it_is(saved, tmp_path):
    """A file written before the digest is read as it is: there is nothing to accept."""
    older = older_copy(saved, tmp_path / "older.h5")
    data = older.read_bytes()
    OutcomeVault.accept_changes(older)
    assert older.read_bytes() == data
    with pytest.raises(FileNotFoundError) as missing:
        OutcomeVault.accept_changes(tmp_path / "missing.h5")
    assert missing.value.filename == str(tmp_path / "missing.h5")  # not its bare name


# What the path names may change during accept_changes: its folder swapped for another, a link at
# it retargeted, a link put in the file's place, the file written in place. The child process runs
# each call with the change made at one stage of it (just before the file is opened in its folder,
# just before the check's child starts, once it has ended, once the sealed copy is written and
# synced), through the calls it makes there, and prints what the call gave.
SWAPPED_ACCEPT = textwrap.dedent(
    """
    import json, os, subprocess, sys
    from vantle.services.outcome_vault import OutcomeVault

    OutcomeVault.accept_changes(sys.argv[1])  # the check's interpreter is chosen here, once
    real_popen, real_fsync, real_open = subprocess.Popen, os.fsync, os.open
    stage, armed = None, []

    def change(at):
        if stage == at and armed:
            for step in armed.pop():
                if step[0] == "rename":
                    os.rename(step[1], step[2])
                elif step[0] == "link":
                    os.symlink(step[1], step[2] + ".new")
                    os.replace(step[2] + ".new", step[2])
                else:
                    with open(step[1], "ab") as f:
                        f.write(b"written meanwhile")

    class Popen(real_popen):
        def __init__(self, *args, **kwargs):
            change("before the check")
            super().__init__(*args, **kwargs)

        # Set once the child was collected, its output read: the moment the check has ended.
        @property
        def returncode(self):
            return self.__dict__.get("ended")

        @returncode.setter
        def returncode(self, code):
            self.__dict__["ended"] = code
            if code is not None:
                change("after the check")

    def fsync(fd):
        real_fsync(fd)
        change("before the rename")

    def open_in_folder(path, *args, **kwargs):
        if "dir_fd" in kwargs:
            change("before the open")
        return real_open(path, *args, **kwargs)

    subprocess.Popen, os.fsync, os.open = Popen, fsync, open_in_folder
    for path, stage, steps in json.loads(sys.argv[2]):
        armed.append(steps)
        try:
            OutcomeVault.accept_changes(path)
            print("accepted", end="")
        except Exception as error:
            print(type(error).__name__, error, end="")
        print("" if armed else " (changed)")
        armed.clear()
    """
)

MOVED = ("ValueError {path} is not accepted: the path changed during the call (it no longer names the file that "
         "was checked, in the folder it was in), so every file is left as it was (changed)")
WRITTEN = ("ValueError {path} changed while vantle was reading it (another program writing to it), so it is not "
           "read (changed)")
REFUSED = ("ValueError {path} is not accepted: " + MODES + "row 1 of its vectors does not match its checksum"
           + KEEP_REST + " (changed)")
STAGES = ["before the check", "after the check", "before the rename"]


def files_under(folder):
    """The bytes of every regular file under `folder` (links not followed), in order."""
    return sorted(p.read_bytes() for p in folder.rglob("*") if p.is_file() and not p.is_symlink())


def moved_folder(case, first, second):
    """`case`/now/plate.h5 holds `first`; the change puts the folder holding `second` there."""
    for name, data in (("now", first), ("other", second)):
        (case / name).mkdir()
        (case / name / "plate.h5").write_bytes(data)
    return case / "now" / "plate.h5", [["rename", str(case / "now"), str(case / "was")],
                                       ["rename", str(case / "other"), str(case / "now")]]


def renamed_folder(case, first, second):
    """`case`/now/plate.h5 holds `first`; the change renames the folder, and nothing takes its place."""
    (case / "now").mkdir()
    (case / "now" / "plate.h5").write_bytes(first)
    return case / "now" / "plate.h5", [["rename", str(case / "now"), str(case / "was")]]


def replaced_whole(case, first, second):
    """`case`/plate.h5 holds `first`; the change moves it aside and renames a file holding `second`
    over the path, as a writer that keeps the old version does."""
    (case / "b").mkdir()
    (case / "b" / "plate.h5").write_bytes(second)
    (case / "plate.h5").write_bytes(first)
    return case / "plate.h5", [["rename", str(case / "plate.h5"), str(case / "was.h5")],
                               ["rename", str(case / "b" / "plate.h5"), str(case / "plate.h5")]]


def retargeted_link(case, first, second):
    """`case`/plate.h5 is a link to a file holding `first`; the change points it at one holding `second`."""
    for name, data in (("a", first), ("b", second)):
        (case / name).mkdir()
        (case / name / "plate.h5").write_bytes(data)
    (case / "plate.h5").symlink_to(case / "a" / "plate.h5")
    return case / "plate.h5", [["link", str(case / "b" / "plate.h5"), str(case / "plate.h5")]]


def linked_name(case, first, second):
    """`case`/plate.h5 holds `first`; the change moves it aside and puts a link to a file holding
    `second` in its place."""
    (case / "b").mkdir()
    (case / "b" / "plate.h5").write_bytes(second)
    (case / "plate.h5").write_bytes(first)
    return case / "plate.h5", [["rename", str(case / "plate.h5"), str(case / "was.h5")],
                               ["link", str(case / "b" / "plate.h5"), str(case / "plate.h5")]]


def written_in_place(case, first, second):
    """`case`/plate.h5 holds `first`; the change appends to it."""
    (case / "plate.h5").write_bytes(first)
    return case / "plate.h5", [["append", str(case / "plate.h5")]]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux folders and links")
@pytest.mark.parametrize("make, cases", [
    (moved_folder, [("damaged", "before the check", REFUSED)] + [("changed", stage, MOVED) for stage in STAGES]),
    (renamed_folder, [("changed", stage, MOVED) for stage in STAGES]),
    (replaced_whole, [("changed", stage, MOVED) for stage in STAGES]),
    (retargeted_link, [("damaged", "before the check", REFUSED)] + [("changed", stage, MOVED) for stage in STAGES]),
    (linked_name, [("changed", "before the open", MOVED)]),
    (written_in_place, [("changed", stage, WRITTEN) for stage in STAGES[1:]]),
], ids=["a folder swapped", "a folder renamed", "the file replaced whole", "a link retargeted", "a link in the file's place", "the file written in place"])
def test_accepting_seals_only_the_file_it_checked_while_the_path_still_names_it(saved, tmp_path, make, cases):
    """The check used to read whatever the path named when its child opened it, and the copy of the
    file opened first replaced whatever the path named at the end: a good file swapped in was
    replaced by the damaged file's bytes, sealed. Now the child checks the open file, and the copy
    replaces it only while the path still names it in its folder; every file stays as it was."""
    with h5py.File(saved, "a") as f:
        f.attrs["checked by"] = "a colleague"
    changed = saved.read_bytes()
    damaged = bytearray(changed)
    change_row_value(damaged)
    with h5py.File(saved, "a") as f:
        f.attrs["checked by"] = "another colleague"
    other = saved.read_bytes()
    warm_up = tmp_path / "warm-up.h5"
    warm_up.write_bytes(other)
    runs, expected = [], []
    for i, (first, stage, outcome) in enumerate(cases):
        case = tmp_path / f"case{i}"
        case.mkdir()
        path, steps = make(case, bytes({"changed": changed, "damaged": damaged}[first]), other)
        runs.append([str(path), stage, steps])
        expected.append((case, files_under(case), outcome.format(path=path)))
    done = run_alone([sys.executable, "-c", SWAPPED_ACCEPT, str(warm_up), json.dumps(runs)], timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == [outcome for _, _, outcome in expected]
    for case, files, _ in expected:
        if make is written_in_place:
            files = [data + b"written meanwhile" for data in files]
        assert files_under(case) == files


# A front end that embeds Python has its own program as sys.executable (here /bin/false): the
# check of a changed file runs in the running Python's own interpreter, or, where there is none,
# the file is refused and left as it is (checking it in the host would let a damaged file end
# it). Each case runs in a host of its own.
EMBEDDED_ACCEPT = textwrap.dedent(
    """
    import sys
    {setup}
    from vantle.services.outcome_vault import OutcomeVault

    for path in sys.argv[1:]:
        try:
            OutcomeVault.accept_changes(path)
            print("accepted", OutcomeVault().list_models(path))
        except Exception as error:
            print("refused", type(error).__name__, error)
    """
)

NO_INTERPRETER = ("{path} is not accepted: checking it needs a Python interpreter to read it in a process of its "
                  "own (a damaged file can end the process that reads it), and none was found (tried /bin/false "
                  "(exit status 1), /nonexistent/python/bin/python{v.major}.{v.minor} ([Errno 2] No such file or "
                  "directory: '/nonexistent/python/bin/python{v.major}.{v.minor}')); the file is left as it is, and "
                  "the next call looks for an interpreter again")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux paths")
@pytest.mark.parametrize("setup, outcomes", [
    ("sys.executable = sys._base_executable = '/bin/false'",
     ["accepted ['plate']", "refused ValueError {crashing} is not accepted: reading it ended the process that read it "
                            "(signal 11), as damage in a file can"]),
    ("sys.executable = sys._base_executable = '/bin/false'; sys.prefix = sys.base_prefix = '/nonexistent/python'",
     [f"refused RuntimeError {NO_INTERPRETER}".format(path="{changed}", v=sys.version_info),
      f"refused RuntimeError {NO_INTERPRETER}".format(path="{crashing}", v=sys.version_info)]),
], ids=["a real interpreter", "none"])
def test_an_embedded_host_accepts_changes_only_with_a_real_interpreter(saved, tmp_path, setup, outcomes):
    """It used to run the check with sys.executable: the host's own program, which failed it (or,
    a front end's window, would have been given up after 300 s)."""
    changed, crashing = saved, tmp_path / "crashing.h5"
    with h5py.File(changed, "a") as f:
        f.attrs["checked by"] = "a colleague"
    data = bytearray(changed.read_bytes())
    change_at(b"\x89HDF", 849, b"\x1f")(data)  # SIGSEGV in HDF5's parser
    crashing.write_bytes(data)
    done = run_alone([sys.executable, "-c", EMBEDDED_ACCEPT.format(setup=setup), str(changed), str(crashing)])
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == [o.format(changed=changed, crashing=crashing) for o in outcomes]
    assert crashing.read_bytes() == data


def damaged_model_text(data):
    """The plate's E changed from 2.1e11 to 9.1e11: HDF5 reads it, so it would load another model."""
    change_at(b'"E": 210000000000.0', 6, b"9")(data)


def opened_file(path):
    return open(path, "rb")


def bytes_stream(path):
    return io.BytesIO(path.read_bytes())


@pytest.mark.parametrize("opened", [bytes_stream, opened_file], ids=["BytesIO", "open file"])
def test_a_file_object_is_verified_as_the_file_at_a_path_is(saved, plate_model, opened):
    """A file object went straight to HDF5 without the digest: a damaged one loaded another model
    (or, damaged in its structure or mesh stream, could end the process)."""
    vault = OutcomeVault()
    with opened(saved) as good:
        assert vault.list_models(good) == ["plate"]
        assert vault.load(good).sim_deck.to_dict() == plate_model.sim_deck.to_dict()
        assert vault.read_vectors(good, "modes", [1]).shape == (1, plate_model.fes.ndof)
    data = bytearray(saved.read_bytes())
    damaged_model_text(data)
    saved.write_bytes(data)
    with opened(saved) as damaged:
        for read in (vault.list_models, vault.load, vault.read_model_setup):
            with pytest.raises(ValueError) as refused:
                read(damaged)
            assert str(refused.value) == damage_message(damaged)


def pipe_end(path):
    """The reading end of a pipe whose writer has ended."""
    read, write = os.pipe()
    os.close(write)
    return open(read, "rb")


@pytest.mark.parametrize("opened, reason", [
    (pipe_end, "cannot seek"),
    (lambda path: open(path, "r"), "reads text, not bytes"),
], ids=["a pipe", "a text file"])
def test_a_file_object_that_cannot_be_verified_is_refused(saved, opened, reason):
    with opened(saved) as given:
        with pytest.raises(TypeError) as refused:
            OutcomeVault().list_models(given)
        assert str(refused.value) == (f"path: {given!r} cannot be read as a result file: a file object must read "
                                      f"bytes and be able to seek, and this one {reason}")


def test_results_are_saved_and_accepted_only_at_a_path(saved, plate_model):
    """They were refused before too, with pathlib's or os's own TypeError: a result file is
    replaced in one step by a file written beside it, which a file object does not have."""
    vault = OutcomeVault()
    data = saved.read_bytes()
    writes = [
        ("save", lambda given: vault.save(given, plate_model.sim_deck, plate_model.mesh, plate_model.fes, {})),
        ("save", lambda given: vault.save(given, plate_model.sim_deck, plate_model.mesh, plate_model.fes,
                                          {"again": plate_model.studies["static"]}, append=True)),
        ("save_models", lambda given: vault.save_models(given, None, {}, project=object())),
        ("accept_changes", OutcomeVault.accept_changes),
    ]
    for name, write in writes:
        given = io.BytesIO(data)
        with pytest.raises(TypeError) as refused:
            write(given)
        assert str(refused.value) == (f"path: {given!r} is a file object; {name} writes the result file at a path "
                                      "(text or a path object)")
        assert given.getvalue() == data


# Stands in for h5py in the check's child only (its first argument is the file): it says who it
# is and waits, as a check that never ends would; anywhere else it is the real h5py.
SLOW_H5PY = textwrap.dedent(
    """
    import importlib, os, sys, time
    here = os.path.dirname(os.path.abspath(__file__))
    if len(sys.argv) > 1 and sys.argv[1].endswith(".h5"):
        with open(os.path.join(here, "check.pid"), "w") as f:
            f.write(str(os.getpid()))
        time.sleep(300)
    sys.path.remove(here)
    del sys.modules["h5py"]
    sys.modules["h5py"] = importlib.import_module("h5py")
    """
)

ACCEPT_HOST = textwrap.dedent(
    """
    import sys
    import h5py  # the real one, before the stand-in is on the path
    from vantle.services.outcome_vault import OutcomeVault
    sys.path.insert(0, sys.argv[2])
    OutcomeVault.accept_changes(sys.argv[1])
    """
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the parent-death signal")
def test_the_check_of_accepted_changes_ends_with_its_host(saved, tmp_path):
    """The check runs in a session of its own, so only the parent-death signal ends it with a host
    that is killed while it waits; the file is left as it was."""
    with h5py.File(saved, "a") as f:
        f.attrs["checked by"] = "a colleague"
    before = saved.read_bytes()
    stand_in = tmp_path / "stand_in"
    stand_in.mkdir()
    (stand_in / "h5py.py").write_text(SLOW_H5PY)
    pid_file = stand_in / "check.pid"
    host = subprocess.Popen([sys.executable, "-c", ACCEPT_HOST, str(saved), str(stand_in)],
                            start_new_session=True, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check = None
    try:
        assert wait_until(lambda: pid_file.exists() and pid_file.read_text(), 120), "no check"
        check = int(pid_file.read_text())
        os.kill(host.pid, signal.SIGKILL)
        host.wait()
        assert wait_until(lambda: not alive(check), 5), "the check outlived its host"
    finally:
        if host.poll() is None:
            os.killpg(host.pid, signal.SIGKILL)
            host.wait()
        if check is not None and alive(check):
            os.kill(check, signal.SIGKILL)
    assert saved.read_bytes() == before


def wait_until(condition, seconds):
    import time

    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def alive(pid):
    """Whether `pid` runs (a zombie, ended but not yet waited for by its new parent, does not)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False
