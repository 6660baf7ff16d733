"""VTK files of results, read back with meshio: fields and units per formulation, point values
against the solution, subdivision for high orders, collections with their times, result files."""
import copy
import hashlib
import json
import math
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

import h5py
import meshio
import ngsolve as ngs
import numpy as np
import pytest

from vantle.enums import StudyType
from vantle.export import ExportedStudy, default_subdivision, export_file, export_result, vtk_fields
from vantle.models.run_outcome import ModalResult, StaticResult
from vantle.plots import response_curve
from vantle.quantities import natural_frequencies_hz, response_at, sound_pressure_level
from vantle.services.outcome_vault import OutcomeVault, StoredModel


def first_solution(result):
    if hasattr(result, "eigenvectors"):
        return result.eigenvectors[0]
    if hasattr(result, "results"):
        return result.results[0].gridfunction
    return result.gridfunction


def collection(pvd):
    """(time, file) of every dataset of a .pvd, in order."""
    root = ET.parse(pvd).getroot()
    assert root.tag == "VTKFile" and root.get("type") == "Collection"
    return [(float(d.get("timestep")), d.get("file")) for d in root.iter("DataSet")]


# ---------------------------------------------------------------------------------------------
# Fields


LEVEL = "sound pressure level (RMS of amplitude) [dB re 20 uPa]"
PLATE_FIELDS = ["deflection [m]", "displacement [m]", "rotation [rad]", "stress top face [Pa]",
                "stress bottom face [Pa]", "bending moment [N*m/m]", "shear force [N/m]"]


@pytest.mark.parametrize("case, study, names", [
    ("plate", "static", PLATE_FIELDS),
    ("plate", "modes", PLATE_FIELDS),
    ("duct", "sweep", ["pressure real [Pa]", "pressure imag [Pa]", "pressure magnitude [Pa]",
                       "pressure phase [rad]", LEVEL]),
    ("strip", "static", ["displacement [m]", "stress [Pa]", "von Mises stress [Pa]"]),
    ("poisson", "static", ["u"]),
    ("sheet", "static", ["displacement [m]", "rotation [rad]", "stress top face [Pa]",
                         "stress bottom face [Pa]", "membrane force [N/m]", "bending moment [N*m/m]",
                         "shear force [N/m]"]),
])
def test_fields_per_formulation_are_named_with_units(solved, case, study, names):
    managed, results = solved[case]
    fields = vtk_fields(managed, first_solution(results[study]))
    assert list(fields) == names
    # Plane vectors and tensors come padded to what viewers read as vectors and tensors.
    sizes = {name: field.dim for name, field in fields.items()}
    assert all(size in (1, 3, 9) for size in sizes.values()), sizes
    assert not any(field.is_complex for field in fields.values())


def test_sweep_levels_agree_in_the_export_the_plot_and_the_guide(solved, tmp_path):
    # The matched duct driven by p = 1 has the amplitude |p| = 1 everywhere: its level is
    # 20 log10(1 / sqrt(2) / 20 uPa) = 90.97 dB, as the acoustics guide reads an amplitude.
    managed, results = solved["duct"]
    sweep, point = results["sweep"], (0.5, 0.1)
    guide = [20 * math.log10(abs(p) / math.sqrt(2) / 20e-6) for p in response_at(sweep, point)]
    exported = [vtk_fields(managed, step)[LEVEL](managed.mesh(*point)) for step in sweep.results]
    figure = response_curve(sweep, point, tmp_path / "response.png")
    level = figure.axes[0]
    assert level.get_ylabel().replace("\n", " ") == "sound pressure level (RMS of amplitude) [dB re 20 µPa]"
    assert list(level.lines[0].get_ydata()) == pytest.approx(guide, abs=1e-9)
    assert exported == pytest.approx(guide, abs=1e-9)
    assert list(sound_pressure_level(response_at(sweep, point), peak=True)) == pytest.approx(guide, abs=1e-12)
    assert guide == pytest.approx([20 * math.log10(1 / math.sqrt(2) / 20e-6)] * len(guide), abs=0.01)


def test_complex_structural_fields_come_in_parts(solved):
    managed, results = solved["plate"]
    gf = results["static"].gridfunction
    harmonic = ngs.GridFunction(ngs.FESpace([ngs.H1(gf.space.mesh, order=3, complex=True),
                                             ngs.VectorH1(gf.space.mesh, order=3, complex=True)]))
    harmonic.components[0].Set((1 + 2j) * ngs.x * (1 - ngs.x))
    fields = vtk_fields(managed.sim_deck, harmonic)
    assert list(fields)[:5] == ["deflection real [m]", "deflection imag [m]", "deflection magnitude [m]",
                                "deflection phase [rad]", "displacement real [m]"]
    point = gf.space.mesh(0.25, 0.5)
    assert fields["deflection imag [m]"](point) == pytest.approx(2 * 0.25 * 0.75)
    assert fields["deflection phase [rad]"](point) == pytest.approx(math.atan2(2, 1))


def test_custom_product_solutions_are_written_by_component(solved):
    managed, _ = solved["poisson"]
    mesh = managed.mesh
    gf = ngs.GridFunction(ngs.FESpace([ngs.H1(mesh, order=1), ngs.VectorH1(mesh, order=1)]))
    gf.components[1].Set((ngs.x, 2 * ngs.y))
    fields = vtk_fields(managed.sim_deck, gf)
    assert list(fields) == ["u[0]", "u[1]"]
    assert fields["u[1]"](mesh(0.5, 0.25)) == pytest.approx((0.5, 0.5, 0.0))


# ---------------------------------------------------------------------------------------------
# Point values read back


def reference(case, gf):
    """name -> (the exported array's expected values as a function of the points)."""
    def at(field, points, mesh):
        if mesh.dim == 3:
            return field(mesh(points[:, 0], points[:, 1], points[:, 2], ngs.BND))
        return field(mesh(points[:, 0], points[:, 1]))

    def padded(values):
        return np.hstack([values, np.zeros((len(values), 3 - values.shape[1]))])

    if case == "plate":
        w = gf.components[0]
        return {"deflection [m]": lambda p, m: at(w, p, m),
                "displacement [m]": lambda p, m: padded(np.hstack([np.zeros((len(p), 2)), at(w, p, m)]))}
    if case == "duct":
        return {"pressure real [Pa]": lambda p, m: at(gf.real, p, m),
                "pressure imag [Pa]": lambda p, m: at(gf.imag, p, m),
                "pressure magnitude [Pa]": lambda p, m: np.abs(at(gf, p, m)),
                # a sweep's pressure is an amplitude: the level of its RMS |p| / sqrt(2)
                LEVEL: lambda p, m: 20 * np.log10(np.abs(at(gf, p, m)) / math.sqrt(2) / 20e-6)}
    if case == "strip":
        return {"displacement [m]": lambda p, m: padded(at(gf, p, m))}
    if case == "poisson":
        return {"u": lambda p, m: at(gf, p, m)}
    displacement = ngs.CF(tuple(gf.components[i] for i in range(3)))
    return {"displacement [m]": lambda p, m: at(displacement, p, m)}


@pytest.mark.parametrize("case, study", [
    ("plate", "static"), ("plate", "modes"), ("duct", "sweep"), ("strip", "static"),
    ("poisson", "static"), ("sheet", "static"),
])
def test_exported_point_values_are_the_solution_at_those_points(solved, tmp_path, case, study):
    managed, results = solved[case]
    written = export_result(managed, results[study], tmp_path, name=study)
    assert written.pvd == tmp_path / f"{study}.pvd"
    mesh = managed.mesh
    for vtu, solution in zip(written.files, steps_of(results[study])):
        data = meshio.read(vtu)
        for name, expected in reference(case, solution).items():
            values = data.point_data[name].reshape(len(data.points), -1)
            wanted = np.real(expected(data.points, mesh)).reshape(len(data.points), -1)
            scale = np.abs(wanted).max()
            assert scale > 0
            assert np.abs(values - wanted).max() <= 1e-10 * scale, name


def steps_of(result):
    if hasattr(result, "eigenvectors"):
        return list(result.eigenvectors)
    if hasattr(result, "results"):
        return [point.gridfunction for point in result.results]
    return [result.gridfunction]


@pytest.mark.parametrize("order, dim, subdivision", [
    (1, 2, 0), (2, 2, 1), (3, 2, 2), (4, 2, 2), (5, 2, 3), (9, 2, 3), (3, 3, 2), (4, 3, 2),
])
def test_default_subdivision_follows_the_order(order, dim, subdivision):
    if dim == 2:
        mesh = ngs.Mesh(ngs.unit_square.GenerateMesh(maxh=1.0))
    else:
        mesh = ngs.Mesh(ngs.unit_cube.GenerateMesh(maxh=1.0))
    assert default_subdivision(ngs.H1(mesh, order=order)) == subdivision


def test_high_order_fields_are_written_on_subdivided_elements(solved, tmp_path):
    # Order 3: two bisections per edge, so 15 points per triangle; without them, 3.
    managed, results = solved["plate"]
    triangles = managed.mesh.ne
    fine = meshio.read(export_result(managed, results["static"], tmp_path, name="fine").files[0])
    coarse = meshio.read(export_result(managed, results["static"], tmp_path, name="coarse",
                                       subdivision=0).files[0])
    assert len(fine.points) == 15 * triangles
    assert len(coarse.points) == 3 * triangles
    # The subdivision carries the cubic: at edge midpoints the field is not the mean of the
    # vertex values, and the file holds the solution there.
    w = results["static"].gridfunction.components[0]
    points = fine.points
    assert np.abs(fine.point_data["deflection [m]"].ravel() - w(managed.mesh(points[:, 0], points[:, 1])).ravel()).max() \
        <= 1e-10 * np.abs(fine.point_data["deflection [m]"]).max()


# ---------------------------------------------------------------------------------------------
# Collections


def test_collections_list_every_step_with_its_time(solved, tmp_path, duct_frequencies, plate_modes):
    plate, plate_results = solved["plate"]
    duct, duct_results = solved["duct"]
    cases = [
        (export_result(plate, plate_results["modes"], tmp_path, name="modes"), StudyType.MODAL,
         natural_frequencies_hz(plate_results["modes"]), "mode"),
        (export_result(duct, duct_results["sweep"], tmp_path, name="sweep"), StudyType.FREQUENCY_SWEEP,
         duct_frequencies, "frequency"),
        (export_result(plate, plate_results["static"], tmp_path, name="static"), StudyType.STATIC,
         [0.0], "static"),
    ]
    for written, kind, times, prefix in cases:
        assert isinstance(written, ExportedStudy)
        assert written.result_type == kind and written.times == times
        entries = collection(written.pvd)
        assert [time for time, _ in entries] == times  # exact: written in shortest round-trip form
        assert [written.pvd.parent / file for _, file in entries] == written.files
        assert all(path.is_file() and path.name.startswith(prefix) for path in written.files)
    assert len(cases[0][0].files) == plate_modes


def test_files_open_in_a_process_that_never_imported_vantle(solved, tmp_path, duct_frequencies, plate_modes):
    plate, results = solved["plate"]
    written = export_result(plate, results["modes"], tmp_path, name="modes")
    duct, duct_results = solved["duct"]
    export_result(duct, duct_results["sweep"], tmp_path, name="sweep")
    reader = (
        "import json, sys, pathlib, xml.etree.ElementTree as ET\n"
        "import meshio\n"
        "out = {}\n"
        f"for pvd in sorted(pathlib.Path({str(tmp_path)!r}).glob('*.pvd')):\n"
        "    for d in ET.parse(pvd).getroot().iter('DataSet'):\n"
        "        data = meshio.read(pvd.parent / d.get('file'))\n"
        "        out[d.get('file')] = {k: float(abs(v).max()) for k, v in data.point_data.items()}\n"
        "assert not any(name.split('.')[0] == 'vantle' for name in sys.modules)\n"
        "print(json.dumps(out))\n"
    )
    done = subprocess.run([sys.executable, "-"], input=reader, capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert len(seen) == plate_modes + len(duct_frequencies)
    for vtu in written.files:
        largest = seen[f"modes/{vtu.name}"]["deflection [m]"]
        assert largest == np.abs(meshio.read(vtu).point_data["deflection [m]"]).max()
    assert seen["sweep/frequency_0000.vtu"]["pressure magnitude [Pa]"] == pytest.approx(1.0, abs=1e-3)


@pytest.mark.parametrize("arguments, error, text", [
    ({"subdivision": 7}, ValueError, "subdivision must be from 0 to 6"),
    ({"subdivision": 1.5}, TypeError, "subdivision must be an integer"),
    ({"name": ""}, ValueError, "name must be a non-empty text"),
    ({"result": object()}, TypeError, "Unsupported result type object"),
    ({"result": ModalResult(eigenvalues=[1.0], eigenvectors=[], num_converged=1)}, ValueError,
     "1 eigenvalues but 0 eigenvectors"),
])
def test_export_result_refuses(solved, tmp_path, arguments, error, text):
    managed, results = solved["poisson"]
    call = {"model": managed, "result": results["static"], "out_dir": tmp_path} | arguments
    with pytest.raises(error, match=text):
        export_result(**call)
    assert not list(tmp_path.glob("*.pvd"))


def test_a_model_with_a_result_and_no_managed_mesh(solved, tmp_path):
    managed, results = solved["poisson"]
    bare = StaticResult(gridfunction=results["static"].gridfunction, residual_norm=None)
    written = export_result(managed.sim_deck, bare, tmp_path / "new" / "folder")
    assert written.model == "poisson" and written.study == "result"
    assert meshio.read(written.files[0]).point_data["u"].max() > 0


# ---------------------------------------------------------------------------------------------
# From result files


def test_every_study_of_a_result_file(solved, result_file, tmp_path, duct_frequencies):
    written = export_file(result_file, tmp_path)
    assert [(w.model, w.study) for w in written] == [("duct", "sweep"), ("plate", "modes"), ("plate", "static")]
    assert [w.pvd for w in written] == [tmp_path / "duct" / "sweep.pvd", tmp_path / "plate" / "modes.pvd",
                                        tmp_path / "plate" / "static.pvd"]
    by_study = {w.study: w for w in written}
    assert by_study["modes"].times == natural_frequencies_hz(solved["plate"][1]["modes"])
    assert by_study["sweep"].times == duct_frequencies
    # The same values as an export straight from memory.
    managed, results = solved["plate"]
    direct = export_result(managed, results["modes"], tmp_path / "direct", name="modes")
    for from_file, from_memory in zip(by_study["modes"].files, direct.files):
        a, b = meshio.read(from_file), meshio.read(from_memory)
        assert np.array_equal(a.points, b.points)
        for name in b.point_data:
            # The shear force goes through an interpolation solve: equal to round-off.
            scale = np.abs(b.point_data[name]).max()
            assert np.abs(a.point_data[name] - b.point_data[name]).max() <= 1e-12 * scale, name


def test_the_default_folder_is_beside_the_file(result_file):
    written = export_file(result_file, models="duct")
    assert written[0].pvd == result_file.with_name("project_vtk") / "duct" / "sweep.pvd"


@pytest.mark.parametrize("models, studies, chosen", [
    ("plate", None, [("plate", "modes"), ("plate", "static")]),
    (["duct"], None, [("duct", "sweep")]),
    (None, "static", [("plate", "static")]),
    (None, ["sweep", "modes"], [("duct", "sweep"), ("plate", "modes")]),
])
def test_named_models_and_studies(result_file, tmp_path, models, studies, chosen):
    written = export_file(result_file, tmp_path, models=models, studies=studies)
    assert [(w.model, w.study) for w in written] == chosen


@pytest.mark.parametrize("arguments, error, text", [
    ({"models": "roof"}, KeyError, r"No model 'roof' in .*project.h5; models: \['duct', 'plate'\]"),
    ({"studies": ["modes", "buckling"]}, KeyError, r"No study 'buckling' in .*; studies: \['sweep', 'modes', 'static'\]"),
    ({"subdivision": -1}, ValueError, "subdivision must be from 0 to 6"),
])
def test_unknown_models_and_studies_fail_before_anything_is_written(result_file, tmp_path, arguments, error, text):
    with pytest.raises(error, match=text):
        export_file(result_file, tmp_path / "out", **arguments)
    assert not (tmp_path / "out").exists()


def save_keys(path, solved, study_record, keys):
    """A result file with the Poisson model under each key, its static study under the same key."""
    managed, results = solved["poisson"]
    OutcomeVault().save_models(path, {"m": managed.mesh}, {key: StoredModel(
        sim_deck=managed.sim_deck, fes=managed.fes, mesh_key="m",
        studies={key: study_record("static", results["static"])}) for key in keys})


def digest(key):
    return hashlib.sha256(key.encode()).hexdigest()[:8]


@pytest.mark.parametrize("key, name", [
    ("plate with holes", "plate with holes"), ("c.d", "c.d"), ("Platte ä", "Platte ä"),
    ("a/b", "a_b"), ("a\\b:c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i"), ("tab\there", "tab_here"),
    (".", "_"), ("..", "__"), ("end. ", "end__"), (".hidden", ".hidden"),
    ("CON", "CON_"), ("nul.txt", "nul_.txt"), ("com1", "com1_"), ("LPT9 .x", "LPT9 _.x"), ("CONSOLE", "CONSOLE"),
    ("m" * 300, "m" * 231 + "~" + digest("m" * 300)),
    ("ä" * 200, "ä" * 115 + "~" + digest("ä" * 200)),
])
def test_keys_become_readable_file_names_inside_the_folder(solved, study_record, tmp_path, key, name):
    path = tmp_path / "odd.h5"
    save_keys(path, solved, study_record, [key])
    written = export_file(path, tmp_path / "out")
    assert written[0].pvd == tmp_path / "out" / name / f"{name}.pvd"
    assert written[0].files == [tmp_path / "out" / name / name / "static.vtu"]
    assert len(name.encode()) <= 240
    assert (written[0].model, written[0].study) == (key, key)


@pytest.mark.parametrize("keys, names", [
    (["a/b", "a_b"], {"a/b": "a_b~" + digest("a/b"), "a_b": "a_b"}),
    (["a/b", "a:b"], {"a/b": "a_b~" + digest("a/b"), "a:b": "a_b~" + digest("a:b")}),
    (["Plate", "plate"], {"Plate": "Plate~" + digest("Plate"), "plate": "plate~" + digest("plate")}),
    (["m" * 300, "m" * 301], {"m" * 300: "m" * 231 + "~" + digest("m" * 300),
                              "m" * 301: "m" * 231 + "~" + digest("m" * 301)}),
])
def test_keys_of_one_name_stay_apart_whichever_are_chosen(solved, study_record, tmp_path, keys, names):
    path = tmp_path / "twins.h5"
    save_keys(path, solved, study_record, keys)
    written = export_file(path, tmp_path / "all")
    assert {w.model: w.pvd.parent for w in written} == {key: tmp_path / "all" / name for key, name in names.items()}
    alone = export_file(path, tmp_path / "one", models=[keys[0]])
    assert alone[0].pvd.relative_to(tmp_path / "one") == written[0].pvd.relative_to(tmp_path / "all")


E_ACUTE, E_COMBINING = "\u00e9", "e\u0301"  # one name to macOS, two keys to Python


@pytest.mark.parametrize("keys, names", [
    # A study writes "<name>/", "<name>.pvd" and ".<name>.pvd.part": "a.pvd" is the collection of "a".
    (["a", "a.pvd"], {"a": "a~" + digest("a"), "a.pvd": "a.pvd~" + digest("a.pvd")}),
    (["a", ".a.pvd.part"], {"a": "a~" + digest("a"), ".a.pvd.part": ".a.pvd.part~" + digest(".a.pvd.part")}),
    (["b", "A.PVD"], {"b": "b", "A.PVD": "A.PVD"}),
    ([E_ACUTE, E_COMBINING], {E_ACUTE: E_ACUTE + "~" + digest(E_ACUTE),
                              E_COMBINING: E_COMBINING + "~" + digest(E_COMBINING)}),
    (["Caf" + E_ACUTE, "CAF" + E_COMBINING], {"Caf" + E_ACUTE: "Caf" + E_ACUTE + "~" + digest("Caf" + E_ACUTE),
                                              "CAF" + E_COMBINING: "CAF" + E_COMBINING + "~" + digest("CAF" + E_COMBINING)}),
])
def test_studies_whose_files_would_meet_get_names_apart(solved, study_record, tmp_path, keys, names):
    managed, results = solved["poisson"]
    path = tmp_path / "studies.h5"
    OutcomeVault().save_models(path, {"m": managed.mesh}, {"m": StoredModel(
        sim_deck=managed.sim_deck, fes=managed.fes, mesh_key="m",
        studies={key: study_record("static", results["static"]) for key in keys})})
    written = export_file(path, tmp_path / "out")
    assert {w.study: w.pvd for w in written} == {
        key: tmp_path / "out" / "m" / f"{name}.pvd" for key, name in names.items()}
    assert all(w.pvd.is_file() and w.files[0].is_file() for w in written)


def test_a_name_in_memory_becomes_a_file_name(solved, tmp_path):
    managed, results = solved["poisson"]
    written = export_result(managed, results["static"], tmp_path, name="left/right")
    assert written.pvd == tmp_path / "left_right.pvd" and written.study == "left/right"


def export_static(solved, study_record, folder, how, key):
    """Writes the Poisson model's static result into `folder` as the study `key`, from memory or
    through a result file of one model "m"; its collection's name relative to the folder."""
    managed, results = solved["poisson"]
    if how == "memory":
        return export_result(managed, results["static"], folder, name=key).pvd.relative_to(folder)
    files = folder.parent.parent  # beside the export's root
    path = files / f"{len(list(files.glob('*.h5')))}.h5"
    OutcomeVault().save_models(path, {"m": managed.mesh}, {"m": StoredModel(
        sim_deck=managed.sim_deck, fes=managed.fes, mesh_key="m",
        studies={key: study_record("static", results["static"])})})
    (written,) = export_file(path, folder.parent)
    return written.pvd.relative_to(folder)


# Exports one after the other into one folder (a file's studies go to <folder>/m, its model's
# folder): names whose files would meet on a disk that ignores case or accents never overwrite
# each other, and a name that meets nothing stays as it is, again and again.
@pytest.mark.parametrize("how", ["memory", "file"])
@pytest.mark.parametrize("keys, names", [
    (["Run", "run"], ["Run.pvd", "run~" + digest("run") + ".pvd"]),
    (["run", "Run", "run", "Run"], ["run.pvd", "Run~" + digest("Run") + ".pvd", "run.pvd",
                                    "Run~" + digest("Run") + ".pvd"]),
    ([E_ACUTE, E_COMBINING], [E_ACUTE + ".pvd", E_COMBINING + "~" + digest(E_COMBINING) + ".pvd"]),
    (["a", "a.pvd", "a"], ["a.pvd", "a.pvd~" + digest("a.pvd") + ".pvd", "a.pvd"]),
    (["plate_modes", "static", "plate_modes"], ["plate_modes.pvd", "static.pvd", "plate_modes.pvd"]),
])
def test_exports_into_one_folder_never_overwrite_each_other(solved, study_record, tmp_path, how, keys, names):
    folder = tmp_path / "file" / "m" if how == "file" else tmp_path / "out"
    written = [export_static(solved, study_record, folder, how, key) for key in keys]
    assert [str(w) for w in written] == names
    assert all((folder / name).is_file() for name in names)
    # Every study still holds its own collection.
    assert {collection(folder / name)[0][1].split("/")[0] for name in names} == {n[:-4] for n in names}


def test_both_paths_name_a_study_alike(solved, study_record, tmp_path):
    # A study written from memory beside one written from a file: one rule for both.
    folder = tmp_path / "file" / "m"
    assert str(export_static(solved, study_record, folder, "memory", "Run")) == "Run.pvd"
    assert str(export_static(solved, study_record, folder, "file", "run")) == "run~" + digest("run") + ".pvd"
    assert str(export_static(solved, study_record, folder, "memory", "RUN")) == "RUN~" + digest("RUN") + ".pvd"


def export_key(solved, study_record, root, how, key):
    """Writes the Poisson model's static result under `key` into `root`: from memory, as a study
    of the model "m" of a result file, or as the model and study of a file; its collection's path
    relative to `root`."""
    if how == "model":
        path = root.parent / f"{len(list(root.parent.glob('*.h5')))}.h5"
        save_keys(path, solved, study_record, [key])
        (written,) = export_file(path, root)
        return written.pvd.relative_to(root)
    folder = root / "m" if how == "file" else root
    return folder.relative_to(root) / export_static(solved, study_record, folder, how, key)


def hard_links(root, keep):
    """A hard link in `keep` to every file under `root`: the file -> its link. A file replaced
    since is no longer the same file as its link."""
    keep.mkdir()
    files = [path for path in sorted(root.rglob("*")) if path.is_file()]
    for i, path in enumerate(files):
        os.link(path, keep / str(i))
    return {path: keep / str(i) for i, path in enumerate(files)}


SAME_NAMES = [("a_b", "a/b", "a_b"), ("x_", "x.", "x_"), ("CON_", "CON", "CON_")]


# Keys of one name exported one after the other: the second never takes the first one's files
# for its own, whichever comes first, and each key exported again replaces its own files.
@pytest.mark.parametrize("how", ["memory", "file", "model"])
@pytest.mark.parametrize("first, second, name", SAME_NAMES + [(b, a, n) for a, b, n in SAME_NAMES])
def test_keys_of_one_name_never_take_each_others_exports(solved, study_record, tmp_path, how, first, second, name):
    root = tmp_path / "files" / "out"
    one = export_key(solved, study_record, root, how, first)
    links = hard_links(root, tmp_path / "kept")
    two = export_key(solved, study_record, root, how, second)
    apart = f"{name}~{digest(second)}"
    assert (str(one), str(two)) == ((f"{name}/{name}.pvd", f"{apart}/{name}.pvd") if how == "model" else
                                    (str(one.parent / f"{name}.pvd"), str(one.parent / f"{apart}.pvd")))
    assert all(path.samefile(link) for path, link in links.items())
    for pvd in (one, two):
        assert [root / pvd.parent / file for _, file in collection(root / pvd)] == [
            root / pvd.parent / pvd.stem / "static.vtu"]
    entries = sorted(root.rglob("*"))
    assert export_key(solved, study_record, root, how, first) == one
    assert export_key(solved, study_record, root, how, second) == two
    assert sorted(root.rglob("*")) == entries
    assert not (root / one).samefile(links[root / one])


def test_an_export_from_before_keys_were_recorded_is_replaced_by_its_key(solved, study_record, tmp_path):
    # Its collection records no key: any key of its name takes it for its own, as then.
    root = tmp_path / "files" / "out"
    for how in ("memory", "model"):
        pvd = root / export_key(solved, study_record, root, how, "a/b")
        tree = ET.parse(pvd)
        for record in [key for key in tree.getroot().attrib if key.startswith("vantle_")]:
            del tree.getroot().attrib[record]
        tree.write(pvd, encoding="utf-8", xml_declaration=True)
        assert root / export_key(solved, study_record, root, how, "a/b") == pvd
        assert "vantle_study_sha256" in ET.parse(pvd).getroot().attrib


def test_what_another_program_wrote_under_a_collections_name_is_left_alone(run_child, tmp_path):
    # Something that is no collection of ours (any file, a FIFO, which opening would wait on, a
    # link to one) is no key's: a study of that name takes the digest and it stays as it was.
    out = run_child(f"""
import os, pathlib
from netgen.occ import Rectangle
from vantle.export import export_result
from vantle.enums import EdgeLawType, FemDimension
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import CustomParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import StaticStudySettings
from vantle.services.steady_runner import SteadyRunner

face = Rectangle(1, 1).Face()
face.edges.name = "rim"
deck = SimDeck(name="poisson", dimension=FemDimension.DIM_2D,
               formulation=PhysicsRecipe(parameters=CustomParameters(), custom_bilinear_form="grad(u)*grad(v)*dx",
                                         custom_linear_form="1*v*dx"),
               function_space=BasisSpec(order=1), grid_spec=GridSpec(maxh=0.5),
               edge_laws=[EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="rim")])
managed = DeckKeeper().build_model(deck, geo=face)
result = SteadyRunner().solve(managed.fes, managed.assembled_forms, StaticStudySettings())
root = pathlib.Path({str(tmp_path)!r})
for kind in ["text", "empty", "other xml", "fifo", "link to fifo"]:
    folder = root / kind
    folder.mkdir()
    pvd = folder / "run.pvd"
    if kind == "text":
        pvd.write_text("my notes")
    elif kind == "empty":
        pvd.touch()
    elif kind == "other xml":
        pvd.write_text('<?xml version="1.0"?><VTKFile type="UnstructuredGrid"/>')
    elif kind == "fifo":
        os.mkfifo(pvd)
    else:
        os.mkfifo(folder / "pipe")
        pvd.symlink_to(folder / "pipe")
    before = os.lstat(pvd)
    written = export_result(managed, result, folder, name="run")
    after = os.lstat(pvd)
    print(kind, written.pvd.name, (before.st_ino, before.st_mtime_ns) == (after.st_ino, after.st_mtime_ns))
""", timeout=120)
    apart = "run~" + digest("run") + ".pvd"
    assert out.splitlines() == [f"{kind} {apart} True" for kind in
                                ["text", "empty", "other xml", "fifo", "link to fifo"]]


def test_a_model_on_one_region_is_drawn_on_that_region_only(solved, tmp_path):
    # Element masks, not region masks: NGSolve's writer takes a bit per element.
    from netgen.occ import Glue, OCCGeometry, Rectangle

    a, b = Rectangle(1, 1).Face(), Rectangle(1, 1).Face().Move((1, 0, 0))
    a.faces.name, b.faces.name = "a", "b"
    mesh = ngs.Mesh(OCCGeometry(Glue([a, b]), dim=2).GenerateMesh(maxh=0.5))
    deck = copy.deepcopy(solved["poisson"][0].sim_deck)
    deck.formulation.domain = "a"
    gf = ngs.GridFunction(ngs.H1(mesh, order=1, definedon="a"))
    gf.Set(ngs.x)
    written = export_result(deck, StaticResult(gridfunction=gf, residual_norm=None), tmp_path)
    data = meshio.read(written.files[0])
    in_a = sum(1 for element in mesh.Elements() if element.mat == "a")
    assert 0 < in_a < mesh.ne
    assert len(data.points) == 3 * in_a
    assert data.points[:, 0].max() == pytest.approx(1.0)
    assert data.point_data["u"].ravel() == pytest.approx(data.points[:, 0], abs=1e-14)


def test_an_export_holds_back_only_the_warnings_of_its_own_listings(run_child, result_file, tmp_path):
    """An export of a file with damaged parts names them in its error once, in place of its
    listings' warnings; a listing of the file in another thread meanwhile (forced: the progress
    callback runs one and waits for it) still logs its own."""
    path = tmp_path / "damaged.h5"
    path.write_bytes(result_file.read_bytes())
    with h5py.File(path, "a") as f:
        f["models/plate/studies/modes/vectors"][1] = 0.0
    code = f"""
import json, logging, threading
from vantle.export import export_file
from vantle.services.outcome_vault import OutcomeVault

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.thread)
logging.getLogger("vantle.services.outcome_vault").addHandler(Keep())

def beside(study):
    listing = threading.Thread(target=OutcomeVault().list_models, args=({str(path)!r},))
    listing.start()
    listing.join()

try:
    export_file({str(path)!r}, {str(tmp_path / "vtk")!r}, subdivision=0, progress=beside)
except ValueError as error:
    told = str(error)
print(json.dumps({{"threads": records, "export": threading.get_ident(), "told": told}}))
"""
    out = json.loads(run_child(code, timeout=300).splitlines()[-1])
    assert out["told"] == (f"{path} has damaged parts; not exported: Study 'modes' of model 'plate' in {path} is "
                           "damaged: row 1 of its vectors does not match its checksum")
    assert len(out["threads"]) == 2 and out["export"] not in out["threads"]   # one per study written


# Logging set-ups under which the storage's warnings make no record, or reach no handler.
LOGGING_SETUPS = {
    "default": "",
    "all warnings disabled": "logging.disable(logging.WARNING)",
    "vantle at ERROR": 'logging.getLogger("vantle").setLevel(logging.ERROR)',
    "root at ERROR": "logging.basicConfig(level=logging.ERROR)",
    "vantle not propagating": ('logging.getLogger("vantle").propagate = False\n'
                               'logging.getLogger("vantle").addHandler(logging.NullHandler())'),
    "vantle loggers disabled": ("for name in list(logging.root.manager.loggerDict):\n"
                                '    if name.startswith("vantle"):\n'
                                "        logging.getLogger(name).disabled = True"),
}


def zero_modes_row(f):
    f["models/plate/studies/modes/vectors"][1] = 0.0


def retype_static(f):
    f["models/plate/studies/static"].attrs["result_type"] = "modal"


@pytest.mark.parametrize("damage, exported, refused", [
    (zero_modes_row, [["duct", "sweep"], ["plate", "static"]],
     "Study 'modes' of model 'plate' in {path} is damaged: row 1 of its vectors does not match its checksum"),
    # The listing leaves this one out, so only what it answers names it.
    (retype_static, [["duct", "sweep"], ["plate", "modes"]],
     "Study 'static' of model 'plate' in {path} is damaged: its \"result_type\" does not match the checksum of "
     "its record"),
], ids=["a damaged row", "a damaged study record"])
@pytest.mark.parametrize("setup", list(LOGGING_SETUPS))
def test_a_damaged_study_is_refused_whatever_the_logging_set_up(run_child, result_file, tmp_path, setup, damage,
                                                                 exported, refused):
    """With the storage's warnings switched off, the export returned normally without the damaged
    study."""
    path = tmp_path / "damaged.h5"
    path.write_bytes(result_file.read_bytes())
    with h5py.File(path, "a") as f:
        damage(f)
    code = f"""
import json, logging
import vantle.export, vantle.services.outcome_vault
{LOGGING_SETUPS[setup]}
from vantle.export import export_file

written = []
try:
    export_file({str(path)!r}, {str(tmp_path / "vtk")!r}, subdivision=0,
                progress=lambda done: written.append([done.model, done.study]))
    told = None
except ValueError as error:
    told = str(error)
print(json.dumps({{"written": written, "told": told}}))
"""
    out = json.loads(run_child(code, timeout=300).splitlines()[-1])
    assert out["told"] == f"{path} has damaged parts; not exported: " + refused.format(path=path)
    assert sorted(out["written"]) == exported
