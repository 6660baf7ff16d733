"""The command `python -m vantle.export`: what it writes and prints, and one line and exit status
2 for what a user can get wrong."""
import os
import pickle
import sys

import h5py
import numpy as np
import pytest

from vantle.export.command import main

from ..conftest import run_alone
from ..services.outcome_vault.conftest import bytes_read, edited


def run(*arguments):
    return run_alone([sys.executable, "-m", "vantle.export", *map(str, arguments)], timeout=300)


def test_the_command_exports_every_study_and_says_what_it_wrote(result_file, tmp_path):
    done = run(result_file, tmp_path / "vtk")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == f"{tmp_path / 'vtk' / 'duct' / 'sweep.pvd'}: 2 frequencies, 150 Hz to 300 Hz"
    assert lines[1].startswith(f"{tmp_path / 'vtk' / 'plate' / 'modes.pvd'}: 3 modes, ")
    assert lines[2] == f"{tmp_path / 'vtk' / 'plate' / 'static.pvd'}: static solution"
    assert lines[3] == f"wrote 3 studies (6 .vtu files) to {tmp_path / 'vtk'}"
    assert sorted(p.name for p in (tmp_path / "vtk" / "plate" / "modes").iterdir()) == [
        "mode_0000.vtu", "mode_0001.vtu", "mode_0002.vtu"]


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="counts the bytes read on Linux")
def test_the_export_reads_the_whole_file_once(result_file, tmp_path, capsys):
    """It used to read and hash the whole file for every step it wrote (a 50-step study of a
    334 MB file: 53 whole-file reads)."""
    path = tmp_path / "padded.h5"
    path.write_bytes(result_file.read_bytes())
    with edited(path) as f:
        f.create_dataset("padding", data=np.random.default_rng(1).integers(0, 256, 8 << 20, np.uint8))

    before = bytes_read()
    assert main([str(path), str(tmp_path / "vtk"), "--subdivision", "0"]) == 0
    assert bytes_read() - before < 1.5 * path.stat().st_size
    assert capsys.readouterr().out.endswith(f"wrote 3 studies (6 .vtu files) to {tmp_path / 'vtk'}\n")


def test_help():
    done = run("--help")
    assert done.returncode == 0
    assert done.stdout.startswith("usage: python -m vantle.export")
    for text in ("RESULTS.h5", "OUT_DIR", "--model", "--study", "--subdivision", ".pvd", "ParaView"):
        assert text in done.stdout


def test_options_select_models_and_studies(result_file, tmp_path, capsys):
    assert main([str(result_file), str(tmp_path), "--model", "plate", "--study", "modes",
                 "--subdivision", "0"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 2 and out[-1] == f"wrote 1 study (3 .vtu files) to {tmp_path}"


def plain_hdf5(path):
    h5py.File(path, "w").close()


def not_hdf5(path):
    path.write_text("plain text")


def foreign_mesh(path, result_file):
    """A result file whose mesh stream names a class the storage refuses to load."""
    path.write_bytes(result_file.read_bytes())
    # Sealed again (records and digest), so that the mesh stream is what the reader refuses.
    with edited(path) as f:
        del f["meshes"]["duct"]
        f["meshes"].create_dataset("duct", data=np.frombuffer(pickle.dumps(print, protocol=4), dtype=np.uint8))


@pytest.mark.parametrize("make, arguments, message", [
    (None, [], "No such result file: {path}"),
    (os.mkdir, [], "{path} is not a readable HDF5 file ({path} is not a regular file)"),
    # HDF5's "file signature not found" was shown in brackets; the vault's words now, as for any
    # reader of a file in which HDF5 finds no data (an empty one too).
    (not_hdf5, [], "{path} is not a vantle result file"),
    (lambda path: path.write_bytes(b""), [], "{path} is not a vantle result file"),
    (plain_hdf5, [], "{path} is not a vantle result file"),
    ("copy", ["--model", "roof"], "No model 'roof' in {path}; models: ['duct', 'plate']"),
    ("copy", ["--study", "buckling"], "No study 'buckling' in {path}; studies: ['sweep', 'modes', 'static']"),
    ("copy", ["--subdivision", "9"], "subdivision must be from 0 to 6, got 9"),
    ("copy", ["--subdivision", "99999999999999999999"], "subdivision must be from 0 to 6, got 99999999999999999999"),
])
def test_user_errors_give_one_line_and_status_2(result_file, tmp_path, capsys, make, arguments, message):
    path = tmp_path / "input.h5"
    if make == "copy":
        path.write_bytes(result_file.read_bytes())
    elif make is not None:
        make(path)
    assert main([str(path), str(tmp_path / "out"), *arguments]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.count("\n") == 1
    assert captured.err.startswith("python -m vantle.export: error: " + message.format(path=path))
    assert not (tmp_path / "out").exists()


def test_a_fifo_as_input_is_named_for_what_it_is(tmp_path):
    path = tmp_path / "input.h5"
    os.mkfifo(path)
    done = run(path, tmp_path / "out")
    assert done.returncode == 2
    assert done.stderr == (f"python -m vantle.export: error: {path} is not a readable HDF5 file "
                           f"({path} is not a regular file)\n")


def test_a_refused_mesh_stream_is_one_line_in_a_child_process(result_file, tmp_path):
    path = tmp_path / "foreign.h5"
    foreign_mesh(path, result_file)
    done = run(path, tmp_path / "out", "--model", "duct")
    assert done.returncode == 2
    assert done.stderr.startswith("python -m vantle.export: error: Refusing to load builtins.print")
    assert "Traceback" not in done.stderr and done.stderr.count("\n") == 1


def test_usage_errors_are_argparse_s_status_2(capsys):
    with pytest.raises(SystemExit) as info:
        main([])
    assert info.value.code == 2
    assert "RESULTS.h5" in capsys.readouterr().err


def a_file(out):
    out.write_text("not a folder")


def read_only(out):
    out.mkdir()
    out.chmod(0o555)


@pytest.mark.parametrize("make, out, reason", [
    (a_file, "out", "Not a directory"),
    (read_only, "out", "Permission denied"),
    (None, "x" * 300, "File name too long"),
])
def test_an_output_that_cannot_be_written_is_named_with_the_reason(result_file, tmp_path, capsys, make, out, reason):
    if make is read_only and os.geteuid() == 0:
        pytest.skip("the superuser writes into read-only folders")
    out = tmp_path / out
    if make is not None:
        make(out)
    assert main([str(result_file), str(out), "--model", "duct"]) == 2
    err = capsys.readouterr().err
    assert err.startswith(f"python -m vantle.export: error: cannot write {out}")
    assert err.endswith(f": {reason}\n") and err.count("\n") == 1


def test_a_full_disk_is_named_with_the_file_it_cut_short(result_file, tmp_path):
    # A file size limit stands in for a full disk: NGSolve's writer stops as silently at either.
    code = f"""
import resource, signal, sys
from vantle.export.command import main
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
sys.exit(main([{str(result_file)!r}, {str(tmp_path / "out")!r}, "--model", "duct"]))
"""
    done = run_alone([sys.executable, "-c", code], timeout=300)
    vtu = tmp_path / "out" / "duct" / "sweep" / "frequency_0000.vtu"
    assert (done.returncode, done.stderr) == (2, f"python -m vantle.export: error: cannot write {vtu}: File too large\n")
    assert list((tmp_path / "out" / "duct" / "sweep").iterdir()) == []


def zero_row(f):
    f["models/plate/studies/modes/vectors"][1] = 0.0


def edit_study_text(f):
    study = f["models/plate/studies/modes"]
    study.attrs["study"] = study.attrs["study"].replace('"modes"', '"nodes"')


def flip_mesh_byte(f):
    f["meshes/duct"][100] ^= 0xFF


def wrong_ndof(f):
    f["models/plate"].attrs["ndof"] += 1


@pytest.mark.parametrize("damage, exported, refused", [
    (zero_row, [("duct", "sweep"), ("plate", "static")],
     "Study 'modes' of model 'plate' in {path} is damaged: row 1 of its vectors does not match its checksum"),
    # The listing leaves such a study out.
    (edit_study_text, [("duct", "sweep"), ("plate", "static")],
     "Study 'modes' of model 'plate' in {path} is damaged: its \"study\" does not match the checksum of its record"),
    (flip_mesh_byte, [("plate", "modes"), ("plate", "static")],
     "the studies of model 'duct' (Mesh 'duct' in {path} is damaged: its stream does not match its checksum, so it "
     "is not read)"),
    (wrong_ndof, [("duct", "sweep")],
     "the studies of model 'plate' (Model 'plate' in {path} is damaged: its \"ndof\" does not match the checksum of "
     "its record)"),
], ids=["a damaged study", "a damaged study record", "a damaged mesh", "a damaged model record"])
def test_a_file_with_damaged_parts_has_its_intact_studies_exported_and_the_damaged_ones_named_once(
        result_file, tmp_path, damage, exported, refused):
    """It exited 2 having written nothing, after printing the listing's WARNING twice."""
    path = tmp_path / "damaged.h5"
    path.write_bytes(result_file.read_bytes())
    with h5py.File(path, "a") as f:
        damage(f)
    out = tmp_path / "vtk"
    done = run(path, out, "--subdivision", "0")
    assert done.returncode == 2
    assert done.stderr == (f"python -m vantle.export: error: {path} has damaged parts; not exported: "
                           + refused.format(path=path) + "\n")
    lines = done.stdout.splitlines()
    assert [line.split(".pvd:")[0] for line in lines[:-1]] == [str(out / model / study) for model, study in exported]
    assert lines[-1].startswith(f"wrote {len(exported)} stud")
    written = sorted(p.relative_to(out).as_posix() for p in out.rglob("*.pvd"))
    assert written == sorted(f"{model}/{study}.pvd" for model, study in exported)
    # A refused study leaves no folder of its own behind.
    assert sorted(p.relative_to(out).as_posix() for p in out.iterdir()) == sorted({m for m, _ in exported})


def test_damage_in_parts_not_exported_is_told_once(result_file, tmp_path):
    path = tmp_path / "damaged.h5"
    path.write_bytes(result_file.read_bytes())
    with h5py.File(path, "a") as f:
        zero_row(f)
    done = run(path, tmp_path / "vtk", "--model", "duct", "--subdivision", "0")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1].startswith("wrote 1 study")
    assert done.stderr.startswith(f"{path} has changed since vantle saved it: Study 'modes' of model 'plate' in "
                                  f"{path} is damaged: row 1 of its vectors does not match its checksum; {path} has "
                                  "damaged parts (study 'modes' of model 'plate')")
    assert done.stderr.count("\n") == 1
