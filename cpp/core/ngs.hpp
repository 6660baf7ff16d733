// Readable access to NGSolve's Python API from C++.
//
// NGSolve is driven through its Python objects (py::object), never through its C++ libraries:
// a wheel's C++ ABI changes with every release, its Python API does not. pybind11's py::object
// has + - * / and their in-place forms; use pow() below for powers and .equal() for equality.
#pragma once

#include "core/interop.hpp"

namespace vantle::ngs {

namespace py = pybind11;

// The cached `ngsolve` module of the calling extension module.
inline const py::object& module() {
    return VANTLE_CACHED(py::object(py::module_::import("ngsolve")));
}
inline py::object attr(const char* name) { return module().attr(name); }

// `ngs::call("H1", mesh, py::arg("order") = 2)`: any callable of the ngsolve namespace.
template <class... Args>
py::object call(const char* name, Args&&... args) {
    return module().attr(name)(std::forward<Args>(args)...);
}

// Spaces and forms
template <class... Args> py::object H1(Args&&... a) { return call("H1", std::forward<Args>(a)...); }
template <class... Args> py::object VectorH1(Args&&... a) { return call("VectorH1", std::forward<Args>(a)...); }
template <class... Args> py::object HCurl(Args&&... a) { return call("HCurl", std::forward<Args>(a)...); }
template <class... Args> py::object FESpace(Args&&... a) { return call("FESpace", std::forward<Args>(a)...); }
template <class... Args> py::object GridFunction(Args&&... a) { return call("GridFunction", std::forward<Args>(a)...); }
template <class... Args> py::object BilinearForm(Args&&... a) { return call("BilinearForm", std::forward<Args>(a)...); }
template <class... Args> py::object LinearForm(Args&&... a) { return call("LinearForm", std::forward<Args>(a)...); }
template <class... Args> py::object CF(Args&&... a) { return call("CoefficientFunction", std::forward<Args>(a)...); }

// Measures: dx(), ds(py::arg("definedon") = region), dx(py::arg("element_boundary") = true)
template <class... Args> py::object dx(Args&&... a) { return call("dx", std::forward<Args>(a)...); }
template <class... Args> py::object ds(Args&&... a) { return call("ds", std::forward<Args>(a)...); }

// Differential operators and algebra
inline py::object grad(py::handle u) { return call("grad", u); }
inline py::object div(py::handle u) { return call("div", u); }
inline py::object curl(py::handle u) { return call("curl", u); }
inline py::object Trace(py::handle u) { return u.attr("Trace")(); }
inline py::object InnerProduct(py::handle a, py::handle b) { return call("InnerProduct", a, b); }
inline py::object Norm(py::handle a) { return call("Norm", a); }
inline py::object sqrt(py::handle a) { return call("sqrt", a); }
inline py::object Id(int n) { return call("Id", n); }
inline py::object specialcf(const char* name, py::handle arg) {
    return attr("specialcf").attr(name)(arg);
}
inline py::object pow(py::handle a, py::handle b) { return a.attr("__pow__")(b); }
inline py::object pow(py::handle a, double b) { return a.attr("__pow__")(py::float_(b)); }

// Coordinates
inline py::object x() { return attr("x"); }
inline py::object y() { return attr("y"); }
inline py::object z() { return attr("z"); }

// Regions: mesh.Materials / Boundaries / BBoundaries / BBBoundaries of a regular expression.
inline py::object region(py::handle mesh, int codim, py::handle pattern) {
    static const char* names[] = {"Materials", "Boundaries", "BBoundaries", "BBBoundaries"};
    return mesh.attr(names[codim < 0 || codim > 3 ? 1 : codim])(pattern);
}

}  // namespace vantle::ngs
