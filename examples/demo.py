"""vantle demo: three models from engineering inputs, one manager, every study type, one result file.

1. Writes a square plate as a STEP file and loads it back with its regions numbered by position.
2. Describes a hard simply supported steel plate (PlateDesk), the Scordelis-Lo roof (ShellDesk,
   a quarter by symmetry), an air duct with a matched outlet (SoundDesk) and a thick steel
   cylinder under internal pressure (SolidDesk, a plane-strain quarter with symmetry supports).
3. Registers them with one model manager on a shared undo history, validates them, shows one
   undo and one redo, and builds mesh, space and forms for each; the run statistics log is on,
   so every stage prints a timed line.
4. Solves a static and a modal study of the plate (its frequencies in Hz), a static study of the
   roof and of the cylinder (its largest von Mises stress against Lame's solution) and a frequency
   sweep of the duct, and prints each answer beside its closed form or reference value.
5. Saves everything into one project file, lists it, loads it back and compares every stored
   vector bit for bit.
6. Sweeps the duct again on a local Dask cluster of two worker processes and compares every
   point with the serial sweep (when the distributed extra is installed).
7. Exports the project file to ParaView files (a .pvd per study), checks one exported value
   against the solution, and draws the duct's response curve when the plot extra is installed.
8. Runs every other example of this folder, each checking its own closed forms.

Exits with status 1 when an answer misses its tolerance, a loaded vector differs or an example
fails. Its files (the STEP file, the project file, the ParaView files and the response curve) go
to vantle-output/demo/ under the current folder, and those of the examples it runs to
vantle-output/<example>/; each run replaces what the last one wrote there.
Run with `bash scripts/demo`.
"""

import copy
import math
import subprocess
import sys
from pathlib import Path

import ngsolve
import numpy as np
from netgen.occ import ArcOfCircle, Circle, Pnt, Prism, Rectangle, Vec, X, Y

from vantle.enums import FemDimension, RegionKind, StudyType
from vantle.facades.plate_desk import PlateDesk
from vantle.facades.shell_desk import ShellDesk
from vantle.facades.solid_desk import SolidDesk
from vantle.facades.sound_desk import SoundDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec
from vantle.models.recipe_settings import PLATE_DEFLECTION, SHELL_UZ
from vantle.models.sim_portfolio import SimPortfolio
from vantle.models.study import Study
from vantle.enums import PlaneMode
from vantle.models.study_settings import (
    FrequencySweepStudySettings,
    ModalStudySettings,
    StaticStudySettings,
)
from vantle.quantities import field_maximum, natural_frequencies_hz, von_mises
from vantle.run_ledger import enable_run_ledger
from vantle.services.deck_auditor import DeckAuditor
from vantle.services.harmonic_scanner import HarmonicScanner
from vantle.services.history_stack import HistoryStack
from vantle.services.mode_finder import ModeFinder
from vantle.services.output_quantities import result_fields
from vantle.services.outcome_vault import OutcomeVault, StoredModel, StoredStudy
from vantle.services.shape_loader import ShapeLoader
from vantle.services.steady_runner import SteadyRunner

from _output import output_folder

# Plate: 1 m square steel plate, 10 mm thick, 1 kPa.
SIDE, THICKNESS, E, NU, RHO, PRESSURE = 1.0, 0.01, 210e9, 0.3, 7850.0, 1.0e3
RIGIDITY = E * THICKNESS**3 / (12 * (1 - NU**2))
# Roof: radius 25, length 50, 80 degree arc, thickness 0.25, E 4.32e8, nu 0, self weight 90.
RADIUS, LENGTH, HALF_ANGLE = 25.0, 50.0, math.radians(40.0)
# Duct: 1 m x 0.2 m of air, driven at p = 1 at the inlet, matched at the outlet.
DUCT_LENGTH, DUCT_HEIGHT, SPEED, AIR = 1.0, 0.2, 343.0, 1.225
FREQUENCIES = [200.0, 400.0, 600.0]
# Cylinder: bore 0.1 m, outside 0.2 m, steel, 10 MPa inside, a long tube (plane strain).
BORE, OUTSIDE, BORE_PRESSURE = 0.1, 0.2, 10e6


def lame_von_mises_at_bore():
    """Lame's stresses at the bore of a long tube (plane strain): the largest von Mises stress."""
    ratio = BORE_PRESSURE * BORE**2 / (OUTSIDE**2 - BORE**2)
    radial, hoop = -BORE_PRESSURE, ratio * (1 + OUTSIDE**2 / BORE**2)
    axial = NU * (radial + hoop)
    return math.sqrt(((radial - hoop) ** 2 + (hoop - axial) ** 2 + (axial - radial) ** 2) / 2)


def plate_geometry(folder: Path):
    """The plate as a CAD system would hand it over: a STEP file, read back with numbered regions."""
    path = folder / "Plate.STEP"
    Rectangle(SIDE, SIDE).Face().WriteStep(str(path))
    shape, roster = ShapeLoader.load_indexed_geometry(path)
    edges = tuple(region.name for region in roster.regions_of(RegionKind.EDGE))
    print(f"{path.name}: faces {[r.name for r in roster.regions_of(RegionKind.FACE)]}, edges {list(edges)}")
    return shape, edges


def roof_geometry():
    """A quarter of the roof: x from a diaphragm to midspan, the arc from the crown to a free edge."""
    arc = ArcOfCircle(*(Pnt(0, RADIUS * math.sin(a), RADIUS * math.cos(a))
                        for a in (0.0, HALF_ANGLE / 2, HALF_ANGLE)))
    face = Prism(arc, Vec(LENGTH / 2, 0, 0)).faces[0]
    face.edges.Min(X).name = "diaphragm"
    face.edges.Max(X).name = "midspan"
    face.edges.Min(Y).name = "crown"
    return face


def duct_geometry():
    duct = Rectangle(DUCT_LENGTH, DUCT_HEIGHT).Face()
    duct.edges.Min(X).name = "inlet"
    duct.edges.Max(X).name = "outlet"
    duct.edges.Min(Y).name = duct.edges.Max(Y).name = "wall"
    return duct


def cylinder_geometry():
    """A quarter of the tube's cross-section: bore, outside and the two symmetry cuts."""
    ring = (Circle((0, 0), OUTSIDE).Face() - Circle((0, 0), BORE).Face()) \
        * Rectangle(2 * OUTSIDE, 2 * OUTSIDE).Face()
    for edge in ring.edges:
        c = edge.center
        if abs(c.y) < 1e-9:
            edge.name = "y_cut"
        elif abs(c.x) < 1e-9:
            edge.name = "x_cut"
        else:
            edge.name = "bore" if math.hypot(c.x, c.y) < (BORE + OUTSIDE) / 2 else "outside"
    return ring


def models(plate_edges):
    plate = (PlateDesk("plate", E=E, nu=NU, thickness=THICKNESS, density=RHO,
                       grid_spec=GridSpec(maxh=0.1))
             .set_pressure(PRESSURE).hard_simply_support(plate_edges).build())
    roof = ShellDesk("roof", E=4.32e8, nu=0.0, thickness=0.25, density=360.0)
    roof.grid_spec.maxh = 6.0
    roof.set_self_weight(gravity=(0.0, 0.0, -1.0))  # 360 * 0.25 * 1 = 90 per unit area
    roof.rigid_diaphragm("diaphragm", "x").symmetry_plane("midspan", "x").symmetry_plane("crown", "y")
    duct = (SoundDesk("duct", FemDimension.DIM_2D, SPEED, AIR, order=4, grid_spec=GridSpec(maxh=0.05))
            .add_sound_soft_wall("inlet", 1.0).add_sound_hard_wall("wall")
            .add_impedance_boundary("outlet", AIR * SPEED))
    cylinder = (SolidDesk("cylinder", dimension=FemDimension.DIM_2D, E=E, nu=NU, density=RHO,
                          order=3, plane_mode=PlaneMode.PLANE_STRAIN,
                          grid_spec=GridSpec(maxh=0.02, curvature_order=3))
                .fix("x_cut", ux=0).fix("y_cut", uy=0).add_pressure("bore", BORE_PRESSURE))
    return plate, roof.build(), duct.build(), cylinder.build()


class Row:
    """One line of the answer table; the demo fails when any row misses its tolerance."""

    rows = []

    def __init__(self, what, computed, reference, tolerance, relative=True):
        error = abs(computed / reference - 1) if relative else abs(computed - reference)
        self.cells = (what, f"{computed:.6g}", f"{reference:.6g}",
                      f"{error:.1e}" + (" rel" if relative else " abs"), f"{tolerance:.0e}",
                      "ok" if error <= tolerance else "MISSED")
        self.ok = error <= tolerance
        Row.rows.append(self)

    @staticmethod
    def table():
        head = ("answer", "computed", "reference", "error", "tol", "")
        widths = [max(len(r[i]) for r in [head] + [row.cells for row in Row.rows]) for i in range(6)]
        for cells in [head] + [row.cells for row in Row.rows]:
            print("  ".join(c.ljust(w) for c, w in zip(cells, widths)))
        return all(row.ok for row in Row.rows)


def vectors(result):
    """Every solution vector a result holds, as NumPy copies."""
    if hasattr(result, "eigenvectors"):
        gfs = result.eigenvectors
    elif hasattr(result, "results"):
        gfs = [point.gridfunction for point in result.results]
    else:
        gfs = [result.gridfunction]
    return [gf.vec.FV().NumPy().copy() for gf in gfs]


EXAMPLES = ["plate_desk", "shell_desk", "sound_desk", "plate_bending", "scordelis_lo",
            "elastic_cantilever", "acoustic_studies", "model_manager", "cad_import", "result_file",
            "solid_desk", "solid_export"]


def run_examples() -> bool:
    """Each example in a process of its own, as a user would run it; True when all pass."""
    folder = Path(__file__).resolve().parent
    passed = True
    for name in EXAMPLES:
        done = subprocess.run([sys.executable, str(folder / f"{name}.py")], capture_output=True,
                              text=True)
        last = (done.stdout.strip().splitlines() or [""])[-1]
        print(f"{name + '.py':<24}{'ok' if done.returncode == 0 else 'FAILED'}  {last}")
        if done.returncode != 0:
            print(done.stdout + done.stderr)
            passed = False
    return passed


def distributed_sweep(duct, settings, serial, folder: Path) -> None:
    """The duct's sweep on a local Dask cluster, point by point against the serial one."""
    try:
        from vantle.distributed import sweep
        import dask
        # The workers' scratch space goes with the demo's files, not to the temporary folder.
        with dask.config.set({"temporary-directory": str(folder)}):
            result = sweep(duct.sim_deck, duct.mesh, settings, workers=2)
    except ImportError as error:  # the distributed extra is not installed
        print(error)
        return
    if result is None:
        Row("distributed sweep", 1.0, 0.0, 0.0, relative=False)
        return
    difference = max(
        np.abs(mine.gridfunction.vec.FV().NumPy() - theirs.gridfunction.vec.FV().NumPy()).max()
        / np.abs(theirs.gridfunction.vec.FV().NumPy()).max()
        for mine, theirs in zip(result.results, serial.results))
    print(f"{len(result.frequencies)} frequencies on 2 worker processes, "
          f"the same order: {list(result.frequencies) == list(serial.frequencies)}")
    Row("distributed vs serial sweep (rel)", difference, 0.0, 1e-12, relative=False)


# ---------------------------------------------------------------------------------------------
# ParaView files and plots of the project file


def paraview_files(path: Path, folder: Path, duct, sweep) -> None:
    """Every study of the project file as ParaView files, one exported value checked against the
    solution, and the duct's response curve when the plot extra is installed."""
    from vantle.export import export_file

    out = folder / "paraview"
    for study in export_file(path, out):
        print(f"  {study.pvd.relative_to(out)}: {len(study.files)} .vtu, "
              f"times {', '.join(f'{t:.4g}' for t in study.times)}")
    print(f"open the .pvd files in {out} with ParaView (the time control steps through modes and "
          f"frequencies)")
    try:
        import meshio
    except ImportError:
        print("meshio is not installed (pip install meshio): the exported values are not read back")
    else:
        # The duct's first frequency, read back: every exported point against the solution there.
        data = meshio.read(out / "duct" / "sweep" / "frequency_0000.vtu")
        points = data.points
        solution = sweep.results[0].gridfunction(duct.mesh(points[:, 0], points[:, 1])).ravel()
        exported = data.point_data["pressure real [Pa]"].ravel() + 1j * data.point_data[
            "pressure imag [Pa]"].ravel()
        Row(f"exported duct pressure at {len(points)} points", np.abs(exported - solution).max(), 0.0,
            1e-12, relative=False)
    try:
        from vantle.plots import response_curve

        curve = response_curve(sweep, (DUCT_LENGTH / 2, DUCT_HEIGHT / 2), out / "duct_response.png",
                               title="duct at mid-length")
    except ImportError as error:
        print(error)
    else:
        print(f"duct response curve: {out / 'duct_response.png'} ({len(curve.axes[0].lines[0].get_xdata())} "
              f"frequencies)")


def main() -> int:
    enable_run_ledger()  # stage lines on stderr: mesh, space, forms, assembly, solve
    folder = output_folder("demo")
    print(f"files go to {folder}/")

    print("== Geometry")
    plate_shape, plate_edges = plate_geometry(folder)
    geometry = {"plate": plate_shape, "roof": roof_geometry(), "duct": duct_geometry(),
                "cylinder": cylinder_geometry()}

    print("\n== Models")
    history = HistoryStack()
    keeper = DeckKeeper(history_stack=history)
    ids = {}
    for deck in models(plate_edges):
        print(f"{deck.name}: {DeckAuditor.validate(deck) or 'valid'}")
        ids[deck.name] = keeper.create_model(deck).model_id

    heavier = copy.deepcopy(keeper.get_model(ids["plate"]).sim_deck)
    heavier.formulation.parameters.pressure = 2 * PRESSURE
    keeper.update_model(ids["plate"], heavier)
    pressure = lambda: keeper.get_model(ids["plate"]).sim_deck.formulation.parameters.pressure
    print(f"plate pressure updated to {pressure():g} Pa; ", end="")
    keeper.undo()
    print(f"undo: {pressure():g} Pa; ", end="")
    keeper.redo()
    print(f"redo: {pressure():g} Pa")
    load = pressure()

    print("\n== Build and solve")
    built = {}
    for name, model_id in ids.items():
        if not keeper.build_all(model_id, geo=geometry[name]):
            return 1
        built[name] = mm = keeper.get_model(model_id)
        problems = DeckAuditor.validate_regions_against_mesh(mm.sim_deck, mm.mesh)
        print(f"{name}: {mm.fes.ndof} DOFs, regions {'match the mesh' if not problems else problems}")

    plate, roof, duct, cylinder = (built[name] for name in ("plate", "roof", "duct", "cylinder"))
    static = Study(name="static", study_type=StudyType.STATIC, parameters=StaticStudySettings())
    modes = Study(name="modes", study_type=StudyType.MODAL,
                  parameters=ModalStudySettings(num_modes=4))
    sweep = Study(name="sweep", study_type=StudyType.FREQUENCY_SWEEP,
                  parameters=FrequencySweepStudySettings(frequencies=FREQUENCIES))
    studies = {"plate": {"static": static, "modes": modes}, "roof": {"static": static},
               "duct": {"sweep": sweep}, "cylinder": {"static": static}}
    results = {
        ("plate", "static"): SteadyRunner().solve(plate.fes, plate.assembled_forms,
                                                  static.parameters),
        ("plate", "modes"): ModeFinder().solve(plate.sim_deck, plate.fes, plate.assembled_forms,
                                               modes.parameters),
        ("roof", "static"): SteadyRunner().solve(roof.fes, roof.assembled_forms, static.parameters),
        ("duct", "sweep"): HarmonicScanner().solve(duct.sim_deck, duct.fes, sweep.parameters),
        ("cylinder", "static"): SteadyRunner().solve(cylinder.fes, cylinder.assembled_forms,
                                                     static.parameters),
    }
    if any(result is None for result in results.values()):
        return 1

    w = results["plate", "static"].gridfunction.components[PLATE_DEFLECTION]
    Row("plate centre deflection [m]", w(plate.mesh(SIDE / 2, SIDE / 2)),
        0.00406235 * load * SIDE**4 / RIGIDITY, 1e-2)
    omega = math.sqrt(results["plate", "modes"].eigenvalues[0])
    Row("plate first frequency [rad/s]", omega,
        2 * math.pi**2 / SIDE**2 * math.sqrt(RIGIDITY / (RHO * THICKNESS)), 1e-2)
    hz = natural_frequencies_hz(results["plate", "modes"])
    print("plate natural frequencies: " + ", ".join(f"{f:.2f}" for f in hz) + " Hz")
    Row("plate first frequency [Hz]", hz[0],
        math.pi / SIDE**2 * math.sqrt(RIGIDITY / (RHO * THICKNESS)), 1e-2)
    stress = result_fields(cylinder.sim_deck)(results["cylinder", "static"].gridfunction)["stress"]
    peak, where = field_maximum(von_mises(stress), mesh=cylinder.mesh)
    print(f"cylinder: largest von Mises stress {peak / 1e6:.3f} MPa at r = "
          f"{math.hypot(where[0], where[1]):.4f} m (the bore is r = {BORE} m)")
    Row("cylinder max von Mises [MPa]", peak / 1e6, lame_von_mises_at_bore() / 1e6, 1e-2)
    Row("cylinder max von Mises at r [m]", math.hypot(where[0], where[1]), BORE, 1e-3)
    uz = results["roof", "static"].gridfunction.components[SHELL_UZ]
    edge = roof.mesh(LENGTH / 2, RADIUS * math.sin(HALF_ANGLE), RADIUS * math.cos(HALF_ANGLE),
                     ngsolve.BND)
    Row("roof free-edge deflection", -uz(edge), 0.3024, 2e-2)
    for frequency, point in zip(FREQUENCIES, results["duct", "sweep"].results):
        k = 2 * math.pi * frequency / SPEED
        axis = [DUCT_LENGTH * i / 50 for i in range(51)]
        error = max(abs(point.gridfunction(duct.mesh(x, DUCT_HEIGHT / 2)) - np.exp(-1j * k * x))
                    for x in axis)
        Row(f"duct |p - exp(-ikx)| at {frequency:g} Hz", error, 0.0, 1e-3, relative=False)

    print("\n== Result file")
    path = folder / "project.h5"
    project = SimPortfolio(name="vantle demo")
    stored = {}
    for name, mm in built.items():
        project.add_model(name, mm.sim_deck)
        entries = {}
        for key, study in studies[name].items():
            project.add_study(name, study)
            entries[key] = StoredStudy(study=study, result=results[name, key])
        stored[name] = StoredModel(sim_deck=mm.sim_deck, fes=mm.fes, studies=entries, mesh_key=name)
    vault = OutcomeVault()
    vault.save_models(path, {name: mm.mesh for name, mm in built.items()}, stored, project=project)
    print(f"{path.name}: {path.stat().st_size / 1024:.0f} KiB, models {vault.list_models(path)}")
    for name in vault.list_models(path):
        for key, info in vault.list_studies(path, name).items():
            print(f"  {name}/{key}: {info.result_type.value}, {info.n_steps} step(s)")

    loaded = vault.load_models(path)
    identical = all(
        all(np.array_equal(a, b) for a, b in zip(
            vectors(results[name, key]), vectors(loaded.models[name].studies[key].result)))
        and loaded.models[name].sim_deck == built[name].sim_deck
        for name, key in results)
    print(f"loaded back: {len(loaded.meshes)} meshes, project {loaded.project.name!r}; "
          f"every vector and model {'identical' if identical else 'DIFFERENT'}")

    print("\n== Distributed sweep")
    distributed_sweep(duct, sweep.parameters, results["duct", "sweep"], folder)

    print("\n== ParaView files")
    paraview_files(path, folder, duct, results["duct", "sweep"])

    print("\n== Answers")
    ok = Row.table() and identical
    print("\nall answers within tolerance" if ok else "\nSOME ANSWERS MISSED")

    print("\n== Examples")
    ok = run_examples() and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
