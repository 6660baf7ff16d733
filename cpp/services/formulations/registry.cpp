// Formulation registry: where the equation builder, the modal solver and the result fields find the
// weak-form builders of a formulation type.
//
// A formulation's builders live in the module its physics record names (`Physics.forms`), as that
// module's `BUILD_SPEC`. The module is imported on first use, never when this one loads, so the
// weak-form modules can import this registry without a cycle.
#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// Field keys of the result-field mappings; stored in result files, so never change one.
constexpr std::pair<const char*, const char*> kFieldKeys[] = {
    {"STRESS", "stress"},
    {"STRESS_TOP", "stress_top"},
    {"STRESS_BOTTOM", "stress_bottom"},
    {"MEMBRANE_FORCE", "membrane_force"},
    {"MOMENT", "moment"},
    {"SHEAR_FORCE", "shear_force"},
    {"DISPLACEMENT", "displacement"},
    {"ROTATION", "rotation"},
    {"DEFLECTION", "deflection"},
};

// The forms module of a physics, or None when it does not exist. A module that exists but fails
// to import (a missing dependency of its own) is an error, not an absent formulation.
py::object import_forms_module(const py::object& dotted) {
    try {
        return py::module_::import("importlib").attr("import_module")(dotted);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ModuleNotFoundError)) throw;
        py::object missing = py::getattr(err.value(), "name", py::none());
        if (!core::py_equal(missing, dotted)) throw;
        return py::none();
    }
}

py::object build_spec_for(py::object formulation_type) {
    // The package import registers every built-in physics.
    py::module_::import("vantle.physics");
    py::object base = py::module_::import("vantle.physics.base");
    if (!core::truthy(base.attr("is_registered")(formulation_type))) return py::none();
    py::object forms = base.attr("physics_for")(formulation_type).attr("forms");
    if (!core::truthy(forms)) return py::none();
    py::object module = import_forms_module(forms);
    if (module.is_none()) return py::none();
    return py::getattr(module, "BUILD_SPEC", py::none());
}

}  // namespace

VANTLE_MODULE(registry, m) {
    m.doc() = "Formulation registry: the builders of each formulation type and the field keys.";

    core::Record(m, "FormulationBuildSpec",
                 "The weak-form builders of one formulation; a builder it lacks is None. "
                 "build(model, fes, bc_service) -> AssembledForms; "
                 "build_sweep(model, fes, bc_service) -> FrequencySweepForms; "
                 "build_mass(model, fes) -> BilinearForm; "
                 "build_stress(model, gridfunction) -> {field key: field}; "
                 "build_fields(gridfunction) -> {field key: field}.")
        .kw_only()
        .field("build", py::none())
        .field("build_sweep", py::none())
        .field("build_mass", py::none())
        .field("build_stress", py::none())
        .field("build_fields", py::none())
        .build();

    for (const auto& [name, key] : kFieldKeys) m.attr(name) = key;

    m.def("build_spec_for", &build_spec_for, py::arg("formulation_type"),
          "The FormulationBuildSpec of a formulation type, or None when it has no builders "
          "(an unregistered type, a physics without a forms module, a module without "
          "BUILD_SPEC).");
}
