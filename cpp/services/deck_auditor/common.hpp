// What every unit of the model validation shares: the service class and the enumerations as
// the module imports them, the few record questions every check asks, and the text of
// messages.
#pragma once

#include <initializer_list>

#include "core/interop.hpp"

namespace vantle::services::deck_auditor {

namespace py = pybind11;
namespace core = vantle::core;

inline py::object auditor() {
    return core::global("DeckAuditor");
}

inline py::object member(const char* enumeration, const char* name) {
    return core::global(enumeration).attr(name);
}

inline bool is_type(py::handle bc, const char* type) {
    return core::py_equal(bc.attr("bc_type"), member("EdgeLawType", type));
}

inline bool is_product(py::handle space) {
    return core::py_equal(space.attr("space_type"), member("FunctionSpaceType", "PRODUCT"));
}

inline bool is_vector_space(py::handle space) {
    return core::py_equal(space.attr("space_type"), member("FunctionSpaceType", "VECTOR_H1"));
}

// ---------------------------------------------------------------------------------------------
// Message text: pieces are joined by the host, so any region name (a lone surrogate from JSON
// text included) shows exactly as its repr or str does.

inline py::str quoted(py::handle value) {
    return py::repr(value);
}

inline py::str plain(py::handle value) {
    return py::str(value);
}

inline py::str text(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle piece : pieces) parts.append(piece);
    return py::str("").attr("join")(parts);
}

inline py::str lit(const char* s) {
    return py::str(s);
}

// The sorted names of a set in the host's list display: "['a', 'b']", "[]" when empty.
inline py::str listing(py::handle names) {
    return quoted(core::builtin("sorted")(names));
}

// A condition's regions as messages show them: its region names joined by "|", quoted. Built from
// the names themselves, not from the condition's NGSolve pattern, whose names are escaped and
// length-checked for the mesh: a message quotes what the user wrote.
inline py::str shown_regions(py::handle bc, py::handle mesh_dim);

inline void extend(py::list& errors, py::handle more) {
    for (py::handle message : more) errors.append(message);
}

inline bool is_text(py::handle value) {
    return PyUnicode_Check(value.ptr());
}

// A vector must be a sized sequence (not a text) before its length can be compared.
inline bool is_vector(py::handle value) {
    return !is_text(value) && !PyBytes_Check(value.ptr()) && py::hasattr(value, "__len__") &&
           py::hasattr(value, "__iter__");
}

inline bool is_int(py::handle value) {
    return PyLong_Check(value.ptr());
}

// `0 <= index < count` for an integer index; a truth value is a slip, not index 0 or 1.
inline bool names_component(py::handle index, py::handle count) {
    if (!is_int(index) || PyBool_Check(index.ptr())) return false;
    py::object i = py::reinterpret_borrow<py::object>(index);
    return i >= py::int_(0) && i < py::reinterpret_borrow<py::object>(count);
}

}  // namespace vantle::services::deck_auditor
