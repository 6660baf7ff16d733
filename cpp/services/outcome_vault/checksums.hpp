// Checksums of stored bytes. Netgen's parser crashes or hangs on a mesh stream with one changed
// byte that still has the shape of a mesh stream, so every mesh stream carries the SHA-256 of
// its bytes (attribute "sha256" of its dataset), every row of "vectors" its own (attribute
// "sha256_rows": the hex digests of the rows, in row order, so that reading one row checks one
// row) and each per-step dataset ("eigenvalues", "frequencies", "residual_norms") the digest of
// its values ("sha256"). Files written before the checksums have none and are read unchecked.
#pragma once

#include "services/outcome_vault/keys.hpp"

namespace vantle::services::outcome_vault {

constexpr long HEX_DIGEST = 64;

inline py::str sha256_hex(py::handle data) { return state().sha256(data).attr("hexdigest")(); }

// The digest of an array of values (a row) over its little-endian bytes, whatever the host's
// byte order.
inline py::str values_digest(py::handle row) {
    py::object array = np("ascontiguousarray")(row);
    py::object little = array.attr("dtype").attr("newbyteorder")("<");
    return sha256_hex(array.attr("astype")(little, py::arg("copy") = false));
}

inline py::str row_digests(py::handle rows) {
    py::list digests;
    for (py::handle row : rows) digests.append(values_digest(row));
    return py::str("").attr("join")(digests);
}

// The stored text of a checksum attribute, or None for a file written without one.
inline py::object stored_checksum(py::handle node, const char* name) {
    py::object value = attrs(node).attr("get")(name);
    return value.is_none() ? value : py::str(value);
}

inline void check_mesh_stream(py::handle dataset, py::handle data, py::handle key,
                              py::handle path) {
    py::object expected = stored_checksum(dataset, "sha256");
    if (expected.is_none() || expected.equal(sha256_hex(data))) return;
    fail(PyExc_ValueError,
         format("Mesh {!r} in {} is damaged: its stream does not match its checksum, so it is "
                "not read",
                key, path));
}

// The row checksums of a "vectors" dataset, refused unless there is one for each declared row
// (checked before any row is read), or None when the file has none.
inline py::object row_checksums(py::handle vectors) {
    py::object digests = stored_checksum(vectors, "sha256_rows");
    if (digests.is_none()) return digests;
    py::object shape = vectors.attr("shape");
    long rows = py::len(shape) == 2 ? as_long(shape[py::int_(0)]) : -1;
    long held = long(py::len(digests));
    if (rows < 0 || held != rows * HEX_DIGEST)
        fail(PyExc_ValueError,
             format("{} is damaged: its vectors have the shape {}, but checksums of {} rows",
                    study_label(vectors.attr("parent")), shape, held / HEX_DIGEST));
    return digests;
}

inline void check_row(py::handle vectors, py::handle digests, py::handle index, py::handle row) {
    long i = as_long(index);
    py::object expected = digests[py::slice(i * HEX_DIGEST, (i + 1) * HEX_DIGEST, 1)];
    if (expected.equal(values_digest(row))) return;
    fail(PyExc_ValueError,
         format("{} is damaged: row {} of its vectors does not match its checksum",
                study_label(vectors.attr("parent")), index));
}

// The whole of a study's per-step dataset `name`, checked against its checksum.
inline py::object checked_values(py::handle group, const char* name) {
    py::object dataset = group[name];
    py::object values = dataset[py::tuple()];
    py::object expected = stored_checksum(dataset, "sha256");
    if (expected.is_none() || expected.equal(values_digest(values))) return values;
    fail(PyExc_ValueError, format("{} is damaged: its \"{}\" do not match their checksum",
                                  study_label(group), name));
}

}  // namespace vantle::services::outcome_vault
