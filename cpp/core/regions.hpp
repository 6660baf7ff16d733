// How the model records hold region references: an index within a region kind or a mesh region
// name is one region; anything else is a collection of them, kept as a tuple.
#pragma once

#include <string>
#include <string_view>

#include "core/interop.hpp"
#include "core/numbers.hpp"

namespace vantle::core {

// An index (bool counts, as an int; NumPy's integers are indices too) or a name: a single region
// rather than a collection.
inline bool is_single_region(py::handle region) {
    return PyLong_Check(region.ptr()) || PyUnicode_Check(region.ptr()) || is_integer(region);
}

// The regions as a tuple: one region as a one-item tuple, a tuple as it is, else its items.
inline py::object region_tuple(py::handle region) {
    if (is_single_region(region)) return py::make_tuple(region);
    return builtin("tuple")(region);
}

// A NumPy integer index as the host's int, so that the dictionary form stays plain JSON; any
// other reference as it is.
inline py::object host_index(py::handle region) {
    if (!PyLong_Check(region.ptr()) && is_integer(region))
        return py::int_(py::reinterpret_borrow<py::object>(region));
    return py::reinterpret_borrow<py::object>(region);
}

// What a record keeps after construction: a single region or a tuple (a list read from JSON
// text, or any other iterable, becomes a tuple), NumPy's integer indices as ints. What is neither
// (a float, None) is refused naming the field `what`, in the desks' words: the host said only
// "'float' object is not iterable".
inline py::object coerce_regions(py::handle region, const char* what) {
    if (is_single_region(region)) return host_index(region);
    if (!py::isinstance<py::iterable>(region))
        raise(PyExc_TypeError, py::str(std::string(what) +
                                       " must be a region's index or name, or a tuple of them, "
                                       "got ") +
                                   shown(region));
    py::list refs;
    for (py::handle ref : region) refs.append(host_index(ref));
    return py::tuple(refs);
}

// Region names become NGSolve region patterns here and nowhere else. NGSolve matches a pattern as
// a whole-text regular expression (std::regex), so each name is escaped and the names are joined
// with "|": the pattern selects exactly the named regions. The engine's matcher recurses per
// character and caps its states, so overlong names or patterns would crash or fail unreadably:
// they are refused up front.
inline constexpr size_t kMaxRegionNameLength = 1000;
inline constexpr size_t kMaxRegionPatternLength = 40000;

inline std::string escape_region_name(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (std::string_view("\\^$.*+?()[]{}|").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// The pattern of exactly the regions `names` (an iterable of texts); an empty iterable gives "".
inline py::str region_pattern(py::handle names) {
    std::string pattern;
    size_t count = 0;
    for (py::handle item : names) {
        std::string name = py::str(item).cast<std::string>();
        if (name.size() > kMaxRegionNameLength)
            throw py::value_error("Region name is longer than " +
                                  std::to_string(kMaxRegionNameLength) + " characters: " +
                                  py::repr(py::str(name.substr(0, 40))).cast<std::string>() +
                                  "...");
        if (count++) pattern += '|';
        pattern += escape_region_name(name);
        if (pattern.size() > kMaxRegionPatternLength)
            throw py::value_error("Too many region names for one region selection (over " +
                                  std::to_string(kMaxRegionPatternLength) +
                                  " characters of names)");
    }
    return py::str(pattern);
}

// The dictionary form: a single region as it stands, a collection as a new list.
inline py::object regions_for_dict(py::handle region) {
    if (is_single_region(region)) return py::reinterpret_borrow<py::object>(region);
    return builtin("list")(region);
}

// The end of a message about a point region a mesh lacks: the points it names, or how to name
// one. The mesh calls every vertex the geometry leaves unnamed 'default', which names no point
// one could choose, so it is no choice to offer.
inline py::str missing_point_hint(py::handle available, py::handle wanted) {
    py::set named = builtin("set")(available);
    named.attr("discard")(py::str("default"));
    if (!named.empty())
        return py::str("the geometry's named points: ") + py::repr(builtin("sorted")(named));
    return py::str("the geometry names no point; name a vertex in it, as "
                   "shape.vertices.Nearest((x, y, z)).name = {!r} (docs/guide/04-plates.md, "
                   "\"Point forces\", shows how)")
        .format(wanted);
}

}  // namespace vantle::core
