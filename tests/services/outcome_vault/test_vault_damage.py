"""Damaged result files and paths that are no files: a changed byte in a mesh stream or a vector
row, rows declared but never written, a FIFO at the path. Each ends in a clear error at once;
inputs that crashed or hung the process are tried in a child process with a timeout."""
import os
import re
import sys
import textwrap

import h5py
import numpy as np
import pytest

from vantle.services import outcome_vault as vault_module
from vantle.services.outcome_vault import OutcomeVault

from ...conftest import run_alone
from .conftest import edited, reseal

TESTS = os.path.dirname(__file__)


def run_beside_conftest(code, timeout=120):
    """Runs `code` in a child interpreter with this folder's conftest importable."""
    code = f"import sys\nsys.path.insert(0, {TESTS!r})\n" + textwrap.dedent(code)
    return run_alone([sys.executable, "-"], code, timeout)


def messages_of_reads(reads, timeout=60):
    """What each read of `reads` (lines of code, each a call) gives in a child: "read" or the
    ValueError's message."""
    done = run_beside_conftest(f"""
        from vantle.services.outcome_vault import OutcomeVault
        vault = OutcomeVault()
        for read in ({", ".join(f"lambda: {read}" for read in reads)},):
            try:
                read()
                print("read")
            except ValueError as error:
                print(error)
        """, timeout=timeout)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.splitlines()


@pytest.fixture
def plate_file(plate_model, tmp_path):
    path = tmp_path / "plate.h5"
    OutcomeVault().save(path, plate_model.sim_deck, plate_model.mesh, plate_model.fes,
                        plate_model.studies)
    return path


def strip_checksums(path):
    """Makes `path` look like a file written before the checksums (and the records)."""
    checksums = ("sha256", "sha256_rows", "sha256_record", "format_marker")
    with edited(path) as f:
        for node in [f] + [f[name] for name in walk(f)]:
            for name in checksums:
                if name in node.attrs:
                    del node.attrs[name]


def walk(f):
    names = []
    f.visit(names.append)
    return names


# ------------------------------------------------------------------------------------------------
# Mesh streams

# Single-byte changes inside Netgen's payload of the plate's mesh stream that leave the pickle
# opcodes intact: on each of them Netgen's parser died with SIGSEGV (or, on some runs, never
# returned) before the checksum.
MESH_CHANGES = [(808, 0x00), (984, 0x13), (1991, 0x80), (2009, 0xFF), (2189, 0x20), (2473, 0x20)]


def change_mesh_byte(source, target, position, value):
    target.write_bytes(source.read_bytes())
    with edited(target) as f:
        f["meshes/main"][position] = value
    return target


def test_changed_mesh_bytes_still_have_the_shape_of_a_mesh_stream(plate_file, monkeypatch):
    """So only the checksum keeps them from Netgen."""
    class Reached(Exception):
        pass

    class Stub:
        def __init__(self, stream):
            pass

        def load(self):
            raise Reached()

    monkeypatch.setattr(vault_module, "_MeshUnpickler", Stub)
    with h5py.File(plate_file, "r") as f:
        stream = bytearray(f["meshes/main"][()].tobytes())
    for position, value in MESH_CHANGES:
        changed = bytearray(stream)
        changed[position] = value
        with pytest.raises(Reached):
            vault_module._mesh_from_bytes(bytes(changed))


def test_a_changed_mesh_byte_is_refused_before_netgen_reads_it(plate_file, tmp_path):
    paths = [change_mesh_byte(plate_file, tmp_path / f"changed-{p}.h5", p, v) for p, v in MESH_CHANGES]
    done = run_beside_conftest(f"""
        from vantle.services.outcome_vault import OutcomeVault
        vault = OutcomeVault()
        for path in {[str(p) for p in paths]!r}:
            for operation in (vault.load, vault.load_model, vault.load_models):
                try:
                    operation(path)
                    print("loaded", path)
                except ValueError as error:
                    print(error)
        """)
    assert done.returncode == 0, done.stderr[-2000:]
    expected = [f"Mesh 'main' in {path} is damaged: its stream does not match its checksum, so it "
                "is not read" for path in paths for _ in range(3)]
    assert done.stdout.splitlines() == expected


def test_files_without_checksums_still_load(plate_model, plate_file):
    strip_checksums(plate_file)
    loaded = OutcomeVault().load(plate_file)
    assert loaded.mesh.ne == plate_model.mesh.ne
    rows = OutcomeVault().read_vectors(plate_file, "modes")
    assert np.array_equal(rows, [gf.vec.FV().NumPy() for gf in plate_model.studies["modes"].result.eigenvectors])
    for key, stored in loaded.studies.items():
        assert stored.study == plate_model.studies[key].study


# ------------------------------------------------------------------------------------------------
# Vector rows


def change_row(path, study, row, delta):
    with edited(path) as f:
        vectors = f[f"models/plate/studies/{study}/vectors"]
        values = vectors[row]
        values[0] += delta
        vectors[row] = values  # the attributes stay those of the saved rows


def change_value(path):
    change_row(path, "modes", 2, 1e-9)


def damage_chunk(path):
    """One byte in the middle of row 2's compressed chunk flipped (and the file sealed again)."""
    with h5py.File(path, "r") as f:
        spot = f["models/plate/studies/modes/vectors"].id.get_chunk_info(2)
    data = bytearray(path.read_bytes())
    data[spot.byte_offset + spot.size // 2] ^= 0xFF
    path.write_bytes(data)
    reseal(path)


# A damaged chunk used to reach the user as HDF5's own OSError "... (filter returned failure during
# read)", which named neither the file nor the study.
@pytest.mark.parametrize("damage, problem", [(change_value, "does not match its checksum"),
                                             (damage_chunk, "does not decompress")],
                         ids=["a changed value", "a damaged compressed chunk"])
def test_a_damaged_row_is_refused_when_it_is_read_and_only_then(plate_model, plate_file, damage, problem):
    damage(plate_file)
    vault = OutcomeVault()
    message = f"Study 'modes' of model 'plate' in {plate_file} is damaged: row 2 of its vectors {problem}"
    fes = vault.load_model(plate_file)[2]
    for read in (lambda: vault.load(plate_file), lambda: vault.read_vectors(plate_file, "modes"),
                 lambda: vault.read_vectors(plate_file, "modes", [0, -2]),
                 lambda: vault.load_study(plate_file, "modes", fes, [2])):
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            read()
    rows = [gf.vec.FV().NumPy() for gf in plate_model.studies["modes"].result.eigenvectors]
    assert np.array_equal(vault.read_vectors(plate_file, "modes", [3, 0]), [rows[3], rows[0]])
    assert vault.load_study(plate_file, "static", fes).result.residual_norm == (
        plate_model.studies["static"].result.residual_norm)


@pytest.mark.parametrize("study, name, index", [("static", "residual_norms", 0), ("modes", "eigenvalues", 3),
                                                ("sweep", "frequencies", 1), ("sweep", "residual_norms", 2)])
def test_changed_per_step_values_are_refused(plate_file, study, name, index):
    with edited(plate_file) as f:
        f[f"models/plate/studies/{study}/{name}"][index] = 0.125
    vault = OutcomeVault()
    message = f"Study {study!r} of model 'plate' in {plate_file} is damaged: its \"{name}\" do not match their checksum"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        vault.load(plate_file)
    fes = vault.load_model(plate_file)[2]
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        vault.load_study(plate_file, study, fes, [0])
    assert vault.read_vectors(plate_file, study).shape[1] == fes.ndof  # the rows are sound


def test_row_checksums_must_cover_every_row(plate_model, plate_file):
    with edited(plate_file) as f:
        attrs = f["models/plate/studies/sweep/vectors"].attrs
        attrs["sha256_rows"] = attrs["sha256_rows"][:-64]
    message = (f"Study 'sweep' of model 'plate' in {plate_file} is damaged: its vectors have the "
               f"shape (3, {plate_model.fes.ndof}), but checksums of 2 rows")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        OutcomeVault().read_vectors(plate_file, "sweep", [0])


# ------------------------------------------------------------------------------------------------
# Rows declared but never written

DECLARED = [
    ("static", [], "a static study has one row of vectors and one residual norm, but it declares "
                   "100000 and 1"),
    ("static", ["residual_norms"], "a static study has one row of vectors and one residual norm, "
                                   "but it declares 1 and 100000"),
    ("modes", [], "its vectors declare 100000 rows for 4 eigenvalues"),
    ("sweep", [], "its vectors declare 100000 rows for 3 frequencies and 3 residual norms"),
    ("modes", ["eigenvalues"], "its vectors declare 100000 rows, of which 0 were written"),
    ("sweep", ["frequencies", "residual_norms"],
     "its vectors declare 100000 rows, of which 0 were written"),
]


@pytest.mark.parametrize("study, values, problem", DECLARED,
                         ids=[f"{d[0]}-{'-'.join(d[1]) or 'vectors'}" for d in DECLARED])
def test_rows_declared_but_never_written_are_refused_before_any_is_read(
        plate_model, plate_file, study, values, problem):
    """A small file may declare any number of unwritten rows; reading (and, when loading, making a
    grid function of) each one ran for minutes."""
    strip_checksums(plate_file)  # as a file without checksums, whose row count nothing else vouches for
    with edited(plate_file) as f:
        group = f[f"models/plate/studies/{study}"]
        for name in values:
            del group[name]
            group.create_dataset(name, shape=(100_000,), dtype=float)
        if not (study == "static" and values):
            del group["vectors"]
            group.create_dataset("vectors", shape=(100_000, plate_model.fes.ndof), dtype=float,
                                 chunks=(1, plate_model.fes.ndof), compression="gzip")
    assert plate_file.stat().st_size < 100_000
    path = str(plate_file)
    message = f"Study {study!r} of model 'plate' in {plate_file} is damaged: {problem}"
    assert messages_of_reads([f"vault.load({path!r})",
                              f"vault.read_vectors({path!r}, {study!r})"]) == [message, message]


# Datasets stored whole (not in chunks) that declare a billion rows and store none: loading one
# allocated memory until a MemoryError (docs/performance.md has the measurements).
UNSTORED = [
    ("modes", ["vectors", "eigenvalues"], 'its "vectors" declare {size} values, more than the 0 bytes '
                                          "stored for them can hold"),
    ("sweep", ["vectors", "frequencies", "residual_norms"],
     'its "vectors" declare {size} values, more than the 0 bytes stored for them can hold'),
    ("modes", ["eigenvalues"], None),
]


@pytest.mark.parametrize("study, names, problem", UNSTORED, ids=["modes", "sweep", "eigenvalues"])
def test_a_declared_size_beyond_the_stored_bytes_is_refused_before_anything_is_allocated(
        plate_model, plate_file, study, names, problem):
    strip_checksums(plate_file)
    rows = 10**9 if "vectors" in names else 4
    with edited(plate_file) as f:
        group = f[f"models/plate/studies/{study}"]
        for name in names:
            del group[name]
            shape = (rows, plate_model.fes.ndof) if name == "vectors" else (rows,)
            group.create_dataset(name, shape=shape, dtype=float)  # whole, never written
    if problem is None:  # four eigenvalues declared and not stored, the rows sound
        problem = 'its "eigenvalues" declare 4 values, more than the 0 bytes stored for them can hold'
    path = str(plate_file)
    message = (f"Study {study!r} of model 'plate' in {plate_file} is damaged: "
               + problem.format(size=rows * plate_model.fes.ndof))
    assert messages_of_reads([f"vault.load({path!r})",
                              f"vault.load_study({path!r}, {study!r}, vault.load_model({path!r})[2])",
                              f"vault.read_vectors({path!r}, {study!r}, [0])"]) == [message] * 3


def test_a_static_study_without_its_row_is_refused_on_every_path(plate_model, plate_file, tmp_path):
    """It loaded as nothing for the export (status 0, no file written) while load() failed."""
    with edited(plate_file) as f:
        group = f["models/plate/studies/static"]
        del group["vectors"]
        group.create_dataset("vectors", shape=(0, plate_model.fes.ndof), dtype=float)
    message = (f"Study 'static' of model 'plate' in {plate_file} is damaged: a static study has one row of "
               "vectors and one residual norm, but it declares 0 and 1")
    vault = OutcomeVault()
    fes = vault.load_model(plate_file)[2]
    for read in (lambda: vault.load(plate_file), lambda: vault.load_study(plate_file, "static", fes),
                 lambda: vault.read_vectors(plate_file, "static"), lambda: vault.list_studies(plate_file)):
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            read()
    done = run_alone([sys.executable, "-m", "vantle.export", str(plate_file), str(tmp_path / "vtk")],
                     timeout=300)
    assert done.returncode != 0 and message in done.stderr
    assert not list((tmp_path / "vtk").rglob("*.vtu"))


def test_a_static_study_reads_its_first_selected_row_only(plate_model, plate_file):
    with h5py.File(plate_file, "r") as f:
        vectors = f["models/plate/studies/static/vectors"]
        spot = vectors.id.get_chunk_info(0)
    vault = OutcomeVault()
    fes = vault.load_model(plate_file)[2]
    reads = []
    original = OutcomeVault._read_rows

    class Counting(OutcomeVault):
        @staticmethod
        def _read_rows(dataset, steps):
            reads.append(list(steps))
            return original(dataset, steps)

    result = Counting().load_study(plate_file, "static", fes, [0, -1, 0]).result
    assert reads == [[0]] and spot.size > 0
    assert np.array_equal(result.gridfunction.vec.FV().NumPy(),
                          plate_model.studies["static"].result.gridfunction.vec.FV().NumPy())


# ------------------------------------------------------------------------------------------------
# Paths that are no regular files


def test_a_fifo_at_a_result_path_is_refused_at_once(plate_file, tmp_path):
    fifo = tmp_path / "results.h5"
    os.mkfifo(fifo)
    link = tmp_path / "link.h5"
    link.symlink_to(fifo)
    folder = tmp_path / "folder.h5"
    folder.mkdir()
    done = run_beside_conftest(f"""
        from conftest import solved_plate
        from vantle.services.outcome_vault import OutcomeVault, StoredModel
        model = solved_plate()
        vault = OutcomeVault()
        static = {{"static": model.studies["static"]}}
        def save(path, **kwargs):
            vault.save(path, model.sim_deck, model.mesh, model.fes, static, **kwargs)
        fifo, link, folder = {str(fifo)!r}, {str(link)!r}, {str(folder)!r}
        operations = [
            lambda: vault.load(fifo), lambda: vault.load_models(fifo), lambda: vault.load_model(fifo),
            lambda: vault.load_study(fifo, "static", model.fes), lambda: vault.list_models(fifo),
            lambda: vault.list_meshes(fifo), lambda: vault.list_studies(fifo),
            lambda: vault.read_vectors(fifo, "static"), lambda: vault.read_model_setup(fifo),
            lambda: vault.read_project_attr(fifo),
            lambda: save(fifo), lambda: save(fifo, append=True), lambda: save(link),
            lambda: save(folder), lambda: save(link, append=True),
            lambda: vault.save_models(fifo, model.mesh, {{"p": StoredModel(model.sim_deck, model.fes)}}),
        ]
        for operation in operations:
            try:
                operation()
                print("done")
            except OSError as error:
                print(type(error).__name__, error)
        """, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    reading = f"OSError {fifo} is not a regular file"
    saving = "OSError {} is not a regular file: results are saved to a regular file or a new one"
    assert done.stdout.splitlines() == [reading] * 10 + [
        saving.format(fifo), saving.format(fifo), saving.format(link), saving.format(folder),
        saving.format(link), saving.format(fifo)]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder.h5", "link.h5", "plate.h5",
                                                          "results.h5"]
