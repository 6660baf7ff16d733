// What every unit of the modal solve shares: the module's state and globals, NumPy, the
// statistics stages and the free DOFs of a space.
#pragma once

#include <optional>

#include "core/interop.hpp"
#include "services/solve_helpers.hpp"
#include "services/mode_finder/inertia.hpp"

namespace vantle::services::mode_finder {

namespace py = pybind11;
namespace core = vantle::core;
namespace helpers = vantle::solve;

struct State {
    py::object LinearOperator;
    std::optional<vantle::services::mode_finder::inertia::Mkl> mkl;  // looked up at the first count
};
inline State& state() {
    return core::module_state<State>();
}

inline const py::object& np() { return helpers::numpy(); }

// A NumPy scalar as the Python number it holds, so that messages show a number (-8.9e13, not
// np.float64(-8.9e13)); anything else as it is.
inline py::object plain_number(py::handle value) {
    if (py::isinstance(value, np().attr("generic"))) return value.attr("item")();
    return py::reinterpret_borrow<py::object>(value);
}

inline py::object timed(const char* stage, const py::dict& info) {
    return core::global("timed")(stage, **info);
}

inline py::object free_mask_of_bits(py::handle free) { return np().attr("array")(free); }

inline py::object free_mask_of(py::handle fes) { return free_mask_of_bits(fes.attr("FreeDofs")()); }

inline py::object element_type(py::handle fes) {
    return core::builtin(core::truthy(fes.attr("is_complex")) ? "complex" : "float");
}

}  // namespace vantle::services::mode_finder
