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
meets reading a damaged file). Run as a script, it is one worker:
    accept_fuzz.py SOURCE FOLDER CASES_JSON [accept|reads]
"""
import hashlib
import json
import os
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


def work(source, folder, cases, mode="accept"):
    from vantle.services.outcome_vault import OutcomeVault

    vault = OutcomeVault()
    expected = content(vault, source)
    data = open(source, "rb").read()
    check = check_case if mode == "accept" else read_case
    for index, damage in cases:
        path = os.path.join(folder, f"case-{index}.h5")
        open(path, "wb").write(damaged(data, damage))
        print(index, "start", flush=True)
        print(index, check(vault, path, expected), flush=True)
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
