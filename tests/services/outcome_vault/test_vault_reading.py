"""Loading, listing and partial reads of result files, and the messages of reading."""
import json
import os
import re
import sys

import h5py
import ngsolve as ngs
import numpy as np
import pytest

from vantle.enums import StudyType
from vantle.models.run_outcome import ModalResult, StaticResult
from vantle.models.sim_portfolio import SimPortfolio
from vantle.models.study import Study
from vantle.services.outcome_vault import OutcomeVault, StoredModel, StoredStudy, StoredStudyInfo

from ...conftest import run_alone
from .conftest import edited, reseal

CHANGING = "{} changed while vantle was reading it (another program writing to it), so it is not read"


@pytest.fixture
def plate_file(plate_model, tmp_path):
    path = tmp_path / "plate.h5"
    OutcomeVault().save(path, plate_model.sim_deck, plate_model.mesh, plate_model.fes, plate_model.studies)
    return path


@pytest.fixture
def two_models(plate_model, second_plate, tmp_path):
    path = tmp_path / "two.h5"
    OutcomeVault().save_models(path, plate_model.mesh, {
        "b": StoredModel(plate_model.sim_deck, plate_model.fes, plate_model.studies),
        "a": StoredModel(second_plate.sim_deck, second_plate.fes),
    }, project=SimPortfolio(name="two"))
    return path


def vectors(result):
    gfs = (result.eigenvectors if isinstance(result, ModalResult)
           else [result.gridfunction] if isinstance(result, StaticResult)
           else [p.gridfunction for p in result.results])
    return np.array([gf.vec.FV().NumPy() for gf in gfs])


def test_load_rebuilds_the_model_its_space_and_every_study(plate_model, plate_file):
    loaded = OutcomeVault().load(plate_file)
    assert loaded.sim_deck == plate_model.sim_deck and loaded.mesh_key == "main"
    assert (loaded.mesh.ne, loaded.mesh.nv) == (plate_model.mesh.ne, plate_model.mesh.nv)
    assert loaded.fes.ndof == plate_model.fes.ndof
    assert list(loaded.studies) == ["modes", "static", "sweep"]
    for key, stored in loaded.studies.items():
        assert stored.study == plate_model.studies[key].study
        assert np.array_equal(vectors(stored.result), vectors(plate_model.studies[key].result))
    sweep = loaded.studies["sweep"].result
    assert [p.residual_norm for p in sweep.results][1] is None
    assert type(sweep.frequencies[0]) is float


def test_load_model_and_study_selections(plate_model, plate_file):
    vault = OutcomeVault()
    sim_deck, mesh, fes = vault.load_model(plate_file)
    assert sim_deck == plate_model.sim_deck and fes.mesh is mesh
    modes = plate_model.studies["modes"].result
    rows = vectors(modes)
    for steps, picked in [([-1], [3]), ([2, 0, 2], [2, 0, 2]), ([], []), (None, [0, 1, 2, 3])]:
        result = vault.load_study(plate_file, "modes", fes, steps).result
        assert result.eigenvalues == [modes.eigenvalues[i] for i in picked]
        assert result.num_converged == 4
        assert np.array_equal(vectors(result).reshape(len(picked), rows.shape[1]), rows[picked])
    sweep = vault.load_study(plate_file, "sweep", fes, [1, -1]).result
    assert sweep.frequencies == [120.0, 250.0]
    assert [p.residual_norm for p in sweep.results] == [
        None, plate_model.studies["sweep"].result.results[2].residual_norm]
    assert vault.load_study(plate_file, "sweep", fes, []).result.results == []
    static = vault.load_study(plate_file, "static", fes, [0, 0]).result
    assert static.residual_norm == plate_model.studies["static"].result.residual_norm
    with pytest.raises(IndexError):
        vault.load_study(plate_file, "static", fes, [])
    # A space of the same size and kind is accepted whatever mesh it lives on.
    from ngsolve.meshes import MakeStructured2DMesh

    strip = MakeStructured2DMesh(quads=True, nx=fes.ndof, ny=1)
    same_size = ngs.L2(strip, order=0)
    assert same_size.ndof == fes.ndof
    loaded = vault.load_study(plate_file, "static", same_size).result.gridfunction
    assert loaded.space.mesh.ne == fes.ndof
    assert np.array_equal(loaded.vec.FV().NumPy(), vectors(plate_model.studies["static"].result)[0])


def test_listing(plate_model, second_plate, two_models):
    vault = OutcomeVault()
    assert vault.list_models(two_models) == ["a", "b"]
    assert vault.list_meshes(two_models) == ["main"]
    assert vault.read_project_attr(two_models) == SimPortfolio(name="two")
    assert vault.read_model_setup(two_models, "a") == (second_plate.sim_deck, "main")
    assert vault.list_studies(two_models, "a") == {}
    info = vault.list_studies(two_models, model_key="b")
    assert info == {
        "modes": StoredStudyInfo(plate_model.studies["modes"].study, StudyType.MODAL, 4),
        "static": StoredStudyInfo(plate_model.studies["static"].study, StudyType.STATIC, 1),
        "sweep": StoredStudyInfo(plate_model.studies["sweep"].study, StudyType.FREQUENCY_SWEEP, 3),
    }
    rows = vectors(plate_model.studies["modes"].result)
    read = vault.read_vectors(two_models, "modes", model_key="b")
    assert read.dtype == np.float64 and np.array_equal(read, rows)
    assert np.array_equal(vault.read_vectors(two_models, "modes", [-1], "b"), rows[[3]])
    assert np.array_equal(vault.read_vectors(two_models, "modes", [0, 0], "b"), rows[[0, 0]])
    assert vault.read_vectors(two_models, "modes", [], "b").shape == (0, plate_model.fes.ndof)
    loaded = vault.load_models(two_models)
    assert loaded.models["a"].mesh is loaded.models["b"].mesh is loaded.meshes["main"]


def test_keys_are_listed_as_saved_in_byte_order(plate_model, tmp_path):
    path = tmp_path / "keys.h5"
    static = plate_model.studies["static"]
    keys = ["a/b", "50%", ".", "..", "a", "A", "%2F"]
    OutcomeVault().save_models(path, {".": plate_model.mesh}, {
        key: StoredModel(plate_model.sim_deck, plate_model.fes, {key: static}, mesh_key=".") for key in keys})
    expected = sorted(keys, key=lambda k: k.replace("%", "%25").replace("/", "%2F")
                      .replace(".", "%2E" if k in (".", "..") else "."))
    vault = OutcomeVault()
    assert vault.list_models(path) == expected
    assert vault.list_meshes(path) == ["."]
    for key in keys:
        assert list(vault.list_studies(path, key)) == [key]
        assert vault.read_vectors(path, key, model_key=key).shape == (1, plate_model.fes.ndof)
    assert vault.load(path, "a/b").mesh_key == "."


# ------------------------------------------------------------------------------------------------
# Partial reads


def spoil_chunks(path, study, keep):
    """Overwrites the stored chunks of every row of `study` but those in `keep` with garbage (and
    seals the file again)."""
    with h5py.File(path, "r") as f:
        dataset = f[f"models/plate/studies/{study}/vectors"]
        spots = [dataset.id.get_chunk_info(i) for i in range(dataset.id.get_num_chunks())]
    with open(path, "r+b") as raw:
        for spot in spots:
            if spot.chunk_offset[0] not in keep:
                raw.seek(spot.byte_offset)
                raw.write(b"\xff" * spot.size)
    reseal(path)


def test_selected_steps_read_only_their_rows(plate_model, plate_file):
    spoil_chunks(plate_file, "modes", keep={1})
    vault = OutcomeVault()
    with pytest.raises(ValueError) as refused:  # HDF5's own "filter returned failure" named no file
        vault.read_vectors(plate_file, "modes")
    assert str(refused.value) == (f"Study 'modes' of model 'plate' in {plate_file} is damaged: "
                                  "row 0 of its vectors does not decompress")
    rows = vectors(plate_model.studies["modes"].result)
    assert np.array_equal(vault.read_vectors(plate_file, "modes", [1, -3]), rows[[1, 1]])
    fes = vault.load_model(plate_file)[2]
    result = vault.load_study(plate_file, "modes", fes, [1]).result
    assert np.array_equal(vectors(result), rows[[1]])
    assert result.eigenvalues == [plate_model.studies["modes"].result.eigenvalues[1]]
    # Listing reads no vectors at all.
    spoil_chunks(plate_file, "modes", keep=set())
    assert vault.list_studies(plate_file)["modes"].n_steps == 4
    with pytest.raises(IndexError, match=r"^Step 4 out of range for a study with 4 step\(s\)$"):
        vault.load_study(plate_file, "modes", fes, [0, 4])


# ------------------------------------------------------------------------------------------------
# Messages of reading


class Service:
    def __init__(self, result):
        self.result = result

    def build_fespace(self, *args, **kwargs):
        return self.result


class OneMore:
    ndof, is_complex = 160, False


class Space:
    def __init__(self, ndof, is_complex):
        self.ndof, self.is_complex = ndof, is_complex


def test_reading_errors(plate_model, plate_file, two_models, tmp_path):
    vault = OutcomeVault()
    fes = plate_model.fes
    ndof = fes.ndof
    version = ngs.__version__
    cases = [
        (lambda: vault.load(two_models), ValueError, f"{two_models} holds models ['a', 'b']; pass model_key"),
        (lambda: vault.list_studies(two_models), ValueError, f"{two_models} holds models ['a', 'b']; pass model_key"),
        (lambda: vault.load(plate_file, "x"), KeyError, f"No model 'x' in {plate_file}; models: ['plate']"),
        (lambda: vault.read_model_setup(plate_file, ""), KeyError, f"No model '' in {plate_file}; models: ['plate']"),
        (lambda: vault.read_vectors(plate_file, "x"), KeyError,
         f"No study 'x' in {plate_file}; studies: ['modes', 'static', 'sweep']"),
        (lambda: vault.read_vectors(plate_file, ""), ValueError, "Invalid key '': use a non-empty string"),
        (lambda: vault.read_vectors(plate_file, "modes", [9]), IndexError,
         "Step 9 out of range for a study with 4 step(s)"),
        (lambda: vault.load_study(plate_file, "x", ngs.H1(plate_model.mesh)), ValueError,
         f"The given function space does not match the one stored in {plate_file}"),
        (lambda: vault.load_study(plate_file, "x", Space(ndof, True)), ValueError,
         f"The given function space does not match the one stored in {plate_file}"),
        (lambda: vault.load_study(str(plate_file), "x", fes), KeyError,
         f"No study 'x' in {plate_file}; studies: ['modes', 'static', 'sweep']"),
        (lambda: OutcomeVault(Service(None)).load(plate_file), ValueError,
         f"Could not rebuild the function space stored in {plate_file}"),
        (lambda: OutcomeVault(Service(OneMore())).load_model(plate_file), ValueError,
         f"Rebuilt function space has ndof=160, complex=False, but {plate_file} stores ndof={ndof}, "
         f"complex=False (saved with ngsolve {version}, running {version})"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as raised:
            call()
        shown = raised.value.args[0]
        assert shown == message


def test_files_without_models_list_an_empty_key_list(tmp_path):
    path = tmp_path / "empty.h5"
    OutcomeVault().save_models(path, None, {}, project=SimPortfolio())
    with pytest.raises(ValueError, match=re.escape(f"{path} holds models []; pass model_key")):
        OutcomeVault().read_model_setup(path)


def test_missing_meshes(plate_model, plate_file):
    with edited(plate_file) as f:
        f["models/plate"].attrs["mesh"] = "gone"
    vault = OutcomeVault()
    for call in (vault.load, vault.load_model):
        with pytest.raises(ValueError, match=f"^{re.escape(str(plate_file))} has no mesh 'gone'$"):
            call(plate_file)
    with pytest.raises(ValueError, match=f"^Model 'plate' in {re.escape(str(plate_file))} refers to a "
                                         "missing mesh 'gone'$"):
        vault.load_models(plate_file)
    with edited(plate_file) as f:
        f["models/plate"].attrs["mesh"] = ""
    with pytest.raises(ValueError, match="^Invalid key '': use a non-empty string$"):
        vault.load(plate_file)
    with pytest.raises(ValueError, match=f"^Model 'plate' in {re.escape(str(plate_file))} refers to a "
                                         "missing mesh ''$"):
        vault.load_models(plate_file)


def test_every_mesh_is_read_by_load_models_only(plate_model, plate_file):
    import pickle
    from collections import OrderedDict

    with edited(plate_file) as f:
        data = np.frombuffer(pickle.dumps(OrderedDict(), protocol=4), dtype=np.uint8)
        f["meshes"].create_dataset("unused", data=data)
    vault = OutcomeVault()
    assert vault.load(plate_file).mesh.ne == plate_model.mesh.ne
    with pytest.raises(pickle.UnpicklingError,
                       match="^Refusing to load collections.OrderedDict from a result file's mesh$"):
        vault.load_models(plate_file)


@pytest.mark.parametrize(
    "replacement, shown",
    [(lambda n: np.zeros((1, n + 1)), "rows of {m} float64 values"),
     (lambda n: np.zeros((1, n), dtype=complex), "rows of {n} complex128 values"),
     (lambda n: np.zeros(n), "rows of -1 float64 values"),
     (lambda n: np.zeros((1, n), dtype=np.int64), "rows of {n} int64 values")],
)
def test_stored_rows_that_do_not_fit_the_space_are_refused(plate_model, plate_file, replacement, shown):
    n = plate_model.fes.ndof
    with edited(plate_file) as f:
        group = f["models/plate/studies/static"]
        del group["vectors"]
        group.create_dataset("vectors", data=replacement(n))
    message = (f"/models/plate/studies/static/vectors in {plate_file} holds "
               + shown.format(n=n, m=n + 1) + f", but the function space has ndof={n}, complex=False")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        OutcomeVault().load(plate_file)
    with pytest.raises(ValueError, match="^A stored row holds rows of"):
        OutcomeVault._gridfunction(plate_model.fes, np.zeros(n + 1))
    gf = OutcomeVault._gridfunction(plate_model.fes, np.arange(n, dtype=float))
    assert np.array_equal(gf.vec.FV().NumPy(), np.arange(n))


def test_damaged_stored_texts_pass_their_errors_through(plate_file):
    import json

    with edited(plate_file) as f:
        f.attrs["project"] = "{not json"
        f["models/plate/studies/static"].attrs["result_type"] = "transient"
    vault = OutcomeVault()
    with pytest.raises(json.JSONDecodeError):
        vault.read_project_attr(plate_file)
    with pytest.raises(ValueError, match="'transient' is not a valid StudyType"):
        vault.list_studies(plate_file)
    with edited(plate_file) as f:
        f["models/plate"].attrs["sim_deck"] = '{"schema": 2}'
    with pytest.raises(ValueError, match="SimDeck dictionary has schema version 2"):
        vault.read_model_setup(plate_file)


# ------------------------------------------------------------------------------------------------
# The module's globals are what its operations call


def test_operations_go_through_the_module_globals(plate_model, plate_file, monkeypatch):
    from vantle.services import outcome_vault as vault_module

    seen = []

    def spy(name):
        real = getattr(vault_module, name)

        def call(*args, **kwargs):
            seen.append(name)
            return real(*args, **kwargs)

        monkeypatch.setattr(vault_module, name, call)

    for name in ("_encode_key", "_decode_key", "_mesh_from_bytes", "_nan_to_none", "_step_indices",
                 "mesh_dimension", "StoredResults"):
        spy(name)
    OutcomeVault().load(plate_file)
    assert set(seen) == {"_encode_key", "_decode_key", "_mesh_from_bytes", "_nan_to_none",
                         "_step_indices", "mesh_dimension", "StoredResults"}

    # The packages bound at load are the ones used: the file layer, the versions, the mesh.
    import types

    opened = []
    monkeypatch.setattr(vault_module, "h5py", types.SimpleNamespace(
        File=lambda *args, **kwargs: opened.append(args) or h5py.File(*args, **kwargs)))
    monkeypatch.setattr(vault_module, "netgen", types.SimpleNamespace())
    monkeypatch.setattr(vault_module, "ngsolve", types.SimpleNamespace(
        __version__="9.9", Mesh=ngs.Mesh, GridFunction=ngs.GridFunction, BND=ngs.BND))
    assert OutcomeVault().list_models(plate_file) == ["plate"] and opened == [(plate_file, "r")]
    with h5py.File(plate_file.with_name("header.h5"), "w") as f:
        OutcomeVault._write_header(f, None)
        assert (f.attrs["netgen_version"], f.attrs["ngsolve_version"]) == ("unknown", "9.9")

    # A narrower allow-list is obeyed by the stream scan and by the unpickler.
    monkeypatch.setattr(vault_module, "_ALLOWED_MESH_CLASSES",
                        frozenset({("netgen.libngpy._meshing", "Mesh")}))
    with pytest.raises(Exception, match="Refusing to load netgen.libngpy._NgOCC.OCCGeometry"):
        OutcomeVault().load(plate_file)



# Reads beside another program's writes: each case is a fresh copy of the first version of a file
# (so that no read before it verified it), and its change is made once, either while the read
# hashes the file ("verifying": at its first read of a block after the user block) or once HDF5
# has read what the call takes and the file is still open ("reading": as the read closes it).
# "replaced whole" is what every save and append of vantle, and most programs, do: a new file
# renamed over the path, which unlinks the inode the read has open; "moved aside" renames the file
# away first, keeping it. The written cases change one byte of the open file in place, the second
# one putting its modification time back. Prints, per case, the change, whether it was made, and
# which version the read answered as (or what it raised); a replaced file's next read follows.
READ_BESIDE_A_WRITER = """
import hashlib, json, os, shutil, sys, threading, time
import h5py
from vantle.services.outcome_vault import OutcomeVault

first, second, operation, cases = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
vault = OutcomeVault()

def answer(path):
    if operation == "list_studies":
        return sorted(vault.list_studies(path))
    if operation == "read_vectors":
        rows = vault.read_vectors(path, "modes")
        return [str(rows.dtype), list(rows.shape), hashlib.sha256(rows.tobytes()).hexdigest()]
    return sorted(vault.load(path).studies)

versions = {"first": answer(first), "second": answer(second)}

def which(path):
    try:
        got = answer(path)
        return [name for name, version in versions.items() if version == got] or [repr(got)]
    except Exception as error:
        return [type(error).__name__, str(error)]

real_pread, real_close, lock = os.pread, h5py.File.close, threading.Lock()
armed = []

def change(at):
    with lock:
        if not armed or armed[0][1] != at:
            return
        path, _, how = armed.pop()
    if how in ("replaced whole", "moved aside"):
        if how == "moved aside":
            os.rename(path, path + ".old")
        shutil.copyfile(second, path + ".new")
        os.replace(path + ".new", path)
        return
    time.sleep(0.05)  # past the file's times at the open, which the clock may keep in coarse steps
    before = os.stat(path)
    with open(path, "r+b") as f:
        f.seek(before.st_size // 2)
        byte = f.read(1)[0]
        f.seek(before.st_size // 2)
        f.write(bytes([byte ^ 1]))
    if how == "written, its modification time put back":
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))

def pread(fd, n, offset):
    if offset >= 512:
        change("verifying")
    return real_pread(fd, n, offset)

def close(self):
    change("reading")
    return real_close(self)

os.pread, h5py.File.close = pread, close
for path, moment, how in cases:
    shutil.copyfile(first, path)
    armed.append((path, moment, how))
    read = which(path)
    said = [how, moment, not armed] + read
    armed.clear()
    if how in ("replaced whole", "moved aside"):
        said += ["then"] + which(path)
    print(json.dumps(said))
"""

REPLACED = ["replaced whole", "moved aside"]
WRITTEN = ["written in place", "written, its modification time put back"]


@pytest.mark.skipif(not hasattr(os, "pread"), reason="the read's blocks are read with os.pread")
@pytest.mark.parametrize("operation", ["list_studies", "read_vectors", "load"])
def test_a_read_beside_a_writer_reads_the_version_it_opened(plate_model, tmp_path, operation):
    """A read of a file that a writer replaced whole meanwhile was refused as "changed while vantle
    was reading it": the replace unlinks the inode the read has open, which changes only its change
    time. The inode keeps its bytes, so the read now answers from the version it opened (and the
    next read from the new one); only bytes changed under it are refused, also where the writer
    put their modification time back."""
    first, second = tmp_path / "first.h5", tmp_path / "second.h5"
    OutcomeVault().save(first, plate_model.sim_deck, plate_model.mesh, plate_model.fes,
                        {"static": plate_model.studies["static"], "modes": plate_model.studies["modes"]})
    OutcomeVault().save(second, plate_model.sim_deck, plate_model.mesh, plate_model.fes,
                        {"modes": plate_model.studies["sweep"]})
    cases = [(str(tmp_path / f"case{i}.h5"), moment, how) for i, (moment, how) in enumerate(
        [(moment, how) for moment in ("verifying", "reading") for how in REPLACED]
        + [("reading", how) for how in WRITTEN])]
    done = run_alone([sys.executable, "-c", READ_BESIDE_A_WRITER, str(first), str(second), operation,
                      json.dumps(cases)], timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    said = [json.loads(line) for line in done.stdout.splitlines()]
    expected = [[how, moment, True, "first", "then", "second"] for _, moment, how in cases if how in REPLACED]
    expected += [[how, "reading", True, "ValueError", CHANGING.format(path)] for path, _, how in cases
                 if how in WRITTEN]
    assert said == expected
