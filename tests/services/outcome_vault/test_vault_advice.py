"""What the refusals of a file with damaged parts tell the user to do, followed exactly as written:
the calls they name (as code), run in their order, keep every intact part in a new file under the
file's own model and mesh keys, a mesh several models are on as one mesh, with the file's project,
all read back equal to what was saved; and each sentence says plainly what is kept and what is
lost. The damaged files are read in a child process, as a damaged file may end the process that
reads it."""
import json
import sys
from pathlib import Path

import pytest

from ...conftest import run_alone

HERE = Path(__file__).resolve().parent

# Damages a copy of one of the files accept_fuzz.build_files saves, takes the refusal of a load of
# the damaged model, runs the code it names exactly as written, in its order (accept_fuzz.follow),
# and reports what the new file holds against what was saved.
FOLLOW = r"""
import json, shutil, sys
from pathlib import Path

import h5py
import numpy as np

sys.path.insert(0, sys.argv[1])
from accept_fuzz import flip_link_name, follow, vertices
from vantle.services.outcome_vault import OutcomeVault

folder = Path(sys.argv[2])
vault = OutcomeVault()


def zero_row(f, model):
    studies = f[f"models/{model}/studies"]
    studies[next(name for name in studies if name.startswith("modes"))]["vectors"][1] = 0.0


def flip_mesh_byte(f, model):
    mesh = f["meshes"][f[f"models/{model}"].attrs["mesh"]]
    mesh[100] ^= 0xFF


def edit_text(f, model):
    node = f[f"models/{model}"]
    node.attrs["sim_deck"] = node.attrs["sim_deck"].replace('"pressure": 1000.0', '"pressure": 2000.0')


def wrong_ndof(f, model):
    f[f"models/{model}"].attrs["ndof"] += 1


def lose_studies(f, model):
    del f[f"models/{model}/studies"]


def edit_project(f, model):
    f.attrs["project"] = f.attrs["project"].replace('"plates"', '"plated"')


def lose_meshes(f, model):
    del f["meshes"]


# Parts deleted beside the damage: the project the advice keeps leaves them out.
removed = []


def remove_thick(f, model):
    del f["models/thick"]
    removed.append(("thick", None))


def remove_square_modes(f, model):
    del f["models/square/studies/modes"]
    removed.append(("square", "modes"))


def flip_meshes_link(path):
    # One bit of the root's link name "meshes" flipped.
    flip_link_name(path, b"meshes", lambda f: "meshes" not in f and len(f["models"]))


source, damage, model = sys.argv[3:6]
good = folder / f"{source}.h5"
path = folder / f"damaged-{source}-{damage}.h5"
shutil.copy(good, path)
if damage == "flip_meshes_link":
    flip_meshes_link(path)
else:
    with h5py.File(path, "a") as f:
        for step in damage.split("+"):
            globals()[step](f, model)
try:
    vault.load(path, model) if model else vault.load_models(path)
    told = None
except ValueError as refused:
    told = str(refused)
new_path = folder / f"kept-{source}-{damage}.h5"
code = follow(vault, told or "", path, new_path, good)
out = {"told": told, "code": code, "kept": None}
if new_path.exists():
    kept, saved = vault.load_models(new_path), vault.load_models(good)
    out["kept"] = {key: [stored.mesh_key, sorted(stored.studies)] for key, stored in kept.models.items()}
    out["meshes"] = vault.list_meshes(new_path)
    out["same rows"] = all(
        np.array_equal(vault.read_vectors(new_path, study, model_key=key),
                       vault.read_vectors(good, study, model_key=key))
        for key, stored in kept.models.items() for study in stored.studies)
    out["same meshes"] = all(np.array_equal(vertices(mesh), vertices(saved.meshes[key]))
                             for key, mesh in kept.meshes.items())
    out["same models"] = all(stored.sim_deck == saved.models[key].sim_deck for key, stored in kept.models.items())
    # The saved project, less the parts removed from the file.
    project = saved.project and type(saved.project).from_json(saved.project.to_json())
    for key, study in removed if project else ():
        if study is None:
            project.models.pop(key), project.studies.pop(key)
        else:
            project.studies[key] = [each for each in project.studies[key] if each.name != study]
    out["project"] = "same" if kept.project == project else None if kept.project is None else "different"
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    folder = tmp_path_factory.mktemp("advice")
    build = f"import sys; sys.path.insert(0, {str(HERE)!r}); from accept_fuzz import build_files; build_files(sys.argv[1])"
    done = run_alone([sys.executable, "-c", build, str(folder)], timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return folder


GATHER = "`meshes, models = {}, {}`"
LOADED = "`sim_deck, mesh, fes = vault.load_model(path, 'plate')`"
MESH_AGAIN = ("can be kept only on its mesh made again, since a study is read on its model's function space, which "
              "is built on the mesh")
OWN_DECK = "The studies of model 'plate' can be kept only on a model built again from your own SimDeck"
NOTHING = ("Nothing of model 'plate' can be kept: its record (the mesh it is on, its DOF count and complexity) is "
           "damaged, and every read of the model or of its studies goes by it")
WITHOUT_STUDIES = ("Model 'plate' is kept without its studies: the group of its studies cannot be read, and every "
                   "read of a study looks it up")
MESH_ALONE = "The intact mesh {} cannot be kept on its own: a mesh is read only with a model on it, by load_model"
MESHES_LOST = ("Mesh 'main' in {path} is damaged: the file's \"meshes\" group cannot be read (its name or structure "
               "is damaged, or it was removed or replaced)")
PROJECT = "The file's project is intact, and the new file keeps it: `project = vault.read_project_attr(path)`"
SAVE_PROJECT = "Then `vault.save_models(new_path, meshes, models, project=project)`"
ON_READ_MESH = "prebuilt_mesh=meshes['msq'])`"

STUDIES = ["modes", "static"]
PLATES = {"plate": ["plate", STUDIES], "stiff": ["stiff", ["static"]]}
SHARED = {"square": ["msq", STUDIES], "thick": ["msq", ["static"]], "small": ["mdisc", ["static"]]}


@pytest.mark.parametrize("source, damage, model, kept, says", [
    ("one", "zero_row", "plate", {"plate": ["main", ["static"]]}, [GATHER, LOADED]),
    ("one", "flip_mesh_byte", "plate", {"plate": ["main", STUDIES]}, [MESH_AGAIN]),
    ("one", "edit_text", "plate", {"plate": ["main", STUDIES]}, [OWN_DECK, MESH_ALONE.format("'main'")]),
    ("one", "wrong_ndof", "plate", None, [NOTHING, MESH_ALONE.format("'main'")]),
    ("one", "lose_studies", "plate", {"plate": ["main", []]}, [WITHOUT_STUDIES, LOADED]),
    ("one", "lose_meshes", "plate", {"plate": ["main", STUDIES]}, [MESHES_LOST, MESH_AGAIN]),
    ("one", "flip_meshes_link", "plate", {"plate": ["main", STUDIES]}, [MESHES_LOST, MESH_AGAIN]),
    ("two", "zero_row", "plate", {"plate": ["plate", ["static"]], "stiff": ["stiff", ["static"]]}, [LOADED]),
    ("two", "edit_text", "plate", PLATES, [OWN_DECK]),
    ("two", "flip_mesh_byte", "stiff", PLATES, [LOADED, "load_model refuses a model on the damaged mesh 'stiff'"]),
    ("two", "wrong_ndof", "plate", {"stiff": ["stiff", ["static"]]}, [NOTHING, MESH_ALONE.format("'plate'")]),
    ("odd", "zero_row", "plate", {"plate": ["main", ["it's static"]]}, [LOADED]),
    ("shared", "zero_row", "square", dict(SHARED, square=["msq", ["static"]]), [PROJECT, SAVE_PROJECT]),
    ("shared", "flip_mesh_byte", "square", SHARED, [PROJECT, ON_READ_MESH, SAVE_PROJECT]),
    ("shared", "edit_text", "thick", SHARED, [ON_READ_MESH, "`built = DeckKeeper().build_model(your_sim_deck"]),
    ("shared", "wrong_ndof", "small", {key: SHARED[key] for key in ("square", "thick")},
     ["Of model 'small' only its definition in the file's project is kept (`project.models['small']`)",
      MESH_ALONE.format("'mdisc'"), SAVE_PROJECT]),
    ("shared", "lose_meshes", "square", SHARED, [ON_READ_MESH, SAVE_PROJECT]),
    ("shared", "lose_studies", "thick", dict(SHARED, thick=["msq", []]), [SAVE_PROJECT]),
    ("shared", "edit_project", "", SHARED, ["has damaged parts (the file's project)",
                                            "Then `vault.save_models(new_path, meshes, models)`"]),
    ("shared", "remove_thick+edit_project", "", {key: SHARED[key] for key in ("square", "small")},
     ["has damaged parts (the file's project); model 'thick' and its 1 study were removed from the file; its intact",
      "Then `vault.save_models(new_path, meshes, models)`"]),
    ("shared", "remove_thick+lose_meshes", "", {key: SHARED[key] for key in ("square", "small")},
     ["{path} has damaged parts (mesh 'mdisc', mesh 'msq'); model 'thick' and its 1 study were removed from the "
      "file; its intact", "The file's project is intact, and the new file keeps it without the removed model "
      "'thick': `project = vault.read_project_attr(path)` (a SimPortfolio), `project.models.pop('thick')`, "
      "`project.studies.pop('thick', None)`", SAVE_PROJECT]),
    ("shared", "remove_square_modes+lose_meshes", "", dict(SHARED, square=["msq", ["static"]]),
     ["study 'modes' of model 'square' was removed from the file; its intact",
      "keeps it without the removed study 'modes' of model 'square': `project = vault.read_project_attr(path)` (a "
      "SimPortfolio), `project.studies['square'] = [study for study in project.studies.get('square', []) if "
      "study.name != 'modes']`", SAVE_PROJECT]),
], ids=["a damaged study", "a damaged mesh", "a damaged model text", "a damaged model record",
        "a model's studies that cannot be listed", "the meshes' group deleted", "the meshes' link name damaged",
        "two models, a damaged study", "two models, one model's text damaged",
        "two models, one of their meshes damaged", "two models, one model's record damaged",
        "keys with quotes and the words of part names",
        "a project file, a damaged study", "a project file, the damaged mesh two models are on",
        "a project file, a damaged text of a model on a shared mesh",
        "a project file, a damaged record of the model alone on its mesh",
        "a project file, the meshes' group deleted", "a project file, a model's studies that cannot be listed",
        "a project file, its project damaged", "a project file, a model removed and its project damaged",
        "a project file, a model removed and the meshes' group deleted",
        "a project file, a study removed and the meshes' group deleted"])
def test_the_calls_a_refusal_names_keep_every_intact_part(saved, source, damage, model, kept, says):
    done = run_alone([sys.executable, "-c", FOLLOW, str(HERE), str(saved), source, damage, model], timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.splitlines()[-1])
    told = out["told"]
    for text in says:
        assert text.replace("{path}", str(saved / f"damaged-{source}-{damage}.h5")) in told
    assert told.endswith(". What is damaged cannot be read: restore it from a copy of the file, or solve it again")
    assert out["kept"] == kept, told
    if kept is None:
        assert out["code"] == []        # no call offered for what cannot be kept
        return
    meshes = sorted({mesh for mesh, _ in kept.values()})
    assert sorted(out["meshes"]) == meshes, told     # a shared mesh kept once, under its own key
    assert out["same rows"] and out["same meshes"] and out["same models"], told
    assert out["project"] == (None if "edit_project" in damage else "same"), told
