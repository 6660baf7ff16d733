// Model validation: the Dirichlet region lists of a model's function space derived from its
// boundary conditions, the checks of a model definition, and the checks of its regions against a
// built mesh. Every check returns messages; a bad model never raises.
//
// The service is stateless and every operation is static. The operations reach one another
// through the class (`DeckAuditor._mesh_dim(model)`), and the names this module imports are its
// globals, looked up on each call as a Python module's would be: a subclass's override is not
// called by a sibling, and a caller who replaces an imported name is heard.
//
// Region codimensions come from `region_codim`, which counts a shell's regions against its 3D
// embedding as NGSolve does: a shell's faces are mesh boundaries, its edges codimension 2.
//
// The module's units, one concern each (cpp/services/deck_auditor/): common.hpp (the service,
// record questions and message text), records.hpp (reading a model's records as their kinds),
// dirichlet.hpp (the Dirichlet region lists), spaces.hpp (components and product spaces),
// values.hpp (numbers and materials: every value a form multiplies), conditions.hpp (the
// checks of each boundary condition), definition.hpp (`validate` and `value_problems`) and
// mesh.hpp (a model against its built mesh). This file binds them.
#include "core/python_init.hpp"
#include "core/turn.hpp"
#include "services/deck_auditor/definition.hpp"
#include "services/deck_auditor/dirichlet.hpp"
#include "services/deck_auditor/mesh.hpp"

namespace py = pybind11;
namespace core = vantle::core;
using namespace vantle::services::deck_auditor;

VANTLE_MODULE(deck_auditor, m) {
    m.doc() =
        "Model validation: Dirichlet region lists derived from the boundary conditions, checks of "
        "a model definition and of its regions against a built mesh.";

    core::from_import(
        m, "vantle.enums",
        {"EdgeLawType", "FemDimension", "FunctionSpaceType", "REGION_KIND_TOPO_DIM", "RegionKind",
         "SCALAR_SPACE_TYPES", "boundary_region_kind", "material_region_kind", "region_codim"});
    core::from_import(m, "vantle.models.edge_law", {"EdgeLaw"});
    core::from_import(m, "vantle.models.sim_deck", {"SimDeck"});
    core::from_import(m, "vantle.models.basis_spec", {"BasisSpec"});
    // The record kinds a model's fields hold.
    core::from_import(m, "vantle.models.physics_recipe", {"PhysicsRecipe"});
    core::from_import(m, "vantle.models.grid_spec", {"GridSpec"});
    core::from_import(m, "vantle.models.lookup_quantity",
                      {"EXTRAPOLATION_MODES", "LookupQuantity"});
    core::from_import(m, "vantle.physics", {"HELMHOLTZ", "is_registered", "physics_for"});
    core::from_import(m, "vantle.services.grid_factory", {"boundary_axis", "mesh_dimension"});
    // What the value checks need: the evaluator and the namespace the edge-law desk gives it.
    m.attr("dataclasses") = py::module_::import("dataclasses");
    m.attr("ngsolve") = py::module_::import("ngsolve");
    core::from_import(m, "vantle.services.formula_reader", {"safe_eval"});
    core::from_import(m, "vantle.services.edge_law_desk", {"_EXPRESSION_NAMESPACE"});

    core::Class(m, "DeckAuditor",
                "Validation service: derives a model's Dirichlet region lists and checks a model "
                "definition and its regions against a built mesh, returning messages.")
        .staticmethod("_mesh_dim", &mesh_dim_of, py::arg("model"),
                      py::doc("The model's dimension, with which every region of it is named."))
        .staticmethod(
            "sync_dirichlet_boundaries", &sync_dirichlet_boundaries, py::arg("model"),
            py::doc("Replace the Dirichlet region lists of the model's function space (and of "
                    "each component of a PRODUCT space, or the per-axis components of a "
                    "VECTOR_H1 space) with those its DIRICHLET boundary conditions name."))
        .staticmethod("_set_dirichlet_regions", &set_dirichlet_regions, py::arg("space"),
                      py::arg("bcs"), py::arg("mesh_dim"),
                      py::doc("Replace the codimension 1, 2 and 3 Dirichlet lists of `space` with "
                              "the sorted region names of the DIRICHLET conditions among `bcs`."))
        .staticmethod("_dirichlet_value_errors", &dirichlet_value_errors, py::arg("bc"),
                      py::arg("function_space"), py::arg("mesh_dim"),
                      py::doc("A message when a DIRICHLET condition's prescribed value does not "
                              "suit the function space."))
        .staticmethod("_region_errors", &region_errors, py::arg("region"), py::arg("region_kind"),
                      py::arg("label"), py::arg("subject") = "Boundary condition",
                      py::arg("named_kind") = true,
                      py::doc("Messages for a malformed region reference: an index below 1, an "
                              "empty name, or a kind given with a name where it means nothing."))
        .staticmethod("validate", &validate, py::arg("model"),
                      py::doc("Every problem of a model definition, one message each, in a fixed "
                              "order; an empty list when the model is consistent."))
        .staticmethod("_component_errors", &component_errors, py::arg("bc"), py::arg("space"),
                      py::arg("mesh_dim"),
                      py::doc("Messages for a boundary condition's `components`."))
        .staticmethod("_tangential_component_errors", &tangential_component_errors, py::arg("bc"),
                      py::arg("space"), py::arg("mesh_dim"),
                      py::doc("Messages for a boundary condition's `tangential_components`."))
        .staticmethod("_product_space_errors", &product_space_errors, py::arg("space"),
                      py::doc("A message when a function space's components do not suit its "
                              "type."))
        .staticmethod(
            "validate_regions_against_mesh", core::in_turn_of<&validate_regions_against_mesh>,
            py::arg("model"),
            py::arg("mesh"),
            py::doc("Messages for a mesh of another dimension, for domain and boundary-condition "
                    "regions the mesh lacks, and for 2D tangential edges off the axes."))
        .staticmethod("_validate_lookup_quantity", &validate_lookup_quantity, py::arg("table"),
                      py::arg("label"),
                      py::doc("Messages for a table without samples, with lists of different "
                              "lengths, abscissae not strictly increasing or an unknown "
                              "extrapolation mode."))
        .staticmethod(
            "_set_vector_component_regions", &set_vector_component_regions, py::arg("space"),
            py::arg("bcs"), py::arg("mesh_dim"),
            py::doc("Replace the Dirichlet lists of a VECTOR_H1 space: its own lists with the "
                    "regions of the DIRICHLET conditions that fix every component, and its "
                    "`components` with one H1 record per axis holding the regions of the "
                    "conditions that fix that axis alone (no components when no condition "
                    "fixes single axes)."))
        .staticmethod("value_problems", &value_problems, py::arg("model"),
                      py::doc("The messages of validate about values a form multiplies (material "
                              "and load parameters, boundary values, expressions, vectors, Robin "
                              "coefficients, source and pressure values): empty when NGSolve can "
                              "take them all."))
        .staticmethod("_expression_problem", &expression_problem, py::arg("expression"),
                      py::arg("complex_ok"),
                      py::doc("The end of a message (\" 'abc' is not an expression the evaluator "
                              "accepts: ...\") for an expression a form could not take, or None; "
                              "the desks check their expressions with it."))
        .build();
}
