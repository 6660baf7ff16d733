// What the model desks share: the plain range tests of their setters, the
// setters themselves and the call of the base builder's constructor. Every desk module includes
// it; the base builder is its own module.
#pragma once

#include <initializer_list>
#include <string>

#include "core/interop.hpp"
#include "core/numbers.hpp"

namespace vantle::facades {

namespace py = pybind11;

// "<what> must be > 0, got <value>" for a value <= 0. A plain comparison: a NaN passes and -0.0 is
// refused. Anything but a real number (a truth value, a complex number, a text) is a TypeError
// naming the argument.
inline void require_positive(py::handle value, const char* what) {
    core::require_real(value, what);
    if (value <= py::int_(0))
        core::raise(PyExc_ValueError,
                    py::str(std::string(what) + " must be > 0, got ") + py::str(value));
}

// "<what> must be >= <minimum>, got <value>" for a value below the minimum (a NaN passes); a
// TypeError naming the argument for anything but a real number.
inline void require_at_least(py::handle value, py::handle minimum, const char* what) {
    core::require_real(value, what);
    if (value < minimum)
        core::raise(PyExc_ValueError, py::str(std::string(what) + " must be >= ") +
                                          py::str(minimum) + py::str(", got ") + py::str(value));
}

// The desk class its module defines, kept for the base constructor's `super()` as a method's
// `__class__` cell keeps it. Each desk module is a library of its own with one desk (and hidden
// symbols), so one slot per library.
inline py::object& desk_class() {
    static py::object& cls = *new py::object;  // never destroyed: outlives no interpreter use
    return cls;
}

// `super(cls, self).__init__(name=..., dimension=..., grid_spec=...)` with the desk's class: the
// base builder's constructor, reached through the method resolution order so that a subclass
// mixing in other classes still initialises them cooperatively.
inline void init_base(py::handle self, py::handle name, py::handle dimension,
                      py::handle grid_spec) {
    core::builtin("super")(desk_class(), self)
        .attr("__init__")(py::arg("name") = name, py::arg("dimension") = dimension,
                          py::arg("grid_spec") = grid_spec);
}

// `self.<name> = value` and `return self`: what a setter does once its value has passed.
inline py::object store(py::object self, const char* name, py::handle value) {
    py::setattr(self, name, value);
    return self;
}

// Setters, each returning the desk.
inline py::object set_thickness(py::object self, py::object thickness) {
    require_positive(thickness, "thickness");
    return store(self, "thickness", thickness);
}

inline py::object set_density(py::object self, py::object density) {
    require_positive(density, "density");
    return store(self, "density", density);
}

inline py::object set_pressure(py::object self, py::object pressure) {
    return store(self, "pressure", pressure);
}

inline py::object set_order_at_least(py::object self, py::object order, py::handle minimum) {
    require_at_least(order, minimum, "order");
    return store(self, "order", order);
}

// The constructor steps of the structural desks after their base: E and nu unchecked, the order,
// the loads at zero (`zero_loads`, in order), then thickness and density. Every step goes
// through the object, so a subclass's setter is the one that runs.
inline void init_structure(py::object self, py::handle E, py::handle nu, py::handle order,
                           py::handle thickness, py::handle density, const py::dict& zero_loads) {
    self.attr("E") = E;
    self.attr("nu") = nu;
    self.attr("set_order")(order);
    for (auto [load, zero] : zero_loads) py::setattr(self, load, zero);
    self.attr("set_thickness")(thickness);
    self.attr("set_density")(density);
}

}  // namespace vantle::facades
