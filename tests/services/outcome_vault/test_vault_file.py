"""The result file: its layout and storage types, the key escaping and step selection, saving,
appending, listing, partial reads, and every error message with the state it leaves behind."""
import hashlib
import json
import math
import os
import re

import h5py
import ngsolve as ngs
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vantle.enums import StudyType
from vantle.models.run_outcome import FrequencySweepResult, ModalResult, StaticResult
from vantle.models.sim_portfolio import SimPortfolio
from vantle.models.study import Study
from vantle.services import outcome_vault as vault_module
from vantle.services.outcome_vault import (
    DEFAULT_MESH_KEY,
    FORMAT_NAME,
    FORMAT_VERSION,
    READABLE_FORMAT_VERSIONS,
    OutcomeVault,
    StoredModel,
    StoredStudy,
    StoredStudyInfo,
    _decode_key,
    _encode_key,
    _gridfunctions,
    _nan_to_none,
    _norm_or_nan,
    _result_type,
    _step_indices,
)

from .conftest import MAGIC, RECORDS, record_checksum


def test_constants_and_records():
    assert (FORMAT_NAME, FORMAT_VERSION, READABLE_FORMAT_VERSIONS, DEFAULT_MESH_KEY) == (
        "vantle-results", 3, (3,), "main")
    assert vault_module.logger.name == "vantle.services.outcome_vault"
    model = StoredModel("deck", "fes")
    assert (model.studies, model.mesh_key) == ({}, "main")
    assert model.studies is not StoredModel("deck", "fes").studies
    assert vault_module.StoredProject().project is None
    groups = vault_module._ModelGroups(model=1, studies=2)
    with pytest.raises(AttributeError):
        groups.model = 3
    vault = OutcomeVault()
    assert isinstance(vault._fes_service, vault_module.BasisFactory)
    assert vault._fes_service is not OutcomeVault()._fes_service
    assert OutcomeVault("service")._fes_service == "service"


def test_names_in_declaration_order():
    import h5py as h5py_package
    import netgen

    # The packages bound at load, as the module's operations find them.
    assert (vault_module.h5py, vault_module.netgen, vault_module.ngsolve, vault_module.np) == (
        h5py_package, netgen, ngs, np)
    functions = [n for n in vars(vault_module) if n.startswith("_") and not n.startswith("__")]
    assert functions == ["_ALLOWED_MESH_CLASSES", "_PARTS_CHECK_SECONDS",
                         "_ACCEPT_CHECK_SECONDS", "_CHECK_BYTES_PER_SECOND", "_ModelGroups", "_MeshUnpickler", "_ResultRows",
                         "_mesh_to_bytes",
                         "_mesh_from_bytes", "_mesh_signature", "_vantle_version", "_encode_key",
                         "_decode_key", "_gridfunctions", "_result_type", "_norm_or_nan",
                         "_nan_to_none", "_MaskedFile", "_step_indices", "_check_contents", "_check_parts"]
    members = [n for n in vars(OutcomeVault) if not n.startswith("__") or n == "__init__"]
    assert members == [
        "__init__", "save", "save_models", "_write_header", "_write_mesh", "_write_model",
        "_result_vectors", "_write_studies", "load", "load_models", "read_project_attr", "list_models",
        "list_meshes", "read_model_setup", "load_model", "load_study", "list_studies", "_studies_and_damage",
        "read_vectors",
        "accept_changes", "_check_format", "_model_keys", "_read_project", "_model_groups", "_study_group", "_read_rows",
        "_read_mesh", "_rebuild_model", "_load_studies", "_load_study", "_gridfunction",
    ]


# ------------------------------------------------------------------------------------------------
# Keys and steps


@pytest.mark.parametrize("key, name", [("a/b", "a%2Fb"), ("50%", "50%25"), ("%2F", "%252F"),
                                       (".", "%2E"), ("..", "%2E%2E"), ("...", "..."),
                                       ("a.b", "a.b"), ("ü/€", "ü%2F€")])
def test_key_escaping(key, name):
    assert _encode_key(key) == name
    assert _decode_key(name) == key


def test_a_key_with_nul_is_refused():
    # HDF5 would cut the name short at NUL and store the key under another key's name.
    with pytest.raises(ValueError, match=r"^Invalid key 'a\\x00b': a key cannot hold the NUL character$"):
        _encode_key("a\0b")


KEYS = st.text(alphabet=st.sampled_from("%/.2EFaA\u00fc\U0001f600 "), min_size=1, max_size=8)


@settings(max_examples=2000, deadline=None)
@given(KEYS, KEYS)
def test_escaped_keys_decode_back_and_never_collide(first, second):
    name = _encode_key(first)
    assert _decode_key(name) == first
    assert "/" not in name and name not in (".", "..")
    assert (name == _encode_key(second)) == (first == second)


def test_only_upper_case_escapes_decode():
    assert _decode_key("%2e") == "%2e"


@pytest.mark.parametrize("key, shown", [("", "''"), (7, "7"), (None, "None"), (b"a", "b'a'")])
def test_invalid_keys(key, shown):
    with pytest.raises(ValueError, match=f"^Invalid key {re.escape(shown)}: use a non-empty string$"):
        _encode_key(key)


@pytest.mark.parametrize("steps, n, expected", [([-1], 3, [2]), ([0, 0, -3], 3, [0, 0, 0]),
                                                ([], 3, []), ([], 0, []), ((np.int64(1),), 2, [1])])
def test_step_indices(steps, n, expected):
    assert _step_indices(steps, n) == expected


@pytest.mark.parametrize("steps, n, step", [([3], 3, 3), ([-4], 3, -4), ([0], 0, 0), ([1, 5], 2, 5)])
def test_steps_out_of_range(steps, n, step):
    with pytest.raises(IndexError, match=rf"^Step {step} out of range for a study with {n} step\(s\)$"):
        _step_indices(steps, n)


# ------------------------------------------------------------------------------------------------
# Result conversions


def test_result_conversions(plate_model):
    gf = plate_model.studies["static"].result.gridfunction

    class DerivedStatic(StaticResult):
        pass

    derived = DerivedStatic(gridfunction=gf, residual_norm=1.0)
    sweep = plate_model.studies["sweep"].result
    assert _result_type(derived) is StudyType.STATIC
    assert _result_type(plate_model.studies["modes"].result) is StudyType.MODAL
    assert _result_type(sweep) is StudyType.FREQUENCY_SWEEP
    assert _gridfunctions(derived) == [gf]
    assert _gridfunctions(sweep) == [p.gridfunction for p in sweep.results]
    with pytest.raises(TypeError, match="^Unsupported result type dict$"):
        _result_type({})
    with pytest.raises(AttributeError):
        _gridfunctions(None)
    assert math.isnan(_norm_or_nan(None)) and _norm_or_nan(np.float32(0.5)) == 0.5
    assert type(_norm_or_nan(np.float64(2))) is float
    assert _nan_to_none(float("nan")) is None and _nan_to_none(0.0) == 0.0
    assert type(_nan_to_none(np.float64(1.5))) is float


# ------------------------------------------------------------------------------------------------
# Layout and storage types


def save(path, model, studies=None, **kwargs):
    OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes,
                        model.studies if studies is None else studies, **kwargs)
    return path


def test_layout_and_storage_types(duct_model, tmp_path):
    path = save(tmp_path / "duct.h5", duct_model)
    with h5py.File(path, "r") as f:
        assert list(f) == ["meshes", "models"]
        assert list(f.attrs) == ["created", "format", "format_marker", "format_version", "netgen_version",
                                 "ngsolve_version", "saved_parts", "sha256_record", "vantle_version"]
        assert json.loads(f.attrs["saved_parts"]) == {"meshes": ["main"], "models": {"duct": sorted(duct_model.studies)}}
        for name in ("format", "created", "netgen_version", "ngsolve_version", "vantle_version"):
            info = h5py.check_string_dtype(f.attrs.get_id(name).dtype)
            assert (info.encoding, info.length, f.attrs.get_id(name).shape) == ("utf-8", None, ())
        assert f.attrs["format"] == "vantle-results" and f.attrs["format_version"] == 3
        assert f.attrs["ngsolve_version"] == ngs.__version__
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", f.attrs["created"])
        # vantle's marker: the 19 bytes of the user block's magic line, as a fixed-length string.
        assert f.attrs["format_marker"] == MAGIC and f.attrs.get_id("format_marker").dtype == np.dtype("S19")
        # Every part's record: one SHA-256 per entry, as the format gives them.
        parts = [(f, "header", ""), (f["meshes/main"], "mesh", "main"), (f["models/duct"], "model", "duct")]
        parts += [(study, "study", key) for key, study in f["models/duct/studies"].items()]
        for node, kind, key in parts:
            assert node.attrs["sha256_record"] == record_checksum(node, kind, key)
            assert len(node.attrs["sha256_record"]) == 64 * (len(RECORDS[kind][1]) + RECORDS[kind][0])

        mesh = f["meshes/main"]
        assert mesh.dtype == np.uint8 and mesh.chunks is None and mesh.compression is None
        stream = vault_module._mesh_to_bytes(duct_model.mesh)
        assert bytes(mesh[()]) == stream
        assert dict(mesh.attrs) == {"dim": 2, "ne": duct_model.mesh.ne, "nv": duct_model.mesh.nv,
                                    "nbnd": duct_model.mesh.GetNE(ngs.BND),
                                    "sha256": hashlib.sha256(stream).hexdigest(),
                                    "sha256_record": record_checksum(mesh, "mesh", "main")}

        model = f["models/duct"]
        assert json.loads(model.attrs["sim_deck"]) == json.loads(json.dumps(duct_model.sim_deck.to_dict()))
        assert model.attrs["sim_deck"] == json.dumps(duct_model.sim_deck.to_dict())
        assert model.attrs["mesh"] == "main" and model.attrs["ndof"] == duct_model.fes.ndof
        bool_type = model.attrs.get_id("is_complex").get_type()
        assert isinstance(bool_type, h5py.h5t.TypeEnumID) and bool_type.get_size() == 1
        assert [(bool_type.get_member_name(i), bool_type.get_member_value(i)) for i in range(2)] == [
            (b"FALSE", 0), (b"TRUE", 1)]
        assert model.attrs["is_complex"]
        assert list(model) == ["studies"] and list(model["studies"]) == ["modes", "static", "sweep"]

        modes = model["studies/modes"]
        assert modes.attrs["result_type"] == "modal" and modes.attrs["num_converged"] == 4
        assert modes.attrs["study"] == json.dumps(duct_model.studies["modes"].study.to_dict())
        vectors = modes["vectors"]
        assert vectors.shape == (4, duct_model.fes.ndof) and vectors.dtype == np.complex128
        stored_type = vectors.id.get_type()
        assert isinstance(stored_type, h5py.h5t.TypeCompoundID)
        assert [stored_type.get_member_name(i) for i in range(2)] == [b"r", b"i"]
        assert (vectors.chunks, vectors.compression, vectors.compression_opts, vectors.shuffle) == (
            (1, duct_model.fes.ndof), "gzip", 4, False)
        # One checksum per row, over the row's little-endian bytes (real part, imaginary part).
        rows = vectors[()]
        assert vectors.attrs["sha256_rows"] == "".join(
            hashlib.sha256(np.ascontiguousarray(row, dtype="<c16").tobytes()).hexdigest() for row in rows)
        assert modes["eigenvalues"].dtype == np.float64 and modes["eigenvalues"].chunks is None
        for values in (modes["eigenvalues"], model["studies/sweep/frequencies"],
                       model["studies/static/residual_norms"]):
            assert dict(values.attrs) == {"sha256": hashlib.sha256(values[()].astype("<f8").tobytes()).hexdigest()}
        sweep = model["studies/sweep"]
        assert list(sweep) == ["frequencies", "residual_norms", "vectors"]
        assert math.isnan(sweep["residual_norms"][1])
        static = model["studies/static"]
        assert static.attrs["result_type"] == "static" and static["residual_norms"].shape == (1,)


def test_empty_results_are_stored_contiguous(plate_model, tmp_path):
    empty = {
        "no modes": StoredStudy(Study(), ModalResult(eigenvalues=[], eigenvectors=[], num_converged=0)),
        "no points": StoredStudy(Study(), FrequencySweepResult(frequencies=[], results=[])),
    }
    path = save(tmp_path / "empty.h5", plate_model, empty)
    with h5py.File(path, "r") as f:
        for key in empty:
            vectors = f["models/plate/studies"][key]["vectors"]
            assert vectors.shape == (0, plate_model.fes.ndof) and vectors.chunks is None
    assert OutcomeVault().list_studies(path)["no modes"].n_steps == 0
    loaded = OutcomeVault().load(path).studies
    assert loaded["no modes"].result == ModalResult(eigenvalues=[], eigenvectors=[], num_converged=0)
    assert loaded["no points"].result == FrequencySweepResult(frequencies=[], results=[])


def test_a_space_without_dofs(tmp_path):
    mesh = ngs.Mesh(ngs.unit_square.GenerateMesh(maxh=0.5))
    empty_space = ngs.L2(mesh, order=0, definedon=mesh.Materials("none"))
    empty_space = ngs.Compress(empty_space)
    assert empty_space.ndof == 0
    gf = ngs.GridFunction(empty_space)
    result = StaticResult(gridfunction=gf, residual_norm=0.0)
    array = OutcomeVault._result_vectors("s", result, empty_space)
    assert array.shape == (1, 0) and array.dtype == np.float64
    with h5py.File(tmp_path / "w.h5", "w") as f:
        OutcomeVault._write_studies(f.create_group("studies"), {"s": StoredStudy(Study(), result)},
                                    {"s": array}, False)
        vectors = f["studies/s/vectors"]
        assert vectors.shape == (1, 0) and vectors.chunks is None and vectors.compression is None
        assert f["studies/s/residual_norms"][0] == 0.0 and _nan_to_none(f["studies/s/residual_norms"][0]) == 0.0


@pytest.mark.parametrize("kind, accepted", [("same size elsewhere", True), ("one more", False),
                                            ("complex on real", False), ("real on complex", False)])
def test_result_vectors_compare_length_and_complexity_only(plate_model, kind, accepted):
    from ngsolve.meshes import Make1DMesh

    mesh = plate_model.mesh
    space = ngs.H1(mesh, order=1, complex=kind == "real on complex")
    n = space.ndof
    gf_space = {"same size elsewhere": ngs.L2(Make1DMesh(n), order=0),
                "one more": ngs.L2(Make1DMesh(n + 1), order=0),
                "complex on real": ngs.H1(mesh, order=1, complex=True),
                "real on complex": ngs.H1(mesh, order=1)}[kind]
    gf = ngs.GridFunction(gf_space)
    gf.vec.FV().NumPy()[:] = np.arange(gf_space.ndof)
    result = StaticResult(gridfunction=gf, residual_norm=None)
    if accepted:
        assert np.array_equal(OutcomeVault._result_vectors("s", result, space), [np.arange(n)])
    else:
        with pytest.raises(ValueError, match="^Study 's': a result GridFunction does not live on the "
                                             "given function space$"):
            OutcomeVault._result_vectors("s", result, space)


def test_header_versions_fall_back_to_unknown(monkeypatch, tmp_path):
    import importlib.metadata

    import netgen

    def not_installed(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.delattr(netgen, "__version__")
    monkeypatch.setattr(importlib.metadata, "version", not_installed)
    assert vault_module._vantle_version() == "unknown"
    with h5py.File(tmp_path / "h.h5", "w") as f:
        OutcomeVault._write_header(f, SimPortfolio(name="p"))
        assert (f.attrs["netgen_version"], f.attrs["vantle_version"]) == ("unknown", "unknown")
        assert list(f.attrs)[-1] == "project" or "project" in f.attrs
        assert SimPortfolio.from_json(f.attrs["project"]) == SimPortfolio(name="p")


# ------------------------------------------------------------------------------------------------
# Saving and appending


def test_save_replaces_a_file_and_append_adds_studies(plate_model, duct_model, tmp_path):
    path = save(tmp_path / "r.h5", duct_model)
    save(path, plate_model, {"static": plate_model.studies["static"]})
    vault = OutcomeVault()
    assert vault.list_models(path) == ["plate"] and vault.list_meshes(path) == ["main"]
    with h5py.File(path, "r") as f:
        created = f.attrs["created"]
    save(path, plate_model, {"modes": plate_model.studies["modes"]}, append=True)
    assert list(vault.list_studies(path)) == ["modes", "static"]
    with h5py.File(path, "r") as f:
        assert f.attrs["created"] == created

    # Overwriting replaces one stored study whole and leaves the others alone.
    sweep = plate_model.studies["sweep"]
    save(path, plate_model, {"static": sweep}, append=True, overwrite=True)
    info = vault.list_studies(path)
    assert info["static"] == StoredStudyInfo(sweep.study, StudyType.FREQUENCY_SWEEP, 3)
    assert info["modes"].n_steps == 4
    with h5py.File(path, "r") as f:
        assert list(f["models/plate/studies/static"]) == ["frequencies", "residual_norms", "vectors"]


def test_append_to_a_missing_file_creates_it_and_does_not_read_the_mesh(plate_model, tmp_path):
    path = tmp_path / "new" / "r.h5"
    save(path, plate_model, {"static": plate_model.studies["static"]}, append=True)
    assert OutcomeVault().list_studies(path)["static"].n_steps == 1
    OutcomeVault().save(path, plate_model.sim_deck, None, plate_model.fes,
                        {"modes": plate_model.studies["modes"]}, append=True)
    assert list(OutcomeVault().list_studies(path)) == ["modes", "static"]


def test_save_models_edge_cases(plate_model, second_plate, tmp_path):
    vault = OutcomeVault()
    path = tmp_path / "p.h5"
    vault.save_models(path, None, {}, project=SimPortfolio(name="empty"))
    with h5py.File(path, "r") as f:
        assert list(f) == ["meshes", "models"] and not list(f["meshes"]) and not list(f["models"])
    assert vault.read_project_attr(path) == SimPortfolio(name="empty")
    assert (vault.list_models(path), vault.list_meshes(path)) == ([], [])

    # A mesh nobody uses is written; keys of meshes and models may be equal; a model key need
    # not be the model's name; a None mesh entry is dropped.
    vault.save_models(path, {"b": plate_model.mesh, "a": second_plate.mesh, "x": None},
                      {"b": StoredModel(plate_model.sim_deck, plate_model.fes, mesh_key="b")})
    assert vault.list_meshes(path) == ["a", "b"] and vault.list_models(path) == ["b"]
    assert vault.read_model_setup(path) == (plate_model.sim_deck, "b")
    assert vault.read_project_attr(path) is None
    assert vault.list_studies(path) == {}


# ------------------------------------------------------------------------------------------------
# Failure paths: the file that was there stays byte for byte, and nothing else is left behind


def snapshot(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()}


class Unknown:
    def __init__(self, results):
        self.results = results


def mismatched(model, kind):
    static = model.studies["static"].result
    modes = model.studies["modes"].result
    sweep = model.studies["sweep"].result
    if kind == "eigenvalues":
        return ModalResult(eigenvalues=modes.eigenvalues[:-1], eigenvectors=modes.eigenvectors,
                           num_converged=4)
    if kind == "frequencies":
        return FrequencySweepResult(frequencies=sweep.frequencies + [1.0], results=sweep.results)
    if kind == "unknown":
        return Unknown(sweep.results)
    other = ngs.GridFunction(ngs.H1(model.mesh, order=1))
    return StaticResult(gridfunction=other, residual_norm=static.residual_norm)


SAVE_FAILURES = [
    ("empty study key", lambda m: dict(studies={"": m.studies["static"]}), ValueError,
     "Invalid key '': use a non-empty string"),
    ("study key not text", lambda m: dict(studies={3: m.studies["static"]}), ValueError,
     "Invalid key 3: use a non-empty string"),
    ("unsupported result", lambda m: dict(studies={"u": StoredStudy(Study(), mismatched(m, "unknown"))}),
     TypeError, "Unsupported result type Unknown"),
    ("no result", lambda m: dict(studies={"n": StoredStudy(Study(), None)}), AttributeError, "results"),
    ("eigenvalues", lambda m: dict(studies={"m": StoredStudy(Study(), mismatched(m, "eigenvalues"))}),
     ValueError, "Study 'm': 3 eigenvalues for 4 eigenvectors"),
    ("frequencies", lambda m: dict(studies={"f": StoredStudy(Study(), mismatched(m, "frequencies"))}),
     ValueError, "Study 'f': 4 frequencies for 3 point results"),
    ("other space", lambda m: dict(studies={"o": StoredStudy(Study(), mismatched(m, "space"))}),
     ValueError, "Study 'o': a result GridFunction does not live on the given function space"),
    ("json", lambda m: dict(studies={"j": StoredStudy(Study(name=object()), m.studies["static"].result)}),
     TypeError, "not JSON serializable"),
]


@pytest.mark.parametrize("append", [False, True], ids=["replace", "append"])
@pytest.mark.parametrize("case, arguments, error, message", SAVE_FAILURES, ids=[c[0] for c in SAVE_FAILURES])
def test_a_failed_save_leaves_the_old_file(plate_model, tmp_path, case, arguments, error, message, append):
    path = save(tmp_path / "r.h5", plate_model)
    before = snapshot(tmp_path)
    kwargs = dict(sim_deck=plate_model.sim_deck, mesh=plate_model.mesh, fes=plate_model.fes)
    kwargs.update(arguments(plate_model))
    with pytest.raises(error, match=re.escape(message)):
        OutcomeVault().save(path, **kwargs, append=append)
    assert snapshot(tmp_path) == before


WRITE_FAILURE = """
import resource, signal, sys
sys.path.insert(0, {tests!r})
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
# A full disk: writes past {limit} bytes fail (EFBIG) instead of stopping the process.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
try:
    OutcomeVault().save({path!r}, model.sim_deck, model.mesh, model.fes, model.studies,
                        append={append}, overwrite=True)
except OSError as error:
    print(type(error).__name__, error)
    raise SystemExit(3)
"""


@pytest.mark.parametrize("append", [False, True], ids=["replace", "append"])
def test_a_write_that_fails_on_a_full_disk_leaves_the_old_file(plate_model, tmp_path, append):
    """Failures that no check can foresee come while the file is written. HDF5 may even crash
    the process on a full disk; the old file is never the one being written."""
    import subprocess
    import sys

    path = save(tmp_path / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    code = WRITE_FAILURE.format(tests=os.path.dirname(__file__), limit=len(before) + 512,
                                path=str(path), append=append)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 3, done.stderr[-2000:]
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["r.h5"]


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MB tmpfs; skipped only where none can be mounted."""
    import subprocess

    folder = tmp_path / "disk"
    folder.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(folder)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {done.stderr.strip()}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True)


FULL_DISK = """
import collections, shutil, sys
sys.path.insert(0, {tests!r})
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
if {unchecked}:  # the free space looks ample, so the writes themselves meet the full disk
    Usage = collections.namedtuple("Usage", "total used free")
    shutil.disk_usage = lambda folder: Usage(10**12, 0, 10**12)
try:
    OutcomeVault().save({path!r}, model.sim_deck, model.mesh, model.fes, model.studies,
                        append={append}, overwrite=True)
    print("saved")
except OSError as error:
    print(error.errno, error)
"""


@pytest.mark.parametrize("unchecked", [False, True], ids=["said before", "met while writing"])
@pytest.mark.parametrize("append", [False, True], ids=["replace", "append"])
def test_saving_into_a_full_filesystem(plate_model, small_disk, append, unchecked):
    """HDF5 died with SIGSEGV when its own writes failed on a full disk, leaving its temporary
    file behind. It now writes through a file object that never fails: a full disk is an OSError
    naming the file, raised once HDF5 has closed the temporary file, which is removed."""
    import errno
    import shutil
    import subprocess
    import sys

    path = save(small_disk / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    # Leave less room than the old file takes: neither a new file nor a copy fits.
    free = shutil.disk_usage(small_disk).free
    (small_disk / "filler").write_bytes(bytes(free - 8192))
    free = shutil.disk_usage(small_disk).free
    code = FULL_DISK.format(tests=os.path.dirname(__file__), path=str(path), append=append,
                            unchecked=unchecked)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    said = f"{errno.ENOSPC} [Errno {errno.ENOSPC}] "
    if unchecked:
        expected = re.escape(said + f"No space left on device: {str(path)!r}")
    elif append:
        expected = re.escape(said + f"Appending to {path} writes a new copy of the file, which needs "
                                    f"{len(before)} bytes free in {small_disk}, which has {free}")
    else:
        expected = (re.escape(said + f"Saving {path} needs ") + r"\d+"
                    + re.escape(f" bytes free in {small_disk}, which has {free}"))
    assert re.fullmatch(expected, done.stdout.strip()), done.stdout
    assert path.read_bytes() == before
    assert sorted(p.name for p in small_disk.iterdir()) == ["filler", "r.h5"]


@pytest.mark.parametrize("append", [False, True], ids=["replace", "append"])
def test_a_write_that_runs_out_of_space_removes_its_temporary_file(plate_model, tmp_path, monkeypatch,
                                                                  append):
    import errno

    path = save(tmp_path / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = snapshot(tmp_path)
    real_write, calls = os.write, []

    def write(fd, data):  # half of the file fits
        calls.append(len(data))
        if len(calls) > 1:
            raise OSError(errno.ENOSPC, "No space left on device")
        return real_write(fd, data[: len(data) // 2])

    monkeypatch.setattr(os, "write", write)
    with pytest.raises(OSError) as raised:
        save(path, plate_model, {"modes": plate_model.studies["modes"]}, append=append)
    assert raised.value.errno == errno.ENOSPC and len(calls) == 2 and calls[1] == calls[0] - calls[0] // 2
    assert snapshot(tmp_path) == before


# A host name as the name of a temporary file carries it: safe characters as they are, anything
# else (or a long name) cut and followed by a hash of the whole name.
HOST_FRAGMENTS = [
    ("node-7.cluster_a", "node-7.cluster_a"),
    ("böse host/x", r"b__se_host_x_[0-9a-f]{8}"),
    ("h" * 100, "h" * 31 + r"_[0-9a-f]{8}"),
    ("", r"_[0-9a-f]{8}"),
]


@pytest.mark.parametrize("host, fragment", HOST_FRAGMENTS)
def test_temporary_files_are_named_for_a_host_and_a_process(plate_model, tmp_path, monkeypatch,
                                                            host, fragment):
    """A save killed while it writes leaves its temporary file; its name says whose it is."""
    import errno
    import socket

    path = save(tmp_path / "r.h5", plate_model, {})
    before = snapshot(tmp_path)
    moved = []

    def replace(source, target, **in_folder):
        moved.append(os.path.basename(source))
        raise OSError(errno.EXDEV, "Invalid cross-device link")

    monkeypatch.setattr(socket, "gethostname", lambda: host)
    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(OSError, match="cross-device"):
        save(path, plate_model, {})
    assert re.fullmatch(rf"\.r\.h5\.vantle-tmp-{fragment}-{os.getpid()}-[0-9a-f]{{8}}", moved[0])
    assert snapshot(tmp_path) == before


def test_hosts_whose_names_differ_get_fragments_that_differ(plate_model, tmp_path, monkeypatch):
    import socket

    names = []
    monkeypatch.setattr(os, "replace", lambda source, target, **in_folder: names.append(source) or 1 / 0)
    for host in ("a b", "a_b", "a\u00e9b", "x" * 41, "x" * 42):
        monkeypatch.setattr(socket, "gethostname", lambda: host)
        with pytest.raises(ZeroDivisionError):
            save(tmp_path / "r.h5", plate_model, {})
    fragments = {os.path.basename(name).rsplit("-", 2)[0] for name in names}
    assert len(fragments) == 5


KILLED = """
import os, signal, sys
sys.path.insert(0, {tests!r})
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
real_write = os.write
def write(fd, data):
    real_write(fd, data[:100])
    os.kill(os.getpid(), signal.SIGKILL)
os.write = write
OutcomeVault().save({path!r}, model.sim_deck, model.mesh, model.fes, {{}})
"""


def test_a_save_killed_while_it_writes_leaves_the_old_file_and_a_named_temporary_file(plate_model,
                                                                                      tmp_path):
    import subprocess
    import sys

    path = save(tmp_path / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    child = subprocess.Popen([sys.executable, "-c", KILLED.format(tests=os.path.dirname(__file__),
                                                                  path=str(path))])
    assert child.wait(timeout=120) == -9
    assert path.read_bytes() == before
    lock, left, kept = sorted(p.name for p in tmp_path.iterdir())
    assert kept == "r.h5"
    assert re.fullmatch(rf"\.r\.h5\.vantle-tmp-[A-Za-z0-9_.-]{{1,40}}-{child.pid}-[0-9a-f]{{8}}", left)
    assert lock == ".r.h5.vantle-lock" and (tmp_path / lock).read_bytes() == b""  # its writer's lock, empty
    # The next save into the folder, of any file, removes the temporary file: its process no
    # longer runs. The next save of that file takes the lock file its process left and removes it.
    save(tmp_path / "other.h5", plate_model, {})
    assert sorted(p.name for p in tmp_path.iterdir()) == [".r.h5.vantle-lock", "other.h5", "r.h5"]
    save(path, plate_model, {})
    assert sorted(p.name for p in tmp_path.iterdir()) == ["other.h5", "r.h5"]


def ended_process():
    import subprocess
    import sys

    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    return gone.pid


def no_locks_here(monkeypatch):
    """File locks as NFS gives them to a file open only for reading: EBADF."""
    import errno
    import fcntl

    def flock(fd, how):
        raise OSError(errno.EBADF, "Bad file descriptor")

    monkeypatch.setattr(fcntl, "flock", flock)


DAY = 24 * 3600


# name -> what a save into the folder leaves there: this host's ("here") temporary files go with
# their process, another host's and an older version's (no host) once a day old; a user's files,
# links and folders stay.
TEMPORARIES = {
    ".a.h5.vantle-tmp-here-{gone}-0123abcd": "removed",
    ".b c.h5.vantle-tmp-here-{gone}-ffffffff": "removed",
    ".a.h5.vantle-tmp-here-{running}-0123abcd": "file",
    ".a.h5.vantle-tmp-here-{gone}-0123abc": "file",  # not the pattern
    "a.h5.vantle-tmp-here-{gone}-0123abcd": "file",
    ".a.h5.vantle-tmp-here-{gone}-0123ABCD": "file",
    ".a.h5.vantle-tmp-here-0-0123abcd": "file",
    ".a.h5.vantle-tmp-here-99999999999-0123abcd": "file",  # no such process id
    ".l.h5.vantle-tmp-here-{gone}-0123abcd": "link",  # never followed, nor removed
    ".d.h5.vantle-tmp-here-{gone}-0123abcd": "folder",
    ".a.h5.vantle-tmp-there-{gone}-0123abcd": "file",  # another host's, of today
    ".a.h5.vantle-tmp-there-{running}-1111abcd 2 days old": "removed",
    ".a.h5.vantle-tmp-{gone}-0123abcd": "file",  # an older version's, of today
    ".a.h5.vantle-tmp-{running}-1111abcd 2 days old": "removed",
    ".a.h5.vantle-tmp-notes 2 days old": "file",  # a user's
    "notes .a.h5.vantle-tmp-here-{gone}-0123abcd.txt 2 days old": "file",
}


@pytest.mark.parametrize("locks", ["work", "fail with EBADF (NFS)"])
def test_a_save_removes_only_stale_temporary_files(plate_model, tmp_path, monkeypatch, locks):
    import socket
    import time

    monkeypatch.setattr(socket, "gethostname", lambda: "here")
    if locks != "work":
        no_locks_here(monkeypatch)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "target.h5").write_bytes(b"kept")
    names = {}
    for pattern, kind in TEMPORARIES.items():
        base, old = pattern.removesuffix(" 2 days old"), pattern.endswith(" 2 days old")
        path = tmp_path / base.format(gone=ended_process(), running=os.getpid())
        names[path.name] = kind
        if kind == "link":
            path.symlink_to(elsewhere / "target.h5")
        elif kind == "folder":
            path.mkdir()
        else:
            path.write_bytes(b"left")
        if old:
            os.utime(path, (time.time() - 2 * DAY,) * 2)
    save(tmp_path / "r.h5", plate_model, {})
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["r.h5", "elsewhere"] + [name for name, kind in names.items() if kind != "removed"])
    assert (elsewhere / "target.h5").read_bytes() == b"kept"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="file locks of POSIX systems")
def test_a_temporary_file_locked_by_a_save_elsewhere_is_kept(plate_model, tmp_path, monkeypatch):
    """Another container of the same host name runs saves whose process ids mean nothing here:
    where locks work, a temporary file is removed only when no save holds its lock."""
    import fcntl
    import socket

    monkeypatch.setattr(socket, "gethostname", lambda: "here")
    elsewhere = tmp_path / f".a.h5.vantle-tmp-here-{ended_process()}-0123abcd"
    elsewhere.write_bytes(b"being written")
    with open(elsewhere, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        save(tmp_path / "r.h5", plate_model, {})
        assert elsewhere.read_bytes() == b"being written"
    save(tmp_path / "r.h5", plate_model, {})  # that save was killed: its lock went with it
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.h5"]

    real_write, locked = os.write, []

    def write(fd, data):  # the save's own temporary file is locked while it is written
        (temporary,) = tmp_path.glob(".r.h5.vantle-tmp-*")
        with open(temporary, "rb") as other:
            try:
                fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                locked.append(temporary.name)
        return real_write(fd, data)

    monkeypatch.setattr(os, "write", write)
    save(tmp_path / "r.h5", plate_model, {})
    assert locked and sorted(p.name for p in tmp_path.iterdir()) == ["r.h5"]


@pytest.mark.parametrize("race", ["removed", "taken"])
@pytest.mark.parametrize("lost", [2, 3])
def test_a_save_that_loses_the_race_for_its_temporary_file_three_times_writes_nothing(
        plate_model, tmp_path, monkeypatch, race, lost):
    """Another process's sweep can remove a new temporary file before the save locks it (or its
    name can be taken): the save tries a new name. After three lost races it used to write the whole
    file into the unlinked third one and fail at the rename, naming that temporary file."""
    import errno

    path = tmp_path / "r.h5"
    real_open, real_write, tried, written = os.open, os.write, [], []

    def open_(file, flags, *args, **kwargs):
        # The save's temporary file, not its lock file's, which is made under a name of its own.
        if flags & os.O_EXCL and os.path.basename(file).startswith(".r.h5.vantle-tmp-") and len(tried) < lost:
            tried.append(file)
            if race == "taken":
                raise FileExistsError(errno.EEXIST, "File exists", file)
            fd = real_open(file, flags, *args, **kwargs)
            os.unlink(file, dir_fd=kwargs.get("dir_fd"))  # as a sweep elsewhere does before the lock is taken
            return fd
        return real_open(file, flags, *args, **kwargs)

    def write(fd, data):
        written.append(len(data))
        return real_write(fd, data)

    monkeypatch.setattr(os, "open", open_)
    monkeypatch.setattr(os, "write", write)
    if lost < 3:
        save(path, plate_model, {"static": plate_model.studies["static"]})
        assert len(tried) == lost and written and os.listdir(tmp_path) == ["r.h5"]
        return
    with pytest.raises(OSError) as raised:
        save(path, plate_model, {"static": plate_model.studies["static"]})
    assert str(raised.value) == (f"{path} was not saved: another process removed or took its temporary file 3 "
                                 "times before it could be locked, so nothing was written")
    assert len(tried) == 3 and written == [] and os.listdir(tmp_path) == []


@pytest.mark.parametrize("dtype", ["<f8", ">f8", "<c16", ">c16", "<f4"])
def test_rows_of_any_byte_order_are_stored_with_their_checksums(plate_model, tmp_path, dtype):
    """The vault deflates rows of its own types itself, in threads; other arrays handed to the
    writer go through HDF5's filter. Either way the rows and their checksums are those given."""
    rows = (np.arange(12.0).reshape(3, 4) * (1 + 1j if "c" in dtype else 1)).astype(dtype)
    result = ModalResult(eigenvalues=[1.0, 2.0, 3.0], eigenvectors=[None] * 3, num_converged=3)
    with h5py.File(tmp_path / "rows.h5", "w") as f:
        OutcomeVault._write_studies(f.create_group("studies"), {"s": StoredStudy(Study(), result)},
                                    {"s": rows}, False)
        vectors = f["studies/s/vectors"]
        assert np.array_equal(vectors[()], rows) and (vectors.chunks, vectors.compression) == ((1, 4), "gzip")
        little = "<c16" if "c" in dtype else "<f" + dtype[-1]
        assert vectors.attrs["sha256_rows"] == "".join(
            hashlib.sha256(row.astype(little).tobytes()).hexdigest() for row in rows)


# ------------------------------------------------------------------------------------------------
# Saving goes through the vault's writers


def recording_vault(calls, mesh_for=None):
    """A vault whose writers note their calls, mark what they wrote and call the originals."""

    class Recording(OutcomeVault):
        @staticmethod
        def _write_header(f, project):
            calls.append(("header", project))
            OutcomeVault._write_header(f, project)
            f.attrs["heard"] = "header"

        @staticmethod
        def _write_mesh(group, mesh_key, mesh):
            calls.append(("mesh", mesh_key))
            OutcomeVault._write_mesh(group, mesh_key, mesh_for or mesh)

        @staticmethod
        def _write_model(model, sim_deck, fes, mesh_key):
            calls.append(("model", sim_deck.name, mesh_key))
            OutcomeVault._write_model(model, sim_deck, fes, mesh_key)
            model.attrs["heard"] = "model"

        @staticmethod
        def _write_studies(group, studies, arrays, overwrite):
            calls.append(("studies", list(studies), list(arrays), overwrite))
            OutcomeVault._write_studies(group, studies, arrays, overwrite)

    return Recording()


def test_saving_calls_the_writers_of_the_vault_it_is_given(plate_model, tmp_path):
    calls = []
    vault = recording_vault(calls)
    path = tmp_path / "r.h5"
    studies = {"static": plate_model.studies["static"], "modes": plate_model.studies["modes"]}
    vault.save(path, plate_model.sim_deck, plate_model.mesh, plate_model.fes, studies)
    assert calls == [("header", None), ("mesh", "main"), ("model", "plate", "main"),
                     ("studies", ["static", "modes"], ["static", "modes"], False)]
    with h5py.File(path, "r") as f:
        assert f.attrs["heard"] == "header" and f["models/plate"].attrs["heard"] == "model"
    calls.clear()
    vault.save(path, plate_model.sim_deck, None, plate_model.fes,
               {"sweep": plate_model.studies["sweep"]}, append=True)
    assert calls == [("studies", ["sweep"], ["sweep"], False)]
    assert list(vault.list_studies(path)) == ["modes", "static", "sweep"]


def test_everything_is_prepared_before_any_writer_runs(plate_model, tmp_path):
    calls = []
    bad = {"static": plate_model.studies["static"], "u": StoredStudy(Study(), Unknown([]))}
    with pytest.raises(TypeError, match="^Unsupported result type Unknown$"):
        recording_vault(calls).save(tmp_path / "r.h5", plate_model.sim_deck, plate_model.mesh,
                                    plate_model.fes, bad)
    assert calls == [] and list(tmp_path.iterdir()) == []


def test_a_writer_given_other_objects_writes_those(plate_model, tmp_path):
    """What a save prepared is used only for the very objects it was prepared for."""
    other = ngs.Mesh(ngs.unit_square.GenerateMesh(maxh=0.5))
    path = tmp_path / "r.h5"
    recording_vault([], mesh_for=other).save(path, plate_model.sim_deck, plate_model.mesh,
                                             plate_model.fes, {})
    stream = vault_module._mesh_to_bytes(other)
    with h5py.File(path, "r") as f:
        mesh = f["meshes/main"]
        assert bytes(mesh[()]) == stream and mesh.attrs["sha256"] == hashlib.sha256(stream).hexdigest()
        assert mesh.attrs["ne"] == other.ne




# ------------------------------------------------------------------------------------------------
# The messages of saving, each with the file left as it was


def rename(model, name):
    import copy

    deck = copy.deepcopy(model.sim_deck)
    deck.name = name
    return deck


SAVE_MODELS_ERRORS = [
    ("nothing", lambda m: ({}, {}), {}, "save_models needs at least one model or a project"),
    ("models None", lambda m: (m.mesh, None), {}, "save_models needs at least one model or a project"),
    ("empty mesh key", lambda m: ({"": m.mesh}, {"": "not examined"}), {},
     "Invalid key '': use a non-empty string"),
    ("model key", lambda m: ({"main": m.mesh}, {7: StoredModel(m.sim_deck, m.fes)}), {},
     "Invalid key 7: use a non-empty string"),
    ("no mesh", lambda m: (m.mesh, {"p": StoredModel(m.sim_deck, m.fes, mesh_key="other")}), {},
     "Model 'p': no mesh 'other' given"),
    ("mesh given as None", lambda m: ({"main": None}, {"p": StoredModel(m.sim_deck, m.fes)}), {},
     "Model 'p': no mesh 'main' given"),
    ("space on another mesh",
     lambda m: (ngs.Mesh(ngs.unit_square.GenerateMesh(maxh=0.5)), {"p": StoredModel(m.sim_deck, m.fes)}),
     {}, "Model 'p': its function space is not built on its mesh"),
    ("second model fails",
     lambda m: (m.mesh, {"a": StoredModel(m.sim_deck, m.fes),
                         "b": StoredModel(m.sim_deck, m.fes, {"s": StoredStudy(Study(), mismatched(m, "space"))})}),
     {}, "Study 's': a result GridFunction does not live on the given function space"),
]


@pytest.mark.parametrize("case, arguments, kwargs, message", SAVE_MODELS_ERRORS,
                         ids=[c[0] for c in SAVE_MODELS_ERRORS])
def test_save_models_errors(plate_model, tmp_path, case, arguments, kwargs, message):
    path = save(tmp_path / "r.h5", plate_model)
    before = snapshot(tmp_path)
    meshes, models = arguments(plate_model)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        OutcomeVault().save_models(path, meshes, models, **kwargs)
    assert snapshot(tmp_path) == before
    with pytest.raises(ValueError, match=re.escape(message)):
        OutcomeVault().save_models(tmp_path / "new" / "r.h5", meshes, models, **kwargs)
    assert not (tmp_path / "new").exists()


def test_append_errors(plate_model, duct_model, tmp_path):
    path = save(tmp_path / "r.h5", plate_model)
    before = snapshot(tmp_path)
    vault = OutcomeVault()
    static = {"static": plate_model.studies["static"]}
    cases = [
        (rename(plate_model, "bridge"), plate_model.fes, static,
         f"{path} holds no model 'bridge' (models: ['plate']); cannot append to it"),
        (plate_model.sim_deck, duct_model.fes, {},
         f"{path} holds results for a different function space; cannot append"),
        (plate_model.sim_deck, plate_model.fes, {"new": plate_model.studies["static"], **static},
         "A study named 'static' is already stored; pass overwrite=True to replace it"),
    ]
    for sim_deck, fes, studies, message in cases:
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            vault.save(path, sim_deck, plate_model.mesh, fes, studies, append=True)
        assert snapshot(tmp_path) == before


class SameCountOtherComplexity:
    """A space that differs from the stored one in complexity only."""

    def __init__(self, fes):
        self.ndof, self.is_complex = fes.ndof, not fes.is_complex


def test_append_compares_the_complexity_too(plate_model, tmp_path):
    path = save(tmp_path / "r.h5", plate_model)
    before = snapshot(tmp_path)
    with pytest.raises(ValueError, match="holds results for a different function space; cannot append$"):
        OutcomeVault().save(path, plate_model.sim_deck, None, SameCountOtherComplexity(plate_model.fes),
                            {}, append=True)
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize(
    "attrs, message",
    [
        ({}, "{path} is not a vantle result file"),
        ({"format": np.bytes_(b"vantle-results")}, "{path} is not a vantle result file"),
        ({"format": 3}, "{path} is not a vantle result file"),
        # A version no vantle writes is damage, not a format this vantle is too old for: it was told
        # "has unsupported format version -1" for a file without one, and -3 for a damaged one.
        ({"format": "vantle-results"}, "{path} is damaged: it has no \"format_version\""),
        ({"format": "vantle-results", "format_version": -3},
         "{path} is damaged: its \"format_version\" is -3, which no vantle writes; this vantle reads versions [3]"),
        ({"format": "vantle-results", "format_version": 0},
         "{path} is damaged: its \"format_version\" is 0, which no vantle writes; this vantle reads versions [3]"),
        ({"format": "vantle-results", "format_version": "3"},
         "{path} is damaged: its \"format_version\" is '3', not a version number"),
        ({"format": "vantle-results", "format_version": 2},
         "{path} has unsupported format version 2; this vantle reads versions [3]"),
        ({"format": "vantle-results", "format_version": 4},
         "{path} has unsupported format version 4; this vantle reads versions [3]"),
    ],
)
def test_format_check(plate_model, tmp_path, attrs, message):
    path = tmp_path / "other.h5"
    with h5py.File(path, "w") as f:
        f.attrs.update(attrs)
        f.create_group("models")
    before = snapshot(tmp_path)
    message = message.format(path=path)
    vault = OutcomeVault()
    for operation in (lambda: vault.list_models(path), lambda: vault.list_meshes(path),
                      lambda: vault.read_project_attr(path), lambda: vault.load(path, "x"),
                      lambda: vault.load_models(path), lambda: vault.load_model(path),
                      lambda: vault.load_study(str(path), "s", plate_model.fes),
                      lambda: vault.list_studies(path), lambda: vault.read_vectors(path, "s"),
                      lambda: vault.read_model_setup(path),
                      lambda: save(path, plate_model, {}, append=True)):
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            operation()
    assert snapshot(tmp_path) == before
    with h5py.File(tmp_path / "v3.h5", "w") as f:
        f.attrs.update({"format": "vantle-results", "format_version": np.int32(3)})
        assert OutcomeVault._check_format(f, "x") == 3


@pytest.mark.parametrize("append", [False, True], ids=["replace", "append"])
def test_saving_through_a_symbolic_link_writes_the_linked_file(plate_model, tmp_path, append):
    real = save(tmp_path / "real.h5", plate_model, {"static": plate_model.studies["static"]})
    link = tmp_path / "link.h5"
    link.symlink_to(real)
    save(link, plate_model, {"modes": plate_model.studies["modes"]}, append=append)
    assert link.is_symlink() and sorted(p.name for p in tmp_path.iterdir()) == ["link.h5", "real.h5"]
    expected = ["modes", "static"] if append else ["modes"]
    assert list(OutcomeVault().list_studies(real)) == expected


@pytest.mark.skipif(os.geteuid() == 0, reason="the superuser writes read-only files")
@pytest.mark.parametrize("append", [False, True], ids=["replace", "append"])
def test_a_read_only_file_is_not_replaced(plate_model, tmp_path, append):
    path = save(tmp_path / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    path.chmod(0o444)
    before = snapshot(tmp_path)
    with pytest.raises(OSError):
        save(path, plate_model, {"modes": plate_model.studies["modes"]}, append=append)
    assert snapshot(tmp_path) == before


def test_the_permissions_of_a_replaced_file_stay(plate_model, tmp_path):
    path = save(tmp_path / "r.h5", plate_model, {})
    path.chmod(0o640)
    save(path, plate_model, {"static": plate_model.studies["static"]})
    save(path, plate_model, {"modes": plate_model.studies["modes"]}, append=True)
    assert path.stat().st_mode & 0o777 == 0o640


def test_a_model_without_a_name_is_not_saved(plate_model, tmp_path):
    import copy

    deck = copy.deepcopy(plate_model.sim_deck)
    deck.name = ""
    with pytest.raises(ValueError, match="^Invalid key '': use a non-empty string$"):
        OutcomeVault().save(tmp_path / "new" / "r.h5", deck, plate_model.mesh, plate_model.fes, {})
    assert list(tmp_path.iterdir()) == []


def test_integer_eigenvalues_are_stored_as_floats(plate_model, tmp_path):
    modes = plate_model.studies["modes"].result
    result = ModalResult(eigenvalues=[1, 2, 3, 4], eigenvectors=modes.eigenvectors, num_converged=7)
    path = save(tmp_path / "r.h5", plate_model, {"m": StoredStudy(Study(), result)})
    with h5py.File(path, "r") as f:
        assert f["models/plate/studies/m/eigenvalues"].dtype == np.float64
    loaded = OutcomeVault().load(path).studies["m"].result
    assert loaded.eigenvalues == [1.0, 2.0, 3.0, 4.0] and loaded.num_converged == 7
