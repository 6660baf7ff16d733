// The definition of one model, the record the rest of the library passes around as "the model".
// Its dictionary form is versioned; each nested record writes and reads its own part of it.
#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// The version that to_dict writes under "schema". from_dict hands it to check_schema, which
// refuses a dictionary of another version (a ValueError, per from_dict's doc).
constexpr int SCHEMA = 1;
// Every key that to_dict writes. The module init turns them into the frozenset _KEYS, which
// from_dict hands to check_schema along with the version, so a key added to to_dict belongs here
// too.
constexpr const char* KEYS[] = {"schema",         "name",      "dimension", "formulation",
                                "function_space", "grid_spec", "edge_laws"};

// Nested records write their own dictionary forms, the dimension is stored as its member's value,
// and edge laws keep their list order. The version is read from the module's SCHEMA attribute at
// call time, not from the constant.
py::dict to_dict(py::object self) {
    py::dict out;
    out["schema"] = core::global("SCHEMA");
    out["name"] = self.attr("name");
    out["dimension"] = self.attr("dimension").attr("value");
    out["formulation"] = self.attr("formulation").attr("to_dict")();
    out["function_space"] = self.attr("function_space").attr("to_dict")();
    out["grid_spec"] = self.attr("grid_spec").attr("to_dict")();
    py::list edge_laws;
    for (py::handle law : self.attr("edge_laws")) edge_laws.append(law.attr("to_dict")());
    out["edge_laws"] = edge_laws;
    return out;
}

// The nested readers are always this module's record classes, also for a subclass of SimDeck.
py::object from_dict(py::object cls, py::object data) {
    // The check comes before any key is read, so a dictionary of another version fails before any
    // nested record is built.
    core::global("check_schema")("SimDeck", data, core::global("SCHEMA"), core::global("_KEYS"));
    py::object get = data.attr("get");
    py::object FemDimension = core::global("FemDimension");
    py::dict kwargs;
    kwargs["name"] = get("name", "FEM Model");
    // An absent dimension defaults to DIM_3D's value. The stored value is turned back into a
    // member by calling FemDimension with it.
    kwargs["dimension"] = FemDimension(get("dimension", FemDimension.attr("DIM_3D").attr("value")));
    // An absent nested part is read from an empty dictionary, so that record's own from_dict
    // settles what it holds.
    kwargs["formulation"] =
        core::global("PhysicsRecipe").attr("from_dict")(get("formulation", py::dict()));
    kwargs["function_space"] =
        core::global("BasisSpec").attr("from_dict")(get("function_space", py::dict()));
    kwargs["grid_spec"] = core::global("GridSpec").attr("from_dict")(get("grid_spec", py::dict()));
    py::object read_law = core::global("EdgeLaw").attr("from_dict");
    py::list edge_laws;
    // An absent edge_laws gives an empty list. Each stored law is read in order by the reader
    // looked up once above the loop.
    for (py::handle item : get("edge_laws", py::list())) edge_laws.append(read_law(item));
    kwargs["edge_laws"] = edge_laws;
    return cls(**kwargs);
}

}  // namespace

VANTLE_MODULE(sim_deck, m) {
    m.doc() = "Model definition record.";
    py::object FemDimension = core::import_attr("vantle.enums", "FemDimension");
    py::object EdgeLaw = core::import_attr("vantle.models.edge_law", "EdgeLaw");
    py::object PhysicsRecipe = core::import_attr("vantle.models.physics_recipe", "PhysicsRecipe");
    py::object BasisSpec = core::import_attr("vantle.models.basis_spec", "BasisSpec");
    py::object GridSpec = core::import_attr("vantle.models.grid_spec", "GridSpec");
    // These are kept as module attributes because to_dict and from_dict look them up through
    // core::global when they run.
    m.attr("FemDimension") = FemDimension;
    m.attr("EdgeLaw") = EdgeLaw;
    m.attr("PhysicsRecipe") = PhysicsRecipe;
    m.attr("BasisSpec") = BasisSpec;
    m.attr("GridSpec") = GridSpec;
    m.attr("check_schema") = core::import_attr("vantle.models._schema", "check_schema");

    m.attr("SCHEMA") = SCHEMA;
    py::list keys;
    for (const char* key : KEYS) keys.append(key);
    m.attr("_KEYS") = py::frozenset(keys);

    // field_factory gives each new SimDeck its own formulation, function space, grid spec and
    // edge-law list, so two decks built with defaults share none of them.
    core::Record(m, "SimDeck",
                 "Aggregate description of everything needed to build an NGSolve FEM model.")
        .field("name", py::str("FEM Model"), core::builtin("str"))
        .field("dimension", FemDimension.attr("DIM_3D"), FemDimension)
        .field_factory("formulation", PhysicsRecipe, PhysicsRecipe)
        .field_factory("function_space", BasisSpec, BasisSpec)
        .field_factory("grid_spec", GridSpec, GridSpec)
        .field_factory("edge_laws", core::builtin("list"), core::builtin("list")[EdgeLaw])
        .method("to_dict", &to_dict, py::doc("Convert to dictionary."))
        .classmethod("from_dict", &from_dict, py::arg("data"),
                     py::doc("Create from dictionary.\n\n"
                             "Raises:\n"
                             "    ValueError: The dictionary has another schema version."))
        .build();
}
