// The fields a solution is written with: named in plain words with their SI units, every one a
// real coefficient function of the shape a VTK viewer expects.
//
// Structural solutions take the formulation's own result fields (solution fields, then stresses
// and stress resultants) and an elastic solid adds its von Mises stress; a Helmholtz solution is
// its pressure; a custom solution is written component by component. A complex (harmonic) field
// is written as its real and imaginary parts, a complex scalar also as magnitude and phase, and a
// complex pressure, an amplitude with the time factor e^{+i omega t}, also as the sound pressure
// level of its RMS |p| / sqrt(2). Plane vectors and tensors are padded to 3 and
// 3 x 3 components, so that viewers treat them as vectors and tensors.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/ngs.hpp"

namespace vantle::exporting {

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;

struct Field {
    std::string name;
    py::object value;  // a real coefficient function
};

struct Label {
    const char* key;
    const char* words;
    const char* unit;
};

// Field keys of the formulation registry, in plain words, and their units.
inline constexpr Label kLabels[] = {
    {"deflection", "deflection", "m"},
    {"displacement", "displacement", "m"},
    {"rotation", "rotation", "rad"},
    {"stress", "stress", "Pa"},
    {"stress_top", "stress top face", "Pa"},
    {"stress_bottom", "stress bottom face", "Pa"},
    {"membrane_force", "membrane force", "N/m"},
    {"moment", "bending moment", "N*m/m"},
    {"shear_force", "shear force", "N/m"},
};

inline Label label_of(const std::string& key) {
    for (const Label& label : kLabels)
        if (key == label.key) return label;
    return {nullptr, nullptr, ""};
}

inline std::string named(const std::string& words, const std::string& unit) {
    return unit.empty() ? words : words + " [" + unit + "]";
}

// Plane vectors gain a zero z component and 2 x 2 tensors a zero third row and column.
inline py::object padded(py::object value) {
    py::tuple dims = core::builtin("tuple")(value.attr("dims"));
    py::object zero = py::float_(0.0);
    if (dims.equal(py::make_tuple(2)))
        return ngs::CF(py::make_tuple(value[py::int_(0)], value[py::int_(1)], zero));
    if (dims.equal(py::make_tuple(2, 2))) {
        auto at = [&](int i, int j) { return py::object(value[py::make_tuple(i, j)]); };
        return ngs::CF(py::make_tuple(at(0, 0), at(0, 1), zero, at(1, 0), at(1, 1), zero, zero,
                                      zero, zero),
                       py::arg("dims") = py::make_tuple(3, 3));
    }
    return value;
}

inline bool is_scalar(py::handle value) { return value.attr("dim").cast<long>() == 1; }

// One entry per real part to write: the value itself, or real, imaginary (and for a scalar,
// magnitude and phase) parts of a complex value.
inline void add_field(std::vector<Field>& fields, const std::string& words, const std::string& unit,
                      py::object value) {
    value = padded(value);
    if (!core::truthy(value.attr("is_complex"))) {
        fields.push_back({named(words, unit), value});
        return;
    }
    fields.push_back({named(words + " real", unit), value.attr("real")});
    fields.push_back({named(words + " imag", unit), value.attr("imag")});
    if (!is_scalar(value)) return;
    fields.push_back({named(words + " magnitude", unit), ngs::Norm(value)});
    fields.push_back({named(words + " phase", "rad"),
                      ngs::call("atan2", value.attr("imag"), value.attr("real"))});
}

// The sound pressure level of a pressure amplitude, 20 log10(|p| / sqrt(2) / 20 uPa), as the
// guide and the response curves read it; below an amplitude of 1e-10 Pa (-77 dB) the level is
// written as that floor's, so that a sound-soft wall (p = 0) does not put -inf into the file.
inline constexpr const char* kPressureLevelName =
    "sound pressure level (RMS of amplitude) [dB re 20 uPa]";

inline py::object pressure_level(py::handle spl, py::object pressure) {
    py::object floor = py::float_(1e-10);
    py::object magnitude = ngs::Norm(pressure);
    py::object clipped = ngs::call("IfPos", magnitude - floor, magnitude, floor);
    return spl(clipped, py::arg("peak") = true);
}

}  // namespace vantle::exporting
