// The custom formulation: bilinear and linear forms written as expression texts on the model's
// formulation record.
#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// Only presence is judged here: the texts are parsed when the forms are built.
py::list check(py::object model) {
    py::object formulation = model.attr("formulation");
    py::list messages;
    if (!core::truthy(formulation.attr("custom_bilinear_form")))
        messages.append("CUSTOM formulation requires custom_bilinear_form");
    if (!core::truthy(formulation.attr("custom_linear_form")))
        messages.append("CUSTOM formulation requires custom_linear_form");
    return messages;
}

}  // namespace

VANTLE_MODULE(custom, m) {
    m.doc() = "Custom: a weak form given as expression strings "
              "(PhysicsRecipe.custom_bilinear_form/custom_linear_form).";
    // What loading binds is the module's globals, as a Python module's imports would be.
    core::from_import(m, "typing", {"TYPE_CHECKING", "List"});
    core::from_import(m, "vantle.enums", {"FemDimension", "FunctionSpaceType", "StudyType"});
    m.attr("CustomParameters") =
        core::import_attr("vantle.models.recipe_settings", "CustomParameters");
    core::from_import(m, "vantle.physics.base", {"Physics", "register_physics"});

    m.def("_check", &check, py::arg("model"),
          "Messages for a model whose custom form texts are missing; empty when both are given.");
    py::object physics = m.attr("Physics")(
        py::arg("id") = "custom", py::arg("parameters_class") = m.attr("CustomParameters"),
        py::arg("default_function_space") = m.attr("FunctionSpaceType").attr("H1"),
        py::arg("user_form") = true,
        py::arg("studies") = py::frozenset(py::make_tuple(m.attr("StudyType").attr("STATIC"))),
        py::arg("dimensions") = core::builtin("frozenset")(m.attr("FemDimension")),
        py::arg("check") = m.attr("_check"),
        py::arg("forms") = "vantle.services.formulations.custom");
    m.attr("CUSTOM") = m.attr("register_physics")(physics);
}
