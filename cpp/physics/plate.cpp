// The Reissner-Mindlin plate: its physics record, its product space of the deflection and the
// rotation, and its model check.
#include <string>

#include "core/interop.hpp"
#include "physics/periodic.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// This default is used three times: as PLATE_DEFAULT_ORDER, as the builder's default order and as
// the record's default_order.
constexpr int kPlateDefaultOrder = 3;

// An order below PLATE_MIN_ORDER raises ValueError before anything is built. Otherwise it makes
// one BasisSpec per entry of PLATE_SPACE_LAYOUT, all at the same order, and wraps them in a
// PRODUCT spec. is_complex is set only on that outer spec, never on the components.
py::object plate_function_space(py::object order, py::object is_complex) {
    py::object min_order = core::global("PLATE_MIN_ORDER");
    if (order < min_order) {
        throw py::value_error("plate order must be >= " + py::str(min_order).cast<std::string>() +
                              ", got " + py::str(order).cast<std::string>());
    }
    py::object BasisSpec = core::global("BasisSpec");
    py::list components;
    for (py::handle space_type : core::global("PLATE_SPACE_LAYOUT"))
        components.append(BasisSpec(py::arg("space_type") = space_type, py::arg("order") = order));
    return BasisSpec(py::arg("space_type") = core::global("FunctionSpaceType").attr("PRODUCT"),
                     py::arg("is_complex") = is_complex, py::arg("components") = components);
}

bool at_most_zero(py::handle value) {
    return value <= py::int_(0);
}

py::list check(py::object model) {
    py::list messages;
    py::object params = model.attr("formulation").attr("parameters");
    // Only PlateParameters are judged; parameters of any other type leave the list empty.
    if (!core::is_instance(params, core::global("PlateParameters"))) return messages;

    if (at_most_zero(params.attr("E"))) messages.append("Plate requires Young's modulus E > 0");
    py::object nu = params.attr("nu");
    if (!(py::float_(-1.0) < nu && nu < py::float_(0.5)))
        messages.append("Plate requires Poisson's ratio nu in (-1, 0.5)");
    // Each quantity is tested separately, so zero thickness and zero density give two messages,
    // such as "Plate requires thickness > 0" and "Plate requires density > 0".
    for (const char* name : {"thickness", "density", "shear_correction"}) {
        if (at_most_zero(params.attr(name)))
            messages.append(py::str("Plate requires {} > 0").format(name));
    }

    // Putting the component orders in a set merges equal ones. Orders 3 and 3 give {3}, which
    // passes on to the minimum test. Orders 2 and 3 give {2, 3}, which draws the same-order
    // message.
    py::object space = model.attr("function_space");
    py::list layout;
    py::set orders;
    for (py::handle component : space.attr("components")) {
        layout.append(component.attr("space_type"));
        orders.add(component.attr("order"));
    }
    // The comparison is list to list, so the layout must match PLATE_SPACE_LAYOUT in order as well
    // as content. A rotation listed before the deflection fails, just like a non-PRODUCT space.
    if (!core::py_equal(space.attr("space_type"),
                        core::global("FunctionSpaceType").attr("PRODUCT")) ||
        !core::py_equal(layout, py::list(core::global("PLATE_SPACE_LAYOUT")))) {
        messages.append(
            "The PLATE formulation needs a PRODUCT function space of an H1 deflection and a "
            "VECTOR_H1 rotation (w, theta)");
    } else if (py::len(orders) > 1) {
        messages.append(
            "The PLATE formulation needs the deflection and the rotation at the same order");
    } else if ((*orders.begin()) < core::global("PLATE_MIN_ORDER")) {
        messages.append(py::str("The PLATE formulation needs order >= {}")
                            .format(core::global("PLATE_MIN_ORDER")));
    }

    vantle::physics::refuse_periodic(messages, model,
                                     "The PLATE formulation does not support PERIODIC conditions");
    return messages;
}

// The three plate presets, when the supports module is part of this installation.
py::tuple plate_supports() {
    // Only the absence of this exact module is tolerated, and then the record gets an empty
    // supports tuple. A different exception, or a ModuleNotFoundError for some other module
    // imported from inside supports, is re-raised.
    const char* name = "vantle.physics.supports";
    try {
        py::module_ supports = py::module_::import(name);
        return py::make_tuple(supports.attr("PLATE_CLAMPED"),
                              supports.attr("PLATE_SIMPLY_SUPPORTED"),
                              supports.attr("PLATE_HARD_SIMPLE_SUPPORT"));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ModuleNotFoundError) ||
            !core::py_equal(err.value().attr("name"), py::str(name)))
            throw;
        return py::tuple();
    }
}

}  // namespace

VANTLE_MODULE(plate, m) {
    m.doc() =
        "Plate: Reissner-Mindlin plate bending in the x-y plane, fields w (H1) and theta "
        "(VECTOR_H1); supports clamped, simply supported (soft) and hard simple support.";
    core::from_import(m, "vantle.enums",
                      {"EdgeLawType", "FemDimension", "FunctionSpaceType", "StudyType"});
    core::from_import(m, "vantle.models.recipe_settings",
                      {"PLATE_MIN_ORDER", "PLATE_SPACE_LAYOUT", "PlateParameters"});
    m.attr("BasisSpec") = core::import_attr("vantle.models.basis_spec", "BasisSpec");
    core::from_import(m, "vantle.physics.base", {"Physics", "register_physics"});

    m.attr("PLATE_DEFAULT_ORDER") = kPlateDefaultOrder;
    m.def("plate_function_space", &plate_function_space, py::arg("order") = kPlateDefaultOrder,
          py::arg("is_complex") = false,
          "The PLATE formulation's PRODUCT space: the deflection w (H1) and the rotation theta "
          "(VECTOR_H1), both of `order`.");
    m.def("_check", &check, py::arg("model"),
          "Material, space layout and boundary-condition checks of a plate model.");

    py::object StudyType = m.attr("StudyType");
    // Unlike the defaults, this record is 2D only and takes its minimum order from
    // PLATE_MIN_ORDER. Its supports come from plate_supports(), called once at import. It also
    // sets view_subdivision to 3 and weak_tangential_supports to true, where the defaults are 1
    // and false.
    py::object physics = m.attr("Physics")(
        py::arg("id") = "plate", py::arg("parameters_class") = m.attr("PlateParameters"),
        py::arg("default_function_space") = m.attr("FunctionSpaceType").attr("PRODUCT"),
        py::arg("is_vector_valued") = false, py::arg("structural") = true,
        py::arg("studies") = py::frozenset(py::make_tuple(
            StudyType.attr("STATIC"), StudyType.attr("MODAL"), StudyType.attr("FREQUENCY_SWEEP"))),
        py::arg("dimensions") =
            py::frozenset(py::make_tuple(m.attr("FemDimension").attr("DIM_2D"))),
        py::arg("min_order") = m.attr("PLATE_MIN_ORDER"),
        py::arg("default_order") = kPlateDefaultOrder,
        py::arg("space_builder") = m.attr("plate_function_space"),
        py::arg("supports") = plate_supports(),
        py::arg("component_names") = py::make_tuple("w", "theta"),
        py::arg("check") = m.attr("_check"), py::arg("view_subdivision") = 3,
        py::arg("forms") = "vantle.services.formulations.plate",
        py::arg("weak_tangential_supports") = true);
    m.attr("PLATE") = m.attr("register_physics")(physics);
}
