"""Model manager: clearing a registry of many models, and undoing and redoing that clear.

Run:  PYTHONPATH=src .venv/bin/python bench/registry.py [--sizes 1000 2000 4000 8000]

For each size, a manager on a validation stand-in (the benchmark measures the registry, not the
checks) registers that many small models, then `clear_all`, `undo` and `redo` are timed once each.
Time per model should stay flat as the registry grows: each of the three operations is linear.
These are measurements, not tests: nothing here passes or fails.
"""

import argparse
import time

from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.sim_deck import SimDeck


class Accepting:
    """Validation stand-in that accepts every definition."""

    def sync_dirichlet_boundaries(self, sim_deck):
        pass

    def validate(self, sim_deck):
        return []


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 2000, 4000, 8000])
    args = parser.parse_args()
    print(f"{'models':>8} {'clear_all s':>12} {'undo s':>8} {'redo s':>8} {'undo us/model':>14}")
    for n in args.sizes:
        keeper = DeckKeeper(validation_service=Accepting())
        for i in range(n):
            keeper.create_model(SimDeck(name=f"m{i}"))
        clear = timed(keeper.clear_all)
        undo = timed(keeper.undo)
        assert len(keeper.get_all_model_ids()) == n
        redo = timed(keeper.redo)
        print(f"{n:>8} {clear:>12.3f} {undo:>8.3f} {redo:>8.3f} {1e6 * undo / n:>14.0f}")


if __name__ == "__main__":
    main()
