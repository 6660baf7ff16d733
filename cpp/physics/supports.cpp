// Named supports of plates and shells: which product-space components a Dirichlet edge fixes,
// as presets that build their condition and are recognised again in an existing one.
#include "core/interop.hpp"

#include <string>

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// Indexed by an axis index 0 to 2 to name a support, e.g. index 1 gives 'y'.
constexpr const char* kAxisLetters = "xyz";
constexpr const char* kSymmetryPlanePrefix = "Symmetry plane \u22a5 ";
constexpr const char* kRigidDiaphragmPrefix = "Rigid diaphragm \u22a5 ";

// The `EdgeLaw` constructor does the region and component conversions; the support adds only
// the type and its two component sets, so the condition is homogeneous and unnamed.
py::object condition(py::object self, py::object region, py::object region_kind) {
    py::dict kwargs;
    kwargs["bc_type"] = core::global("EdgeLawType").attr("DIRICHLET");
    kwargs["region"] = region;
    kwargs["region_kind"] = region_kind;
    kwargs["components"] = self.attr("components");
    kwargs["tangential_components"] = self.attr("tangential_components");
    return core::global("EdgeLaw")(**kwargs);
}

// Accepts the ints 0, 1 and 2 as they are. A bool is excluded even though it is an int subclass,
// so True falls through to the letter lookup and, not being a key, raises ValueError. Any other
// int such as 3 does the same.
py::object axis_index(py::object axis) {
    if (PyLong_Check(axis.ptr()) && !PyBool_Check(axis.ptr())) {
        for (int i = 0; i < 3; ++i)
            if (axis.equal(py::int_(i))) return axis;
    }
    py::object axes = core::global("_AXES");
    if (core::contains(axes, axis)) {
        // A text subclass (an str-valued enum member, say) is looked up by its plain text.
        py::object key = PyUnicode_Check(axis.ptr())
                             ? py::reinterpret_steal<py::object>(PyUnicode_FromObject(axis.ptr()))
                             : axis;
        // A null result from PyUnicode_FromObject leaves a Python error set, which is thrown here.
        if (!key) throw py::error_already_set();
        return axes[key];
    }
    core::raise(PyExc_ValueError, py::str("axis must be 'x', 'y' or 'z', got ") + py::repr(axis));
}

// `index` must be 0 to 2, since it indexes the three axis letters. The name is the prefix followed
// by that letter.
py::object named_support(const char* prefix, long index, py::object components) {
    std::string name = std::string(prefix) + kAxisLetters[index];
    return core::global("Support")(py::str(name), components);
}

// Fixes the displacement along the normal and the rotations about the two other axes. For 'y' (n =
// 1) the fixed set is displacement[1], rotation[0] and rotation[2].
py::object shell_symmetry_plane(py::object normal_axis) {
    // Goes through the module's Python axis_index, so letters, str-valued enums and indices are
    // all accepted.
    long n = core::global("axis_index")(normal_axis).cast<long>();
    py::object displacement = core::global("SHELL_DISPLACEMENT");
    py::object rotation = core::global("SHELL_ROTATION");
    py::list fixed;
    fixed.append(displacement[py::int_(n)]);
    for (long i = 0; i < 3; ++i)
        if (i != n) fixed.append(rotation[py::int_(i)]);
    // Sorted and made a tuple to fit Support's tuple-of-int components field.
    return named_support(kSymmetryPlanePrefix, n, py::tuple(core::builtin("sorted")(fixed)));
}

// Fixes only the two displacements other than the one along the axis; for 'z' (a = 2) those are
// displacement[0] and displacement[1].
py::object shell_rigid_diaphragm(py::object axis) {
    long a = core::global("axis_index")(axis).cast<long>();
    py::object displacement = core::global("SHELL_DISPLACEMENT");
    py::list in_plane;
    for (long i = 0; i < 3; ++i)
        if (i != a) in_plane.append(displacement[py::int_(i)]);
    return named_support(kRigidDiaphragmPrefix, a, py::tuple(in_plane));
}

// Slots 0 and 1 hold clamped and pinned, 2 to 4 the symmetry planes for x, y, z, and 5 to 7 the
// diaphragms. support_of returns the first match in this order.
py::tuple shell_supports() {
    py::object plane = core::global("shell_symmetry_plane");
    py::object diaphragm = core::global("shell_rigid_diaphragm");
    py::tuple out(8);
    out[0] = core::global("SHELL_CLAMPED");
    out[1] = core::global("SHELL_PINNED");
    for (int i = 0; i < 3; ++i) {
        py::str letter(std::string(1, kAxisLetters[i]));
        out[2 + i] = plane(letter);
        out[5 + i] = diaphragm(letter);
    }
    return out;
}

// The registry is read on every call, so a physics registered after this module loaded is seen.
py::object physics_field(py::object formulation_type, const char* field) {
    // An unregistered formulation type gets an empty tuple for either field instead of an error.
    if (!core::truthy(core::global("is_registered")(formulation_type))) return py::tuple();
    return core::global("physics_for")(formulation_type).attr(field);
}

py::object supports(py::object formulation_type) {
    return physics_field(formulation_type, "supports");
}

py::object component_names(py::object formulation_type) {
    return physics_field(formulation_type, "component_names");
}

// Drops duplicates and sorts, e.g. [2, 0, 2] becomes (0, 2).
py::object distinct_sorted(py::handle values) {
    return py::tuple(core::builtin("sorted")(core::builtin("set")(values)));
}

// None stands for every component, and an explicit full set is folded into it. With count 6, (5,
// 4, 3, 2, 1, 0) returns None, so it matches a preset given as None or as all six.
py::object normalized_components(py::object components, py::object count) {
    if (components.is_none()) return py::none();
    py::object fixed = distinct_sorted(components);
    py::object all = py::tuple(core::builtin("range")(count));
    if (fixed.equal(all)) return py::none();
    return fixed;
}

// Only DIRICHLET conditions can be a preset. For an unregistered type the count is 0 and no
// presets exist, so the result is None.
py::object support_of(py::object bc, py::object formulation_type) {
    if (!core::py_equal(bc.attr("bc_type"), core::global("EdgeLawType").attr("DIRICHLET")))
        return py::none();
    py::object normalize = core::global("normalized_components");
    py::object count = py::int_(py::len(core::global("component_names")(formulation_type)));
    py::object components = normalize(bc.attr("components"), count);
    py::object given_tangential = bc.attr("tangential_components");
    // An empty or missing tangential set becomes None, matching presets that leave it at its
    // default.
    py::object tangential =
        core::truthy(given_tangential) ? distinct_sorted(given_tangential) : py::none();
    for (py::handle preset : core::global("supports")(formulation_type)) {
        py::object preset_components = normalize(preset.attr("components"), count);
        // The condition's components are normalized like the preset's, but the preset's tangential
        // set is compared as stored.
        if (preset_components.equal(components) &&
            core::py_equal(preset.attr("tangential_components"), tangential))
            return py::reinterpret_borrow<py::object>(preset);
    }
    return py::none();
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

    // Names read by the functions above through core::global are copied onto the module here.
    py::object enums = py::module_::import("vantle.enums");
    py::object settings = py::module_::import("vantle.models.recipe_settings");
    py::object base = py::module_::import("vantle.physics.base");
    m.attr("EdgeLaw") = core::import_attr("vantle.models.edge_law", "EdgeLaw");
    for (const char* name :
         {"PLATE_DEFLECTION", "PLATE_ROTATION", "SHELL_DISPLACEMENT", "SHELL_ROTATION"})
        m.attr(name) = settings.attr(name);
    m.attr("EdgeLawType") = enums.attr("EdgeLawType");
    m.attr("RegionKind") = enums.attr("RegionKind");
    m.attr("is_registered") = base.attr("is_registered");
    m.attr("physics_for") = base.attr("physics_for");

    py::object typing = py::module_::import("typing");
    py::object int_t = core::builtin("int"), str_t = core::builtin("str");
    m.attr("Region") = typing.attr("Union")[py::make_tuple(int_t, str_t)];
    m.attr("Axis") = typing.attr("Union")[py::make_tuple(str_t, int_t)];
    // Maps each axis letter to its index; axis_index looks letters up here.
    py::dict axes;
    axes["x"] = 0;
    axes["y"] = 1;
    axes["z"] = 2;
    m.attr("_AXES") = axes;

    // Optional[Tuple[int, ...]]: None or any number of component indices.
    py::object indices = typing.attr("Optional")[typing.attr("Tuple")[py::make_tuple(
        int_t, py::reinterpret_borrow<py::object>(Py_Ellipsis))]];
    // A frozen record in which `name` and `components` are required and `tangential_components`
    // defaults to None.
    py::object Support =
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
    // Components None fixes every plate component.
    m.attr("PLATE_CLAMPED") = Support("Clamped", py::none());
    m.attr("PLATE_SIMPLY_SUPPORTED") = Support("Simply supported", py::make_tuple(plate_deflection));
    m.attr("PLATE_HARD_SIMPLE_SUPPORT") = Support(
        "Hard simple support", py::make_tuple(plate_deflection), py::make_tuple(plate_rotation));
    // The displacement and rotation components together; support_of's normalizing treats this like
    // None when they cover every shell component.
    py::object shell_all = settings.attr("SHELL_DISPLACEMENT") + settings.attr("SHELL_ROTATION");
    m.attr("SHELL_CLAMPED") = Support("Clamped", shell_all);
    // Pinned fixes the three displacements and leaves the rotations free.
    m.attr("SHELL_PINNED") = Support("Pinned", settings.attr("SHELL_DISPLACEMENT"));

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
