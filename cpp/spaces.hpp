// What drawing and sampling need to know of a finite-element space and its solutions.
#pragma once

#include <algorithm>
#include <string>

#include "core/interop.hpp"

namespace vantle::results {

namespace py = pybind11;
namespace core = vantle::core;

// The components of a product space, or of a solution on one; None for any other space or
// solution. Vector spaces have components too, but they are one field: NGSolve names them
// ("VectorH1"), while a product of spaces has no type name of its own.
inline py::object components_of(py::handle space_or_solution) {
    py::object space = py::hasattr(space_or_solution, "space")
                           ? py::object(space_or_solution.attr("space"))
                           : py::reinterpret_borrow<py::object>(space_or_solution);
    if (!space.attr("type").cast<std::string>().empty()) return py::none();
    return space_or_solution.attr("components");
}

// The highest polynomial order of a space's components (NGSolve reports a product space's own
// order as 1).
inline long space_order(py::handle fes) {
    long order = fes.attr("globalorder").cast<long>();
    py::object components = components_of(fes);
    if (components.is_none()) return order;
    for (py::handle component : components) order = std::max(order, space_order(component));
    return order;
}

}  // namespace vantle::results
