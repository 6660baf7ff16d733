// The linear Naghdi shell: its physics record, its product space of six scalar fields in global
// axes (ux, uy, uz, rx, ry, rz) and its model check.
#include <string>

#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

constexpr int kShellDefaultOrder = 3;

// Validates the order first, so a space below SHELL_MIN_ORDER is never built. Then it wraps six H1
// scalar bases, all at that one order, in a PRODUCT BasisSpec. The comparison uses Python's `<`,
// so `order` can be any Python value that compares with SHELL_MIN_ORDER.
py::object shell_function_space(py::object order, py::object is_complex) {
    py::object min_order = core::global("SHELL_MIN_ORDER");
    if (order < min_order) {
        throw py::value_error("shell order must be >= " + py::str(min_order).cast<std::string>() +
                              ", got " + py::str(order).cast<std::string>());
    }
    py::object BasisSpec = core::global("BasisSpec");
    py::object FunctionSpaceType = core::global("FunctionSpaceType");
    py::list components;
    // Six components, one per field in the order ux, uy, uz, rx, ry, rz. All of them share
    // `order`, so a space built here passes check_space's single-order test.
    for (int i = 0; i < 6; ++i)
        components.append(BasisSpec(py::arg("space_type") = FunctionSpaceType.attr("H1"),
                                    py::arg("order") = order));
    return BasisSpec(py::arg("space_type") = FunctionSpaceType.attr("PRODUCT"),
                     py::arg("is_complex") = is_complex, py::arg("components") = components);
}

// Compares with Python's `<=` against int 0, so an int or a float parameter is judged the same
// way.
bool at_most_zero(py::handle value) {
    return value <= py::int_(0);
}

// Appends one message per broken rule and never stops early, so every material fault is reported
// in one pass.
void check_material(py::handle params, py::list& messages) {
    if (at_most_zero(params.attr("E"))) messages.append("Shell requires Young's modulus E > 0");
    py::object nu = params.attr("nu");
    // The negated chained test keeps both bounds open. nu = 0.5 gives 0.5 < 0.5, which is false,
    // so nu = 0.5 is reported, and so is nu = -1.
    if (!(py::float_(-1.0) < nu && nu < py::float_(0.5)))
        messages.append("Shell requires Poisson's ratio nu in (-1, 0.5)");
    // Each of these four parameters must be strictly positive; the attribute name is formatted
    // into its message.
    for (const char* name : {"thickness", "density", "shear_correction", "drilling"}) {
        if (at_most_zero(params.attr(name)))
            messages.append(py::str("Shell requires {} > 0").format(name));
    }
}

// The shell's curvature comes from the curved mesh, so the mesh must be curved to the field order.
void check_space(py::handle model, py::list& messages) {
    py::object space = model.attr("function_space");
    py::list layout;
    py::set orders;
    // `layout` keeps each component's space type in order, while the set `orders` keeps only the
    // distinct orders.
    for (py::handle component : space.attr("components")) {
        layout.append(component.attr("space_type"));
        orders.add(component.attr("order"));
    }
    // SHELL_SPACE_LAYOUT is converted to a list before comparing, so component order matters. The
    // space's own type must also be PRODUCT.
    if (!core::py_equal(space.attr("space_type"),
                        core::global("FunctionSpaceType").attr("PRODUCT")) ||
        !core::py_equal(layout, py::list(core::global("SHELL_SPACE_LAYOUT")))) {
        messages.append(
            "The SHELL formulation needs a PRODUCT function space of six H1 components (ux, uy, "
            "uz, rx, ry, rz)");
        // With the wrong layout, orders and mesh curving are not judged, so only this one message
        // is given.
        return;
    }
    // More than one distinct order is refused, e.g. orders {3, 4}.
    if (py::len(orders) > 1) {
        messages.append("The SHELL formulation needs all six components at the same order");
        return;
    }
    py::object order = py::reinterpret_borrow<py::object>(*orders.begin());
    py::object min_order = core::global("SHELL_MIN_ORDER");
    if (order < min_order)
        messages.append(py::str("The SHELL formulation needs order >= {}").format(min_order));
    // The mesh's curvature order must reach the field order. For example, order 3 with
    // curvature_order 2 adds this message. It can follow the minimum-order message in the same
    // call.
    if (py::object(model.attr("grid_spec").attr("curvature_order")) < order) {
        messages.append(py::str("The SHELL formulation at order {0} needs "
                                "grid_spec.curvature_order >= {0} (order + 1 recommended): the "
                                "shell's curvature comes from the curved mesh")
                            .format(order));
    }
}

// The builders have neither Robin terms nor periodic coupling: such conditions would be dropped.
void check_conditions(py::handle model, py::list& messages) {
    py::object EdgeLawType = core::global("EdgeLawType");
    // A set, so a type used by many edge laws is reported once; sorting it gives a stable message
    // order.
    py::set unsupported;
    for (py::handle bc : model.attr("edge_laws")) {
        py::object bc_type = bc.attr("bc_type");
        if (core::py_equal(bc_type, EdgeLawType.attr("ROBIN")) ||
            core::py_equal(bc_type, EdgeLawType.attr("PERIODIC")))
            unsupported.add(bc_type);
    }
    for (py::handle bc_type : core::builtin("sorted")(unsupported)) {
        messages.append(py::str("The SHELL formulation does not support {} conditions")
                            .format(bc_type.attr("value").attr("upper")()));
    }
}

// Parameters that are not ShellParameters return an empty list, so other formulations pass this
// check untouched. Otherwise the material, space and condition checks append to one list, in that
// order.
py::list check(py::object model) {
    py::list messages;
    py::object params = model.attr("formulation").attr("parameters");
    if (!core::is_instance(params, core::global("ShellParameters"))) return messages;
    check_material(params, messages);
    check_space(model, messages);
    check_conditions(model, messages);
    return messages;
}

}  // namespace

VANTLE_MODULE(shell, m) {
    m.doc() = "Shell: linear Naghdi shells, a structure's mid-surface in space (SHELL models).";
    // The names the functions above look up with core::global are set here as module attributes.
    core::from_import(m, "typing", {"TYPE_CHECKING", "List"});
    core::from_import(m, "vantle.enums",
                      {"EdgeLawType", "FemDimension", "FunctionSpaceType", "StudyType"});
    core::from_import(m, "vantle.models.recipe_settings",
                      {"SHELL_MIN_ORDER", "SHELL_SPACE_LAYOUT", "ShellParameters"});
    m.attr("BasisSpec") = core::import_attr("vantle.models.basis_spec", "BasisSpec");
    core::from_import(m, "vantle.physics.base", {"Physics", "register_physics"});
    m.attr("shell_supports") = core::import_attr("vantle.physics.supports", "shell_supports");

    // Exposed as a module attribute so the Physics record's default_order and the function's
    // default order come from the same constant.
    m.attr("SHELL_DEFAULT_ORDER") = kShellDefaultOrder;
    m.def("shell_function_space", &shell_function_space, py::arg("order") = kShellDefaultOrder,
          py::arg("is_complex") = false,
          "The SHELL formulation's PRODUCT space: six H1 fields (ux, uy, uz, rx, ry, rz) of "
          "`order`.");
    m.def("_check", &check, py::arg("model"),
          "Material, space layout, mesh curving and boundary-condition checks.");

    py::object StudyType = m.attr("StudyType");
    // The shell physics record: vector-valued and structural, for static, modal and
    // frequency-sweep studies on SHELL dimensions, with this module's space builder and check.
    py::object physics = m.attr("Physics")(
        py::arg("id") = "shell", py::arg("parameters_class") = m.attr("ShellParameters"),
        py::arg("default_function_space") = m.attr("FunctionSpaceType").attr("PRODUCT"),
        py::arg("is_vector_valued") = true, py::arg("structural") = true,
        py::arg("studies") = py::frozenset(py::make_tuple(
            StudyType.attr("STATIC"), StudyType.attr("MODAL"), StudyType.attr("FREQUENCY_SWEEP"))),
        py::arg("dimensions") =
            py::frozenset(py::make_tuple(m.attr("FemDimension").attr("SHELL"))),
        py::arg("min_order") = m.attr("SHELL_MIN_ORDER"),
        py::arg("default_order") = m.attr("SHELL_DEFAULT_ORDER"),
        py::arg("space_builder") = m.attr("shell_function_space"),
        py::arg("supports") = m.attr("shell_supports")(),
        py::arg("component_names") = py::make_tuple("ux", "uy", "uz", "rx", "ry", "rz"),
        py::arg("check") = m.attr("_check"), py::arg("view_subdivision") = 3,
        py::arg("forms") = "vantle.services.formulations.shell");
    // The record returned by register_physics is kept as SHELL.
    m.attr("SHELL") = m.attr("register_physics")(physics);
}
