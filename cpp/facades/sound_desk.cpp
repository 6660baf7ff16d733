// SoundDesk: a frequency-domain acoustic (Helmholtz) model from the medium's speed of sound and
// density, the field order, a volumetric source, sound-hard and sound-soft walls, impedance
// boundaries (constant or tabulated over frequency), vibrating surfaces and point sources. It
// only fills records; the complex pressure is the field solved for.
#include <numbers>

#include "core/numbers.hpp"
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

// Appends EdgeLaw(bc_type=<bc_type>, **fields) and returns the desk.
py::object append_law(py::object self, const char* bc_type, py::dict fields) {
    fields["bc_type"] = core::global("EdgeLawType").attr(bc_type);
    self.attr("edge_laws").attr("append")(core::global("EdgeLaw")(**fields));
    return self;
}

py::object append(py::object self, const char* bc_type, py::object region, const char* key,
                  py::object value) {
    py::dict fields;
    fields["region"] = region;
    fields[key] = value;
    return append_law(self, bc_type, fields);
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
    if (!core::is_number(impedance))
        core::raise(PyExc_TypeError,
                    py::str("impedance must be a number, got ") + core::shown(impedance));
    py::object i = core::builtin("complex")(0.0, 1.0);
    py::object coefficient = (i * self.attr("density")) / impedance;
    return append(self, "ROBIN", region, "robin_coefficient_per_omega", coefficient);
}

// ---------------------------------------------------------------------------------------------
// Sources and a frequency-dependent wall. The laws carry density times the velocity, as the
// impedance's coefficient carries the density of its call: the formulation knows no density.

py::object add_velocity_boundary(py::object self, py::object region, py::object normal_velocity) {
    core::require_real(normal_velocity, "normal_velocity");
    py::object value = py::object(self.attr("density")) * normal_velocity;
    return append(self, "VELOCITY", region, "value", value);
}

py::object add_point_source(py::object self, py::object point, py::object volume_velocity) {
    core::require_real(volume_velocity, "volume_velocity");
    py::dict fields;
    fields["vector_value"] = core::builtin("tuple")(point);
    fields["value"] = py::object(self.attr("density")) * volume_velocity;
    return append_law(self, "POINT_SOURCE", fields);
}

void refuse(const char* what, py::handle value) {
    core::raise(PyExc_ValueError, py::str(what) + py::repr(value));
}

// The Robin coefficient i omega density / Z(f) at each sample frequency, and 0 at 0 Hz (where
// the coefficient of any finite impedance vanishes), so that a static study sees a sound-hard
// wall as with a constant impedance. Linear between samples, held beyond the last.
py::object impedance_table(py::handle density, const py::list& frequencies,
                           const py::list& impedances) {
    py::list x, y_real, y_imag;
    if (py::object(frequencies[0]) > py::int_(0)) {
        x.append(0.0);
        y_real.append(0.0);
        y_imag.append(0.0);
    }
    py::object i = core::builtin("complex")(0.0, 1.0);
    for (size_t k = 0; k < frequencies.size(); ++k) {
        py::object hertz = py::float_(frequencies[k]);
        py::object omega = py::float_(2.0 * std::numbers::pi) * hertz;
        py::object coefficient = i * omega * density / impedances[k];
        x.append(hertz);
        y_real.append(coefficient.attr("real"));
        y_imag.append(coefficient.attr("imag"));
    }
    return core::global("LookupQuantity")(py::arg("x") = x, py::arg("y_real") = y_real,
                                          py::arg("y_imag") = y_imag);
}

py::object add_impedance_table(py::object self, py::object region, py::object frequencies,
                               py::object impedances) {
    py::list f = core::builtin("list")(frequencies);
    py::list z = core::builtin("list")(impedances);
    if (f.size() == 0 || f.size() != z.size())
        core::raise(PyExc_ValueError,
                    py::str("frequencies and impedances must have the same non-zero length, got "
                            "{} and {}")
                        .format(f.size(), z.size()));
    py::object previous = py::none();
    for (py::handle hertz : f) {
        if (!core::finite_instance(hertz, "Real") || hertz < py::int_(0) ||
            (!previous.is_none() && hertz <= previous))
            refuse("frequencies must be finite, >= 0 and strictly increasing (Hz), got ", f);
        previous = py::reinterpret_borrow<py::object>(hertz);
    }
    for (py::handle impedance : z)
        if (!core::finite_instance(impedance, "Complex") || !core::truthy(impedance))
            refuse("impedances must be finite and non-zero, got ", z);
    py::object table = impedance_table(self.attr("density"), f, z);
    return append(self, "ROBIN", region, "robin_coefficient_table", table);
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
    core::from_import(m, "vantle.models.lookup_quantity", {"LookupQuantity"});
    core::from_import(m, "vantle.models.physics_recipe", {"PhysicsRecipe"});
    core::from_import(m, "vantle.models.recipe_settings", {"HelmholtzParameters"});
    core::from_import(m, "vantle.models.basis_spec", {"BasisSpec"});
    core::from_import(m, "vantle.models.grid_spec", {"GridSpec"});
    core::from_import(m, "vantle.physics", {"HELMHOLTZ"});
    core::from_import(m, "vantle.facades.base", {"PhysicsModelBuilder"});

    desk::desk_class() =
        core::Class(m, "SoundDesk",
                    "Builds a HELMHOLTZ (frequency-domain acoustics) model whose field is the "
                    "complex pressure p, with the time factor e^{+i omega t} and n the outward "
                    "normal of the fluid. Every operation returns the desk, so calls chain; a "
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
            .method("add_velocity_boundary", &add_velocity_boundary, py::arg("region"),
                    py::arg("normal_velocity"),
                    py::doc("A vibrating surface: the normal velocity amplitude v_n (m/s, real) of "
                            "the region, positive when the surface moves into the fluid, with the "
                            "time factor e^{+i omega t} of the impedance boundaries. It sets dp/dn "
                            "= i omega density v_n (n the outward normal of the fluid), a load "
                            "that grows with omega: a frequency sweep drives the field at each "
                            "of its frequencies, while a static (omega = 0) or modal study sees a "
                            "sound-hard wall. The condition (EdgeLawType.VELOCITY) holds "
                            "density * v_n, with the density of this call."))
            .method("add_point_source", &add_point_source, py::arg("point"),
                    py::arg("volume_velocity"),
                    py::doc("A monopole of volume velocity Q (m^3/s, real; in a 2D model per "
                            "metre of depth, m^2/s) at `point`, its coordinates (x, y[, z]) in "
                            "metres, one per model dimension, anywhere in the mesh. With "
                            "e^{+i omega t} it adds i omega density Q at the point to the "
                            "right-hand side, so that in free space p = i omega density Q "
                            "e^{-ikr} / (4 pi r); like a vibrating surface it drives only a "
                            "frequency sweep. The condition (EdgeLawType.POINT_SOURCE) holds the "
                            "coordinates as its vector_value and density * Q as its value."))
            .method("add_impedance_table", &add_impedance_table, py::arg("region"),
                    py::arg("frequencies"), py::arg("impedances"),
                    py::doc("A wall whose specific acoustic impedance Z (Pa s/m, real or complex, "
                            "e^{+i omega t}) varies with frequency: impedances[k] at "
                            "frequencies[k] (Hz, finite, >= 0, strictly increasing). The "
                            "condition is a ROBIN law whose robin_coefficient_table holds i omega "
                            "density / Z at each sample (the density of this call) and 0 at 0 Hz: "
                            "at a sample frequency the wall is the add_impedance_boundary wall "
                            "of that impedance; between samples the coefficient is linear in "
                            "frequency, beyond the last it is held. Raises ValueError for "
                            "lists of different or zero length, bad frequencies, or an impedance "
                            "that is zero or not finite."))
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
