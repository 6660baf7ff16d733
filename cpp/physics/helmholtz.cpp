// Frequency-domain acoustics: the Helmholtz equation for the complex pressure in a scalar H1
// space, its physics record and its model check.
#include "core/interop.hpp"
#include "physics/periodic.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// Each constant feeds several places: the record's min_order/default_order,
// HELMHOLTZ_DEFAULT_ORDER, the builder's default order and the check. Changing a constant moves
// them all together.
constexpr int kMinOrder = 1;
constexpr int kDefaultOrder = 2;

// The builder always returns a scalar H1 spec. With the defaults bound below, a call with no
// arguments gives order 2 and complex values, and is_complex=False gives a real space of the same
// order.
py::object helmholtz_function_space(py::object order, py::object is_complex) {
    return core::global("BasisSpec")(
        py::arg("space_type") = core::global("FunctionSpaceType").attr("H1"),
        py::arg("order") = order, py::arg("is_complex") = is_complex);
}

py::list check(py::object model) {
    py::list messages;
    py::object params = model.attr("formulation").attr("parameters");
    // Only HelmholtzParameters are judged; parameters of any other type leave the list empty.
    if (!core::is_instance(params, core::global("HelmholtzParameters"))) return messages;

    // The sweep and mass forms divide by wave_speed**2.
    if (py::object(params.attr("wave_speed")) <= py::int_(0))
        messages.append("Helmholtz requires wave_speed > 0");

    py::object space = model.attr("function_space");
    // The order test sits in the else branch, so a non-H1 space gets only the space message. An H1
    // space of order 0 gets "needs order >= 1", and order 1 or more passes.
    if (!core::py_equal(space.attr("space_type"), core::global("FunctionSpaceType").attr("H1")))
        messages.append("The HELMHOLTZ formulation needs an H1 function space (the pressure)");
    else if (py::object(space.attr("order")) < py::int_(kMinOrder))
        messages.append(py::str("The HELMHOLTZ formulation needs order >= {}").format(kMinOrder));

    vantle::physics::refuse_periodic(
        messages, model, "The HELMHOLTZ formulation does not support PERIODIC conditions");
    return messages;
}

}  // namespace

VANTLE_MODULE(helmholtz, m) {
    m.doc() =
        "Helmholtz: frequency-domain acoustics, the complex pressure p in H1 "
        "(-div(grad(p)) - (omega/wave_speed)**2 * p = source).";
    core::from_import(m, "vantle.enums",
                      {"EdgeLawType", "FemDimension", "FunctionSpaceType", "StudyType"});
    m.attr("HelmholtzParameters") =
        core::import_attr("vantle.models.recipe_settings", "HelmholtzParameters");
    m.attr("BasisSpec") = core::import_attr("vantle.models.basis_spec", "BasisSpec");
    core::from_import(m, "vantle.physics.base", {"Physics", "register_physics"});

    m.attr("HELMHOLTZ_DEFAULT_ORDER") = kDefaultOrder;
    // Binding kDefaultOrder as the Python default keeps the builder in step with
    // HELMHOLTZ_DEFAULT_ORDER and the record's default_order.
    m.def("helmholtz_function_space", &helmholtz_function_space, py::arg("order") = kDefaultOrder,
          py::arg("is_complex") = true,
          "The HELMHOLTZ formulation's space: a scalar H1 pressure of `order`, complex unless "
          "told otherwise.");
    m.def("_check", &check, py::arg("model"),
          "Wave speed, space and boundary-condition checks of a Helmholtz model.");

    py::object StudyType = m.attr("StudyType");
    py::object FemDimension = m.attr("FemDimension");
    // is_complex = True on the record matches the builder's default, and component_names holds the
    // single pressure field "p".
    py::object physics = m.attr("Physics")(
        py::arg("id") = "helmholtz", py::arg("parameters_class") = m.attr("HelmholtzParameters"),
        py::arg("default_function_space") = m.attr("FunctionSpaceType").attr("H1"),
        py::arg("is_complex") = true,
        py::arg("studies") = py::frozenset(py::make_tuple(
            StudyType.attr("STATIC"), StudyType.attr("MODAL"), StudyType.attr("FREQUENCY_SWEEP"))),
        py::arg("dimensions") =
            py::frozenset(py::make_tuple(FemDimension.attr("DIM_2D"), FemDimension.attr("DIM_3D"))),
        py::arg("min_order") = kMinOrder, py::arg("default_order") = kDefaultOrder,
        py::arg("space_builder") = m.attr("helmholtz_function_space"),
        py::arg("component_names") = py::make_tuple("p"), py::arg("check") = m.attr("_check"),
        py::arg("forms") = "vantle.services.formulations.helmholtz");
    m.attr("HELMHOLTZ") = m.attr("register_physics")(physics);
}
