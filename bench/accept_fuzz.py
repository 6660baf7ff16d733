"""A byte fuzz of accept_changes on a saved plate (static, modal and sweep studies), larger than
the suite's: every refusal must be in vantle's words and name the file, and every file accepted
must read back as what was saved.

Run:  PYTHONPATH=src .venv/bin/python bench/accept_fuzz.py [--cases 5000] [--seed 1] [--workers 6]

The damages (one bit or byte changed, one byte removed, the file cut) and the workers that check
them as accept_changes does are tests/services/outcome_vault/accept_fuzz.py. Prints the count of
each outcome and every case that is neither a refusal in vantle's words nor read back the same.
With `--reads`, each damaged copy is read as a user reads it instead (every read, then, where a
read refuses it, what the refusal offers: the intact parts, or accept_changes), and the count of
each outcome is printed (accept_fuzz.read_case). With `--follow FILE`, damaged copies of that file
of accept_fuzz.build_files are read, the advice of each refusal is run as written, and what it kept
is compared with what was saved (accept_fuzz.follow_case). This is a measurement, not a test:
nothing here passes or fails.
"""

import argparse
import collections
import json
import os
import re
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "services", "outcome_vault"))

import accept_fuzz  # noqa: E402
from conftest import solved_plate  # noqa: E402

from vantle.services.outcome_vault import OutcomeVault  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=5000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--workers", type=int, default=6)
    parser.add_argument("--reads", action="store_true", help="read the damaged copies instead of accepting them")
    parser.add_argument("--follow", choices=["one", "odd", "two", "shared"],
                        help="follow the advice of a read's refusal of damaged copies of this file of "
                             "accept_fuzz.build_files instead")
    parser.add_argument("--structure", action="store_true",
                        help="with --follow: every group, dataset and attribute changed with h5py, one at a "
                             "time, in place of the byte damages")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        if args.follow:
            accept_fuzz.build_files(folder)
            source = os.path.join(folder, f"{args.follow}.h5")
        else:
            source = os.path.join(folder, "plate.h5")
            model = solved_plate()
            OutcomeVault().save(source, model.sim_deck, model.mesh, model.fes, model.studies)
        data = open(source, "rb").read()
        if args.follow and args.structure:
            damages = accept_fuzz.structure_damages(source)
        else:
            damages = accept_fuzz.damages(data, args.cases, args.seed)
        started = time.perf_counter()
        mode = "follow" if args.follow else "reads" if args.reads else "accept"
        outcomes = accept_fuzz.run(source, folder, damages, workers=args.workers, timeout=3600, mode=mode)
        seconds = time.perf_counter() - started
    print(f"{len(damages)} damaged copies of a {len(data)}-byte file in {seconds:.1f} s")
    if args.follow:
        kinds = collections.Counter(outcome.split(" \"")[0] for outcome in outcomes.values())
        print(", ".join(f"{kind} {count}" for kind, count in kinds.most_common()))
        for index, outcome in sorted(outcomes.items()):
            if outcome.startswith(("followed FAILED", "followed DIFFERENT", "other ")):
                print("NOT KEPT AS SAID:", damages[index], outcome[:600])
        unadvised = collections.Counter(re.sub(r"\d+", "N", json.loads(outcome[len("no advice "):]))[:160]
                                        for outcome in outcomes.values() if outcome.startswith("no advice "))
        for message, count in unadvised.most_common():
            print(f"{count:6d}  {message}")
        return
    if args.reads:
        kinds = collections.Counter(outcome.split(" \"")[0] for outcome in outcomes.values())
        print(", ".join(f"{kind} {count}" for kind, count in kinds.most_common()))
        by_damage = collections.Counter((damages[index][0], outcome.split(" \"")[0])
                                        for index, outcome in outcomes.items())
        for damage in sorted({kind for kind, _ in by_damage}):
            print(f"  {damage}: " + ", ".join(f"{kind} {count}" for (of, kind), count in by_damage.most_common()
                                            if of == damage))
        reasons = collections.Counter(json.loads(outcome[len("whole "):]) for outcome in outcomes.values()
                                      if outcome.startswith("whole "))
        for reason, count in reasons.most_common():
            print(f"{count:6d}  {reason}")
        for index, outcome in sorted(outcomes.items()):
            if outcome.startswith("other ") or outcome == "DIFFERENT":
                print("OTHER:", damages[index], outcome[:400])
        return
    kinds = collections.Counter(outcome.split(" ")[0] for outcome in outcomes.values())
    print(", ".join(f"{kind} {count}" for kind, count in kinds.most_common()))
    messages = collections.Counter()
    for index, outcome in sorted(outcomes.items()):
        if outcome.startswith("refused "):
            message = json.loads(outcome[len("refused "):])
            if "case-" in message and not any(text in message for text in accept_fuzz.HOST_TEXT):
                messages[re.sub(r"\S*case-\d+\.h5", "{path}", message)] += 1
                continue
        elif outcome == "same" or outcome.startswith("ended by signal"):
            continue
        print("NOT IN VANTLE'S WORDS OR NOT THE SAME:", damages[index], outcome[:400])
    for message, count in messages.most_common():
        print(f"{count:6d}  {message}")


if __name__ == "__main__":
    main()
