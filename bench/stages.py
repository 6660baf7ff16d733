"""Stage clocks shared by the comparison benchmarks.

vantle's own stage times come from its run statistics log: every pipeline stage writes one line
"stage | 0.123 s | ..." on the logger "vantle.stats" while that logger is enabled for INFO.
`StageLog` collects those lines without printing them; `Clock` times the stages of a plain
script the same way, so both sides give {stage: seconds}.

Import this module before NumPy, SciPy or NGSolve: it pins their BLAS and OpenMP pools to one
thread (unless the environment already sets them). The comparisons are of single-threaded runs,
and on a machine shared with other work a threaded BLAS waits for busy cores: SciPy's complex
SuperLU factorisation was measured up to 80 times slower that way.
"""

import contextlib
import logging
import os
import time

for _pool in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_pool, "1")

import ngsolve as _ngs  # noqa: E402  (after the pools are pinned)

# NGSolve's sparse factorisations start a task manager of their own with every core unless the
# count is set: plain scripts get one thread too, as vantle's serial sections do.
_ngs.SetNumThreads(1)


class StageLog(logging.Handler):
    """with StageLog() as log: ... gives log.seconds, {stage: summed seconds} of the block.

    At DEBUG the log also holds the inner stages (a sweep point's combine, solve, residual)."""

    def __init__(self, level=logging.INFO):
        super().__init__(level)
        self.seconds = {}
        self._logger = logging.getLogger("vantle.stats")
        self._saved = None

    def emit(self, record):
        parts = [part.strip() for part in record.getMessage().split(" | ")]
        if len(parts) > 1 and parts[1].endswith(" s"):
            stage = parts[0]
            self.seconds[stage] = self.seconds.get(stage, 0.0) + float(parts[1][:-2])

    def __enter__(self):
        self._saved = (self._logger.level, self._logger.propagate)
        self._logger.setLevel(self.level)
        self._logger.propagate = False
        self._logger.addHandler(self)
        return self

    def __exit__(self, *exc):
        self._logger.removeHandler(self)
        self._logger.setLevel(self._saved[0])
        self._logger.propagate = self._saved[1]
        return False


class Clock:
    """Stage times of a plain script: with clock.stage("solve"): ..."""

    def __init__(self):
        self.seconds = {}

    @contextlib.contextmanager
    def stage(self, name):
        start = time.perf_counter()
        try:
            yield
        finally:
            self.seconds[name] = self.seconds.get(name, 0.0) + time.perf_counter() - start


def best(runs):
    """{stage: best seconds} over a list of {stage: seconds} runs (every run has every stage)."""
    return {stage: min(run[stage] for run in runs) for stage in runs[0]}


def ratio(mine, theirs):
    return mine / theirs if theirs > 0 else float("nan")


def cells(rows):
    """Table cells of (case, vantle seconds, other seconds, ratio or None) rows."""
    return [
        [case, f"{mine:.3f}", f"{theirs:.3f}", "-" if r is None else f"{r:.3f}"]
        for case, mine, theirs, r in rows
    ]


def print_table(title, header, rows):
    """rows: lists of cells; the first column is left-aligned, the others right-aligned."""
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    print(title)

    def line(cells):
        first, *rest = (str(cell) for cell in cells)
        return "  " + first.ljust(widths[0]) + "".join(
            "  " + cell.rjust(width) for cell, width in zip(rest, widths[1:])
        )

    print(line(header))
    for row in rows:
        print(line(row))
