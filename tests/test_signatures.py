"""Module functions, record methods, service operations and protocol members show their
parameters to `inspect.signature` and `help()`, while `__doc__` stays the documentation text."""

import importlib
import inspect
import pydoc

import pytest

SIGNATURES = [
    ("vantle.enums", "boundary_region_kind", "(mesh_dim)"),
    ("vantle.enums", "material_region_kind", "(mesh_dim)"),
    ("vantle.enums", "region_name", "(kind, region)"),
    ("vantle.enums", "region_codim", "(kind, mesh_dim)"),
    ("vantle.models._schema", "check_schema", "(kind, data, version, keys)"),
    ("vantle.models.sim_deck", "SimDeck.to_dict", "(self)"),
    ("vantle.models.sim_deck", "SimDeck.from_dict", "(data)"),
    ("vantle.models.grid_spec", "GridSpec.from_dict", "(data)"),
    ("vantle.models.basis_spec", "BasisSpec.with_order", "(self, order)"),
    ("vantle.models.basis_spec", "BasisSpec.from_dict", "(data)"),
    ("vantle.models.physics_recipe", "PhysicsRecipe.domains", "(self)"),
    ("vantle.models.physics_recipe", "PhysicsRecipe.resolved_domain_kind", "(self, mesh_dim)"),
    ("vantle.models.physics_recipe", "PhysicsRecipe.domain_names", "(self, mesh_dim)"),
    ("vantle.models.physics_recipe", "PhysicsRecipe.domain_name", "(self, mesh_dim)"),
    ("vantle.models.edge_law", "EdgeLaw.is_homogeneous", "(self)"),
    ("vantle.models.edge_law", "EdgeLaw.fixes_component", "(self, index)"),
    ("vantle.models.edge_law", "EdgeLaw.fixes_tangential_component", "(self, index)"),
    ("vantle.models.edge_law", "EdgeLaw.regions", "(self)"),
    ("vantle.models.edge_law", "EdgeLaw.resolved_kind", "(self, mesh_dim)"),
    ("vantle.models.edge_law", "EdgeLaw._resolve", "(self, region, mesh_dim)"),
    ("vantle.models.edge_law", "EdgeLaw.region_names", "(self, mesh_dim)"),
    ("vantle.models.edge_law", "EdgeLaw.region_name", "(self, mesh_dim)"),
    ("vantle.models.edge_law", "EdgeLaw.periodic_partner_region_name", "(self, mesh_dim)"),
    ("vantle.models.edge_law", "EdgeLaw.to_dict", "(self)"),
    ("vantle.models.edge_law", "EdgeLaw.from_dict", "(data)"),
    ("vantle.models.recipe_settings", "PlateParameters.to_dict", "(self)"),
    ("vantle.models.recipe_settings", "PlateParameters.from_dict", "(data)"),
    ("vantle.models.lookup_quantity", "LookupQuantity.from_dict", "(data)"),
    ("vantle.models.study_settings", "parameters_class_for", "(study_type)"),
    ("vantle.models.study_settings", "ModalStudySettings.from_dict", "(data)"),
    ("vantle.models.study", "Study.from_dict", "(data)"),
    ("vantle.run_ledger", "memory_usage", "()"),
    ("vantle.run_ledger", "_linux_memory", "()"),
    ("vantle.run_ledger", "_format_value", "(value)"),
    ("vantle.run_ledger", "_line", "(stage, seconds, info, memory)"),
    ("vantle.run_ledger", "timed", "(stage, level=20, memory=True, **info)"),
    ("vantle.run_ledger", "log_info", "(stage, level=20, **info)"),
    ("vantle.run_ledger", "stats_enabled", "(level=20)"),
    ("vantle.run_ledger", "mesh_info", "(mesh)"),
    ("vantle.run_ledger", "space_info", "(fes)"),
    ("vantle.run_ledger", "matrix_info", "(mat)"),
    ("vantle.run_ledger", "enable_run_ledger", "(path=None, level=20)"),
    ("vantle.services.formula_reader", "safe_eval", "(expression, namespace)"),
    ("vantle.services.formula_reader", "_eval_node", "(node, namespace)"),
    ("vantle.services.edge_law_desk", "EdgeLawDesk.resolve_expression", "(expression)"),
    ("vantle.services.edge_law_desk", "EdgeLawDesk._bc_value", "(bc)"),
    ("vantle.services.edge_law_desk", "EdgeLawDesk.region_selector", "(mesh, bc)"),
    ("vantle.services.edge_law_desk", "EdgeLawDesk.dirichlet_lift", "(bcs, fes)"),
    ("vantle.services.edge_law_desk", "EdgeLawDesk.build_neumann_terms", "(bcs, mesh, v)"),
    ("vantle.services.edge_law_desk", "EdgeLawDesk.build_robin_terms", "(bcs, mesh, u, v)"),
    ("vantle.services.edge_law_desk", "EdgeLawDeskProtocol.resolve_expression", "(self, expression)"),
    ("vantle.services.edge_law_desk", "EdgeLawDeskProtocol.build_neumann_terms", "(self, bcs, mesh, v)"),
    ("vantle.services.edge_law_desk", "EdgeLawDeskProtocol.build_robin_terms", "(self, bcs, mesh, u, v)"),
    ("vantle.services.lookup_sampler", "LookupSampler.evaluate", "(table, x_query)"),
    ("vantle.services.lookup_sampler", "LookupSampler.evaluate_many", "(table, x_query)"),
    ("vantle.services.lookup_sampler", "_build_interpolant", "(x, y, extrapolation)"),
    ("vantle.services.formulations.plate", "bending_stiffness", "(params)"),
    ("vantle.services.formulations.plate", "_plate_params", "(model)"),
    ("vantle.services.formulations.plate", "_stiffness", "(model, fes, params)"),
    ("vantle.services.formulations.plate", "_shear_space", "(model, fes)"),
    ("vantle.services.formulations.plate", "weak_tangential_regions", "(model, mesh)"),
    ("vantle.services.formulations.plate", "_add_weak_tangential_supports", "(model, fes, params, a)"),
    ("vantle.services.formulations.plate", "_mass_integrand", "(fes, params)"),
    ("vantle.services.formulations.plate", "_load", "(model, fes, params, bc_service)"),
    ("vantle.services.formulations.plate", "build_stress", "(model, gridfunction)"),
    ("vantle.services.formulations.plate", "build_fields", "(gridfunction)"),
    ("vantle.services.formulations.plate", "build_mass_form", "(model, fes)"),
    ("vantle.services.formulations.plate", "build_forms", "(model, fes, bc_service)"),
    ("vantle.services.formulations.plate", "build_sweep_forms", "(model, fes, bc_service)"),
    ("vantle.physics.supports", "Support.condition", "(self, region, region_kind=None)"),
    ("vantle.physics.supports", "axis_index", "(axis)"),
    ("vantle.physics.supports", "shell_symmetry_plane", "(normal_axis)"),
    ("vantle.physics.supports", "shell_rigid_diaphragm", "(axis)"),
    ("vantle.physics.supports", "shell_supports", "()"),
    ("vantle.physics.supports", "supports", "(formulation_type)"),
    ("vantle.physics.supports", "component_names", "(formulation_type)"),
    ("vantle.physics.supports", "normalized_components", "(components, count)"),
    ("vantle.physics.supports", "support_of", "(bc, formulation_type)"),
    ("vantle.physics.base", "physics_for", "(formulation_type)"),
    ("vantle.services.formulations.registry", "build_spec_for", "(formulation_type)"),
]


def lookup(dotted, path):
    obj = importlib.import_module(dotted)
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("dotted, path, expected", SIGNATURES, ids=[f"{d}:{p}" for d, p, _ in SIGNATURES])
def test_signature(dotted, path, expected):
    assert str(inspect.signature(lookup(dotted, path))) == expected


def test_bound_methods_drop_self():
    from vantle.models.edge_law import EdgeLaw

    assert str(inspect.signature(EdgeLaw().region_name)) == "(mesh_dim)"


@pytest.mark.parametrize(
    "dotted, path, doc",
    [
        ("vantle.models.sim_deck", "SimDeck.to_dict", "Convert to dictionary."),
        (
            "vantle.models.sim_deck",
            "SimDeck.from_dict",
            "Create from dictionary.\n\nRaises:\n    ValueError: The dictionary has another schema version.",
        ),
        ("vantle.services.formulations.plate", "bending_stiffness", "Flexural rigidity D = E*t**3 / (12*(1 - nu**2))."),
        (
            "vantle.services.formulations.plate",
            "weak_tangential_regions",
            "The rotation's tangential Dirichlet edges that the function space\n"
            "cannot fix exactly (not straight and parallel to x or y).",
        ),
        ("vantle.services.formulations.plate", "_plate_params", None),
        ("vantle.services.edge_law_desk", "EdgeLawDeskProtocol.build_robin_terms", None),
    ],
)
def test_documentation_text_is_unchanged(dotted, path, doc):
    assert lookup(dotted, path).__doc__ == doc


def test_help_shows_the_parameters():
    from vantle.services.formulations import plate

    assert "build_forms(model, fes, bc_service)" in pydoc.render_doc(plate.build_forms, renderer=pydoc.plaintext)


MODULES = [
    "vantle.enums",
    "vantle.run_ledger",
    "vantle.models._schema",
    "vantle.models.basis_spec",
    "vantle.models.edge_law",
    "vantle.models.grid_spec",
    "vantle.models.lookup_quantity",
    "vantle.models.physics_recipe",
    "vantle.models.recipe_settings",
    "vantle.models.sim_deck",
    "vantle.models.study",
    "vantle.models.study_settings",
    "vantle.services.formula_reader",
    "vantle.services.edge_law_desk",
    "vantle.services.lookup_sampler",
    "vantle.services.formulations.plate",
    "vantle.physics.supports",
]


def own_callables(mod):
    for name, value in vars(mod).items():
        if getattr(value, "__module__", None) != mod.__name__:
            continue
        if isinstance(value, type):
            for member_name, member in vars(value).items():
                if type(member).__name__ in ("builtin_function_or_method", "instancemethod"):
                    yield f"{name}.{member_name}", getattr(value, member_name)
                elif isinstance(member, (staticmethod, classmethod)):
                    yield f"{name}.{member_name}", getattr(value, member_name)
        elif type(value).__name__ == "builtin_function_or_method":
            yield name, value


@pytest.mark.parametrize("dotted", MODULES)
def test_every_operation_of_the_module_has_a_signature(dotted):
    mod = importlib.import_module(dotted)
    missing = []
    for name, fn in own_callables(mod):
        try:
            inspect.signature(fn)
        except ValueError:
            missing.append(name)
    assert missing == []


@pytest.mark.parametrize(
    "call",
    [
        lambda P, d: P.resolve_expression(d),
        lambda P, d: P.resolve_expression(d, "x", "y"),
        lambda P, d: P.build_robin_terms(d, [], None, None),
        lambda P, d: P.build_neumann_terms(d, [], None, v=None, w=None),
    ],
)
def test_protocol_members_bind_their_arguments(call):
    from vantle.services.edge_law_desk import EdgeLawDeskProtocol

    class Declared(EdgeLawDeskProtocol):
        pass

    with pytest.raises(TypeError):
        call(EdgeLawDeskProtocol, Declared())


def test_protocol_members_are_declarations_returning_none():
    from vantle.services.edge_law_desk import EdgeLawDesk, EdgeLawDeskProtocol

    class Declared(EdgeLawDeskProtocol):
        pass

    desk = Declared()
    assert desk.resolve_expression("x") is None
    assert desk.build_neumann_terms([], None, v=None) is None
    assert desk.build_robin_terms([], None, None, None) is None
    assert isinstance(EdgeLawDesk(), EdgeLawDeskProtocol)
    assert not isinstance(object(), EdgeLawDeskProtocol)


DESKS_AND_SERVICES = [
    ("vantle.facades.base", "PhysicsModelBuilder"),
    ("vantle.facades.plate_desk", "PlateDesk"),
    ("vantle.facades.shell_desk", "ShellDesk"),
    ("vantle.facades.solid_desk", "SolidDesk"),
    ("vantle.facades.sound_desk", "SoundDesk"),
    ("vantle.managers.deck_keeper", "DeckKeeper"),
    ("vantle.services.basis_factory", "BasisFactory"),
    ("vantle.services.deck_auditor", "DeckAuditor"),
    ("vantle.services.edge_law_desk", "EdgeLawDesk"),
    ("vantle.services.equation_builder", "EquationBuilder"),
    ("vantle.services.grid_factory", "GridFactory"),
    ("vantle.services.harmonic_scanner", "HarmonicScanner"),
    ("vantle.services.history_stack", "HistoryStack"),
    ("vantle.services.lookup_sampler", "LookupSampler"),
    ("vantle.services.mode_finder", "ModeFinder"),
    ("vantle.services.outcome_vault", "OutcomeVault"),
    ("vantle.services.shape_loader", "ShapeLoader"),
    ("vantle.services.steady_runner", "SteadyRunner"),
]


@pytest.mark.parametrize("dotted, name", DESKS_AND_SERVICES, ids=[n for _, n in DESKS_AND_SERVICES])
def test_help_reads_as_a_python_class(dotted, name):
    # pydoc ends a builtin's entry with the class of its __self__ unless that is a module; a
    # pybind11 function's __self__ is pybind11's function record.
    cls = getattr(importlib.import_module(dotted), name)
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert "pybind11" not in text
    methods = [n for n, v in inspect.getmembers(cls) if callable(v) and not n.startswith("_")]
    assert methods
    for method in methods:
        assert f"{method}(" in text


def test_help_lists_module_functions_as_functions():
    from vantle.run_ledger import timed

    assert pydoc.plaintext.document(timed).strip().splitlines()[0] == "timed(stage, level=20, memory=True, **info)"
