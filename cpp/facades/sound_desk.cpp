// SoundDesk: a frequency-domain acoustic (Helmholtz) model from the medium's speed of sound and
// density, the field order, a volumetric source, sound-hard and sound-soft walls, impedance
// boundaries (constant or tabulated over frequency), vibrating surfaces and point sources. It
// only fills records; the complex pressure is the field solved for.
#include <algorithm>
#include <complex>
#include <numbers>
#include <vector>

#include <pybind11/complex.h>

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
    self.attr("set_order")(order);
    self.attr("source") = py::float_(0.0);
    self.attr("set_speed_of_sound")(speed_of_sound);
    self.attr("set_density")(density);
}

py::object set_speed_of_sound(py::object self, py::object speed_of_sound) {
    return desk::store(self, "speed_of_sound",
                       desk::require_positive(speed_of_sound, "speed_of_sound"));
}

py::object set_order(py::object self, py::object order) {
    return desk::set_order_at_least(self, order, py::int_(1));
}

// The field is complex: so may a source be.
py::object set_source(py::object self, py::object source) {
    return desk::store(self, "source", desk::load(source, "source", true));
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
    fields["region"] = desk::region(region, py::none(), "region");
    fields[key] = value;
    return append_law(self, bc_type, fields);
}

py::object add_sound_hard_wall(py::object self, py::object region) {
    return append(self, "NEUMANN", region, "value", py::float_(0.0));
}

py::object add_sound_soft_wall(py::object self, py::object region, py::object pressure) {
    return append(self, "DIRICHLET", region, "value", desk::load(pressure, "pressure", true));
}

// The desk's density, as a factor of a law: an int beyond a float's range is refused naming it
// (a NaN is left to validation, which reports the law).
py::object density_factor(py::handle self) {
    py::object value = self.attr("density");
    core::require_float_range(value, "density");
    return value;
}

// i * density / Z, with the density of this moment: the Robin coefficient per angular frequency
// that makes i omega density / Z (e^{+i omega t}). A zero impedance raises the division's error.
py::object add_impedance_boundary(py::object self, py::object region, py::object impedance) {
    if (!core::is_number(impedance))
        core::raise(PyExc_TypeError,
                    py::str("impedance must be a number, got ") + core::shown(impedance));
    core::require_float_range(impedance, "impedance");
    py::object i = core::builtin("complex")(0.0, 1.0);
    py::object coefficient = (i * density_factor(self)) / impedance;
    return append(self, "ROBIN", region, "robin_coefficient_per_omega", coefficient);
}

// ---------------------------------------------------------------------------------------------
// Sources and a frequency-dependent wall. The laws carry density times the velocity, as the
// impedance's coefficient carries the density of its call: the formulation knows no density.

py::object add_velocity_boundary(py::object self, py::object region, py::object normal_velocity) {
    py::object velocity = desk::finite_real(normal_velocity, "normal_velocity");
    return append(self, "VELOCITY", region, "value", density_factor(self) * velocity);
}

// A point source is placed by its coordinates, one per axis of the model.
py::object add_point_source(py::object self, py::object point, py::object volume_velocity) {
    py::object dimension = core::global("FemDimension")(self.attr("dimension"));
    long axes = dimension.attr("mesh_dim").cast<long>();
    py::tuple at = desk::vector_of(point, axes, dimension, "point");
    py::object velocity = desk::finite_real(volume_velocity, "volume_velocity");
    py::dict fields;
    fields["vector_value"] = at;
    fields["value"] = density_factor(self) * velocity;
    return append_law(self, "POINT_SOURCE", fields);
}

void refuse(const char* what, py::handle value) {
    core::raise(PyExc_ValueError, py::str(what) + py::repr(value));
}

// ---------------------------------------------------------------------------------------------
// A wall whose impedance Z(f) is tabulated: Z linear in f between the samples and held beyond
// them. Its Robin coefficient i omega density / Z(f) is not linear in f, while a table's
// coefficient is interpolated linearly, so the desk samples the coefficient itself, finely
// enough between samples that the linear interpolant stays within kCoefficientTolerance of it.
// Outside the samples Z is constant and the coefficient exactly linear in f: from 0 at 0 Hz to
// the first sample, and from the last sample on along the line through a second sample of the
// last impedance (extrapolation "linear"). A static study sees 0 at 0 Hz, a sound-hard wall.

constexpr double kCoefficientTolerance = 1e-5;  // relative, between samples
constexpr int kMaxHalvings = 12;                // at most 4096 pieces between two samples

using complex = std::complex<double>;

struct Knot {
    double hertz;
    complex impedance;
    complex coefficient;
};

Knot knot(double hertz, complex impedance, double density) {
    double omega = 2.0 * std::numbers::pi * hertz;
    return {hertz, impedance, complex(0.0, omega * density) / impedance};
}

// Appends the knots after `a` up to and including `b`, halving the interval until the
// coefficient at its middle is the mean of its ends within the tolerance.
void refine(std::vector<Knot>& knots, const Knot& a, const Knot& b, double density, int depth) {
    Knot middle = knot(0.5 * (a.hertz + b.hertz), 0.5 * (a.impedance + b.impedance), density);
    double error = std::abs(0.5 * (a.coefficient + b.coefficient) - middle.coefficient);
    double scale = std::max({std::abs(a.coefficient), std::abs(middle.coefficient),
                             std::abs(b.coefficient)});
    if (depth < kMaxHalvings && error > kCoefficientTolerance * scale) {
        refine(knots, a, middle, density, depth + 1);
        refine(knots, middle, b, density, depth + 1);
        return;
    }
    knots.push_back(b);
}

// Whether the impedance, linear between a and b, vanishes (to rounding) on the way.
bool passes_through_zero(complex a, complex b) {
    complex step = b - a;
    double t = std::norm(step) > 0.0 ? -std::real(std::conj(a) * step) / std::norm(step) : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return std::abs(a + t * step) <= 1e-12 * std::max(std::abs(a), std::abs(b));
}

py::object impedance_table(double density, const std::vector<double>& frequencies,
                           const std::vector<complex>& impedances) {
    std::vector<Knot> knots;
    if (frequencies.front() > 0.0) knots.push_back(knot(0.0, impedances.front(), density));
    knots.push_back(knot(frequencies.front(), impedances.front(), density));
    for (size_t k = 1; k < frequencies.size(); ++k) {
        Knot next = knot(frequencies[k], impedances[k], density);
        refine(knots, Knot(knots.back()), next, density, 0);
    }
    double last = frequencies.back();
    knots.push_back(knot(last > 0.0 ? 2.0 * last : 1.0, impedances.back(), density));

    py::list x, y_real, y_imag;
    for (const Knot& k : knots) {
        x.append(k.hertz);
        y_real.append(k.coefficient.real());
        y_imag.append(k.coefficient.imag());
    }
    return core::global("LookupQuantity")(py::arg("x") = x, py::arg("y_real") = y_real,
                                          py::arg("y_imag") = y_imag,
                                          py::arg("extrapolation") = "linear");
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
        if (!core::is_hertz(hertz) || (!previous.is_none() && hertz <= previous))
            refuse("frequencies must be finite, >= 0 and strictly increasing (Hz), got ", f);
        previous = py::reinterpret_borrow<py::object>(hertz);
    }
    for (py::handle impedance : z)
        if (core::number_fault(impedance, true) != core::NumberFault::none ||
            !core::truthy(impedance))
            refuse("impedances must be finite and non-zero, got ", z);
    std::vector<double> hertz;
    std::vector<complex> impedance;
    for (py::handle value : f) hertz.push_back(py::cast<double>(value));
    for (py::handle value : z) impedance.push_back(py::cast<complex>(value));
    for (size_t k = 1; k < impedance.size(); ++k)
        if (passes_through_zero(impedance[k - 1], impedance[k]))
            refuse("impedances must not pass through zero between samples (Z is linear between "
                   "them), got ",
                   z);
    double density = py::float_(density_factor(self)).cast<double>();
    py::object table = impedance_table(density, hertz, impedance);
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
                    py::doc("Polynomial order of the pressure space, a whole number >= 1."))
            .method("set_source", &set_source, py::arg("source"),
                    py::doc("Volumetric source of -div(grad(p)) - (omega/c)**2 p = source: a "
                            "finite number, complex allowed."))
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
                            "frequencies[k] (Hz, finite, >= 0, strictly increasing), linear in "
                            "frequency between samples (real and imaginary parts) and held below "
                            "the first and beyond the last. At every frequency f the wall is the "
                            "add_impedance_boundary wall of Z(f), with the density of this call. "
                            "The condition is a ROBIN law whose robin_coefficient_table samples "
                            "the coefficient i omega density / Z(f): 0 at 0 Hz, the samples, "
                            "points between them where the coefficient is not linear (its "
                            "linear interpolation within about 1e-5 of its magnitude) and one "
                            "beyond the last, with extrapolation 'linear'. Raises ValueError for "
                            "lists of different or zero length, bad frequencies, an impedance "
                            "that is zero or not finite, or impedances whose line passes through "
                            "zero between two samples."))
            .method("_function_space", &function_space,
                    py::doc("A complex H1 space of the desk's order."))
            .method("_formulation", &formulation,
                    py::doc("The HELMHOLTZ formulation with the desk's source and speed of "
                            "sound."))
            .method("build", &desk::build, py::doc(desk::kBuildDoc))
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
