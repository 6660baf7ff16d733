// Physical parameter records of the formulations, and the component layout of the plate and
// shell product spaces.
#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// Both delegate to the core field helpers and are attached to the base record. Every parameter
// class below inherits them and works from its own fields.
py::dict to_dict(py::object self) { return core::fields_to_dict(self); }

py::object from_dict(py::object cls, py::object data) { return core::fields_from_dict(cls, data); }

// A stored value (as read back from JSON text) becomes its member again.
void elastic_post_init(py::object self) {
    // Calling the enum class on a member returns that member, so a directly built record keeps its
    // plane_mode unchanged.
    self.attr("plane_mode") = core::global("PlaneMode")(self.attr("plane_mode"));
}

}  // namespace

VANTLE_MODULE(recipe_settings, m) {
    m.doc() = "Physical parameter records of the formulations.";
    py::object enums = py::module_::import("vantle.enums");
    py::object PlaneMode = enums.attr("PlaneMode");
    py::object FunctionSpaceType = enums.attr("FunctionSpaceType");
    m.attr("PlaneMode") = PlaneMode;
    m.attr("FunctionSpaceType") = FunctionSpaceType;
    py::object float_t = core::builtin("float");

    // The built base class is kept so each parameter record can name it in base().
    py::object base =
        core::Record(m, "RecipeSettings", "Base class for per-formulation physical parameters.")
            .method("to_dict", &to_dict, py::doc("One entry per field, in field order."))
            .classmethod("from_dict", &from_dict, py::arg("data"),
                         py::doc("A record of this class from a mapping of field values; absent "
                                 "keys take the defaults, unknown keys are ignored."))
            .build();

    core::Record(m, "ElasticSolidParameters", "Linear elasticity: material, body force, plane mode.")
        .base(base)
        .field("E", py::float_(2.1e11), float_t)
        .field("nu", py::float_(0.3), float_t)
        .field("density", py::float_(7850.0), float_t)
        .field("body_force_x", py::float_(0.0), float_t)
        .field("body_force_y", py::float_(0.0), float_t)
        .field("body_force_z", py::float_(0.0), float_t)
        .field("plane_mode", PlaneMode.attr("PLANE_STRAIN"), PlaneMode)
        .method("__post_init__", &elastic_post_init)
        .build();

    // Only source and wave_speed are stored; omega is not a field of this record.
    core::Record(m, "HelmholtzParameters",
                 "Helmholtz equation -div(grad(u)) - (omega/wave_speed)**2*u = source.")
        .base(base)
        .field("source", py::float_(0.0), float_t)
        .field("wave_speed", py::float_(343.0), float_t)
        .build();

    // One 5/6 (about 0.8333) is shared as the shear_correction default of both the plate and the
    // shell records.
    py::float_ five_sixths(5.0 / 6.0);
    core::Record(m, "PlateParameters", "Reissner-Mindlin plate bending.")
        .base(base)
        .field("E", py::float_(2.1e11), float_t)
        .field("nu", py::float_(0.3), float_t)
        .field("thickness", py::float_(0.01), float_t)
        .field("density", py::float_(7850.0), float_t)
        .field("pressure", py::float_(0.0), float_t)
        .field("shear_correction", five_sixths, float_t)
        .build();

    core::Record(m, "ShellParameters", "Linear Naghdi (Reissner-Mindlin) shell.")
        .base(base)
        .field("E", py::float_(2.1e11), float_t)
        .field("nu", py::float_(0.3), float_t)
        .field("thickness", py::float_(0.01), float_t)
        .field("density", py::float_(7850.0), float_t)
        .field("shear_correction", five_sixths, float_t)
        .field("drilling", py::float_(0.001), float_t)
        .field("pressure", py::float_(0.0), float_t)
        .field("surface_force_x", py::float_(0.0), float_t)
        .field("surface_force_y", py::float_(0.0), float_t)
        .field("surface_force_z", py::float_(0.0), float_t)
        .build();

    // With no fields of its own, its to_dict gives an empty mapping and its from_dict ignores
    // every key.
    core::Record(m, "CustomParameters",
                 "Custom formulation: driven entirely by the expression strings of its formulation.")
        .base(base)
        .build();

    py::object H1 = FunctionSpaceType.attr("H1");
    // PLATE_DEFLECTION and PLATE_ROTATION index PLATE_SPACE_LAYOUT: component 0 is the scalar H1
    // deflection and component 1 is the VECTOR_H1 rotation.
    m.attr("PLATE_DEFLECTION") = 0;
    m.attr("PLATE_ROTATION") = 1;
    m.attr("PLATE_SPACE_LAYOUT") = py::make_tuple(H1, FunctionSpaceType.attr("VECTOR_H1"));
    m.attr("PLATE_MIN_ORDER") = 2;
    const char* shell_names[] = {"SHELL_UX", "SHELL_UY", "SHELL_UZ",
                                 "SHELL_RX", "SHELL_RY", "SHELL_RZ"};
    // SHELL_UX to SHELL_RZ get 0 to 5 in list order. SHELL_DISPLACEMENT (0, 1, 2) is therefore UX,
    // UY, UZ, and SHELL_ROTATION (3, 4, 5) is RX, RY, RZ.
    for (int i = 0; i < 6; ++i) m.attr(shell_names[i]) = i;
    m.attr("SHELL_DISPLACEMENT") = py::make_tuple(0, 1, 2);
    m.attr("SHELL_ROTATION") = py::make_tuple(3, 4, 5);
    // Each of the six shell components is an H1 space, one entry per index above.
    m.attr("SHELL_SPACE_LAYOUT") = py::make_tuple(H1, H1, H1, H1, H1, H1);
    m.attr("SHELL_MIN_ORDER") = 2;
}
