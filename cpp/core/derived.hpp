// The quantities the form builders derive from a model's material and size values, each
// computed as the builders compute it, in floats. Values that are finite floats each can still
// give one that is not: the host's power then raises OverflowError "(34, 'Numerical result out
// of range')", a square turns into 0 and a division by it into ZeroDivisionError "float division
// by zero", or a product into inf and the solution into NaN. None of those texts names the value
// to change, so the desks refuse such a value where it is given and the validation reports it
// for a model built by hand, both from the table below.
#pragma once

#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/numbers.hpp"

namespace vantle::core {

struct DerivedQuantity {
    const char* description;          // "the bending stiffness E*t**3/(12*(1-nu**2))"
    std::vector<const char*> inputs;  // the parameters it is computed from, in `value`'s order
    double (*value)(const double* inputs);
    bool may_be_zero;  // else a zero (a stiffness or a mass lost to underflow) fails too
};

namespace derived {

inline double cube(double x) { return std::pow(x, 3); }
inline double shear_modulus(double E, double nu) { return E / (2 * (1 + nu)); }

inline const std::vector<DerivedQuantity>& structural(bool membrane) {
    static const std::vector<DerivedQuantity> plate = {
        {"the bending stiffness E*t**3/(12*(1-nu**2))", {"E", "thickness", "nu"},
         [](const double* v) { return v[0] * cube(v[1]) / (12 * (1 - v[2] * v[2])); }, false},
        {"the shear stiffness kappa*G*t with G = E/(2*(1+nu))",
         {"shear_correction", "E", "nu", "thickness"},
         [](const double* v) { return v[0] * shear_modulus(v[1], v[2]) * v[3]; }, false},
        {"the mass per area density*t", {"density", "thickness"},
         [](const double* v) { return v[0] * v[1]; }, false},
        {"the rotary inertia density*t**3/12", {"density", "thickness"},
         [](const double* v) { return v[0] * (cube(v[1]) / 12); }, false},
    };
    static const std::vector<DerivedQuantity> shell = [] {
        std::vector<DerivedQuantity> all = plate;
        all.push_back({"the membrane stiffness E*t/(1-nu**2)", {"E", "thickness", "nu"},
                       [](const double* v) { return v[0] * v[1] / (1 - v[2] * v[2]); }, false});
        all.push_back({"the drilling stiffness drilling*G*t with G = E/(2*(1+nu))",
                       {"drilling", "E", "nu", "thickness"},
                       [](const double* v) { return v[0] * shear_modulus(v[1], v[2]) * v[3]; },
                       false});
        return all;
    }();
    return membrane ? shell : plate;
}

inline const std::vector<DerivedQuantity>& solid(bool plane_stress) {
    static const DerivedQuantity mu = {
        "the shear modulus E/(2*(1+nu))", {"E", "nu"},
        [](const double* v) { return shear_modulus(v[0], v[1]); }, false};
    // Under plane stress lambda is E*nu/(1-nu**2), finite for every finite E and nu in range.
    static const std::vector<DerivedQuantity> stress = {mu};
    static const std::vector<DerivedQuantity> strain = {
        mu,
        {"the Lame constant lambda = E*nu/((1+nu)*(1-2*nu))", {"E", "nu"},
         [](const double* v) { return v[0] * v[1] / ((1 + v[1]) * (1 - 2 * v[1])); }, true},
    };
    return plane_stress ? stress : strain;
}

inline const std::vector<DerivedQuantity>& acoustic() {
    // The sweep and mass forms divide by c**2: the square of the wave number omega/c is
    // omega**2 times it.
    static const std::vector<DerivedQuantity> all = {
        {"the factor 1/c**2 of the squared wave number (omega/c)**2", {"wave_speed"},
         [](const double* v) {
             double square = v[0] * v[0];
             return square == 0 ? INFINITY : 1 / square;
         },
         false},
    };
    return all;
}

}  // namespace derived

// The derived quantities of a formulation (by its id); none for one that derives none.
inline const std::vector<DerivedQuantity>& derived_quantities(std::string_view formulation,
                                                              bool plane_stress) {
    static const std::vector<DerivedQuantity> none;
    if (formulation == "plate") return derived::structural(false);
    if (formulation == "shell") return derived::structural(true);
    if (formulation == "elastic_solid") return derived::solid(plane_stress);
    if (formulation == "helmholtz") return derived::acoustic();
    return none;
}

// Whether a derived value is one a form can take.
inline bool holds(const DerivedQuantity& quantity, double value) {
    return std::isfinite(value) && (quantity.may_be_zero || value != 0);
}

// A value as a finite float, or nothing for anything else (the value's own check reports it).
inline std::optional<double> finite_float(py::handle value) {
    if (!is_finite_real(value)) return std::nullopt;
    return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
}

// Whether a value lies in its own range (nu in (-1, 0.5), every other input > 0): a quantity of
// values outside theirs is left to their own checks, which say what is wrong with them.
inline bool in_own_range(std::string_view name, double value) {
    return name == "nu" ? value > -1 && value < 0.5 : value > 0;
}

// The first derived quantity of `formulation` that is no float, given each parameter's value by
// `lookup` (nothing when it is not there or no finite real: that quantity is skipped, as is one
// of a value outside its own range), and among those only the quantities for which `counts`
// holds.
inline const DerivedQuantity* derived_fault(
    std::string_view formulation, bool plane_stress,
    const std::function<std::optional<double>(const char*)>& lookup,
    const std::function<bool(const DerivedQuantity&)>& counts) {
    for (const DerivedQuantity& quantity : derived_quantities(formulation, plane_stress)) {
        if (!counts(quantity)) continue;
        std::vector<double> inputs;
        for (const char* name : quantity.inputs) {
            std::optional<double> value = lookup(name);
            if (!value || !in_own_range(name, *value)) break;
            inputs.push_back(*value);
        }
        if (inputs.size() != quantity.inputs.size()) continue;
        if (!holds(quantity, quantity.value(inputs.data()))) return &quantity;
    }
    return nullptr;
}

// "<a>, <b> and <c> must keep <description> a finite non-zero float (or "a finite float"), got
// <values>", for the values named as `values` holds them (a name and the value as it shows): one
// value shows alone, as every setter shows its own, several with their names.
inline py::str derived_problem(const DerivedQuantity& quantity,
                               const std::vector<std::pair<py::str, py::str>>& values) {
    py::list names, named;
    for (const auto& [name, shown] : values) {
        names.append(name);
        named.append(py::str("{}={}").format(name, shown));
    }
    py::str subject = names.size() < 2
                          ? py::str(", ").attr("join")(names)
                          : py::str(", ").attr("join")(names[py::slice(0, -1, 1)]) +
                                py::str(" and ") + py::str(names[py::int_(-1)]);
    py::str got = values.size() == 1 ? values[0].second : py::str(py::str(", ").attr("join")(named));
    return py::str("{} must keep {} a finite {}float, got {}")
        .format(subject, quantity.description, quantity.may_be_zero ? "" : "non-zero ", got);
}

}  // namespace vantle::core
