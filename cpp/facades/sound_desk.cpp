// SoundDesk: a frequency-domain acoustic (Helmholtz) model from the medium's speed of sound and
// density, the field order, a volumetric source, sound-hard and sound-soft walls and impedance
// boundaries. It only fills records; the complex pressure is the field solved for.
#include "facades/desk.hpp"
#include "services/python_init.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace desk = vantle::facades;

namespace {

struct State {
    py::object cls, EdgeLawType, H1, EdgeLaw, PhysicsRecipe, HelmholtzParameters, BasisSpec,
        HELMHOLTZ;
};
State& state() {
    static State& s = *new State;  // never destroyed: nothing is released after finalisation
    return s;
}

void init(py::object self, py::object name, py::object dimension, py::object speed_of_sound,
          py::object density, py::object order, py::object grid_spec) {
    desk::init_base(state().cls, self, name, dimension, grid_spec);
    self.attr("order") = order;
    self.attr("source") = py::float_(0.0);
    self.attr("set_speed_of_sound")(speed_of_sound);
    self.attr("set_density")(density);
}

py::object set_speed_of_sound(py::object self, py::object speed_of_sound) {
    desk::require_positive(speed_of_sound, "speed_of_sound");
    return desk::store(self, "speed_of_sound", speed_of_sound);
}

py::object set_order(py::object self, py::object order) {
    return desk::store(self, "order", order);
}

py::object set_source(py::object self, py::object source) {
    return desk::store(self, "source", source);
}

py::object append(py::object self, const char* bc_type, py::object region, const char* key,
                  py::object value) {
    auto& s = state();
    py::dict kwargs;
    kwargs["bc_type"] = s.EdgeLawType.attr(bc_type);
    kwargs["region"] = region;
    kwargs[key] = value;
    self.attr("edge_laws").attr("append")(s.EdgeLaw(**kwargs));
    return self;
}

py::object add_sound_hard_wall(py::object self, py::object region) {
    return append(self, "NEUMANN", region, "value", py::float_(0.0));
}

py::object add_sound_soft_wall(py::object self, py::object region, py::object pressure) {
    return append(self, "DIRICHLET", region, "value", pressure);
}

// i * density / Z, with the density of this moment: the Robin coefficient per angular frequency
// that makes i omega density / Z (e^{+i omega t}). A zero impedance raises the division's error.
py::object add_impedance_boundary(py::object self, py::object region, py::object impedance) {
    py::object i = core::builtin("complex")(0.0, 1.0);
    py::object coefficient = (i * self.attr("density")) / impedance;
    return append(self, "ROBIN", region, "robin_coefficient_per_omega", coefficient);
}

py::object function_space(py::object self) {
    auto& s = state();
    return s.BasisSpec(py::arg("space_type") = s.H1, py::arg("order") = self.attr("order"),
                       py::arg("is_complex") = true);
}

py::object formulation(py::object self) {
    auto& s = state();
    py::object params = s.HelmholtzParameters(py::arg("source") = self.attr("source"),
                                              py::arg("wave_speed") = self.attr("speed_of_sound"));
    return s.PhysicsRecipe(py::arg("formulation_type") = s.HELMHOLTZ.attr("id"),
                           py::arg("parameters") = params);
}

}  // namespace

VANTLE_MODULE(sound_desk, m) {
    m.doc() = "SoundDesk: frequency-domain acoustic models from acoustic inputs.";
    auto& s = state();
    py::object enums = py::module_::import("vantle.enums");
    s.EdgeLawType = enums.attr("EdgeLawType");
    py::object FemDimension = enums.attr("FemDimension");
    s.H1 = enums.attr("FunctionSpaceType").attr("H1");
    s.EdgeLaw = core::import_attr("vantle.models.edge_law", "EdgeLaw");
    s.PhysicsRecipe = core::import_attr("vantle.models.physics_recipe", "PhysicsRecipe");
    s.HelmholtzParameters =
        core::import_attr("vantle.models.recipe_settings", "HelmholtzParameters");
    s.BasisSpec = core::import_attr("vantle.models.basis_spec", "BasisSpec");
    py::module_::import("vantle.models.grid_spec");
    s.HELMHOLTZ = core::import_attr("vantle.physics", "HELMHOLTZ");
    py::object base = core::import_attr("vantle.facades.base", "PhysicsModelBuilder");

    s.cls =
        core::Class(m, "SoundDesk",
                    "Builds a HELMHOLTZ (frequency-domain acoustics) model whose field is the "
                    "complex pressure p. Every operation returns the desk, so calls chain; a "
                    "boundary without a condition is sound-hard.")
            .base(base)
            .method("set_speed_of_sound", &set_speed_of_sound, py::arg("speed_of_sound"),
                    py::doc("Speed of sound of the medium (m/s), > 0: the formulation's wave "
                            "speed."))
            .method("set_density", &desk::set_density, py::arg("density"),
                    py::doc("Density of the medium (kg/m^3), > 0; it enters only impedance "
                            "boundaries added afterwards."))
            .method("set_order", &set_order, py::arg("order"),
                    py::doc("Polynomial order of the pressure space."))
            .method("set_source", &set_source, py::arg("source"),
                    py::doc("Volumetric source of -div(grad(p)) - (omega/c)**2 p = source."))
            .method("add_sound_hard_wall", &add_sound_hard_wall, py::arg("region"),
                    py::doc("A rigid wall, dp/dn = 0 (the natural condition, stated)."))
            .method("add_sound_soft_wall", &add_sound_soft_wall, py::arg("region"),
                    py::arg("pressure") = 0.0,
                    py::doc("p = pressure on the region; a non-zero pressure drives the field."))
            .method("add_impedance_boundary", &add_impedance_boundary, py::arg("region"),
                    py::arg("impedance"),
                    py::doc("A boundary of specific acoustic impedance Z (real or complex, "
                            "e^{+i omega t}): the Robin coefficient i omega density / Z, with the "
                            "density of this call."))
            .method("_function_space", &function_space,
                    py::doc("A complex H1 space of the desk's order."))
            .method("_formulation", &formulation,
                    py::doc("The HELMHOLTZ formulation with the desk's source and speed of "
                            "sound."))
            .build();
    vantle::services::set_python_init(
        s.cls,
        py::cpp_function(&init, py::name("SoundDesk"), py::arg("self"),
                         py::arg("name") = "Acoustic Model",
                         py::arg("dimension") = FemDimension.attr("DIM_3D"),
                         py::arg("speed_of_sound") = 343.0, py::arg("density") = 1.225,
                         py::arg("order") = 2, py::arg("grid_spec") = py::none()),
        "An acoustic model named `name` of the given FemDimension, medium (speed of sound, "
        "density) and field order; `grid_spec` is handed to the base as it is.");
}
