"""Round trips through a result file, read back in a fresh interpreter: what a later session of
the host sees is exactly what was saved."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from vantle.models.sim_portfolio import SimPortfolio
from vantle.services.outcome_vault import OutcomeVault, StoredModel

POINTS = [(0.05 + 0.045 * i, 0.03 + 0.007 * i) for i in range(20)]

# Loads every model of a file and writes what it finds (vectors, numbers, mesh counts, point
# values of the first field, model and study definitions) to an .npz file for the parent.
CHILD = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    from vantle.services.outcome_vault import OutcomeVault

    path, out, points = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    vault = OutcomeVault()
    found = {}
    for key in vault.list_models(path):
        loaded = vault.load(path, key)
        mesh = loaded.mesh
        found[key + "/mesh"] = np.array([mesh.dim, mesh.ne, mesh.nv, mesh.nedge, mesh.nface,
                                         mesh.GetNE(__import__("ngsolve").BND)])
        found[key + "/sim_deck"] = np.array(json.dumps(loaded.sim_deck.to_dict()))
        found[key + "/ndof"] = np.array([loaded.fes.ndof, loaded.fes.is_complex])
        for skey, stored in loaded.studies.items():
            result = stored.result
            found[f"{key}/{skey}/study"] = np.array(json.dumps(stored.study.to_dict()))
            if hasattr(result, "eigenvectors"):
                gfs = result.eigenvectors
                found[f"{key}/{skey}/numbers"] = np.array(result.eigenvalues + [result.num_converged])
            elif hasattr(result, "results"):
                gfs = [p.gridfunction for p in result.results]
                found[f"{key}/{skey}/numbers"] = np.array(result.frequencies)
                found[f"{key}/{skey}/norms"] = np.array(
                    [np.nan if p.residual_norm is None else p.residual_norm for p in result.results])
                found[f"{key}/{skey}/none"] = np.array([p.residual_norm is None for p in result.results])
            else:
                gfs = [result.gridfunction]
                found[f"{key}/{skey}/norms"] = np.array([result.residual_norm])
            found[f"{key}/{skey}/vectors"] = np.array([gf.vec.FV().NumPy() for gf in gfs])
            first = lambda gf: gf.components[0] if len(gf.components) else gf
            found[f"{key}/{skey}/points"] = np.array(
                [[first(gf)(mesh(x, y, 0) if mesh.dim == 3 else mesh(x, y)) for x, y in points]
                 for gf in gfs])
    project = vault.load_models(path)
    meshes = project.meshes
    found["shared"] = np.array([all(m.mesh is meshes[m.mesh_key] for m in project.models.values())])
    found["project"] = np.array("" if project.project is None else project.project.to_json())
    np.savez(out, **found)
    """
)


def load_in_child(path, tmp_path):
    out = tmp_path / "found.npz"
    subprocess.run([sys.executable, "-c", CHILD, str(path), str(out), json.dumps(POINTS)],
                   check=True, timeout=120)
    return dict(np.load(out))


def gridfunctions(result):
    if hasattr(result, "eigenvectors"):
        return result.eigenvectors
    if hasattr(result, "results"):
        return [p.gridfunction for p in result.results]
    return [result.gridfunction]


def point_values(model, result):
    mesh = model.mesh
    first = lambda gf: gf.components[0] if len(gf.components) else gf  # noqa: E731
    at = (lambda x, y: mesh(x, y, 0)) if mesh.dim == 3 else (lambda x, y: mesh(x, y))  # noqa: E731
    return np.array([[first(gf)(at(x, y)) for x, y in POINTS] for gf in gridfunctions(result)])


def assert_same_model(found, key, model):
    mesh = model.mesh
    import ngsolve

    assert list(found[key + "/mesh"]) == [mesh.dim, mesh.ne, mesh.nv, mesh.nedge, mesh.nface,
                                          mesh.GetNE(ngsolve.BND)]
    assert json.loads(str(found[key + "/sim_deck"])) == json.loads(json.dumps(model.sim_deck.to_dict()))
    assert list(found[key + "/ndof"]) == [model.fes.ndof, model.fes.is_complex]
    for skey, stored in model.studies.items():
        result = stored.result
        vectors = np.array([gf.vec.FV().NumPy() for gf in gridfunctions(result)])
        assert found[f"{key}/{skey}/vectors"].dtype == vectors.dtype
        assert np.array_equal(found[f"{key}/{skey}/vectors"], vectors)
        assert json.loads(str(found[f"{key}/{skey}/study"])) == json.loads(json.dumps(stored.study.to_dict()))
        if hasattr(result, "eigenvectors"):
            assert list(found[f"{key}/{skey}/numbers"]) == result.eigenvalues + [result.num_converged]
        elif hasattr(result, "results"):
            assert list(found[f"{key}/{skey}/numbers"]) == result.frequencies
            assert list(found[f"{key}/{skey}/none"]) == [p.residual_norm is None for p in result.results]
            stored_norms = [p.residual_norm for p in result.results if p.residual_norm is not None]
            assert [n for n in found[f"{key}/{skey}/norms"] if not np.isnan(n)] == stored_norms
        else:
            assert list(found[f"{key}/{skey}/norms"]) == [result.residual_norm]
        # The same mesh and space: the rebuilt fields agree everywhere, not only DOF by DOF.
        np.testing.assert_allclose(found[f"{key}/{skey}/points"], point_values(model, result),
                                   rtol=1e-12, atol=1e-300)


@pytest.mark.parametrize("name", ["plate_model", "shell_model", "duct_model"])
def test_static_modal_and_sweep_studies_come_back_exactly(name, request, tmp_path):
    model = request.getfixturevalue(name)
    path = tmp_path / "nested" / "results.h5"
    OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, model.studies)
    found = load_in_child(path, tmp_path)
    assert_same_model(found, model.sim_deck.name, model)
    assert str(found["project"]) == ""


def test_a_project_of_two_models_on_one_mesh(plate_model, second_plate, duct_model, tmp_path):
    other = second_plate
    project = SimPortfolio(name="bridge deck")
    project.add_model("plate", plate_model.sim_deck)
    project.add_model("steel/plate", other.sim_deck)
    project.add_model("duct", duct_model.sim_deck)
    for key, model in (("plate", plate_model), ("steel/plate", other), ("duct", duct_model)):
        for stored in model.studies.values():
            project.add_study(key, stored.study)
    path = tmp_path / "project.h5"
    OutcomeVault().save_models(
        path,
        {"main": plate_model.mesh, "duct mesh": duct_model.mesh},
        {
            "plate": StoredModel(plate_model.sim_deck, plate_model.fes, plate_model.studies),
            "steel/plate": StoredModel(other.sim_deck, other.fes, other.studies),
            "duct": StoredModel(duct_model.sim_deck, duct_model.fes, duct_model.studies,
                                mesh_key="duct mesh"),
        },
        project=project,
    )
    found = load_in_child(path, tmp_path)
    assert_same_model(found, "plate", plate_model)
    assert_same_model(found, "steel/plate", other)
    assert_same_model(found, "duct", duct_model)
    assert found["shared"][0]
    assert SimPortfolio.from_json(str(found["project"])) == project

    loaded = OutcomeVault().load_models(path)
    assert list(loaded.meshes) == ["duct mesh", "main"]
    assert list(loaded.models) == ["duct", "plate", "steel/plate"]
    assert loaded.models["plate"].mesh is loaded.models["steel/plate"].mesh is loaded.meshes["main"]
    assert loaded.models["duct"].mesh_key == "duct mesh"
    assert loaded.project == project
