// The physics registry: one `Physics` record per formulation type, filled when the physics
// modules are imported.
#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

py::object register_physics(py::object physics) {
    core::global("_REGISTRY")[physics.attr("id")] = physics;
    return physics;
}

// Lookup is by key in the registry, so the formulation type must equal and hash like the id a
// record was registered under, such as "plate" or "helmholtz".
bool is_registered(py::object formulation_type) {
    return core::contains(core::global("_REGISTRY"), formulation_type);
}

py::object physics_for(py::object formulation_type) {
    py::object registry = core::global("_REGISTRY");
    if (!core::contains(registry, formulation_type)) {
        // Sorting the registered ids gives a stable list in the message, for example "registered:
        // custom, elastic_solid, helmholtz, plate" once all four physics modules have been
        // imported.
        py::object ids = core::builtin("sorted")(registry.attr("keys")());
        core::raise(core::global("UnknownPhysicsError"),
                    py::str("unknown formulation type {!r}; registered: {}")
                        .format(formulation_type, py::str(", ").attr("join")(ids)));
    }
    return registry[formulation_type];
}

// The record's own check field drives this. A record built without one (check is None) returns an
// empty list. Otherwise the check's result is copied into a new list, so any iterable of messages
// works.
py::list validate(py::object self, py::object model) {
    py::object check = self.attr("check");
    if (check.is_none()) return py::list();
    return py::list(check(model));
}

}  // namespace

VANTLE_MODULE(base, m) {
    m.doc() = "Physics records and their registry.";
    py::object enums = py::module_::import("vantle.enums");
    py::object FemDimension = enums.attr("FemDimension");
    py::object StudyType = enums.attr("StudyType");
    py::object frozenset = core::builtin("frozenset");

    // The registry starts empty when this module loads and is filled only as each physics module
    // is imported and calls register_physics, so a lookup made before those imports fails.
    m.attr("_REGISTRY") = py::dict();
    // Deriving from KeyError means callers that already catch KeyError on a registry lookup also
    // catch an unknown formulation type.
    py::object error = py::exception<void>(m, "UnknownPhysicsError", PyExc_KeyError);
    py::setattr(error, "__doc__", py::str("No physics is registered under the formulation type."));
    // KeyError quotes its message; this error's message is a sentence.
    py::setattr(error, "__str__", core::builtin("BaseException").attr("__str__"));

    // Records are frozen and keyword-only, so each physics builds its record with named arguments
    // and cannot change it after registration. Fields left unset describe a static-only, real,
    // scalar H1 physics for 2D and 3D with no order bounds, no space builder, no check and no
    // forms module.
    core::Record(m, "Physics",
                 "The registered description of one formulation type: its parameters, spaces, "
                 "studies, dimensions, supports, model check and weak-form module.")
        .frozen()
        .kw_only()
        .field("id", py::str(""), core::builtin("str"))
        .field("parameters_class", py::none())
        .field("default_function_space", enums.attr("FunctionSpaceType").attr("H1"))
        .field("is_vector_valued", py::bool_(false))
        .field("is_complex", py::bool_(false))
        .field("structural", py::bool_(false))
        .field("user_form", py::bool_(false))
        .field("studies", frozenset(py::make_tuple(StudyType.attr("STATIC"))))
        .field("dimensions", frozenset(py::make_tuple(FemDimension.attr("DIM_2D"),
                                                      FemDimension.attr("DIM_3D"))))
        .field("min_order", py::none())
        .field("default_order", py::none())
        .field("view_subdivision", py::int_(1))
        .field("space_builder", py::none())
        .field("supports", py::tuple())
        .field("component_names", py::tuple())
        .field("check", py::none())
        .field("forms", py::none())
        .field("weak_tangential_supports", py::bool_(false))
        .method("validate", &validate, py::arg("model"),
                py::doc("The model's messages from this physics' own check; empty when it passes."))
        .build();

    m.def("register_physics", &register_physics, py::arg("physics"),
          "Register a physics under its id (a later record replaces an earlier one) and return it.");
    m.def("is_registered", &is_registered, py::arg("formulation_type"));
    m.def("physics_for", &physics_for, py::arg("formulation_type"),
          "The registered physics of a formulation type; UnknownPhysicsError if none is.");
}
