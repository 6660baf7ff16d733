"""A file whose bytes no longer match its digest, where one part is damaged: every part carries
its own record and checksums, so the reads read the intact parts and refuse the damaged one naming
it, with the intact ones and how to keep them; accept_changes refuses what a load would refuse.
One damaged row of one study refused every read of the file (list_models included) with a message
that sent the user to accept_changes, which then refused it too. Each damaged file is read in a
child process, as a damaged file may end the process that reads it."""
import json
import logging
import re
import subprocess
import sys

import h5py
import numpy as np
import pytest

from vantle.services.outcome_vault import OutcomeVault, StoredModel

from ...conftest import run_alone
from .conftest import (KEEP_REST, PLATE_PARTS, RUN_CALLS, WHOLE_REFUSED, keep_intact, part_refused,
                       stand_in_check)

DUCT_PARTS = [part.replace("plate", "duct") for part in PLATE_PARTS]
MODES = "Study 'modes' of model 'plate' in {path} is damaged: "


def damaged_row(path, data):
    """One byte in the middle of row 1's compressed chunk of the modal vectors flipped."""
    with h5py.File(path, "r") as f:
        spot = f["models/plate/studies/modes/vectors"].id.get_chunk_info(1)
    data[spot.byte_offset + spot.size // 2] ^= 0xFF


def damaged_mesh(path, data):
    with h5py.File(path, "r") as f:
        at = f["meshes/main"].id.get_offset() + 808
    data[at] ^= 0x10


def changed_model_record(path, data):
    """The model's text changed by one byte: "pressure": 1000.0 to 2000.0."""
    at = data.index(b'"pressure": 1000.0') + len(b'"pressure": ')
    data[at] = ord("2")


def flipped_attribute_name(path, data):
    """"num_converged" of the modal study renamed by one flipped bit."""
    at = data.index(b"num_converged")
    assert data.find(b"num_converged", at + 1) == -1
    data[at + 12] ^= 1


def renamed_compound_field(path, data):
    """The complex sweep's vectors with their compound field 'r' renamed 's' (one byte)."""
    for at in [m.start() for m in re.finditer(re.escape(b"r" + b"\0" * 7), bytes(data))]:
        trial = bytearray(data)
        trial[at] = ord("s")
        path.write_bytes(trial)
        with h5py.File(path, "r") as f:
            if f["models/duct/studies/sweep/vectors"].dtype.names == ("s", "i"):
                data[at] = ord("s")
                return
    raise AssertionError("no compound field 'r' of the sweep's vectors found")


def broken_superblock(path, data):
    """HDF5 finds its signature, but not a superblock it can read."""
    data[512 + 8] = 0x7F


CALLS = ["list_models", "list_studies", "read_model_setup", "load_model", "load_study", "load", "accept_changes"]

# Per damage: the calls that read (the intact data checked below) or the message of their refusal:
# the part's fault, then its damaged and intact parts and how to keep them.
ROW = MODES + "row 1 of its vectors does not decompress"
MESH = "Mesh 'main' in {path} is damaged: its stream does not match its checksum, so it is not read"
SIM_DECK = "Model 'plate' in {path} is damaged: its \"sim_deck\" does not match the checksum of its record"
NUM_CONVERGED = (MODES + "its \"num_converged\" is missing, though its record holds it (the attribute's name is "
                 "damaged, or it was removed)")
COMPOUND = ("/models/duct/studies/sweep/vectors in {path} holds rows of 101 [('s', '<f8'), ('i', '<f8')] values, "
            "but the function space has ndof=101, complex=True")
UNOPENABLE = "{path} is damaged: HDF5 cannot open it (its structure is cut short or changed)"

CASES = {
    "one damaged row of one study": ("plate", damaged_row, ROW, "study 'modes' of model 'plate'",
                                     {"load"}, ["static", "sweep"]),
    "a damaged mesh stream": ("plate", damaged_mesh, MESH, "mesh 'main'", {"load_model", "load"},
                              ["modes", "static", "sweep"]),
    "a changed model record": ("plate", changed_model_record, SIM_DECK, "model 'plate'",
                               {"read_model_setup", "load_model", "load"}, ["modes", "static", "sweep"]),
    "a flipped attribute name": ("plate", flipped_attribute_name, NUM_CONVERGED, "study 'modes' of model 'plate'",
                                 {"load"}, ["static", "sweep"]),
    "a renamed compound field": ("duct", renamed_compound_field, COMPOUND, "study 'sweep' of model 'duct'",
                                 {"load"}, ["modes", "static"]),
    "HDF5 cannot open it": ("plate", broken_superblock, UNOPENABLE, None, set(CALLS), None),
}

# Every call on one damaged file, in a child: what it read (a summary of the intact data) or the
# message of its refusal.
READ_ALL = """
import json, sys
from vantle.services.outcome_vault import OutcomeVault

path, good, model = sys.argv[1:4]
vault = OutcomeVault()
fes = vault.load_model(good)[2]
calls = {
    "list_models": lambda: vault.list_models(path),
    "list_studies": lambda: sorted(vault.list_studies(path)),
    "read_model_setup": lambda: vault.read_model_setup(path)[1],
    "load_model": lambda: vault.load_model(path)[2].ndof,
    "load_study": lambda: repr(vault.load_study(path, "static", fes).result.gridfunction.vec.FV().NumPy().tolist()),
    "load": lambda: vault.load(path) and "loaded",
    "accept_changes": lambda: OutcomeVault.accept_changes(path),
}
""" + RUN_CALLS


@pytest.fixture(scope="module")
def saved(plate_model, duct_model, tmp_path_factory):
    folder = tmp_path_factory.mktemp("saved")
    paths = {}
    for name, model in (("plate", plate_model), ("duct", duct_model)):
        paths[name] = folder / f"{name}.h5"
        OutcomeVault().save(paths[name], model.sim_deck, model.mesh, model.fes, model.studies)
    return paths


@pytest.mark.parametrize("case", list(CASES))
def test_a_damaged_part_locks_out_only_itself(saved, plate_model, duct_model, tmp_path, case):
    source_name, damage, fault, damaged, refused, studies = CASES[case]
    source = saved[source_name]
    path = tmp_path / "damaged.h5"
    path.write_bytes(source.read_bytes())
    data = bytearray(source.read_bytes())
    damage(path, data)
    path.write_bytes(data)
    model = plate_model if source_name == "plate" else duct_model
    done = run_alone([sys.executable, "-c", READ_ALL, str(path), str(source), source_name], timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout.splitlines()[-1])
    fault = fault.format(path=path)
    parts = PLATE_PARTS if source_name == "plate" else DUCT_PARTS
    static = model.studies["static"].result.gridfunction.vec.FV().NumPy()
    intact = {"list_models": [source_name], "list_studies": studies, "read_model_setup": "main",
              "load_model": model.fes.ndof, "load_study": repr(static.tolist())}
    for call in CALLS:
        if call == "accept_changes":
            expected = ["ValueError", fault if damaged is None else f"{path} is not accepted: {fault}{KEEP_REST}"]
        elif call in refused:
            told = WHOLE_REFUSED.format(reason=fault) if damaged is None else part_refused(path, fault, [damaged],
                                                                                           parts)
            expected = ["ValueError", told]
        else:
            expected = ["read", intact[call]]
        assert got[call] == expected, call
    assert path.read_bytes() == data  # nothing sealed or replaced


def test_the_listing_names_the_damaged_parts_and_the_intact_rest_can_be_kept(saved, plate_model, tmp_path, caplog):
    """The listing's warning names the damaged study beside the intact parts; following the
    message (load the intact parts, save them to a new file) keeps them, read back as saved."""
    path = tmp_path / "damaged.h5"
    data = bytearray(saved["plate"].read_bytes())
    damaged_row(saved["plate"], data)
    path.write_bytes(data)
    vault = OutcomeVault()
    with caplog.at_level(logging.WARNING, logger="vantle.services.outcome_vault"):
        assert vault.list_models(path) == ["plate"]
    warned = [record.getMessage() for record in caplog.records]
    keep = keep_intact(path, ["study 'modes' of model 'plate'"])
    assert warned == [f"{path} has changed since vantle saved it: {ROW.format(path=path)}; {keep}"]

    sim_deck, mesh, fes = vault.load_model(path)
    kept = {key: vault.load_study(path, key, fes) for key in ("static", "sweep")}
    new = tmp_path / "kept.h5"
    vault.save_models(new, mesh, {"plate": StoredModel(sim_deck=sim_deck, fes=fes, studies=kept)})
    loaded = vault.load(new)
    assert loaded.sim_deck == plate_model.sim_deck and sorted(loaded.studies) == ["static", "sweep"]
    for key in ("static", "sweep"):
        assert np.array_equal(vault.read_vectors(new, key), vault.read_vectors(saved["plate"], key))


CHANGED = ("{path} has changed since vantle saved it (damage, or another program writing to it): its bytes do "
           "not match the checksum it was saved with, so it is not read; if the change was made on purpose, "
           "OutcomeVault.accept_changes(path) accepts it")


def parts_checks(monkeypatch, timed_out):
    """The parts checks started from now on (their commands); each one runs out of time where
    `timed_out`, as the check of a large file can."""
    from vantle.services import outcome_vault

    started = []
    real_popen = subprocess.Popen

    def popen(command, *args, **kwargs):
        if "_check_parts" in " ".join(map(str, command)):
            started.append(command)
            if timed_out:
                command = stand_in_check(status=None)
        return real_popen(command, *args, **kwargs)

    monkeypatch.setattr(subprocess, "Popen", popen)
    if timed_out:  # the small file's 20 s, made one
        monkeypatch.setattr(outcome_vault, "_PARTS_CHECK_SECONDS", 1)
    return started


# A read's refusal of a file whose check of its parts did not end within its time (here one second
# for a small file): it says nothing of accept_changes, whose check may end.
UNFINISHED = ("{path} has changed since vantle saved it, and checking which of its parts are damaged did not end "
              "within 1 s (damage can make HDF5 read a file without end), so no part of it is read; restore the "
              "file from a copy, or save its models again")


@pytest.mark.parametrize("timed_out, told", [(False, CHANGED), (True, UNFINISHED)],
                         ids=["checked", "check timed out"])
def test_a_file_changed_on_purpose_is_refused_as_changed_once_checked_and_accepted(saved, tmp_path, monkeypatch,
                                                                                   timed_out, told):
    """An attribute added with h5py: the reads refuse the file as changed, sending the user to
    accept_changes; where the check of its parts did not end in time, they refuse it without
    saying that accept_changes accepts it (it may not). A check's finding is remembered: the next
    read of the same file starts no check again; a check that did not end is not (it may end on a
    quieter machine), so each read checks again. accept_changes accepts it, and the reads read it
    again."""
    path = tmp_path / "changed.h5"
    path.write_bytes(saved["plate"].read_bytes())
    with h5py.File(path, "a") as f:
        f.attrs["reviewed"] = "yes"
    started = parts_checks(monkeypatch, timed_out)
    vault = OutcomeVault()
    for call in (vault.list_models, vault.load):
        with pytest.raises(ValueError) as refused:
            call(path)
        assert str(refused.value) == told.format(path=path)
    assert len(started) == (2 if timed_out else 1)
    monkeypatch.undo()
    OutcomeVault.accept_changes(path)
    assert vault.list_models(path) == ["plate"]


def test_accept_changes_says_the_reads_keep_the_intact_parts_only_where_they_do(saved, tmp_path):
    """A damaged row beside a damaged digest block: the reads refuse the whole file as changed, so
    accept_changes' refusal of the study does not send the user back to them."""
    path = tmp_path / "damaged.h5"
    data = bytearray(saved["plate"].read_bytes())
    damaged_row(saved["plate"], data)
    data[300] = 1  # after the digest line, where the block holds zeros
    path.write_bytes(data)
    with pytest.raises(ValueError) as refused:
        OutcomeVault().list_models(path)
    assert str(refused.value) == CHANGED.format(path=path)
    with pytest.raises(ValueError) as refused:
        OutcomeVault.accept_changes(path)
    assert str(refused.value) == f"{path} is not accepted: {ROW.format(path=path)}"


@pytest.fixture
def damaged_row_file(saved, tmp_path):
    path = tmp_path / "damaged.h5"
    data = bytearray(saved["plate"].read_bytes())
    damaged_row(saved["plate"], data)
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("call", [
    lambda vault, path, fes: vault.read_vectors(path, "modes", steps=[0]),
    lambda vault, path, fes: vault.load_study(path, "modes", fes, steps=[0]),
], ids=["read_vectors", "load_study"])
def test_a_damaged_study_is_refused_whole_though_the_rows_taken_are_intact(damaged_row_file, call):
    """The check of the parts ends at the study's first damaged row, so no child read its later
    rows or values: a read of the study takes none of them, and row 0 neither."""
    vault = OutcomeVault()
    fes = vault.load_model(damaged_row_file)[2]
    with pytest.raises(ValueError) as refused:
        call(vault, damaged_row_file, fes)
    assert str(refused.value) == part_refused(damaged_row_file, ROW.format(path=damaged_row_file),
                                              ["study 'modes' of model 'plate'"])


def test_a_step_that_is_no_integer_is_the_callers_error_in_a_file_with_damaged_parts(saved, damaged_row_file):
    """As on the intact file: not told as damage of the file."""
    told = []
    for path in (saved["plate"], damaged_row_file):
        with pytest.raises(TypeError) as refused:
            OutcomeVault().read_vectors(path, "static", steps=[0.5])
        told.append(str(refused.value))
    assert told[0] == told[1]
