"""The digest of the whole file in its user block: written with the finished bytes, verified by
every read before HDF5 parses anything. One changed byte anywhere is refused (it used to crash or
hang the process in HDF5's own parser, or to load another model without a word); files written
before the digest are read as they were."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

from vantle.services.outcome_vault import OutcomeVault

from .conftest import USER_BLOCK, user_block

TESTS = os.path.dirname(__file__)


def damage_message(path):
    return f"{path} is damaged: its bytes do not match the checksum it was saved with, so it is not read"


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


@pytest.mark.parametrize("block", [b"", b"\x89vantle-results\r\n\x1a\n"], ids=["zeros", "magic only"])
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
import json, os, sys
import numpy as np
from vantle.services.outcome_vault import OutcomeVault

source, folder, changes = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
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
        refused = f"{path} is damaged: its bytes do not match the checksum it was saved with, so it is not read"
        outcome = "refused" if str(error) == refused else f"other: {error}"
    except Exception as error:
        outcome = f"other: {type(error).__name__}: {error}"
    print(position, outcome, flush=True)
    os.remove(path)
"""


def run_batches(source, folder, changes, batches=6, timeout=180):
    """Runs the changes in `batches` child processes at once, each in its own session; a batch that
    hangs is killed with its group. Returns {position: outcome} and the batches' failures."""
    size = -(-len(changes) // batches)
    children = []
    for start in range(0, len(changes), size):
        argv = [sys.executable, "-c", ONE_BATCH, str(source), str(folder),
                json.dumps(changes[start:start + size])]
        children.append(subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                         start_new_session=True))
    outcomes, failures = {}, []
    for child in children:
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            out, err = child.communicate()
            failures.append(f"a batch hung after {out.splitlines()[-1:]}")
        else:
            if child.returncode != 0:
                failures.append(f"a batch ended with {child.returncode} after {out.splitlines()[-1:]}: {err[-500:]}")
        for line in out.splitlines():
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
        assert str(refused.value) == damage_message(saved)
