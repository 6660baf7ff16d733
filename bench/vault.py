"""Result files: save and load throughput of a large modal study against raw h5py.

Run:  PYTHONPATH=src .venv/bin/python bench/vault.py [--ndof 1000000] [--steps 50] [--dir DIR]

A study of `steps` eigenvectors on an H1 space of about `ndof` DOFs is saved with OutcomeVault
and loaded back, and the same [steps, ndof] array is written and read with h5py directly, with
the vault's storage: one chunk per step, gzip level 4, no shuffle (a listing is set against plain
h5py asking the same of the vault's file). Loading one mode is timed
both ways too. Each case runs a few times and the best wall time counts. The ratios are vault
time over raw time: what the format's checks, the file's digest (every read reads and verifies
the whole file once per process), the checksums, the mesh, the model and the grid functions
cost on top of the bare I/O. A fresh process also times its first listing, which verifies the
file's digest, against reading the file once, and its second (the file verified already). An
append copies the whole file (verifying it) into the temporary file it then writes into, so it is
also set against one copy of the file (read, written and synced). How far the resident set of a
fresh process grows while it saves, appends one mode, loads or lists is printed too (Linux),
beside the MB of the rows handed to the save and returned by the load: a save and an append hold
the rows in flight and the digest's blocks, not the file; a load holds the rows it returns once.
accept_changes checks the file in a child process that reads every row as a load does, a batch at
a time: its time is set against reading all steps with raw h5py, and the child's peak resident set
is printed (Linux). A damaged file (one byte of one mode's compressed row flipped, so its bytes
fail the digest) is read by a fresh process with load_model, which starts a child that checks
every part: its wall time, the CPU seconds of the child, and what the read gave (the model, or a
refusal) are printed beside a fresh process's healthy load_model of the same file; run with
`--damaged-only` and an older build on PYTHONPATH for the time before. These are measurements,
not tests: nothing here passes or fails.
"""

import argparse
import math
import os
import resource
import subprocess
import sys
import tempfile
import time

import h5py
import ngsolve as ngs
import numpy as np
from ngsolve.meshes import MakeStructured2DMesh

import vantle.physics  # noqa: F401  (registers the built-in formulations)
from vantle.enums import FemDimension, StudyType
from vantle.models.basis_spec import BasisSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters
from vantle.models.run_outcome import ModalResult
from vantle.models.sim_deck import SimDeck
from vantle.models.study import Study
from vantle.services.basis_factory import BasisFactory
from vantle.services.outcome_vault import OutcomeVault, StoredStudy

REPEATS = 3
ORDER = 4


def best_of(fn, repeats=REPEATS):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def peak_memory(fn):
    """MB by which the resident set grew at its peak while `fn` ran (Linux), or NaN."""
    try:
        with open("/proc/self/clear_refs", "w") as f:  # resets the peak to the current size
            f.write("5")
        start = vm("VmRSS")
        fn()
        return (vm("VmHWM") - start) / 1e3
    except OSError:
        return float("nan")


def vm(name):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])  # kB
    raise OSError(name)


def model_of_size(ndof):
    """A square of quads with an order-4 H1 space: about 16 DOFs per vertex."""
    n = max(2, round(math.sqrt(ndof) / ORDER))
    mesh = MakeStructured2DMesh(quads=True, nx=n, ny=n)
    deck = SimDeck(name="hall", dimension=FemDimension.DIM_2D,
                   formulation=PhysicsRecipe(formulation_type="helmholtz",
                                             parameters=HelmholtzParameters()),
                   function_space=BasisSpec(order=ORDER))
    fes = BasisFactory().build_fespace(deck.function_space, mesh, "helmholtz", domain_name=None)
    return deck, mesh, fes


def modes(fes, steps):
    """Smooth fields (as eigenvectors are), which compress as real results do."""
    gfs, index = [], np.arange(fes.ndof, dtype=float)
    for k in range(steps):
        gf = ngs.GridFunction(fes)
        gf.vec.FV().NumPy()[:] = np.sin((k + 1) * index / fes.ndof * math.pi) * (1 + 1e-3 * k)
        gfs.append(gf)
    return ModalResult(eigenvalues=[float(k * k) for k in range(steps)], eigenvectors=gfs,
                       num_converged=steps)


def raw_write(path, array):
    with h5py.File(path, "w") as f:
        f.create_dataset("vectors", data=array, chunks=(1, array.shape[1]), compression="gzip",
                         compression_opts=4, shuffle=False)


def raw_list(path):
    """What list_models asks of HDF5, asked by plain h5py: open the file, read two root
    attributes, list the models' group."""
    with h5py.File(path, "r") as f:
        f.attrs.get("format"), f.attrs.get("format_version")
        return list(f["models"])


def read_once(path):
    """Reads every byte of the file once, in 4 MiB blocks."""
    with open(path, "rb", buffering=0) as f:
        while f.read(4 << 20):
            pass


def first_reads(path):
    """In a fresh process: reading the file once, then the first and the second listing."""
    vault = OutcomeVault()
    times = {}
    for name, fn in (("read once", lambda: read_once(path)), ("first list", lambda: vault.list_models(path)),
                     ("second list", lambda: vault.list_models(path))):
        start = time.perf_counter()
        fn()
        times[name] = time.perf_counter() - start
    return times


def damaged_copy(source, target):
    """A copy of the file with one byte in the middle of mode 1's compressed row flipped."""
    with h5py.File(source, "r") as f:
        spot = f["models/hall/studies/modes/vectors"].id.get_chunk_info(1)
    data = bytearray(open(source, "rb").read())
    data[spot.byte_offset + spot.size // 2] ^= 0xFF
    with open(target, "wb") as f:
        f.write(data)


def fresh_load_model(path):
    """In a fresh process: one load_model of `path`, its wall time, the CPU seconds of the
    processes it started, and what it gave."""
    start = time.perf_counter()
    try:
        OutcomeVault().load_model(path)
        outcome = "read"
    except ValueError as error:
        outcome = "refused: " + str(error)[:120]
    wall = time.perf_counter() - start
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return {"wall": wall, "children_cpu": children.ru_utime + children.ru_stime, "outcome": outcome}


def damaged_reads(folder, ndof, steps):
    """The best of REPEATS fresh processes' load_model of the damaged file and of the healthy one."""
    def child(name):
        runs = [eval(subprocess.run([sys.executable, __file__, "--ndof", str(ndof), "--steps", str(steps),
                                     "--dir", folder, "--fresh-load", name], capture_output=True, text=True,
                                    check=True).stdout) for _ in range(REPEATS)]
        return min(runs, key=lambda run: run["wall"])
    return child("damaged.h5"), child("vault.h5")


def print_damaged_reads(damaged, healthy):
    print(f"damaged file, fresh process: load_model {damaged['wall'] * 1e3:.0f} ms, its check's child "
          f"{damaged['children_cpu']:.2f} CPU-s ({damaged['outcome']}); healthy load_model {healthy['wall'] * 1e3:.0f} ms")


def copy_file(source, target):
    """One copy of the file as a save writes one: read, written and synced."""
    with open(source, "rb") as f, open(target, "wb") as out:
        while block := f.read(4 << 20):
            out.write(block)
        out.flush()
        os.fsync(out.fileno())


def raw_read(path, row=None):
    with h5py.File(path, "r") as f:
        return f["vectors"][()] if row is None else f["vectors"][row]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ndof", type=int, default=1_000_000)
    parser.add_argument("--steps", type=int, default=50)
    parser.add_argument("--dir", default=None, help="folder for the files (default: a temporary one)")
    parser.add_argument("--peak", choices=["save", "append", "load", "list", "accept"], help=argparse.SUPPRESS)
    parser.add_argument("--first", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--fresh-load", help=argparse.SUPPRESS)
    parser.add_argument("--damaged-only", action="store_true",
                        help="only the damaged file's read (of a file this build saves in --dir)")
    args = parser.parse_args()

    if args.fresh_load:
        print(repr(fresh_load_model(os.path.join(args.dir, args.fresh_load))))
        return

    if args.first:  # the file the parent wrote, read by a process that has not verified it
        print(repr(first_reads(os.path.join(args.dir, "vault.h5"))))
        return
    if args.peak == "list":
        print(peak_memory(lambda: OutcomeVault().list_models(os.path.join(args.dir, "vault.h5"))))
        return
    if args.peak == "accept":  # the largest resident set of the processes the call started (kB)
        OutcomeVault.accept_changes(os.path.join(args.dir, "vault.h5"))
        print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1e3)
        return
    deck, mesh, fes = model_of_size(args.ndof)
    result = modes(fes, args.steps)
    studies = {"modes": StoredStudy(Study("modes", StudyType.MODAL), result)}
    if args.peak:  # one operation on the file the parent wrote: the MB it grew by
        path, vault = os.path.join(args.dir, "vault.h5"), OutcomeVault()
        one_mode = {"extra": StoredStudy(Study("extra", StudyType.MODAL), ModalResult(
            eigenvalues=[1.0], eigenvectors=result.eigenvectors[:1], num_converged=1))}
        print(peak_memory({
            "save": lambda: vault.save(path, deck, mesh, fes, studies),
            "append": lambda: vault.save(path, deck, mesh, fes, one_mode, append=True, overwrite=True),
            "load": lambda: vault.load(path)}[args.peak]))
        return
    array = np.array([gf.vec.FV().NumPy() for gf in result.eigenvectors])
    megabytes = array.nbytes / 1e6
    print(f"{args.steps} steps x {fes.ndof} DOFs ({megabytes:.0f} MB), mesh of {mesh.ne} quads")
    if args.damaged_only:
        with tempfile.TemporaryDirectory(dir=args.dir) as folder:
            ours = os.path.join(folder, "vault.h5")
            OutcomeVault().save(ours, deck, mesh, fes, studies)
            damaged_copy(ours, os.path.join(folder, "damaged.h5"))
            print_damaged_reads(*damaged_reads(folder, args.ndof, args.steps))
        return

    vault = OutcomeVault()
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        ours, raw = os.path.join(folder, "vault.h5"), os.path.join(folder, "raw.h5")
        rows = [
            ("save", best_of(lambda: vault.save(ours, deck, mesh, fes, studies))[0],
             best_of(lambda: raw_write(raw, array))[0], megabytes),
            ("load (mesh, space, all steps)", best_of(lambda: vault.load(ours))[0],
             best_of(lambda: raw_read(raw))[0], megabytes),
            ("read_vectors (all steps)", best_of(lambda: vault.read_vectors(ours, "modes"))[0],
             best_of(lambda: raw_read(raw))[0], megabytes),
        ]
        rows.append(("accept_changes (check, seal)", best_of(lambda: OutcomeVault.accept_changes(ours))[0],
                     best_of(lambda: raw_read(raw))[0], megabytes))
        rows.append(("list_models (verified)", best_of(lambda: vault.list_models(ours), 50)[0],
                     best_of(lambda: raw_list(ours), 50)[0], megabytes))
        loaded_fes = vault.load_model(ours)[2]
        middle = args.steps // 2
        one = [
            ("load_study, one mode", best_of(lambda: vault.load_study(ours, "modes", loaded_fes, [middle]))[0],
             best_of(lambda: raw_read(raw, middle))[0], megabytes / args.steps),
            ("read_vectors, one mode", best_of(lambda: vault.read_vectors(ours, "modes", [middle]))[0],
             best_of(lambda: raw_read(raw, middle))[0], megabytes / args.steps),
        ]
        sizes = os.path.getsize(ours) / 1e6, os.path.getsize(raw) / 1e6
        one_mode = {"extra": StoredStudy(Study("extra", StudyType.MODAL), ModalResult(
            eigenvalues=[1.0], eigenvectors=result.eigenvectors[:1], num_converged=1))}

        def append():
            vault.save(ours, deck, mesh, fes, one_mode, append=True, overwrite=True)

        appended = best_of(append)[0]
        one.append(("append one mode", appended, best_of(lambda: raw_write(raw, array[:1]))[0],
                    megabytes / args.steps))
        copied = best_of(lambda: copy_file(ours, os.path.join(folder, "copy.h5")))[0]
        # Each in a fresh process, where no freed memory hides the growth.
        def child(*options):
            return subprocess.run([sys.executable, __file__, "--ndof", str(args.ndof), "--steps", str(args.steps),
                                   "--dir", folder, *options], capture_output=True, text=True, check=True).stdout

        firsts = [eval(child("--first")) for _ in range(REPEATS)]
        first = {name: min(run[name] for run in firsts) for name in firsts[0]}
        peaks = [(case, float(child("--peak", case))) for case in ("save", "append", "load", "list")]
        accept_peak = float(child("--peak", "accept"))
        damaged_copy(ours, os.path.join(folder, "damaged.h5"))
        damaged = damaged_reads(folder, args.ndof, args.steps)

    print(f"file sizes: vault {sizes[0]:.1f} MB, raw {sizes[1]:.1f} MB")
    print(f"{'case':<32}{'vault':>10}{'raw h5py':>10}{'ratio':>8}{'vault MB/s':>12}{'raw MB/s':>10}")
    for name, ours_s, raw_s, mb in rows + one:
        print(f"{name:<32}{ours_s * 1e3:>8.{1 if ours_s < 0.01 else 0}f}ms{raw_s * 1e3:>8.{1 if raw_s < 0.01 else 0}f}ms"
              f"{ours_s / raw_s:>8.2f}"
              f"{mb / ours_s:>12.0f}{mb / raw_s:>10.0f}")
    print("fresh process: " + ", ".join(f"{name} {seconds * 1e3:.0f} ms" for name, seconds in first.items()))
    print(f"append one mode: {appended * 1e3:.0f} ms, {appended / copied:.2f} copies of the file "
          f"(one copy, read, written and synced: {copied * 1e3:.0f} ms)")
    print("peak memory growth: " + ", ".join(f"{name} {mb:.0f} MB" for name, mb in peaks)
          + f" (rows handed in and loaded: {megabytes:.0f} MB)")
    print(f"accept_changes: the check's child peaks at {accept_peak:.0f} MB resident")
    print_damaged_reads(*damaged)


if __name__ == "__main__":
    main()
