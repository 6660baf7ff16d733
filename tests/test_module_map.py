import json
import subprocess
import sys
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "module_map.py"


def run(*args):
    # A fresh interpreter: the map is what each module imports while it loads.
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True,
                          timeout=300)


def test_no_module_loads_one_of_a_higher_layer():
    done = run("--check")
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.strip() == "layers hold"


def test_the_map_shows_the_load_time_imports_the_modules_document():
    done = run("--json")
    assert done.returncode == 0, done.stderr
    graph = json.loads(done.stdout)
    assert "vantle.models.edge_law" in graph["vantle.models.physics_recipe"]
    assert "vantle.physics" in graph["vantle.models.physics_recipe"]
    assert "vantle.models.lookup_quantity" in graph["vantle.services.lookup_sampler"]
    assert graph["vantle.services.formula_reader"] == []
