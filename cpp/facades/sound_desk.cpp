// SoundDesk: a frequency-domain acoustic (Helmholtz) model from the medium's speed of sound and
// density, the field order, a volumetric source, sound-hard and sound-soft walls, impedance
// boundaries (constant or tabulated over frequency), vibrating surfaces and point sources. It
// only fills records; the complex pressure is the field solved for.
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>

#include "core/exit.hpp"
#include "core/numbers.hpp"
#include "core/python_init.hpp"
#include "facades/desk.hpp"
#include "facades/impedance_table.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace desk = vantle::facades;

namespace {

void init(py::object self, py::object name, py::object dimension, py::object speed_of_sound,
          py::object density, py::object order, py::object grid_spec) {
    py::object dim = desk::planar_or_solid(dimension, "SoundDesk models are 2D or 3D");
    desk::init_base(self, name, dim, grid_spec);
    self.attr("set_order")(order);
    self.attr("source") = py::float_(0.0);
    self.attr("set_speed_of_sound")(speed_of_sound);
    self.attr("set_density")(density);
}

py::object set_speed_of_sound(py::object self, py::object speed_of_sound) {
    py::object value = desk::require_positive(speed_of_sound, "speed_of_sound");
    desk::require_derived(self, {{"wave_speed", "speed_of_sound", value}});
    return desk::store(self, "speed_of_sound", value);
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
// that makes i omega density / Z (e^{+i omega t}). An infinite Z is the sound-hard wall (0); a
// zero one would divide by zero and -inf would be a hard wall of negative resistance: both are
// refused, as is a Z whose coefficient no float holds (NaN, inf in both parts, below 1e-308).
py::object add_impedance_boundary(py::object self, py::object region, py::object impedance) {
    if (!core::is_number(impedance))
        core::raise(PyExc_TypeError,
                    py::str("impedance must be a number, got ") + core::shown(impedance));
    core::require_float_range(impedance, "impedance");
    auto z = py::cast<std::complex<double>>(impedance);
    if (z == 0.0)
        core::raise(PyExc_ValueError,
                    py::str("impedance must be non-zero (a wall of zero impedance is sound-soft: "
                            "add_sound_soft_wall), got ") +
                        core::shown(impedance));
    if (z.real() == -INFINITY)
        core::raise(PyExc_ValueError,
                    py::str("impedance must not be -inf (an infinite impedance, inf, is the "
                            "sound-hard wall), got ") +
                        core::shown(impedance));
    py::object i = core::builtin("complex")(0.0, 1.0);
    py::object coefficient = (i * density_factor(self)) / impedance;
    if (core::number_fault(coefficient, true) == core::NumberFault::not_finite)
        core::raise(PyExc_ValueError,
                    py::str("impedance must keep i omega density / Z within a float's range, "
                            "got ") +
                        core::shown(impedance));
    return append(self, "ROBIN", region, "robin_coefficient_per_omega", coefficient);
}

// ---------------------------------------------------------------------------------------------
// Sources and a frequency-dependent wall. The laws carry density times the velocity, as the
// impedance's coefficient carries the density of its call: the formulation knows no density.

// density * value, the value of a source law, which a float must hold.
py::object times_density(py::handle self, py::handle value, const char* what) {
    py::object product = density_factor(self) * py::reinterpret_borrow<py::object>(value);
    std::string requirement = std::string("density*") + what;
    desk::require_finite_product(py::make_tuple(product), value, what, requirement.c_str());
    return product;
}

py::object add_velocity_boundary(py::object self, py::object region, py::object normal_velocity) {
    py::object velocity = desk::finite_real(normal_velocity, "normal_velocity");
    return append(self, "VELOCITY", region, "value",
                  times_density(self, velocity, "normal_velocity"));
}

// A point source is placed by its coordinates, one per axis of the model.
py::object add_point_source(py::object self, py::object point, py::object volume_velocity) {
    py::object dimension = core::global("FemDimension")(self.attr("dimension"));
    long axes = dimension.attr("mesh_dim").cast<long>();
    py::tuple at = desk::vector_of(point, axes, dimension, "point");
    py::object velocity = desk::finite_real(volume_velocity, "volume_velocity");
    py::dict fields;
    fields["vector_value"] = at;
    fields["value"] = times_density(self, velocity, "volume_velocity");
    return append_law(self, "POINT_SOURCE", fields);
}

void refuse(const char* what, py::handle value) {
    core::raise(PyExc_ValueError, py::str(what) + py::repr(value));
}

// ---------------------------------------------------------------------------------------------
// A wall whose impedance Z(f) is tabulated: Z linear in f between the samples and held beyond
// them. Its Robin coefficient i omega density / Z(f) is not linear in f, while a table's
// coefficient is interpolated linearly, so the desk samples the coefficient itself, finely
// enough that the linear interpolant stays within a relative 1e-5 of it at every frequency
// (impedance_table.hpp). A static study sees 0 at 0 Hz, a sound-hard wall.

namespace impedance = desk::impedance;

// A Python list of the real (part 0) or imaginary (part 1) parts of complex values.
py::object list_of_parts(const std::vector<impedance::complex>& values, size_t part) {
    const double* first = reinterpret_cast<const double*>(values.data()) + part;
    py::array_t<double> array({static_cast<py::ssize_t>(values.size())},
                              {static_cast<py::ssize_t>(sizeof(impedance::complex))}, first);
    return array.attr("tolist")();
}

py::object lookup_quantity(const impedance::Table& table) {
    py::array_t<double> hertz(table.hertz.size(), table.hertz.data());
    return core::global("LookupQuantity")(
        py::arg("x") = hertz.attr("tolist")(),
        py::arg("y_real") = list_of_parts(table.coefficient, 0),
        py::arg("y_imag") = list_of_parts(table.coefficient, 1),
        py::arg("extrapolation") = "linear");
}

// Why a table cannot keep its promise, naming what to change.
py::str fault_message(const impedance::Table& table, const std::vector<double>& hertz,
                      const std::vector<impedance::complex>& impedances, py::handle given) {
    auto interval = [&] {
        return py::str("between {} and {} Hz")
            .format(py::float_(hertz[table.interval]), py::float_(hertz[table.interval + 1]));
    };
    auto too_fast = [&](py::str takes) {
        return py::str("impedances change too fast between samples: keeping i omega density / "
                       "Z(f) within {} of its value takes {}; give more samples of the impedance "
                       "there")
            .format(impedance::kTolerance, takes);
    };
    switch (table.fault) {
        case impedance::Fault::through_zero:
            return py::str("impedances must not pass through zero between samples (Z is linear "
                           "between them; |Z| below {} of the nearer sample's counts as zero), "
                           "got {!r}")
                .format(impedance::kZeroFraction, given);
        case impedance::Fault::too_many_points:
            return too_fast(py::str("more than {} table points between them, the most {}")
                                .format(impedance::kPointBudget, interval()));
        case impedance::Fault::too_close_points:
            return too_fast(py::str("points closer than a float tells apart, ") + interval());
        default:
            double f = table.hertz[table.at];
            return py::str("impedances must keep i omega density / Z(f) within a float's range, "
                           "got Z = {!r} at {!r} Hz")
                .format(py::cast(impedance::impedance_at(hertz, impedances, f)), py::float_(f));
    }
}

// The items of a sequence argument as a list; a number, None or a text (whose characters would
// read as items) is refused naming the argument, as the desk's other vectors are, and so is an
// item given as text ("<what> must hold <numbers>, got '100'").
py::list items_of(py::handle sequence, const char* what, const char* numbers) {
    if (desk::reads_as_characters(sequence)) desk::refuse_vector(sequence, what);
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(sequence.ptr()));
    if (!iterator) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        desk::refuse_vector(sequence, what);
    }
    // An endless iterator would be read for ever: one item past the most a table can hold is
    // read, only to refuse it.
    py::list items = core::builtin("list")(
        core::import_attr("itertools", "islice")(iterator, py::int_(impedance::kPointBudget + 1)));
    if (items.size() > impedance::kPointBudget)
        core::raise(PyExc_ValueError,
                    py::str("{} must hold at most {} samples (a table holds at most {} points), "
                            "got more")
                        .format(what, impedance::kPointBudget, impedance::kPointBudget));
    // A number given as text is refused, as every desk refuses it.
    for (py::handle item : items)
        if (desk::is_text(item))
            core::raise(PyExc_TypeError,
                        py::str("{} must hold {}, got {}").format(what, numbers, core::shown(item)));
    return items;
}

py::object add_impedance_table(py::object self, py::object region, py::object frequencies,
                               py::object impedances) {
    py::list f = items_of(frequencies, "frequencies", "real numbers");
    py::list z = items_of(impedances, "impedances", "numbers");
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
    std::vector<impedance::complex> sampled;
    for (py::handle value : f) hertz.push_back(py::cast<double>(value));
    for (py::handle value : z) sampled.push_back(py::cast<impedance::complex>(value));
    if (hertz.back() > impedance::kHighestHertz)
        core::raise(PyExc_ValueError,
                    py::str("frequencies must be at most {!r} Hz (the table holds a point at "
                            "twice the last), got {!r}")
                        .format(py::float_(impedance::kHighestHertz), f));
    double density = py::float_(density_factor(self)).cast<double>();
    impedance::Table table = impedance::tabulate(hertz, sampled, density);
    if (table.fault != impedance::Fault::none)
        core::raise(PyExc_ValueError, fault_message(table, hertz, sampled, z));
    return append(self, "ROBIN", region, "robin_coefficient_table", lookup_quantity(table));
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

    desk::desk_formulation() = "helmholtz";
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
                            "density of this call. Z = inf is the sound-hard wall; 0, -inf and a "
                            "Z whose density / Z no float holds (NaN, 5e-324) raise ValueError."))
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
                            "points between them where the coefficient is not linear (placed so "
                            "that its linear interpolation is within 1e-5 of the coefficient, "
                            "relative, at every frequency) and one beyond the last, with "
                            "extrapolation 'linear'. Raises TypeError for frequencies or "
                            "impedances that are no sequence (a number, None, a text), "
                            "ValueError for lists of different or zero length, bad frequencies, "
                            "an impedance that is zero or not finite, impedances whose line "
                            "passes through zero (within 1e-8 of the nearer sample's size) "
                            "between two samples, a table holding a frequency or a "
                            "coefficient beyond a float's range, or impedances that change so "
                            "fast between samples that the tolerance would take more than "
                            "1,000,000 points between them (the message names the interval: "
                            "give more samples there)."))
            .method("_function_space", &function_space,
                    py::doc("A complex H1 space of the desk's order."))
            .method("_formulation", &formulation,
                    py::doc("The HELMHOLTZ formulation with the desk's source and speed of "
                            "sound."))
            .method("build", &desk::build, core::counted(), py::doc(desk::kBuildDoc))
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
