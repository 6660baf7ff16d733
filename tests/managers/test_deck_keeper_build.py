import logging
import re

import ngsolve as ngs
import pytest

from vantle.enums import FemDimension
from vantle.managers import deck_keeper
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.sim_deck import SimDeck
from vantle.services.history_stack import HistoryStack

from .conftest import Auditor, Recorder, deck


class Services:
    """Mesh, function-space and forms stand-in in one object; a None result makes its stage fail."""

    def __init__(self, mesh):
        self.calls = []
        self.mesh = mesh
        self.fes = ngs.H1(mesh, order=1, dirichlet="left")
        self.forms = "forms"
        self.error = None

    def _give(self, entry, result):
        self.calls.append(entry)
        if self.error is not None:
            raise self.error
        return result

    def wrap_prebuilt_mesh(self, prebuilt_mesh):
        return self._give(("wrap", prebuilt_mesh), self.mesh)

    def build_mesh_from_geo2d(self, geo, grid_spec):
        return self._give(("geo2d", geo, grid_spec), self.mesh)

    def build_mesh_from_geo3d(self, geo, grid_spec):
        return self._give(("geo3d", geo, grid_spec), self.mesh)

    def build_fespace(self, basis_spec, mesh, formulation_type, domain_name="unset"):
        return self._give(("fespace", basis_spec, mesh, formulation_type, domain_name), self.fes)

    def build_forms(self, model, fes, bc_service):
        return self._give(("forms", model, fes, bc_service), self.forms)


BC = object()


@pytest.fixture
def services(unit_square_mesh):
    return Services(unit_square_mesh)


@pytest.fixture
def keeper(services, auditor):
    return Recorder(services, services, BC, services, auditor, HistoryStack())


@pytest.fixture
def model(keeper):
    return keeper.create_model(deck("m"))


def hooks(keeper):
    return [e for e in keeper.log if e[0] != "undo_redo"]


def products(mm):
    return (mm.mesh, mm.fes, mm.assembled_forms)


@pytest.fixture
def stats(caplog):
    caplog.set_level(logging.INFO, logger="vantle.stats")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "vantle.stats"]


# --- failures -----------------------------------------------------------------------------------


FAILURES = [
    # (stage, call, set-up, operation, message) ; {q} is the quoted id
    ("mesh", lambda k, i: k.build_mesh("nope", geo="g"), None, "Build Mesh", "No model found with id 'nope'"),
    ("mesh", lambda k, i: k.build_mesh(i, geo="g", prebuilt_mesh="m"), None, "Build Mesh",
     "Exactly one of geo or prebuilt_mesh must be given"),
    ("mesh", lambda k, i: k.build_mesh(i), None, "Build Mesh", "Exactly one of geo or prebuilt_mesh must be given"),
    ("mesh", lambda k, i: k.build_mesh(i, geo="g"), "no mesh", "Build Mesh", "Mesh build failed for model {q}"),
    ("mesh", lambda k, i: k.build_mesh(i, prebuilt_mesh="m"), "regions", "Build Mesh",
     "Region 'a' not in mesh; Region 'b' not in mesh"),
    ("fespace", lambda k, i: k.build_function_space(42), None, "Build Function Space", "No model found with id 42"),
    ("fespace", lambda k, i: k.build_function_space(i), "drop mesh", "Build Function Space",
     "Model {q} has no mesh; call build_mesh first"),
    ("fespace", lambda k, i: k.build_function_space(i), "no space", "Build Function Space",
     "Function space build failed for model {q}"),
    ("forms", lambda k, i: k.build_forms("nope"), None, "Build Forms", "No model found with id 'nope'"),
    ("forms", lambda k, i: k.build_forms(i), "drop space", "Build Forms",
     "Model {q} has no function space; call build_function_space first"),
    ("forms", lambda k, i: k.build_forms(i), "no forms", "Build Forms", "Form assembly failed for model {q}"),
]


@pytest.mark.parametrize("stage, call, setup, operation, message", FAILURES)
def test_reported_failures(keeper, services, auditor, model, warnings_logged, stage, call, setup, operation,
                           message):
    # A built model, so that a failure visibly keeps the earlier products.
    model.name = "plate with holes"
    assert keeper.build_all(model.model_id, prebuilt_mesh="m")
    before = products(model)
    if setup == "no mesh":
        services.mesh = None
    elif setup == "regions":
        auditor.region_errors = ["Region 'a' not in mesh", "Region 'b' not in mesh"]
    elif setup == "drop mesh":
        model.mesh = None
        before = products(model)
    elif setup == "no space":
        services.fes = None
    elif setup == "drop space":
        model.fes = None
        before = products(model)
    elif setup == "no forms":
        services.forms = None
    keeper.log.clear()
    services.calls.clear()
    assert call(keeper, model.model_id) is False
    # Logged first, so that a script whose hook does nothing still learns why; the hook's message
    # names the model by its id, the log line also by the name a person gave it.
    message = message.format(q=repr(model.model_id))
    # A mesh refused by the region check was built: the log line names the step that failed.
    step = " at the region check (the mesh itself was built)" if setup == "regions" else ""
    logged = (f"{operation} failed: {message}" if message.startswith("No model found")
              else f"{operation} failed for model 'plate with holes'{step}: {message}")
    assert keeper.log == [("warning", "WARNING", logged), ("failed", operation, message)]
    assert products(model) == before and all(p is q for p, q in zip(products(model), before))


def test_build_forms_does_not_need_the_mesh(keeper, services, model):
    model.fes = services.fes
    assert keeper.build_forms(model.model_id) is True
    assert model.mesh is None and model.assembled_forms == "forms"


# --- what the stages call and store ---------------------------------------------------------------


@pytest.mark.parametrize(
    "dimension, mesher", [(FemDimension.DIM_2D, "geo2d"), (FemDimension.DIM_3D, "geo3d"), (FemDimension.SHELL, "geo3d")]
)
def test_mesher_follows_the_dimension_and_a_ready_mesh_is_wrapped_for_any(keeper, services, dimension, mesher):
    d = SimDeck(name="m", dimension=dimension)
    mm = keeper.create_model(d)
    assert keeper.build_mesh(mm.model_id, geo="shape") is True
    assert services.calls == [(mesher, "shape", d.grid_spec)]
    services.calls.clear()
    assert keeper.build_mesh(mm.model_id, None, "ready") is True
    assert services.calls == [("wrap", "ready")]


def test_stages_store_their_products_and_report(keeper, services, auditor, model):
    mid = model.model_id
    keeper.log.clear()
    assert keeper.build_mesh(model_id=mid, prebuilt_mesh="m") is True
    assert auditor.calls[-1] == ("regions", model.sim_deck, services.mesh)
    assert keeper.build_function_space(model_id=mid) is True
    assert services.calls[-1] == ("fespace", model.sim_deck.function_space, services.mesh, "custom", None)
    assert keeper.build_forms(model_id=mid) is True
    assert services.calls[-1] == ("forms", model.sim_deck, services.fes, BC)
    assert products(model) == (services.mesh, services.fes, "forms")
    assert keeper.log == [("mesh", mid, model), ("fes", mid, model), ("forms", mid, model)]
    assert keeper.undo_depth() == 1  # builds are not recorded


def test_domain_name_is_passed_by_keyword(keeper, services):
    d = SimDeck(name="m", dimension=FemDimension.DIM_2D,
                formulation=PhysicsRecipe(domain=("left_part", "right_part")))
    mm = keeper.create_model(d)
    keeper.build_mesh(mm.model_id, prebuilt_mesh="m")
    keeper.build_function_space(mm.model_id)
    assert services.calls[-1][-1] == "left_part|right_part"


def test_rebuilt_mesh_keeps_the_later_products_until_build_all(keeper, services, model, unit_square_mesh):
    keeper.build_all(model.model_id, prebuilt_mesh="m")
    fes, forms = model.fes, model.assembled_forms
    services.mesh = ngs.Mesh(unit_square_mesh.ngmesh.Copy())
    keeper.build_mesh(model.model_id, prebuilt_mesh="m")
    assert model.mesh is services.mesh and model.fes is fes and model.assembled_forms is forms
    services.fes = ngs.H1(services.mesh, order=1)
    services.forms = "new forms"
    assert keeper.build_all(model.model_id, prebuilt_mesh="m") is True
    assert products(model) == (services.mesh, services.fes, "new forms")


def test_build_all_stops_at_the_first_failure(keeper, services, model):
    services.mesh = None
    keeper.log.clear()
    assert keeper.build_all(model.model_id, geo="g") is False
    assert [c[0] for c in services.calls] == ["geo3d"]
    assert hooks(keeper) == [("failed", "Build Mesh", f"Mesh build failed for model {model.model_id!r}")]


def test_build_model(keeper, services, auditor):
    mm = keeper.build_model(deck("whole"), prebuilt_mesh="m", name="shown")
    assert mm.name == "shown" and products(mm) == (services.mesh, services.fes, "forms")
    assert [e[0] for e in hooks(keeper)] == ["created", "mesh", "fes", "forms"]

    auditor.errors["bad"] = ["invalid"]
    keeper.log.clear()
    assert keeper.build_model(deck("bad"), geo="g") is None
    assert hooks(keeper) == [("failed", "Create Model", "invalid")] and len(keeper.get_all_model_ids()) == 1

    services.forms = None
    keeper.log.clear()
    assert keeper.build_model(deck("half"), geo="g") is None
    (half,) = [keeper.get_model(i) for i in keeper.get_all_model_ids() if keeper.get_model(i).name == "half"]
    assert [e[0] for e in hooks(keeper)] == ["created", "mesh", "fes", "failed"]
    assert half.fes is services.fes and half.assembled_forms is None
    assert keeper.undo_depth() == 2
    services.forms = "later"
    assert keeper.build_forms(half.model_id) and half.assembled_forms == "later"


def test_overridden_stages_take_part_in_build_all_and_build_model(services, auditor):
    calls = []

    class Custom(Recorder):
        def create_model(self, sim_deck, name=None):
            calls.append(("create", name))
            return super().create_model(sim_deck, name=name)

        def build_mesh(self, model_id, geo=None, prebuilt_mesh=None):
            calls.append(("mesh", geo, prebuilt_mesh))
            return super().build_mesh(model_id, geo=geo, prebuilt_mesh=prebuilt_mesh)

        def build_function_space(self, model_id):
            calls.append("fespace")
            return super().build_function_space(model_id)

        def build_forms(self, model_id):
            calls.append("forms")
            return "truthy forms result"

    keeper = Custom(services, services, BC, services, auditor)
    mm = keeper.build_model(deck("x"), prebuilt_mesh="p", name="n")
    assert mm is not None and calls == [("create", "n"), ("mesh", None, "p"), "fespace", "forms"]
    assert keeper.build_all(mm.model_id, geo="g") == "truthy forms result"


@pytest.mark.parametrize("stage", ["mesh", "fespace", "forms"])
def test_service_exceptions_pass_through(keeper, services, model, stats, stage):
    keeper.build_all(model.model_id, prebuilt_mesh="m")
    before = products(model)
    services.error = RuntimeError("service broke")
    keeper.log.clear()
    call = {
        "mesh": lambda: keeper.build_mesh(model.model_id, geo="g"),
        "fespace": lambda: keeper.build_function_space(model.model_id),
        "forms": lambda: keeper.build_forms(model.model_id),
    }[stage]
    with pytest.raises(RuntimeError, match="service broke"):
        call()
    assert products(model) == before and keeper.log == []
    assert re.match(rf"{stage}\s.*status=FAILED", stats()[-1])


def test_an_extension_service_exception_passes_through_unchanged(auditor, stats):
    # The real mesh service is compiled code: its exception reaches the manager without a
    # traceback, and must still come out as raised, with the stage marked.
    keeper = Recorder(validation_service=auditor)
    mm = keeper.create_model(SimDeck(name="plane", dimension=FemDimension.DIM_2D))
    with pytest.raises(TypeError, match="cannot mesh <class 'int'> as a 2D geometry"):
        keeper.build_mesh(mm.model_id, geo=42)
    assert mm.mesh is None
    assert re.match(r"mesh\s.*status=FAILED", stats()[-1])


def test_region_check_and_domain_name_run_outside_the_stages(keeper, model, auditor, stats, monkeypatch):
    def broken(*args):
        raise ValueError("check broke")

    monkeypatch.setattr(auditor, "validate_regions_against_mesh", broken)
    with pytest.raises(ValueError):
        keeper.build_mesh(model.model_id, prebuilt_mesh="m")
    assert "status=FAILED" not in stats()[-1] and model.mesh is None
    model.mesh = "set by hand"
    monkeypatch.setattr(deck_keeper, "mesh_dimension", broken)
    lines = len(stats())
    with pytest.raises(ValueError):
        keeper.build_function_space(model.model_id)
    assert len(stats()) == lines


def test_success_hook_raising_keeps_the_product(keeper, services, model):
    keeper.raising.add("mesh")
    with pytest.raises(RuntimeError, match="hook mesh"):
        keeper.build_mesh(model.model_id, prebuilt_mesh="m")
    assert model.mesh is services.mesh


# --- run statistics lines -------------------------------------------------------------------------


def test_stage_lines(keeper, services, model, stats):
    mesh, fes = services.mesh, services.fes
    keeper.build_all(model.model_id, prebuilt_mesh="m")
    lines = stats()
    assert len(lines) == 3
    assert re.match(rf"mesh\s+\| \d+\.\d{{3}} s \| ne={mesh.ne} nv={mesh.nv} \| .*rss", lines[0])
    free = fes.FreeDofs().NumSet()
    assert re.match(rf"fespace\s+\| \d+\.\d{{3}} s \| ndof={fes.ndof} free={free} complex=False \| ", lines[1])
    assert re.match(r"forms\s+\| \d+\.\d{3} s \| [^=]*$", lines[2])

    services.mesh = services.fes = services.forms = None
    model.mesh, model.fes = mesh, fes
    for call in (keeper.build_mesh(model.model_id, geo="g"), keeper.build_function_space(model.model_id),
                 keeper.build_forms(model.model_id)):
        assert call is False
    assert [re.match(r"(\w+)\s.*\| status=FAILED \|", line).group(1) for line in stats()[3:]] == [
        "mesh", "fespace", "forms",
    ]


def test_nothing_is_logged_while_the_statistics_are_off(keeper, model, caplog):
    caplog.set_level(logging.WARNING, logger="vantle.stats")
    assert keeper.build_all(model.model_id, prebuilt_mesh="m") is True
    assert [r for r in caplog.records if r.name == "vantle.stats"] == []
