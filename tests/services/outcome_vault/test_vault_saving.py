"""Saving and appending write the result file into its temporary file: the bytes and the digest
are those the file had when it was built in memory, a failure or an interrupt anywhere leaves the
original byte for byte, and a file another program changes meanwhile is left as it is."""
import datetime
import io
import json
import os
import sys

import h5py
import ngsolve as ngs
import numpy as np
import pytest

from vantle.models.run_outcome import ModalResult
from vantle.models.study import Study
from vantle.services.outcome_vault import OutcomeVault, StoredStudy

from .conftest import USER_BLOCK, seal_records, user_block

TESTS = os.path.dirname(__file__)
CHANGING = "{} changed while vantle was reading it (another program writing to it), so it is not read"
NOT_SAVED = ("{} was not saved: another program changed the file while vantle was writing its new version, so "
             "the file is left as that program left it")


def save(path, model, studies, **kwargs):
    OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, studies, **kwargs)
    return path


def snapshot(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()}


def assert_sealed(path):
    """The user block holds the digest of the file's bytes, computed here as the format says."""
    data = path.read_bytes()
    assert data[:USER_BLOCK] == user_block(data[USER_BLOCK:])


class FixedClock(datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        return cls(2026, 12, 15, 7, 0, tzinfo=tz)


def built_in_memory(model, studies):
    """The file as a save built it before: the vault's writers on h5py over an in-memory stream
    with a 512-byte user block, the records of its parts, then the digest of the bytes after the
    block."""
    buffer = io.BytesIO()
    with h5py.File(buffer, "w", userblock_size=USER_BLOCK) as f:
        OutcomeVault._write_header(f, None)
        OutcomeVault._write_mesh(f.create_group("meshes"), "main", model.mesh)
        group = f.create_group("models").create_group(model.sim_deck.name)
        OutcomeVault._write_model(group, model.sim_deck, model.fes, "main")
        arrays = {key: np.asarray(OutcomeVault._result_vectors(key, stored.result, model.fes))
                  for key, stored in studies.items()}
        OutcomeVault._write_studies(group.create_group("studies"), studies, arrays, False)
        seal_records(f)
    data = bytearray(buffer.getvalue())
    data[:USER_BLOCK] = user_block(bytes(data[USER_BLOCK:]))
    return bytes(data)


def stored_rows(path):
    vault = OutcomeVault()
    return {key: vault.read_vectors(path, key) for key in vault.list_studies(path)}


def test_a_save_writes_the_bytes_the_file_held_in_memory(plate_model, tmp_path, monkeypatch):
    """Same format, same layout, same digest: a file saved before and one saved now are the same
    bytes, each read by the other's reader (plain h5py for an older vantle)."""
    monkeypatch.setattr(datetime, "datetime", FixedClock)
    before = tmp_path / "before.h5"
    before.write_bytes(built_in_memory(plate_model, plate_model.studies))
    now = save(tmp_path / "now.h5", plate_model, plate_model.studies)
    assert now.read_bytes() == before.read_bytes()
    assert_sealed(now)
    with h5py.File(now, "r") as f:
        assert f.userblock_size == USER_BLOCK and f.attrs["created"] == "2026-12-15T07:00:00+00:00"
    rows = stored_rows(before)
    assert set(rows) == {"static", "modes", "sweep"}
    for key, values in stored_rows(now).items():
        assert np.array_equal(values, rows[key])
    # An append to the file saved before seals the new bytes as a save does.
    save(before, plate_model, {"again": plate_model.studies["static"]}, append=True)
    assert_sealed(before)
    assert np.array_equal(OutcomeVault().read_vectors(before, "again"), rows["static"])


def test_the_rows_handed_to_the_writers_are_the_grid_functions_own_values(plate_model):
    """A save deflates each row from its grid function: no table of all rows is made."""
    modes = plate_model.studies["modes"].result
    rows = OutcomeVault._result_vectors("modes", modes, plate_model.fes)
    n = len(modes.eigenvectors)
    assert (rows.shape, rows.dtype, rows.size, rows.ndim, len(rows)) == (
        (n, plate_model.fes.ndof), np.float64, n * plate_model.fes.ndof, 2, n)
    values = [gf.vec.FV().NumPy() for gf in modes.eigenvectors]
    assert all(np.shares_memory(row, value) for row, value in zip(rows, values))
    assert np.shares_memory(rows[1], values[1])
    table = np.asarray(rows)
    assert np.array_equal(table, values) and not np.shares_memory(table, values[0])
    assert np.array_equal(rows[1:, :3], table[1:, :3])
    with pytest.raises(ValueError, match="one array of them is a copy"):
        np.array(rows, copy=False)


def random_modes(fes, count, seed):
    """Rows of random values, which do not deflate."""
    rng = np.random.default_rng(seed)
    gfs = []
    for _ in range(count):
        gf = ngs.GridFunction(fes)
        gf.vec.FV().NumPy()[:] = rng.standard_normal(fes.ndof)
        gfs.append(gf)
    result = ModalResult(eigenvalues=[float(k) for k in range(count)], eigenvectors=gfs, num_converged=count)
    return StoredStudy(Study(name="modes"), result)


@pytest.mark.parametrize("appended", ["new study", "stored study replaced"])
def test_an_append_to_a_file_of_many_blocks_seals_every_byte(plate_model, tmp_path, appended):
    """An append hashes again only the blocks HDF5 wrote to; the digest is still that of every
    byte of the new file, here one of about 14 MiB (several 4 MiB digest blocks)."""
    fes = ngs.L2(plate_model.mesh, order=60)  # rows of 300 kB
    count = 14 * (4 << 20) // (8 * fes.ndof)
    studies = {"big": random_modes(fes, count, 0), "small": random_modes(fes, 2, 1)}
    vault, path = OutcomeVault(), tmp_path / "big.h5"
    vault.save(path, plate_model.sim_deck, plate_model.mesh, fes, studies)
    assert path.stat().st_size > 3 * (4 << 20)
    key, study = ("more", random_modes(fes, 3, 2)) if appended == "new study" else (
        "big", random_modes(fes, count // 2, 3))
    vault.save(path, plate_model.sim_deck, plate_model.mesh, fes, {key: study}, append=True, overwrite=True)
    assert_sealed(path)
    studies[key] = study
    rows = stored_rows(path)
    assert set(rows) == set(studies)
    for name, stored in studies.items():
        assert np.array_equal(rows[name], [gf.vec.FV().NumPy() for gf in stored.result.eigenvectors])


# Each case saves or appends in a folder of its own, with os.write (every write of the file) or
# zlib.compress (deflating a row, in a worker thread) failing at one call; the child prints what
# each operation raised. The calls are counted first on a copy.
FAULTS = """
import errno, json, os, shutil, sys, zlib
sys.path.insert(0, {tests!r})
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
real = {{"write": os.write, "compress": zlib.compress}}

def operation(path, append):
    OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, {{"modes": model.studies["modes"]}},
                        append=append, overwrite=True)

def patched(name, fail_at, error):
    calls = []
    def call(*args, **kwargs):
        calls.append(1)
        if len(calls) == fail_at:
            raise error
        return real[name](*args, **kwargs)
    setattr(os if name == "write" else zlib, name, call)
    return calls

said = {{}}
for case in {cases!r}:
    folder, append, name, where, kind = case["folder"], case["append"], case["name"], case["where"], case["kind"]
    probe = os.path.join(folder, "probe")
    os.mkdir(probe)
    shutil.copy(os.path.join(folder, "r.h5"), probe)
    calls = patched(name, 0, None)
    operation(os.path.join(probe, "r.h5"), append)
    shutil.rmtree(probe)
    fail_at = {{"first": 1, "mid-way": max(1, len(calls) // 2), "last": len(calls)}}[where]
    error = OSError(errno.ENOSPC, "No space left on device") if kind == "ENOSPC" else KeyboardInterrupt()
    patched(name, fail_at, error)
    try:
        operation(os.path.join(folder, "r.h5"), append)
        said[folder] = ["saved"]
    except (OSError, KeyboardInterrupt) as raised:
        said[folder] = [type(raised).__name__, getattr(raised, "errno", None), getattr(raised, "filename", None)]
    finally:
        os.write, zlib.compress = real["write"], real["compress"]
print(json.dumps(said))
"""

FAULT_CASES = [  # where it fails, in which call, what is raised
    ("a write", "first", "ENOSPC"),
    ("a write", "mid-way", "ENOSPC"),
    ("a write", "last", "ENOSPC"),  # the digest's user block
    ("a write", "mid-way", "interrupt"),
    ("deflating a row", "mid-way", "interrupt"),
]


@pytest.fixture(scope="module")
def faults(plate_model, tmp_path_factory, run_child):
    """Every case of FAULT_CASES, saving and appending, run in one child process: the folder of
    each case as it was before, and what the operation raised."""
    cases, folders = [], {}
    for append in (False, True):
        for where, when, kind in FAULT_CASES:
            folder = tmp_path_factory.mktemp("fault")
            save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
            folders[append, where, when, kind] = folder, snapshot(folder)
            cases.append({"folder": str(folder), "append": append, "where": when, "kind": kind,
                          "name": "write" if where == "a write" else "compress"})
    said = json.loads(run_child(FAULTS.format(tests=TESTS, cases=cases), timeout=300))
    return {key: (folder, before, said[str(folder)]) for key, (folder, before) in folders.items()}


@pytest.mark.parametrize("where, when, kind", FAULT_CASES)
@pytest.mark.parametrize("append", [False, True], ids=["save", "append"])
def test_a_failure_or_interrupt_anywhere_leaves_the_original_byte_for_byte(faults, append, where, when, kind):
    """HDF5 writes through a file object whose writes never fail: a full disk (ENOSPC) is raised
    once HDF5 has closed the file, naming the path, an interrupt as itself; the temporary file
    is removed either way."""
    import errno

    folder, before, said = faults[append, where, when, kind]
    if kind == "ENOSPC":
        assert said == ["OSError", errno.ENOSPC, str(folder / "r.h5")]
    else:
        assert said == ["KeyboardInterrupt", None, None]
    assert snapshot(folder) == before


def other_program(kind, path):
    """What another program does to the file while vantle writes its new version."""
    if kind == "writes into it":
        with open(path, "r+b") as f:
            f.seek(100)
            f.write(b"\xff")
    elif kind == "replaces it":
        new = path.with_name("other.tmp")
        new.write_bytes(b"another program's file")
        os.replace(new, path)
    else:  # creates it
        path.write_bytes(b"another program's file")


@pytest.mark.parametrize("append, kind", [(False, "writes into it"), (False, "replaces it"), (False, "creates it"),
                                          (True, "writes into it"), (True, "replaces it")])
def test_a_file_another_program_changes_during_a_save_is_left_as_it_left_it(plate_model, tmp_path, append, kind):
    path = tmp_path / "r.h5"
    if kind != "creates it":
        save(path, plate_model, {"static": plate_model.studies["static"]})
    left = []

    class Meddled(OutcomeVault):
        @staticmethod
        def _write_studies(group, studies, arrays, overwrite):
            other_program(kind, path)
            left.append(path.read_bytes())
            OutcomeVault._write_studies(group, studies, arrays, overwrite)

    with pytest.raises(ValueError) as refused:
        Meddled().save(path, plate_model.sim_deck, plate_model.mesh, plate_model.fes,
                       {"modes": plate_model.studies["modes"]}, append=append)
    assert str(refused.value) == NOT_SAVED.format(path)
    assert snapshot(tmp_path) == {"r.h5": left[0]}


@pytest.mark.skipif(not hasattr(os, "pread"), reason="the copy reads its blocks with os.pread")
def test_an_append_verifies_the_bytes_it_copies(plate_model, tmp_path, monkeypatch):
    """An append seals only bytes it checked: a damaged file, or one written while it is copied,
    is refused and left as it is."""
    path = save(tmp_path / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    data = bytearray(path.read_bytes())
    data[-200] ^= 1
    path.write_bytes(data)
    append = lambda: save(path, plate_model, {"modes": plate_model.studies["modes"]}, append=True)  # noqa: E731
    with pytest.raises(ValueError) as refused:
        append()
    # The read's refusal names the damaged part; the append's names it too, and refuses the file.
    with pytest.raises(ValueError) as read:
        OutcomeVault().load(path)
    assert str(refused.value).startswith(f"{path} has changed since vantle saved it (damage, or another program")
    assert str(read.value).split("; ", 1)[1] == str(refused.value).split("; ", 1)[1]
    assert snapshot(tmp_path) == {"r.h5": bytes(data)}

    data[-200] ^= 1
    path.write_bytes(data)
    real_pread, reads = os.pread, []

    def pread(fd, n, offset):  # another program writes into the file while its blocks are copied
        reads.append(offset)
        if offset >= USER_BLOCK and len(reads) == 2:
            other_program("writes into it", path)
        return real_pread(fd, n, offset)

    monkeypatch.setattr(os, "pread", pread)
    with pytest.raises(ValueError) as refused:
        append()
    assert str(refused.value) == CHANGING.format(path)
    data[100] = 0xFF
    assert snapshot(tmp_path) == {"r.h5": bytes(data)}


THREADS = """
import errno, json, os, sys, threading
sys.path.insert(0, {tests!r})
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
folder = {folder!r}
real_write = os.write

def write(fd, data):  # the disk of "full.h5" is full; the others have room
    if os.readlink(f"/proc/self/fd/{{fd}}").startswith(os.path.join(folder, ".full.h5")):
        raise OSError(errno.ENOSPC, "No space left on device")
    return real_write(fd, data)

os.write = write
said = {{}}

def run(name):
    path = os.path.join(folder, name)
    try:
        for round in range(3):
            OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, {{"static": model.studies["static"]}})
            OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes,
                                {{"modes": model.studies["modes"], "sweep": model.studies["sweep"]}}, append=True)
        said[name] = "saved"
    except OSError as error:
        said[name] = [error.errno, error.filename]

threads = [threading.Thread(target=run, args=(name,)) for name in ("a.h5", "b.h5", "full.h5")]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
saved = {{"static": [model.studies["static"].result.gridfunction.vec.FV().NumPy().tolist()],
         "modes": [gf.vec.FV().NumPy().tolist() for gf in model.studies["modes"].result.eigenvectors]}}
print(json.dumps({{"said": said, "saved": saved}}))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="names open files through /proc")
def test_threads_save_and_append_to_their_own_files_at_once(plate_model, tmp_path, run_child):
    """Each save stops on its own file's failure only: a thread whose disk is full fails while
    two others save and append, and every file is whole."""
    import errno

    full = save(tmp_path / "full.h5", plate_model, {"static": plate_model.studies["static"]})
    before = full.read_bytes()
    told = json.loads(run_child(THREADS.format(tests=TESTS, folder=str(tmp_path)), timeout=300))
    assert told["said"] == {"a.h5": "saved", "b.h5": "saved", "full.h5": [errno.ENOSPC, str(full)]}
    assert full.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.h5", "b.h5", "full.h5"]
    # What the child solved and saved: a solve in another process (this one's fixture, made after
    # other tests changed its threads) may differ from it in the last bits.
    expected = {key: np.array(rows) for key, rows in told["saved"].items()}
    for name in ("a.h5", "b.h5"):
        assert_sealed(tmp_path / name)
        rows = stored_rows(tmp_path / name)
        assert set(rows) == {"static", "modes", "sweep"}
        for key, values in expected.items():
            assert np.array_equal(rows[key], values)
