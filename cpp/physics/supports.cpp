// Named supports of plates and shells: which product-space components a Dirichlet edge fixes,
// as presets that build their condition and are recognised again in an existing one.
#include "core/interop.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace py = pybind11;
namespace core = vantle::core;

namespace {

constexpr const char* kAxisLetters = "xyz";
constexpr const char* kSymmetryPlanePrefix = "Symmetry plane \u22a5 ";
constexpr const char* kRigidDiaphragmPrefix = "Rigid diaphragm \u22a5 ";

struct State {
    py::object Support, EdgeLaw, DIRICHLET;
    py::object is_registered, physics_for;
    py::dict axes;
    std::array<long, 3> displacement{}, rotation{};
    py::object clamped, pinned;  // the shell constants, shared by every shell_supports() tuple
};
State& state() {
    static State& s = *new State;
    return s;
}

// The `EdgeLaw` constructor does the region and component conversions; the support adds only
// the type and its two component sets, so the condition is homogeneous and unnamed.
py::object condition(py::object self, py::object region, py::object region_kind) {
    auto& s = state();
    py::dict kwargs;
    kwargs["bc_type"] = s.DIRICHLET;
    kwargs["region"] = region;
    kwargs["region_kind"] = region_kind;
    kwargs["components"] = self.attr("components");
    kwargs["tangential_components"] = self.attr("tangential_components");
    return s.EdgeLaw(**kwargs);
}

py::object axis_index(py::object axis) {
    auto& s = state();
    if (PyLong_Check(axis.ptr()) && !PyBool_Check(axis.ptr())) {
        for (int i = 0; i < 3; ++i)
            if (axis.equal(py::int_(i))) return axis;
    }
    if (s.axes.contains(axis)) {
        // A text subclass (an str-valued enum member, say) is looked up by its plain text.
        py::object key = PyUnicode_Check(axis.ptr())
                             ? py::reinterpret_steal<py::object>(PyUnicode_FromObject(axis.ptr()))
                             : axis;
        if (!key) throw py::error_already_set();
        return s.axes[key];
    }
    core::raise(PyExc_ValueError, py::str("axis must be 'x', 'y' or 'z', got ") + py::repr(axis));
}

py::tuple int_tuple(const std::vector<long>& values) {
    py::tuple out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = py::int_(values[i]);
    return out;
}

py::object named_support(const char* prefix, long index, const std::vector<long>& components) {
    std::string name = std::string(prefix) + kAxisLetters[index];
    return state().Support(py::str(name), int_tuple(components));
}

py::object shell_symmetry_plane(py::object normal_axis) {
    auto& s = state();
    long n = axis_index(normal_axis).cast<long>();
    std::vector<long> fixed{s.displacement[n]};
    for (long i = 0; i < 3; ++i)
        if (i != n) fixed.push_back(s.rotation[i]);
    std::sort(fixed.begin(), fixed.end());
    fixed.erase(std::unique(fixed.begin(), fixed.end()), fixed.end());
    return named_support(kSymmetryPlanePrefix, n, fixed);
}

py::object shell_rigid_diaphragm(py::object axis) {
    auto& s = state();
    long a = axis_index(axis).cast<long>();
    std::vector<long> in_plane;
    for (long i = 0; i < 3; ++i)
        if (i != a) in_plane.push_back(s.displacement[i]);
    return named_support(kRigidDiaphragmPrefix, a, in_plane);
}

py::tuple shell_supports() {
    auto& s = state();
    py::tuple out(8);
    out[0] = s.clamped;
    out[1] = s.pinned;
    for (int i = 0; i < 3; ++i) {
        py::str letter(std::string(1, kAxisLetters[i]));
        out[2 + i] = shell_symmetry_plane(letter);
        out[5 + i] = shell_rigid_diaphragm(letter);
    }
    return out;
}

// The registry is read on every call, so a physics registered after this module loaded is seen.
py::object physics_field(py::object formulation_type, const char* field) {
    auto& s = state();
    if (!core::truthy(s.is_registered(formulation_type))) return py::tuple();
    return s.physics_for(formulation_type).attr(field);
}

py::object supports(py::object formulation_type) {
    return physics_field(formulation_type, "supports");
}

py::object component_names(py::object formulation_type) {
    return physics_field(formulation_type, "component_names");
}

py::object distinct_sorted(py::handle values) {
    return py::tuple(core::builtin("sorted")(core::builtin("set")(values)));
}

py::object normalized_components(py::object components, py::object count) {
    if (components.is_none()) return py::none();
    py::object fixed = distinct_sorted(components);
    py::object all = py::tuple(core::builtin("range")(count));
    if (fixed.equal(all)) return py::none();
    return fixed;
}

py::object support_of(py::object bc, py::object formulation_type) {
    auto& s = state();
    if (!core::py_equal(bc.attr("bc_type"), s.DIRICHLET)) return py::none();
    py::object count = py::int_(py::len(component_names(formulation_type)));
    py::object components = normalized_components(bc.attr("components"), count);
    py::object given_tangential = bc.attr("tangential_components");
    py::object tangential =
        core::truthy(given_tangential) ? distinct_sorted(given_tangential) : py::none();
    for (py::handle preset : supports(formulation_type)) {
        py::object preset_components =
            normalized_components(preset.attr("components"), count);
        if (preset_components.equal(components) &&
            core::py_equal(preset.attr("tangential_components"), tangential))
            return py::reinterpret_borrow<py::object>(preset);
    }
    return py::none();
}

std::array<long, 3> three_ints(py::handle values) {
    auto v = values.cast<std::vector<long>>();
    if (v.size() != 3) throw std::runtime_error("expected three component indices");
    return {v[0], v[1], v[2]};
}

}  // namespace

VANTLE_MODULE(supports, m) {
    m.doc() =
        "Named supports of plates and shells.\n\n"
        "Plate (components w, theta): clamped, simply supported (the soft support: deflection "
        "only) and hard simple support (deflection and the rotation along the edge). Shell "
        "(components ux, uy, uz, rx, ry, rz in global axes): clamped, pinned, and a symmetry "
        "plane or a rigid diaphragm normal to x, y or z. A support's condition is a homogeneous "
        "DIRICHLET EdgeLaw; support_of recognises a preset again in a condition.";

    auto& s = state();
    py::object enums = py::module_::import("vantle.enums");
    s.EdgeLaw = core::import_attr("vantle.models.edge_law", "EdgeLaw");
    py::object settings = py::module_::import("vantle.models.recipe_settings");
    s.DIRICHLET = enums.attr("EdgeLawType").attr("DIRICHLET");
    py::object base = py::module_::import("vantle.physics.base");
    s.is_registered = base.attr("is_registered");
    s.physics_for = base.attr("physics_for");
    s.displacement = three_ints(settings.attr("SHELL_DISPLACEMENT"));
    s.rotation = three_ints(settings.attr("SHELL_ROTATION"));

    py::object typing = py::module_::import("typing");
    py::object int_t = core::builtin("int"), str_t = core::builtin("str");
    m.attr("Region") = typing.attr("Union")[py::make_tuple(int_t, str_t)];
    m.attr("Axis") = typing.attr("Union")[py::make_tuple(str_t, int_t)];
    s.axes["x"] = 0;
    s.axes["y"] = 1;
    s.axes["z"] = 2;
    m.attr("_AXES") = s.axes;

    py::object indices = typing.attr("Optional")[typing.attr("Tuple")[py::make_tuple(
        int_t, py::reinterpret_borrow<py::object>(Py_Ellipsis))]];
    s.Support =
        core::Record(m, "Support",
                     "A named support: the product-space components it fixes (None: every one) "
                     "and the components whose tangential part along the edge it fixes (plates).")
            .frozen()
            .field_required("name", str_t)
            .field_required("components", indices)
            .field("tangential_components", py::none(), indices)
            .method("condition", &condition, py::arg("region"),
                    py::arg("region_kind") = py::none(),
                    py::doc("A new homogeneous DIRICHLET EdgeLaw on the region that fixes this "
                            "support's components."))
            .build();

    m.def("axis_index", &axis_index, py::arg("axis"),
          "The index 0, 1 or 2 of an axis given as 'x', 'y', 'z' or as that index.");

    py::object plate_deflection = settings.attr("PLATE_DEFLECTION");
    py::object plate_rotation = settings.attr("PLATE_ROTATION");
    m.attr("PLATE_CLAMPED") = s.Support("Clamped", py::none());
    m.attr("PLATE_SIMPLY_SUPPORTED") =
        s.Support("Simply supported", py::make_tuple(plate_deflection));
    m.attr("PLATE_HARD_SIMPLE_SUPPORT") = s.Support(
        "Hard simple support", py::make_tuple(plate_deflection), py::make_tuple(plate_rotation));
    py::object shell_all = settings.attr("SHELL_DISPLACEMENT") + settings.attr("SHELL_ROTATION");
    s.clamped = s.Support("Clamped", shell_all);
    s.pinned = s.Support("Pinned", settings.attr("SHELL_DISPLACEMENT"));
    m.attr("SHELL_CLAMPED") = s.clamped;
    m.attr("SHELL_PINNED") = s.pinned;

    m.def("shell_symmetry_plane", &shell_symmetry_plane, py::arg("normal_axis"),
          "An edge on a symmetry plane normal to a global axis: no displacement across the plane "
          "and no rotation about the in-plane axes.");
    m.def("shell_rigid_diaphragm", &shell_rigid_diaphragm, py::arg("axis"),
          "An edge attached to a diaphragm rigid in its plane, normal to a global axis: the "
          "in-plane displacements are zero; the one along `axis` and the rotations stay free "
          "(e.g. the end of a cylindrical roof).");
    m.def("shell_supports", &shell_supports,
          "The eight shell presets: clamped, pinned, the symmetry planes normal to x, y, z and "
          "the rigid diaphragms normal to x, y, z.");
    m.def("supports", &supports, py::arg("formulation_type"),
          "The support presets of a registered physics; empty for an unregistered type.");
    m.def("component_names", &component_names, py::arg("formulation_type"),
          "The names of the components a support of the physics can fix; empty for an "
          "unregistered type.");
    m.def("normalized_components", &normalized_components, py::arg("components"),
          py::arg("count"),
          "The distinct components, ascending; None when they are None or every one of the "
          "`count` components.");
    m.def("support_of", &support_of, py::arg("bc"), py::arg("formulation_type"),
          "The physics' preset that a DIRICHLET condition applies, or None.");
}
