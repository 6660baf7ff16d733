"""Solved models for the result-file tests: a plate, a shell and a complex acoustic duct, each
with static, modal and sweep results computed from their forms with NGSolve and SciPy."""
import contextlib
import dataclasses
import hashlib
import json

import h5py
import ngsolve as ngs
import numpy as np
import pytest
import scipy.linalg
import scipy.sparse
from netgen.occ import OCCGeometry, Rectangle, X, Y

from vantle.enums import FemDimension, StudyType
from vantle.models.basis_spec import BasisSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters, PlateParameters, ShellParameters
from vantle.models.run_outcome import FrequencySweepResult, ModalResult, StaticResult
from vantle.models.sim_deck import SimDeck
from vantle.models.study import Study
from vantle.models.study_settings import (
    FrequencySweepStudySettings,
    ModalStudySettings,
    StaticStudySettings,
)
from vantle.physics.plate import plate_function_space
from vantle.physics.shell import shell_function_space
from vantle.services.basis_factory import BasisFactory
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.formulations import plate, shell
from vantle.services.outcome_vault import StoredStudy, _decode_key as decode_key

FREQUENCIES = [40.0, 120.0, 250.0]

# The user block of a saved file: a magic line, the kind of digest, and the SHA-256 over the
# SHA-256 digests of the 4 MiB blocks after the 512-byte block.
MAGIC, KIND, USER_BLOCK, DIGEST_BLOCK = b"\x89vantle-results\r\n\x1a\n", b"sha256-blocks-4194304\n", 512, 4 << 20


# The parts of a saved plate file, as the messages of a file with damaged parts name them.
PLATE_PARTS = ["mesh 'main'", "model 'plate'", "study 'modes' of model 'plate'", "study 'static' of model 'plate'",
               "study 'sweep' of model 'plate'"]


# What the messages of a one-model, one-mesh file tell the user to do, by what is damaged: a study
# (the model keeps its intact ones), its mesh or its model's text (the studies are kept on a model
# built again). "{model}" and "{studies}" are the model's key and intact studies, as code.
GATHER = ("To keep them in a new file, gather them into `meshes, models = {{}}, {{}}` as below (StoredModel from "
          "vantle.services.outcome_vault). ")
GATHERED = ("`studies = {{key: vault.load_study(path, key, fes, model_key={model}) for key in {studies}}}`, "
            "`meshes['main'] = mesh`, `models[{model}] = StoredModel(sim_deck, fes, studies, 'main')`")
REBUILT = ("mesh your own geometry again as it was meshed, with the model's setup (DeckKeeper from "
           "vantle.managers.deck_keeper: `built = DeckKeeper().build_model({deck}, geo=your_geometry)`, "
           "`sim_deck, mesh, fes = built.sim_deck, built.mesh, built.fes`), then " + GATHERED
           + " (load_study refuses a space that differs from the stored one)")
SAVE = "Then `vault.save_models(new_path, meshes, models)`. "
LOST = "What is damaged cannot be read: restore it from a copy of the file, or solve it again"
ADVICE = {
    "study": (GATHER + "With every model that load_model reads (load reads a model only with every part of it): "
              "`sim_deck, mesh, fes = vault.load_model(path, {model})`, " + GATHERED + ". " + SAVE + LOST),
    "mesh": (GATHER + "The studies of model {model} can be kept only on its mesh made again, since a study is read "
             "on its model's function space, which is built on the mesh, and load_model refuses a model on the "
             "damaged mesh 'main': " + REBUILT.replace("{deck}", "vault.read_model_setup(path, {model})[0]")
             + ". " + SAVE + LOST),
    "model": (GATHER + "The studies of model {model} can be kept only on a model built again from your own SimDeck "
              "as it was saved, since its text is damaged (load_model and read_model_setup refuse it) and a study "
              "is read on the function space built from it: " + REBUILT.replace("{deck}", "your_sim_deck")
              + ". " + SAVE + "The intact mesh 'main' cannot be kept on its own: a mesh is read only with a model "
              "on it, by load_model. " + LOST),
}


def keep_intact(path, damaged, parts=PLATE_PARTS):
    """What a read of a one-model file whose digest fails says of its damaged parts (`damaged`, of
    `parts`: one study, its mesh or its model's text) and how to keep the intact ones."""
    intact = [part for part in parts if part not in damaged]
    model = next(part for part in parts if part.startswith("model ")).removeprefix("model ")
    studies = [part.split("'")[1] for part in intact if part.startswith("study ")]
    advice = ADVICE[damaged[0].split()[0]].format(model=model, studies=studies)
    return (f"{path} has damaged parts ({', '.join(damaged)}); its intact parts read as before "
            f"({', '.join(intact)}). {advice}")


def part_refused(path, fault, damaged, parts=PLATE_PARTS):
    """A read's refusal of the damaged part it took (`fault`: the part's own message)."""
    return f"{fault}; {keep_intact(path, damaged, parts)}"


def append_refused(path, fault, damaged, parts=PLATE_PARTS):
    """An append's refusal of a file with damaged parts (it would seal the damage in)."""
    return (f"{path} has changed since vantle saved it (damage, or another program writing to it): {fault}; "
            f"{keep_intact(path, damaged, parts)}")


# A read's refusal of a file that no part of can be read (`reason`: "{path} is damaged: HDF5 cannot open it ...").
WHOLE_REFUSED = ("{reason}, so no part of it can be read (OutcomeVault.accept_changes refuses it too); restore the "
                 "file from a copy, or save its models again")


# What accept_changes adds to its refusal of a damaged part of a file with records.
KEEP_REST = "; the reads still read the file's intact parts, and their refusals name the calls that keep each of them"


# A child script's `outcome(call)`: what the call gave, or the type and message of its refusal.
OUTCOME = """
def outcome(call):
    try:
        return ["read", call()]
    except Exception as error:
        return [type(error).__name__, str(error)]
"""


# The end of a child's script that runs the mapping `calls` (name to call) and prints, as JSON,
# what each call gave or the type and message of its refusal.
RUN_CALLS = """
out = {}
for name, call in calls.items():
    try:
        out[name] = ["read", call()]
    except Exception as error:
        out[name] = [type(error).__name__, str(error)]
print(json.dumps(out))
"""


def stand_in_check(said="", errors="", status=0):
    """The command of a child standing in for a check of the file: it writes `said` to its standard
    output and `errors` to its standard error, and ends with `status` (None: it never ends)."""
    import sys

    end = "import time; time.sleep(3600)" if status is None else f"sys.exit({int(status)})"
    return [sys.executable, "-c", f"import sys; sys.stdout.write({said!r}); "
            f"sys.stderr.write({errors!r}); sys.stdout.flush(); sys.stderr.flush(); {end}"]


def user_block(rest):
    digests = b"".join(hashlib.sha256(rest[i:i + DIGEST_BLOCK]).digest()
                       for i in range(0, len(rest), DIGEST_BLOCK))
    return (MAGIC + KIND + hashlib.sha256(digests).hexdigest().encode() + b"\n").ljust(USER_BLOCK, b"\0")


def reseal(path):
    """Writes the digest of a saved file again after a test changed it on purpose."""
    data = bytearray(path.read_bytes())
    data[:USER_BLOCK] = user_block(bytes(data[USER_BLOCK:]))
    path.write_bytes(data)


# The records of a file's parts, as the format gives them: per kind, whether the part's name is an
# entry, then its entries (a dataset's checksum, or an attribute of the part itself).
RECORDS = {
    "header": (False, [(None, "format"), (None, "format_version"), (None, "format_marker"),
                       (None, "ngsolve_version"), (None, "project")]),
    "mesh": (True, [(None, "sha256")]),
    "model": (True, [(None, "sim_deck"), (None, "mesh"), (None, "ndof"), (None, "is_complex")]),
    "study": (True, [(None, "study"), (None, "result_type"), (None, "num_converged"), ("vectors", "sha256_rows"),
                     ("eigenvalues", "sha256"), ("frequencies", "sha256"), ("residual_norms", "sha256")]),
}


def record_value(value):
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, bytes):
        return ["bytes", value.hex()]
    return ["repr", repr(value)]


def record_checksum(node, kind, key):
    """One hex SHA-256 per entry of the part's record, over its key, entry and value as JSON."""
    named, entries = RECORDS[kind]
    digests = []
    for dataset, name in [(None, None)] * named + entries:
        if name is None:
            value = key
        else:
            holder = node.get(dataset) if dataset else node
            value = None if holder is None else record_value(holder.attrs.get(name))
        digests.append(hashlib.sha256(json.dumps([key, dataset, name, value]).encode()).hexdigest())
    return "".join(digests)


def seal_records(f):
    """Writes vantle's marker, the record of every part of an open file and the record of the parts
    it holds, as a save does last."""
    f.attrs["format_marker"] = np.bytes_(MAGIC)
    for name, mesh in f["meshes"].items():
        mesh.attrs["sha256_record"] = record_checksum(mesh, "mesh", decode_key(name))
    for name, model in f["models"].items():
        model.attrs["sha256_record"] = record_checksum(model, "model", decode_key(name))
        for study_name, study in model["studies"].items():
            study.attrs["sha256_record"] = record_checksum(study, "study", decode_key(study_name))
    f.attrs["sha256_record"] = record_checksum(f, "header", "")
    f.attrs["saved_parts"] = json.dumps({"meshes": list(f["meshes"]),
                                         "models": {name: list(model["studies"]) for name, model in f["models"].items()}})


@contextlib.contextmanager
def edited(path):
    """A saved file open with h5py for a change made on purpose, its records (when it has them)
    and digest sealed again afterwards, so that the checks inside the file are what meet the
    change."""
    with h5py.File(path, "a") as f:
        yield f
        if "sha256_record" in f.attrs:
            seal_records(f)
    reseal(path)


def bytes_read():
    """How many bytes this process has read from files so far (Linux: /proc/self/io)."""
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


@dataclasses.dataclass
class Solved:
    """A model, its mesh and space, and its studies by key."""

    sim_deck: SimDeck
    mesh: object
    fes: object
    studies: dict


def csr(matrix, free):
    values, cols, rows = matrix.CSR()
    full = scipy.sparse.csr_matrix((np.array(values), np.array(cols), np.array(rows)))
    return full[free][:, free]


def gridfunction(fes, free, values):
    gf = ngs.GridFunction(fes)
    vec = gf.vec.FV().NumPy()
    vec[:] = 0
    vec[free] = values
    return gf


def solve_all(fes, a, m, f, frequencies, modes=4, omega_scale=2 * np.pi):
    """Static solution of a u = f, the lowest modes of a u = lambda m u, and the solutions of
    (a - omega^2 m) u = f over the frequencies, on the free DOFs."""
    for form in (a, m, f):
        form.Assemble()
    free = np.array(list(fes.FreeDofs()), dtype=bool)
    K, M = csr(a.mat, free), csr(m.mat, free)
    load = f.vec.FV().NumPy()[free]
    residual = lambda A, u: float(np.linalg.norm(load - A @ u))  # noqa: E731
    u = scipy.sparse.linalg.spsolve(K.tocsc(), load)
    static = StaticResult(gridfunction=gridfunction(fes, free, u), residual_norm=residual(K, u))
    # The Hermitian part keeps the eigenvalues real also for a damped (complex) operator. The
    # shell's mass is singular (no drilling inertia) and the duct's stiffness (a constant
    # pressure), so the pencil is turned: M x = mu (H + M) x, lambda = 1/mu - 1.
    H = ((K + K.conj().T) / 2).toarray()
    n = H.shape[0]
    mus, vectors = scipy.linalg.eigh(M.toarray(), H + M.toarray(), subset_by_index=[n - modes, n - 1])
    values, vectors = 1 / mus[::-1] - 1, vectors[:, ::-1]
    modal = ModalResult(
        eigenvalues=[float(v.real) for v in values],
        eigenvectors=[gridfunction(fes, free, vectors[:, i]) for i in range(modes)],
        num_converged=modes,
    )
    points = []
    for i, hz in enumerate(frequencies):
        A = (K - (omega_scale * hz) ** 2 * M).tocsc()
        x = scipy.sparse.linalg.spsolve(A, load)
        # The middle point carries no residual norm, as a solver that does not compute one.
        points.append(StaticResult(gridfunction=gridfunction(fes, free, x),
                                   residual_norm=None if i == 1 else residual(A, x)))
    sweep = FrequencySweepResult(frequencies=list(frequencies), results=points)
    return {
        "static": StoredStudy(Study("static", StudyType.STATIC, StaticStudySettings()), static),
        "modes": StoredStudy(Study("modes", StudyType.MODAL, ModalStudySettings(num_modes=modes)),
                             modal),
        "sweep": StoredStudy(
            Study("sweep", StudyType.FREQUENCY_SWEEP,
                  FrequencySweepStudySettings(frequencies=list(frequencies))), sweep),
    }


def rectangle(width, height, dim, maxh):
    face = Rectangle(width, height).Face()
    face.edges.Min(X).name = "left"
    face.edges.Max(X).name = "right"
    face.edges.Min(Y).name = "bottom"
    face.edges.Max(Y).name = "top"
    return ngs.Mesh(OCCGeometry(face, dim=dim).GenerateMesh(maxh=maxh))


def space_of(sim_deck, mesh):
    return BasisFactory().build_fespace(sim_deck.function_space, mesh,
                                        sim_deck.formulation.formulation_type, domain_name=None)


def solved_plate(mesh=None, name="plate"):
    """A plate clamped on its left edge under uniform pressure."""
    mesh = mesh or rectangle(1.0, 0.6, 2, 0.25)
    space = plate_function_space(2, False)
    for component in space.components:
        component.dirichlet_boundaries = ["left"]
    deck = SimDeck(name=name, dimension=FemDimension.DIM_2D,
                   formulation=PhysicsRecipe(formulation_type="plate",
                                             parameters=PlateParameters(pressure=1.0e3)),
                   function_space=space)
    fes = space_of(deck, mesh)
    forms = plate.build_forms(deck, fes, EdgeLawDesk())
    mass = plate.build_mass_form(deck, fes)
    studies = solve_all(fes, forms.bilinear_form, mass, forms.linear_form, FREQUENCIES)
    return Solved(deck, mesh, fes, studies)


def solved_shell():
    """A shell: a plate-like strip as a surface mesh in space, clamped along one edge, under
    pressure, with the six-field product space of the shell physics."""
    mesh = rectangle(1.0, 0.5, 3, 0.25)
    assert mesh.dim == 3 and mesh.ne == 0
    space = shell_function_space(2)
    for component in space.components:
        component.dirichlet_bboundaries = ["left"]
    deck = SimDeck(name="shell", dimension=FemDimension.SHELL,
                   formulation=PhysicsRecipe(formulation_type="shell",
                                             parameters=ShellParameters(thickness=0.01, pressure=1e3)),
                   function_space=space)
    fes = space_of(deck, mesh)
    forms = shell.build_forms(deck, fes, EdgeLawDesk())
    mass = shell.build_mass_form(deck, fes)
    return Solved(deck, mesh, fes, solve_all(fes, forms.bilinear_form, mass, forms.linear_form,
                                             FREQUENCIES))


def solved_duct():
    """A complex Helmholtz duct: sound-hard walls, a rigid inlet driven by a unit flux and an
    absorbing outlet (impedance of air)."""
    mesh = rectangle(1.0, 0.2, 2, 0.1)
    deck = SimDeck(name="duct", dimension=FemDimension.DIM_2D,
                   formulation=PhysicsRecipe(formulation_type="helmholtz",
                                             parameters=HelmholtzParameters()),
                   function_space=BasisSpec(order=2, is_complex=True))
    fes = space_of(deck, mesh)
    p, q = fes.TnT()
    a, m, f = ngs.BilinearForm(fes), ngs.BilinearForm(fes), ngs.LinearForm(fes)
    a += ngs.grad(p) * ngs.grad(q) * ngs.dx + 1j * 0.3 * p * q * ngs.ds("right")
    m += p * q / 343.0**2 * ngs.dx
    f += q * ngs.ds("left")
    return Solved(deck, mesh, fes, solve_all(fes, a, m, f, FREQUENCIES))


@pytest.fixture(scope="session")
def plate_model():
    return solved_plate()


@pytest.fixture(scope="session")
def shell_model():
    return solved_shell()


@pytest.fixture(scope="session")
def duct_model():
    return solved_duct()


@pytest.fixture(scope="session")
def second_plate(plate_model):
    """Another plate model on the very mesh of `plate_model`."""
    return solved_plate(plate_model.mesh, name="steel plate")
