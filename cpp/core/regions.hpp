// How the model records hold region references: an index within a region kind or a mesh region
// name is one region; anything else is a collection of them, kept as a tuple.
#pragma once

#include "core/interop.hpp"

namespace vantle::core {

// An index (bool counts, as an int) or a name: a single region rather than a collection.
inline bool is_single_region(py::handle region) {
    return PyLong_Check(region.ptr()) || PyUnicode_Check(region.ptr());
}

// The regions as a tuple: one region as a one-item tuple, a tuple as it is, else its items.
inline py::object region_tuple(py::handle region) {
    if (is_single_region(region)) return py::make_tuple(region);
    return builtin("tuple")(region);
}

// What a record keeps after construction: a single region or a tuple (a list read from JSON
// text, or any other iterable, becomes a tuple).
inline py::object coerce_regions(py::handle region) {
    if (is_single_region(region) || PyTuple_Check(region.ptr()))
        return py::reinterpret_borrow<py::object>(region);
    return builtin("tuple")(region);
}

// The dictionary form: a single region as it stands, a collection as a new list.
inline py::object regions_for_dict(py::handle region) {
    if (is_single_region(region)) return py::reinterpret_borrow<py::object>(region);
    return builtin("list")(region);
}

}  // namespace vantle::core
