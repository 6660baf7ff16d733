// SoundDesk: a frequency-domain acoustic (Helmholtz) model from the medium's speed of sound and
// density, the field order, a volumetric source, sound-hard and sound-soft walls and impedance
// boundaries. It only fills records; the complex pressure is the field solved for.
#include "core/python_init.hpp"
#include "facades/desk.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace desk = vantle::facades;

namespace {

void init(py::object self, py::object name, py::object dimension, py::object speed_of_sound,
          py::object density, py::object order, py::object grid_spec) {
    desk::init_base(self, name, dimension, grid_spec);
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
    py::dict kwargs;
    kwargs["bc_type"] = core::global("EdgeLawType").attr(bc_type);
    kwargs["region"] = region;
    kwargs[key] = value;
    self.attr("edge_laws").attr("append")(core::global("EdgeLaw")(**kwargs));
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
    return core::global("BasisSpec")(
        py::arg("space_type") = core::global("FunctionSpaceType").attr("H1"),
        py::arg("order") = self.attr("order"), py::arg("is_complex") = true);
}

py::object formulation(py::object self) {
    py::object params =
        core::global("HelmholtzParameters")(py::arg("source") = self.attr("source"),
                                            py::arg("wave_speed") = self.attr("speed_of_sound"));
    return core::global("PhysicsRecipe")(
        py::arg("formulation_type") = core::global("HELMHOLTZ").attr("id"),
        py::arg("parameters") = params);
}

}  // namespace

VANTLE_MODULE(sound_desk, m) {
    m.doc() = "SoundDesk: frequency-domain acoustic models from acoustic inputs.";
    core::from_import(m, "vantle.enums", {"EdgeLawType", "FemDimension", "FunctionSpaceType"});
    core::from_import(m, "vantle.models.edge_law", {"EdgeLaw"});
    core::from_import(m, "vantle.models.physics_recipe", {"PhysicsRecipe"});
    core::from_import(m, "vantle.models.recipe_settings", {"HelmholtzParameters"});
    core::from_import(m, "vantle.models.basis_spec", {"BasisSpec"});
    core::from_import(m, "vantle.models.grid_spec", {"GridSpec"});
    core::from_import(m, "vantle.physics", {"HELMHOLTZ"});
    core::from_import(m, "vantle.facades.base", {"PhysicsModelBuilder"});

    desk::desk_class() =
        core::Class(m, "SoundDesk",
                    "Builds a HELMHOLTZ (frequency-domain acoustics) model whose field is the "
                    "complex pressure p. Every operation returns the desk, so calls chain; a "
                    "boundary without a condition is sound-hard.")
            .attr("__init__", py::none())  // declared first, set below
            .base(m.attr("PhysicsModelBuilder"))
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
    core::set_python_init(
        desk::desk_class(),
        py::cpp_function(&init, py::name("SoundDesk"), py::arg("self"),
                         py::arg("name") = "Acoustic Model",
                         py::arg("dimension") = m.attr("FemDimension").attr("DIM_3D"),
                         py::arg("speed_of_sound") = 343.0, py::arg("density") = 1.225,
                         py::arg("order") = 2, py::arg("grid_spec") = py::none()),
        "An acoustic model named `name` of the given FemDimension, medium (speed of sound, "
        "density) and field order; `grid_spec` is handed to the base as it is.",
        "(self, name='Acoustic Model', dimension=vantle.enums.FemDimension.DIM_3D, "
        "speed_of_sound=343.0, density=1.225, order=2, grid_spec=None)");
}
