// The polynomial order of a finite-element space as far as drawing and sampling its functions
// go: the highest order of its components (NGSolve reports a product space's own order as 1).
#pragma once

#include <algorithm>

#include "core/interop.hpp"

namespace vantle::results {

namespace py = pybind11;
namespace core = vantle::core;

inline long space_order(py::handle fes) {
    long order = fes.attr("globalorder").cast<long>();
    py::object components;
    try {
        components = fes.attr("components");  // only a product space has them
    } catch (py::error_already_set& err) {
        if (!core::is_exception(err)) throw;
        return order;
    }
    for (py::handle component : components) order = std::max(order, space_order(component));
    return order;
}

}  // namespace vantle::results
