"""What the refusals of a file with damaged parts tell the user to do, followed as written: the
calls they name (as code) keep every intact part in a new file, with the values saved, and what
cannot be kept is said plainly. The advice used to be "load them and save them to a new file",
though load refuses a model with a damaged part, and nothing could be kept of a model whose
record or mesh is damaged. The damaged files are read in a child process, as a damaged file may
end the process that reads it."""
import json
import sys

import pytest

from ...conftest import run_alone

# Builds two plates with DeckKeeper (as a user does), saves a file of one and a file of both,
# damages a copy per case with h5py, takes the refusal of a read, runs the code it names and
# reports what the new file holds against what was saved.
FOLLOW = r"""
import json, re, shutil, sys
from pathlib import Path

import h5py
import numpy as np
from netgen.occ import Rectangle

from vantle.enums import StudyType
from vantle.facades.plate_desk import PlateDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec
from vantle.models.study import Study
from vantle.models.study_settings import ModalStudySettings, StaticStudySettings
from vantle.services.mode_finder import ModeFinder
from vantle.services.outcome_vault import OutcomeVault, StoredModel, StoredStudy
from vantle.services.steady_runner import SteadyRunner

folder = Path(sys.argv[1])
vault = OutcomeVault()


def square(width):
    face = Rectangle(width, 1.0).Face()
    face.edges.name = "rim"
    return face


def solved(name, thickness, width, modes):
    deck = (PlateDesk(name, thickness=thickness, grid_spec=GridSpec(maxh=0.3))
            .set_pressure(1e3).hard_simply_support("rim").build())
    built = DeckKeeper().build_model(deck, geo=square(width))
    studies = {"static": StoredStudy(Study(name="static", study_type=StudyType.STATIC,
                                           parameters=StaticStudySettings()),
                                     SteadyRunner().solve(built.fes, built.assembled_forms, StaticStudySettings()))}
    if modes:
        settings = ModalStudySettings(num_modes=2)
        studies["modes"] = StoredStudy(Study(name="modes", study_type=StudyType.MODAL, parameters=settings),
                                       ModeFinder().solve(built.sim_deck, built.fes, built.assembled_forms, settings))
    return built, studies, square(width)


plate, plate_studies, plate_geometry = solved("plate", 0.01, 1.0, True)
stiff, stiff_studies, stiff_geometry = solved("stiff", 0.02, 0.5, False)
one = folder / "one.h5"
vault.save(one, plate.sim_deck, plate.mesh, plate.fes, plate_studies)
# Keys that hold quotes and the words the messages name parts with.
odd = folder / "odd.h5"
vault.save(odd, plate.sim_deck, plate.mesh, plate.fes,
           {"it's static": plate_studies["static"], "modes of model 'plate'": plate_studies["modes"]})
two = folder / "two.h5"
vault.save_models(two, {"plate": plate.mesh, "stiff": stiff.mesh},
                  {"plate": StoredModel(plate.sim_deck, plate.fes, plate_studies, "plate"),
                   "stiff": StoredModel(stiff.sim_deck, stiff.fes, stiff_studies, "stiff")})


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


def vertices(mesh):
    return np.array([vertex.point for vertex in mesh.vertices])


source, damage, model = sys.argv[2:5]
good = {"one": one, "two": two, "odd": odd}[source]
path = folder / "damaged.h5"
shutil.copy(good, path)
with h5py.File(path, "a") as f:
    globals()[damage](f, model)
try:
    vault.load(path, model)
    told = None
except ValueError as refused:
    told = str(refused)
code = re.findall(r"`([^`]*)`", told or "")
new_path = folder / "kept.h5"
names = {"vault": vault, "path": path, "new_path": new_path, "DeckKeeper": DeckKeeper, "StoredModel": StoredModel,
         "your_geometry": {"plate": plate_geometry, "stiff": stiff_geometry}[model],
         "your_sim_deck": {"plate": plate.sim_deck, "stiff": stiff.sim_deck}[model]}
# As a user follows it: a model that load_model refuses (on a damaged mesh, where the file has
# other meshes) skips its calls, and takes the calls named for such a model, with its key and its
# intact studies (as the message lists them) in place of `model_key` and `its_intact_studies`.
refused_models, for_refused, last = [], [], []
skipping = branch = False
for line in code:
    branch = (branch or "(path, model_key)" in line) and not line.startswith("vault.save_models(")
    if branch:
        for_refused.append(line)
    elif line.startswith("vault.save_models("):
        last.append(line)
    elif line.startswith("sim_deck, mesh, fes = vault.load_model("):
        try:
            exec(line, names)
            skipping = False
        except ValueError:
            refused_models.append(re.search(r"'(.*)'", line).group(1))
            skipping = True
    elif not skipping:
        exec(line, names)
intact = told.split("its intact parts read as before (")[-1] if told else ""
for key in refused_models:
    names.update(model_key=key, its_intact_studies=re.findall(f"study '([^']*)' of model '{key}'", intact))
    for line in for_refused:
        exec(line, names)
for line in last:
    exec(line, names)
out = {"told": told, "code": code, "kept": None}
if new_path.exists():
    kept = vault.load_models(new_path)
    out["kept"] = {key: sorted(stored.studies) for key, stored in kept.models.items()}
    out["same rows"] = all(
        np.array_equal(vault.read_vectors(new_path, study, model_key=key),
                       vault.read_vectors(good, study, model_key=key))
        for key, stored in kept.models.items() for study in stored.studies)
    out["same meshes"] = all(
        np.array_equal(vertices(stored.mesh), vertices(vault.load_model(good, key)[1]))
        for key, stored in kept.models.items())
    out["same models"] = all(stored.sim_deck == vault.load_model(good, key)[0]
                             for key, stored in kept.models.items())
print(json.dumps(out))
"""


LOADED = "`sim_deck, mesh, fes = vault.load_model(path, 'plate')`"
MESH_AGAIN = ("can be kept only on its mesh made again, since a study is read on its model's function space, which "
              "is built on the mesh")
OWN_DECK = "The studies of model 'plate' can be kept only on a model built again from your own SimDeck"
NOTHING = ("Nothing of model 'plate' can be kept: its record (the mesh it is on, its DOF count and complexity) is "
           "damaged, and every read of the model or of its studies goes by it")
STUDIES_LOST = ("Nothing of model 'plate' can be kept: the group of its studies cannot be read, and every read of "
                "the model looks it up")
MESH_ALONE = "The intact mesh 'main' cannot be kept on its own: a mesh is read only with a model on it, by load_model"


@pytest.mark.parametrize("source, damage, model, kept, says", [
    ("one", "zero_row", "plate", {"plate": ["static"]}, [LOADED]),
    ("one", "flip_mesh_byte", "plate", {"plate": ["modes", "static"]}, [MESH_AGAIN]),
    ("one", "edit_text", "plate", {"plate": ["modes", "static"]}, [OWN_DECK, MESH_ALONE]),
    ("one", "wrong_ndof", "plate", None, [NOTHING, MESH_ALONE]),
    ("one", "lose_studies", "plate", None, [STUDIES_LOST, MESH_ALONE]),
    ("two", "zero_row", "plate", {"plate": ["static"], "stiff": ["static"]}, [LOADED]),
    ("two", "edit_text", "plate", {"plate": ["modes", "static"], "stiff": ["static"]}, [OWN_DECK]),
    ("two", "flip_mesh_byte", "stiff", {"plate": ["modes", "static"], "stiff": ["static"]}, [LOADED]),
    ("two", "wrong_ndof", "plate", {"stiff": ["static"]}, [NOTHING + ", nor a mesh that no other model is on"]),
    ("odd", "zero_row", "plate", {"plate": ["it's static"]}, [LOADED]),
], ids=["a damaged study", "a damaged mesh", "a damaged model text", "a damaged model record",
        "a model's studies that cannot be listed",
        "two models, a damaged study", "two models, one model's text damaged",
        "two models, one of their meshes damaged", "two models, one model's record damaged",
        "keys with quotes and the words of part names"])
def test_the_calls_a_refusal_names_keep_every_intact_part(tmp_path, source, damage, model, kept, says):
    done = run_alone([sys.executable, "-c", FOLLOW, str(tmp_path), source, damage, model], timeout=300)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.splitlines()[-1])
    for text in says:
        assert text in out["told"]
    assert out["told"].endswith(". What is damaged cannot be read: restore it from a copy of the file, or solve it "
                                "again")
    assert out["kept"] == kept, out["told"]
    if kept is None:
        assert out["code"] == []        # no call offered for what cannot be kept
    else:
        assert out["same rows"] and out["same meshes"] and out["same models"]
