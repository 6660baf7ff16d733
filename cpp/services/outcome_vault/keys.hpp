// Keys of meshes, models and studies as single HDF5 names, and step selections as row indices.
#pragma once

#include "services/outcome_vault/common.hpp"

namespace vantle::services::outcome_vault {

inline py::str encode_key(py::object key) {
    if (!py::isinstance<py::str>(key) || py::len(key) == 0)
        fail(PyExc_ValueError, format("Invalid key {!r}: use a non-empty string", key));
    // HDF5 ends a name at NUL: such a key would be stored cut short, under another key's name.
    if (key.contains(py::str("\0", 1)))
        fail(PyExc_ValueError,
             format("Invalid key {!r}: a key cannot hold the NUL character", key));
    py::object name = key.attr("replace")("%", "%25").attr("replace")("/", "%2F");
    if (name.equal(py::str(".")) || name.equal(py::str("..")))
        name = name.attr("replace")(".", "%2E");
    return py::str(name);
}

inline py::str decode_key(py::object name) {
    py::object dots = name.attr("replace")("%2E", ".");
    return dots.attr("replace")("%2F", "/").attr("replace")("%25", "%");
}

inline py::list decoded_names(py::handle group) {
    py::list keys;
    for (py::handle name : group) keys.append(key_of(name));
    return keys;
}

inline py::list encoded_keys(py::handle mapping) {
    py::list names;
    for (py::handle key : mapping) names.append(key_name(key));
    return names;
}

// Integers compared and reduced as the host does, so any integer (also a NumPy one) works.
inline py::list step_indices(py::object steps, py::object n) {
    py::int_ count(n);
    py::object negative = count.attr("__neg__")();
    py::list out;
    for (py::handle step : steps) {
        py::object index = core::import_attr("operator", "index")(step);
        if (index < negative || !(index < count))
            fail(PyExc_IndexError,
                 format("Step {} out of range for a study with {} step(s)", index, count));
        out.append(index.attr("__mod__")(count));
    }
    return out;
}

// "Study 'static' of model 'plate' in results.h5": a study named for a person.
inline py::str study_label(py::handle study_key, py::handle model_key, py::handle path) {
    return format("Study {!r} of model {!r} in {}", study_key, model_key, path);
}

inline py::str study_label(py::handle group) {
    py::list parts = py::str(group.attr("name")).attr("split")("/");
    py::object path = group.attr("file").attr("filename");
    if (parts.size() == 5) return study_label(key_of(parts[4]), key_of(parts[2]), path);
    return format("{} in {}", group.attr("name"), path);
}

// The parts of a file as the check of a damaged file's parts names them: "study 'modes' of model
// 'plate'", and "the studies of model 'plate'" where they cannot be listed.
inline py::str study_part(py::handle study_key, py::handle model_key) {
    return format("study {!r} of model {!r}", study_key, model_key);
}

// The key of a stored name, or the name itself where a damaged one is no key the vault writes.
inline py::object shown_key(py::handle name) {
    try {
        return key_of(name);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        return py::reinterpret_borrow<py::object>(name);
    }
}

inline py::str mesh_part(py::handle mesh_key) { return format("mesh {!r}", mesh_key); }

inline py::str model_part(py::handle model_key) { return format("model {!r}", model_key); }

constexpr const char* PROJECT_PART = "the file's project";
constexpr const char* ATTRIBUTES_PART = "the file's attributes";

inline py::str studies_part(py::handle model_key) {
    return format("the studies of model {!r}", model_key);
}

}  // namespace vantle::services::outcome_vault
