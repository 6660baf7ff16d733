"""Parallel sections: NGSolve's task manager with a study's thread count, nesting included."""
import math
import os

import ngsolve as ngs
import numpy as np
import pytest

from vantle.parallel import parallel_section, resolve_threads


def usable_cores():
    if hasattr(os, "process_cpu_count"):
        return os.process_cpu_count()
    return len(os.sched_getaffinity(0))


@pytest.mark.parametrize(
    "setting, expected",
    [(None, 1), (1, 1), (3, 3), (0, usable_cores())],
)
def test_resolve_threads(setting, expected):
    assert resolve_threads(setting) == expected
    assert ngs.GetNumThreads() == 1  # resolving starts nothing


@pytest.mark.parametrize("setting, error", [(-1, ValueError), (2.5, TypeError), ("2", TypeError)])
def test_resolve_threads_refuses(setting, error):
    with pytest.raises(error):
        resolve_threads(setting)
    with pytest.raises(error), parallel_section(setting):
        pass


@pytest.mark.parametrize("setting, threads", [(None, 1), (1, 1), (2, 2), (3, 3)])
def test_section_runs_the_task_manager_with_its_count(setting, threads):
    with parallel_section(setting) as entered:
        assert entered == threads
        assert ngs.GetNumThreads() == threads
    assert ngs.GetNumThreads() == 1


def test_every_core():
    with parallel_section(0) as entered:
        assert entered == usable_cores() == ngs.GetNumThreads()


def test_nested_sections_keep_the_running_count():
    with parallel_section(2) as outer:
        with parallel_section(3) as inner:
            assert (outer, inner) == (2, 2)
            assert ngs.GetNumThreads() == 2
        with parallel_section(None) as serial_inside:
            assert serial_inside == 2
        assert ngs.GetNumThreads() == 2  # leaving the inner sections stops nothing
    assert ngs.GetNumThreads() == 1


def test_a_section_inside_a_serial_one_starts_its_own():
    with parallel_section(None):
        with parallel_section(2) as inner:
            assert inner == ngs.GetNumThreads() == 2
        assert ngs.GetNumThreads() == 1


def test_a_serial_section_keeps_work_that_starts_its_own_task_manager_serial():
    # NGSolve's sparse factorisations start a task manager of their own when none runs; inside a
    # serial section it must get one thread, not every core.
    ngs.SetNumThreads(usable_cores())
    with parallel_section(None) as entered:
        with ngs.TaskManager():
            assert entered == ngs.GetNumThreads() == 1


def test_inside_the_hosts_task_manager_nothing_changes():
    ngs.SetNumThreads(2)
    with ngs.TaskManager():
        with parallel_section(3) as entered:
            assert entered == ngs.GetNumThreads() == 2
        assert ngs.GetNumThreads() == 2


@pytest.mark.parametrize("error", [ValueError("boom"), KeyboardInterrupt(), SystemExit(3)])
def test_exceptions_pass_unchanged_and_stop_the_task_manager(error):
    with pytest.raises(type(error)) as caught:
        with parallel_section(2):
            raise error
    assert caught.value is error
    assert ngs.GetNumThreads() == 1


def test_work_inside_a_section_gives_the_serial_answer(square):
    fes = ngs.H1(square, order=3, dirichlet=".*")
    u, v = fes.TnT()
    results = []
    for threads in (None, 2):
        with parallel_section(threads):
            a = ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx).Assemble()
            f = ngs.LinearForm(v * ngs.dx).Assemble()
            gfu = ngs.GridFunction(fes)
            gfu.vec.data = a.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky") * f.vec
        results.append(gfu.vec.FV().NumPy().copy())
    assert results[0] == pytest.approx(results[1], rel=1e-12, abs=1e-14)


def configured_threads():
    """The count the host has set, which NGSolve reports only inside a task manager."""
    with ngs.TaskManager():
        return ngs.GetNumThreads()


@pytest.fixture
def hosts_threads():
    """The host sets three threads for its own task managers; the setting it had comes back."""
    before = configured_threads()
    ngs.SetNumThreads(3)
    yield 3
    ngs.SetNumThreads(before)


def raising(error):
    raise error


@pytest.mark.parametrize(
    "block",
    [
        lambda: None,
        lambda: raising(ValueError("boom")),
        lambda: raising(KeyboardInterrupt()),
    ],
    ids=["left", "raising", "interrupted"],
)
@pytest.mark.parametrize(
    "outer, inner, inside",
    [(None, None, 1), (2, None, 2), (None, 2, 2), (2, 4, 2), (1, 5, 5)],
)
def test_sections_leave_the_hosts_thread_setting(hosts_threads, block, outer, inner, inside):
    try:
        with parallel_section(outer):
            with parallel_section(inner):
                assert configured_threads() == inside
                block()
            assert configured_threads() == resolve_threads(outer)
    except (ValueError, KeyboardInterrupt):
        pass
    assert configured_threads() == hosts_threads
    with ngs.TaskManager():  # the host's own task manager runs with its count
        assert ngs.GetNumThreads() == hosts_threads


def test_a_refused_setting_changes_nothing(hosts_threads):
    with pytest.raises(ValueError):
        with parallel_section(-1):
            pass
    assert configured_threads() == hosts_threads


@pytest.fixture(scope="module")
def square():
    from netgen.occ import OCCGeometry, unit_square

    return ngs.Mesh(OCCGeometry(unit_square.shape, dim=2).GenerateMesh(maxh=0.2))


@pytest.mark.parametrize("order", ["first out first", "first out last"])
def test_serial_sections_of_two_threads_leave_the_hosts_setting(hosts_threads, order):
    # Two host threads each in a serial section at once; whichever leaves last, the host's count
    # comes back, and the one still inside keeps running serially.
    import threading

    both_inside, first_left = threading.Barrier(2), threading.Event()
    seen = {}

    def study(name, leaves_first):
        with parallel_section(None):
            both_inside.wait(timeout=10)
            if not leaves_first:
                assert first_left.wait(timeout=10)
                seen[name] = configured_threads()
        if leaves_first:
            first_left.set()

    first, second = (True, False) if order == "first out first" else (False, True)
    threads = [threading.Thread(target=study, args=("a", first)),
               threading.Thread(target=study, args=("b", second))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert list(seen.values()) == [1]  # still serial after the other left
    assert configured_threads() == hosts_threads


CORES = os.cpu_count() or 1
MOST = max(16, 4 * CORES)


@pytest.mark.parametrize(
    "setting, error",
    [(2.5, TypeError), (4.0, TypeError), ("4", TypeError), (math.nan, TypeError), ([2], TypeError),
     (True, TypeError), (False, TypeError), (-1, ValueError), (MOST + 1, ValueError),
     (10**6, ValueError), (10**30, ValueError)],
    ids=["fraction", "float", "text", "nan", "list", "true", "false", "negative", "above-bound",
         "million", "huge"],
)
def test_what_is_no_count_is_refused_naming_the_setting(hosts_threads, setting, error):
    with pytest.raises(error, match=r"num_threads must be None \(one thread\), 0 \(every core\)"):
        resolve_threads(setting)
    with pytest.raises(error), parallel_section(setting):
        pass
    assert configured_threads() == hosts_threads


@pytest.mark.parametrize("setting", [np.int64(2), MOST], ids=["numpy", "bound"])
def test_counts_up_to_the_bound_are_taken(setting):
    assert resolve_threads(setting) == int(setting)
