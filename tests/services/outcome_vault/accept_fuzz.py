"""A byte fuzz of accept_changes: damaged copies of a saved result file, each checked as
accept_changes checks it, in worker processes that damage may end; where the check passes, the
file is sealed as accept_changes seals it and read back whole, which must give what was saved.

accept_changes judges a file's first bytes itself and hands the rest to `_check_contents` in a
child process; a worker does the same in-process, one case after the other (a child per case
would cost an interpreter start each). A worker that dies on a case (HDF5 can end the process
that reads a damaged structure, which accept_changes reports as such) or hangs is ended and the
next worker starts after that case.

Used by tests/services/outcome_vault/test_vault_records.py (a few hundred seeded cases) and by
bench/accept_fuzz.py (as many as asked), which also fuzzes the reads (`read_case`: what a user
meets reading a damaged file) and follows the refusals' advice as written (`follow_case`, on the
files of `build_files`, which tests/services/outcome_vault/test_vault_advice.py damages too). Run
as a script, it is one worker:
    accept_fuzz.py SOURCE FOLDER CASES_JSON [accept|reads|follow]
"""
import contextlib
import hashlib
import io
import json
import os
import re
import signal
import subprocess
import sys

import numpy as np

USER_BLOCK = 512
HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"

# Texts of h5py, HDF5, the JSON decoder, enumerations and the host that a refusal must not end in.
HOST_TEXT = ("Unable to", "synchronously", "Expecting", "is not a valid", "doesn't exist", "can't",
             "[Errno", "line 1 column", "Traceback", "object '", "unpack", "codec", "invalid literal")

# Where damage meets what the records guard: the texts and the attribute and group names.
MARKS = (b'{"schema"', b"sim_deck", b"num_converged", b"result_type", b"ndof", b"is_complex",
         b"sha256_record", b"format_marker", b"vantle-results", b"studies", b"models", b"meshes",
         b"static", b"modes", b"sweep", b"plate")


def spots(data):
    """Offsets of every mark in the HDF5 data."""
    found = []
    for mark in MARKS:
        at = data.find(mark, USER_BLOCK)
        while at != -1:
            found.append(at)
            at = data.find(mark, at + 1)
    return found


def damages(data, count, seed):
    """`count` damages of `data`, seeded: (kind, offset, value) with kind "flip" (one bit), "set"
    (one byte), "delete" (one byte) or "cut" (the file cut there). Half the offsets are near the
    marks (within a JSON text or a name), a quarter in the first 4 KiB (the header, HDF5's
    superblock and root object), a quarter anywhere."""
    rng = np.random.default_rng(seed)
    marks = spots(data)
    out = []
    for _ in range(count):
        kind = str(rng.choice(["flip", "flip", "flip", "set", "delete", "cut"]))
        where = rng.random()
        if where < 0.5:
            offset = int(rng.choice(marks)) + int(rng.integers(-8, 400))
        elif where < 0.75:
            offset = int(rng.integers(0, 4096))
        else:
            offset = int(rng.integers(0, len(data)))
        offset = min(max(offset, 0), len(data) - 1)
        out.append((kind, offset, int(rng.integers(0, 256))))
    return out


def damaged(data, damage):
    kind, offset, value = damage
    changed = bytearray(data)
    if kind == "flip":
        changed[offset] ^= 1 << (value % 8)
    elif kind == "set":
        changed[offset] = value if value != changed[offset] else value ^ 0xFF
    elif kind == "delete":
        del changed[offset]
    else:
        del changed[max(offset, 1):]
    return bytes(changed)


def structure_damages(path):
    """Every group, dataset and attribute of the file at `path` deleted, renamed, retyped and
    (groups and datasets) made a soft link to nothing, one at a time: ("node", name, None, how) or
    ("attr", name of its holder, attribute, how)."""
    import h5py

    found = []
    with h5py.File(path, "r") as f:
        def visit(name, node):
            found.extend(("node", name, None, how) for how in ("delete", "rename", "retype", "soft"))
            found.extend(("attr", name, key, how) for key in node.attrs for how in ("delete", "rename", "retype"))
        f.visititems(visit)
        found.extend(("attr", "", key, how) for key in f.attrs for how in ("delete", "rename", "retype"))
    return found


def damage_structure(path, damage):
    """Makes the change `damage` (of structure_damages) with h5py in the file at `path`."""
    import h5py

    kind, name, key, how = damage
    with h5py.File(path, "a") as f:
        if kind == "node":
            if how == "rename":
                f.move(name, name + "_")
                return
            del f[name]
            if how != "delete":
                f[name] = h5py.SoftLink("/nowhere") if how == "soft" else np.arange(3)
            return
        attributes = (f[name] if name else f).attrs
        if how == "rename":
            attributes[key + "_"] = attributes[key]
        if how == "retype":
            attributes[key] = 7
        else:
            del attributes[key]


def user_block(rest):
    digests = b"".join(hashlib.sha256(rest[i:i + (4 << 20)]).digest() for i in range(0, len(rest), 4 << 20))
    magic = b"\x89vantle-results\r\n\x1a\nsha256-blocks-4194304\n"
    return (magic + hashlib.sha256(digests).hexdigest().encode() + b"\n").ljust(USER_BLOCK, b"\0")


def content(vault, path):
    """What every read gives of the file, as JSON text: keys, texts, steps, values and rows."""
    found = [vault.list_models(path), vault.list_meshes(path), repr(vault.read_project_attr(path))]
    project = vault.load_models(path)
    found.append(sorted((key, mesh.ne, mesh.nv) for key, mesh in project.meshes.items()))
    for key, model in project.models.items():
        found += [key, model.sim_deck.to_dict(), model.mesh_key, model.fes.ndof,
                  vault.read_model_setup(path, key)[0].to_dict()]
        listed = vault.list_studies(path, key)
        for name, stored in model.studies.items():
            result = stored.result
            rows = vault.read_vectors(path, name, model_key=key)
            found += [name, stored.study.to_dict(), listed[name].result_type.value, listed[name].n_steps,
                      repr(getattr(result, "eigenvalues", None)), repr(getattr(result, "num_converged", None)),
                      repr(getattr(result, "frequencies", None)), repr(getattr(result, "residual_norm", None)),
                      hashlib.sha256(np.ascontiguousarray(rows).tobytes()).hexdigest()]
    return json.dumps(found, default=repr)


def has_superblock(data):
    """Whether HDF5 finds a superblock (at 0, 512, 1024 ...): accept_changes judges a file without
    one itself, without a child."""
    offset = 0
    while offset + 8 <= len(data):
        if data[offset:offset + 8] == HDF5_SIGNATURE:
            return True
        offset = USER_BLOCK if offset == 0 else offset * 2
    return False


def check_case(vault, path, expected):
    """The outcome of accepting `path`: "refused <message as JSON>", "same", "DIFFERENT" or
    "unreadable <message>" (accepted, then not read)."""
    from vantle.services.outcome_vault import OutcomeVault, _check_contents

    data = open(path, "rb").read()
    try:
        if has_superblock(data):
            fd = os.open(path, os.O_RDONLY)
            try:
                # Its report to the host (what to rewrite) is no outcome of the worker's.
                with contextlib.redirect_stdout(io.StringIO()):
                    _check_contents(path, fd)
            finally:
                os.close(fd)
        else:
            OutcomeVault.accept_changes(path)
    except ValueError as error:
        return "refused " + json.dumps(str(error))
    except Exception as error:  # the check's child would print its text
        return "other " + json.dumps(f"{type(error).__name__}: {error}")
    if has_superblock(data) and data[:8] != HDF5_SIGNATURE:
        open(path, "wb").write(user_block(data[USER_BLOCK:]) + data[USER_BLOCK:])
    try:
        return "same" if content(vault, path) == expected else "DIFFERENT"
    except Exception as error:
        return "unreadable " + json.dumps(f"{type(error).__name__}: {error}")


# A read's refusal of a file whose parts are intact (or which has no records): it sends the user to
# accept_changes (also where it names parts removed from the file, or says it cannot tell them).
# And the endings of a read's refusal of a file with damaged parts, or of one no part of can be
# read.
SENT_TO_ACCEPT = "OutcomeVault.accept_changes(path) accepts it"
KEEP_INTACT = "; its intact parts read as before ("
NONE_READABLE = "so no part of it can be read"


def read_case(vault, path, expected):
    """What the reads make of `path` as a user meets it: "read" (load_models read it whole, as
    saved, or "DIFFERENT"); "parts" (a damaged part refused naming it, with the intact ones, and
    the model's setup read, or "parts, setup refused" where the damage is in the model itself);
    "whole" (no part can be read, with what to do); "sent, accepted" or "sent, accept refused" (the
    read sent the user to accept_changes, which then took or refused the file); "other <message>"."""
    from vantle.services.outcome_vault import OutcomeVault

    try:
        return "read" if content(vault, path) == expected else "DIFFERENT"
    except ValueError as error:
        said = str(error)
    except Exception as error:
        return "other " + json.dumps(f"{type(error).__name__}: {error}")
    if KEEP_INTACT in said:
        try:
            vault.read_model_setup(path)
            return "parts"
        except ValueError:
            return "parts, setup refused"
    if NONE_READABLE in said:
        return "whole " + json.dumps(said.replace(path, "{path}"))
    if said == f"{path} is damaged at its start (cut short there, or a byte removed or added there), so HDF5 cannot " \
               "find its data":
        return "damaged at its start"
    if SENT_TO_ACCEPT in said:
        try:
            OutcomeVault.accept_changes(path)
            return "sent, accepted"
        except Exception:
            return "sent, accept refused"
    return "other " + json.dumps(said)


def flip_link_name(path, name, flipped):
    """Flips one bit of a link name `name` in the file at `path`: the first, trying each
    occurrence, after which `flipped(f)` holds of the file h5py opens."""
    import h5py

    data = path.read_bytes()
    at = -1
    while (at := data.find(name, at + 1)) != -1:
        trial = bytearray(data)
        trial[at + 3] ^= 1
        path.write_bytes(trial)
        try:
            with h5py.File(path, "r") as f:
                if flipped(f):
                    return
        except (OSError, KeyError):
            pass
    raise AssertionError(f"no link name {name!r} found")


def square(width):
    """The geometry of the plates of `build_files`: a rectangle whose edges are the 'rim'."""
    from netgen.occ import Rectangle

    face = Rectangle(width, 1.0).Face()
    face.edges.name = "rim"
    return face


# The geometry each model of `build_files` was meshed from, by model key.
WIDTHS = {"plate": 1.0, "square": 1.0, "thick": 1.0, "stiff": 0.5, "small": 0.5}


def build_files(folder):
    """Plates built with DeckKeeper (as a user builds them), saved in `folder`: one plate
    ("one.h5"); one whose study keys hold quotes and the words of part names ("odd.h5"); two plates
    on a mesh each ("two.h5"); and a project file ("shared.h5"): models 'square' and 'thick' on the
    one mesh 'msq', model 'small' on 'mdisc', with the project that defines all three."""
    from pathlib import Path

    from vantle.enums import StudyType
    from vantle.facades.plate_desk import PlateDesk
    from vantle.managers.deck_keeper import DeckKeeper
    from vantle.models.grid_spec import GridSpec
    from vantle.models.sim_portfolio import SimPortfolio
    from vantle.models.study import Study
    from vantle.models.study_settings import ModalStudySettings, StaticStudySettings
    from vantle.services.mode_finder import ModeFinder
    from vantle.services.outcome_vault import OutcomeVault, StoredModel, StoredStudy
    from vantle.services.steady_runner import SteadyRunner

    folder = Path(folder)
    vault = OutcomeVault()

    def solved(name, thickness, modes, **where):
        deck = (PlateDesk(name, thickness=thickness, grid_spec=GridSpec(maxh=0.3))
                .set_pressure(1e3).hard_simply_support("rim").build())
        built = DeckKeeper().build_model(deck, **where)
        static = Study(name="static", study_type=StudyType.STATIC, parameters=StaticStudySettings())
        studies = {"static": StoredStudy(static, SteadyRunner().solve(built.fes, built.assembled_forms,
                                                                       StaticStudySettings()))}
        if modes:
            settings = ModalStudySettings(num_modes=2)
            studies["modes"] = StoredStudy(Study(name="modes", study_type=StudyType.MODAL, parameters=settings),
                                           ModeFinder().solve(built.sim_deck, built.fes, built.assembled_forms,
                                                              settings))
        return built, studies

    plate, plate_studies = solved("plate", 0.01, True, geo=square(1.0))
    stiff, stiff_studies = solved("stiff", 0.02, False, geo=square(0.5))
    thick, thick_studies = solved("thick", 0.02, False, prebuilt_mesh=plate.mesh)
    vault.save(folder / "one.h5", plate.sim_deck, plate.mesh, plate.fes, plate_studies)
    vault.save(folder / "odd.h5", plate.sim_deck, plate.mesh, plate.fes,
               {"it's static": plate_studies["static"], "modes of model 'plate'": plate_studies["modes"]})
    vault.save_models(folder / "two.h5", {"plate": plate.mesh, "stiff": stiff.mesh},
                      {"plate": StoredModel(plate.sim_deck, plate.fes, plate_studies, "plate"),
                       "stiff": StoredModel(stiff.sim_deck, stiff.fes, stiff_studies, "stiff")})
    project = SimPortfolio(name="plates")
    for key, built, studies in (("square", plate, plate_studies), ("thick", thick, thick_studies),
                                ("small", stiff, stiff_studies)):
        project.add_model(key, built.sim_deck)
        for stored in studies.values():
            project.add_study(key, stored.study)
    vault.save_models(folder / "shared.h5", {"msq": plate.mesh, "mdisc": stiff.mesh},
                      {"square": StoredModel(plate.sim_deck, plate.fes, plate_studies, "msq"),
                       "thick": StoredModel(thick.sim_deck, thick.fes, thick_studies, "msq"),
                       "small": StoredModel(stiff.sim_deck, stiff.fes, stiff_studies, "mdisc")},
                      project=project)


def follow(vault, told, path, new_path, source):
    """Runs the calls the refusal `told` of a read of `path` names, exactly as written and in its
    order, to keep the intact parts in `new_path`; the user's own geometry and SimDeck of the
    model a sentence is about (as `source`, built by `build_files`, holds it) stand for
    `your_geometry` and `your_sim_deck`. Gives the calls run."""
    from vantle.managers.deck_keeper import DeckKeeper
    from vantle.services.outcome_vault import StoredModel

    names = {"vault": vault, "path": path, "new_path": new_path, "DeckKeeper": DeckKeeper,
             "StoredModel": StoredModel}
    code = []
    for call in re.finditer(r"`([^`]*)`", told):
        about = re.findall(r"(?:The studies of model|Model) '([^']*)'", told[:call.start()])
        if about and about[-1] in WIDTHS:
            names.update(your_geometry=square(WIDTHS[about[-1]]),
                         your_sim_deck=vault.read_model_setup(source, about[-1])[0])
        code.append(call.group(1))
        exec(call.group(1), names)
    return code


def vertices(mesh):
    return np.array([vertex.point for vertex in mesh.vertices])


def kept_differences(vault, told, new_path, source):
    """What the file the advice kept in `new_path` holds other than what the refusal `told` says:
    every model it calls intact kept, under its key on its mesh's key, with every study it calls
    intact; every mesh it calls intact kept unless it says that mesh cannot be kept; every mesh
    kept once; rows, meshes, models and the project (unless it says it is damaged) as saved in
    `source`."""
    kept, saved = vault.load_models(new_path), vault.load_models(source)
    intact = told.split(KEEP_INTACT, 1)[1].split("). ", 1)[0]
    found = []
    for model, stored in kept.models.items():
        before = saved.models.get(model)
        if before is None or stored.sim_deck != before.sim_deck or stored.mesh_key != before.mesh_key:
            found.append(f"model {model!r}")
            continue
        for study in stored.studies:
            if not np.array_equal(vault.read_vectors(new_path, study, model_key=model),
                                  vault.read_vectors(source, study, model_key=model)):
                found.append(f"rows of {study!r} of {model!r}")
    for model in re.findall(r"(?:^|, )model '([^']*)'", intact):
        if model not in kept.models:
            found.append(f"model {model!r} not kept")
    for study, model in re.findall(r"study '([^']*)' of model '([^']*)'", intact):
        if model in kept.models and study not in kept.models[model].studies:
            found.append(f"study {study!r} of {model!r} not kept")
    for mesh in re.findall(r"(?:^|, )mesh '([^']*)'", intact):
        if mesh not in kept.meshes and f"mesh '{mesh}' cannot be kept" not in told:
            found.append(f"mesh {mesh!r} not kept, unsaid")
    for key, mesh in kept.meshes.items():
        if key not in saved.meshes or not np.array_equal(vertices(mesh), vertices(saved.meshes[key])):
            found.append(f"mesh {key!r}")
    if sorted(kept.meshes) != sorted(vault.list_meshes(new_path)):
        found.append("meshes")
    if kept.project != (None if "the file's project" in told.split(KEEP_INTACT, 1)[0] else saved.project):
        found.append("project")
    return found


def follow_case(vault, path, source):
    """What following the refusal of a read of `path` (a damaged copy of `source`) as written
    gives: "read" where it reads, "no advice <message>" where the refusal offers none (no part of the
    file is read, or accept_changes is offered), "nothing kept" where it
    offers no call, "followed" where the calls ran and kept what it says, as saved, else "followed
    FAILED <error>" or "followed DIFFERENT <what>"."""
    try:
        vault.load_models(path)
        return "read"
    except ValueError as error:
        said = str(error)
    except Exception as error:
        return "other " + json.dumps(f"{type(error).__name__}: {error}")
    if KEEP_INTACT not in said:
        return "no advice " + json.dumps(said.replace(path, "{path}"))
    new_path = path + ".kept.h5"
    try:
        if not follow(vault, said, path, new_path, source):
            return "nothing kept"
        found = kept_differences(vault, said, new_path, source)
    except Exception as error:
        return "followed FAILED " + json.dumps(f"{type(error).__name__}: {error}")
    finally:
        if os.path.exists(new_path):
            os.remove(new_path)
    return "followed DIFFERENT " + json.dumps(found) if found else "followed"


def work(source, folder, cases, mode="accept"):
    from vantle.services.outcome_vault import OutcomeVault

    vault = OutcomeVault()
    data = open(source, "rb").read()
    expected = None if mode == "follow" else content(vault, source)
    check = {"accept": check_case, "reads": read_case}.get(mode)
    for index, damage in cases:
        path = os.path.join(folder, f"case-{index}.h5")
        if damage[0] in ("node", "attr"):
            open(path, "wb").write(data)
            damage_structure(path, damage)
        else:
            open(path, "wb").write(damaged(data, damage))
        print(index, "start", flush=True)
        print(index, check(vault, path, expected) if check else follow_case(vault, path, source), flush=True)
        os.remove(path)


def run(source, folder, damage_list, workers=4, timeout=120, mode="accept"):
    """{index: outcome} of every damage: the workers' outcomes, or "ended by signal N" / "hung"
    for the case a worker was on when it died or was ended."""
    pending = list(enumerate(damage_list))
    share = -(-len(pending) // workers)
    queues = [pending[i:i + share] for i in range(0, len(pending), share)]
    outcomes = {}
    while queues:
        children = [(queue, subprocess.Popen(
            [sys.executable, __file__, str(source), str(folder), json.dumps(queue), mode],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True))
            for queue in queues]
        queues = []
        for queue, child in children:
            try:
                out, err = child.communicate(timeout=timeout)
                code = child.returncode
                ending = None if code == 0 else f"ended by signal {-code}" if code < 0 else f"failed: {err[-2000:]}"
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                out, err = child.communicate()
                ending = "hung"
            started = None
            for line in out.splitlines():
                index, outcome = line.split(" ", 1)
                if outcome == "start":
                    started = int(index)
                else:
                    outcomes[int(index)] = outcome
                    started = None
            if ending is None:
                continue
            if started is None:
                raise RuntimeError(f"a worker ended before its first case: {err[-2000:]}")
            outcomes[started] = ending
            rest = [case for case in queue if case[0] > started]
            if rest:
                queues.append(rest)
    return outcomes


if __name__ == "__main__":
    work(sys.argv[1], sys.argv[2], [(i, tuple(d)) for i, d in json.loads(sys.argv[3])], *sys.argv[4:5])
