// Records: what a read relies on of each part of a file, under a checksum of its own. The file's
// digest guards its bytes only until a change is accepted, and meshes, rows and per-step values
// have checksums of their own; the model's text, a study's text and every attribute a read
// takes (a result type, "num_converged", the stored "ndof") need theirs too, or a damaged one is
// accepted and then read as another model or study. So each part carries the attribute
// "sha256_record": one hex SHA-256 per entry of its record (the entry's key, attribute and value
// as JSON text), in the order of its kind below, so that a mismatch names the entry:
//   the header (root): "format", "format_version", "format_marker", "ngsolve_version", "project";
//   a mesh: its name, "sha256" (of its stream);
//   a model: its name, "sim_deck", "mesh", "ndof", "is_complex";
//   a study: its name, "study", "result_type", "num_converged", and the checksums of its
//   datasets ("sha256_rows" of "vectors", "sha256" of "eigenvalues", "frequencies",
//   "residual_norms").
// An entry absent (a project not embedded, "num_converged" of a static study) is null in its
// record, so removing one is a change like any other; attributes and groups outside the records
// (added by another program) are not. A save writes the records last, of what its writers stored
// (a subclass's writers included); an append seals the studies it wrote.
//
// "format_marker" is vantle's own mark in the HDF5 data: the 19 bytes of the user block's magic
// line, which a plain HDF5 file holding the format's name as text does not hold by accident. It
// tells a result file whose user block is damaged from a plain file with a block of its own
// (sealed_file.hpp).
//
// Files saved before the records have none and are read as they were. A file with records has
// them on every part: one missing where its header has them, or present where the header has
// none, is damage, so that one damaged attribute name cannot switch the check off.
#pragma once

#include <string>
#include <vector>

#include "services/outcome_vault/checksums.hpp"
#include "services/outcome_vault/sealed_file.hpp"

namespace vantle::services::outcome_vault {

constexpr const char* RECORD_CHECKSUM = "sha256_record";
constexpr const char* MARKER_ATTRIBUTE = "format_marker";

// One entry of a record: an attribute of the part itself (`dataset` null) or the checksum of one
// of its datasets; both null is the part's own name.
struct RecordEntry {
    const char* dataset;
    const char* name;
};

struct RecordKind {
    bool named;  // whether the part's name (its key) is an entry
    std::vector<RecordEntry> entries;
};

inline const RecordKind HEADER_RECORD{false,
                                      {{nullptr, "format"},
                                       {nullptr, "format_version"},
                                       {nullptr, MARKER_ATTRIBUTE},
                                       {nullptr, "ngsolve_version"},
                                       {nullptr, "project"}}};
inline const RecordKind MESH_RECORD{true, {{nullptr, "sha256"}}};
inline const RecordKind MODEL_RECORD{
    true, {{nullptr, "sim_deck"}, {nullptr, "mesh"}, {nullptr, "ndof"}, {nullptr, "is_complex"}}};
inline const RecordKind STUDY_RECORD{true,
                                     {{nullptr, "study"},
                                      {nullptr, "result_type"},
                                      {nullptr, "num_converged"},
                                      {"vectors", "sha256_rows"},
                                      {"eigenvalues", "sha256"},
                                      {"frequencies", "sha256"},
                                      {"residual_norms", "sha256"}}};

// A stored value as its record holds it: text, a truth value and an integer as themselves
// (whatever width or NumPy type HDF5 gives them), bytes as hex, anything else as its repr, so
// that a value whose stored type changed does not match.
inline py::object record_value(py::handle value) {
    py::object held = py::reinterpret_borrow<py::object>(value);
    if (held.is_none() || py::isinstance<py::str>(held)) return held;
    if (py::isinstance<py::bool_>(held) || core::is_instance(held, np("bool_")))
        return py::bool_(core::truthy(held));
    if (core::is_instance(held, core::import_attr("numbers", "Integral"))) return py::int_(held);
    if (py::isinstance<py::bytes>(value)) return py::make_tuple("bytes", value.attr("hex")());
    return py::make_tuple("repr", py::repr(value));
}

// The value of `entry` in the part `node`, or None where it is absent.
inline py::object entry_value(py::handle node, const RecordEntry& entry, py::handle key) {
    if (!entry.name) return py::reinterpret_borrow<py::object>(key);
    py::object holder = py::reinterpret_borrow<py::object>(node);
    if (entry.dataset) {
        holder = node.attr("get")(entry.dataset);
        if (holder.is_none()) return holder;
    }
    return record_value(attrs(holder).attr("get")(entry.name));
}

inline py::str entry_digest(py::handle key, const RecordEntry& entry, py::handle value) {
    py::object text = state().json_dumps(py::make_tuple(
        key, entry.dataset ? py::object(py::str(entry.dataset)) : py::object(py::none()),
        entry.name ? py::object(py::str(entry.name)) : py::object(py::none()), value));
    return sha256_hex(text.attr("encode")("utf-8"));
}

inline std::vector<RecordEntry> entries_of(const RecordKind& kind) {
    std::vector<RecordEntry> entries;
    if (kind.named) entries.push_back({nullptr, nullptr});
    entries.insert(entries.end(), kind.entries.begin(), kind.entries.end());
    return entries;
}

inline py::str record_checksum(py::handle node, const RecordKind& kind, py::handle key) {
    py::list digests;
    for (const RecordEntry& entry : entries_of(kind))
        digests.append(entry_digest(key, entry, entry_value(node, entry, key)));
    return py::str("").attr("join")(digests);
}

// Whether the file's header says it carries records: its checksum or vantle's marker is there.
inline bool has_records(py::handle f) {
    py::object a = attrs(f);
    return a.contains(RECORD_CHECKSUM) || a.contains(MARKER_ATTRIBUTE);
}

// How a message names an entry of a record.
inline py::str entry_label(const RecordEntry& entry) {
    if (!entry.name) return py::str("its name");
    if (entry.dataset) return format("the checksum of its \"{}\"", entry.dataset);
    return format("its \"{}\"", entry.name);
}

// What is wrong with the record of the part `node` (stored under `key`): None where it matches
// its checksum (or the file has no records), else the fault, "its "sim_deck" does not match the
// checksum of its record".
inline py::object record_fault(py::handle node, const RecordKind& kind, py::handle key) {
    bool recorded = has_records(node.attr("file"));
    py::object stored = stored_checksum(node, RECORD_CHECKSUM);
    if (stored.is_none()) {
        if (!recorded) return py::none();
        return py::str("it has no checksum of its record, which every part of its file has");
    }
    if (!recorded)
        return py::str("it has the checksum of a record, but the file's header has none");
    std::vector<RecordEntry> entries = entries_of(kind);
    if (py::len(stored) != entries.size() * HEX_DIGEST)
        return py::str("the checksum of its record is not one vantle writes");
    for (size_t i = 0; i < entries.size(); ++i) {
        py::object value = entry_value(node, entries[i], key);
        py::object expected = stored[py::slice(i * HEX_DIGEST, (i + 1) * HEX_DIGEST, 1)];
        if (expected.equal(entry_digest(key, entries[i], value))) continue;
        // An absent entry is named as such: it was there when the record was written, or the
        // checksum itself is what changed.
        const char* absent = value.is_none() ? " (it has none)" : "";
        return format("{} does not match the checksum of its record{}", entry_label(entries[i]),
                      absent);
    }
    return py::none();
}

// Refuses the part `node` (stored under `key`, named `label` in messages) unless its record
// matches its checksum; a part of a file without records passes.
inline void check_record(py::handle node, const RecordKind& kind, py::handle key, py::str label) {
    py::object fault = record_fault(node, kind, key);
    if (!fault.is_none()) fail(PyExc_ValueError, format("{} is damaged: {}", label, fault));
}

inline py::str mesh_label(py::handle key, py::handle path) {
    return format("Mesh {!r} in {}", key, path);
}

inline py::str model_label(py::handle key, py::handle path) {
    return format("Model {!r} in {}", key, path);
}

inline void check_header_record(py::handle f, py::handle path) {
    check_record(f, HEADER_RECORD, py::str(""), py::str(path));
}

inline void check_study_record(py::handle group) {
    py::list parts = py::str(group.attr("name")).attr("split")("/");
    check_record(group, STUDY_RECORD, key_of(parts[parts.size() - 1]), study_label(group));
}

inline void seal_record(py::handle node, const RecordKind& kind, py::handle key) {
    attrs(node)[RECORD_CHECKSUM] = record_checksum(node, kind, key);
}

// The records of the studies `keys` of a "studies" group.
inline void seal_studies(py::handle studies, py::handle keys) {
    for (py::handle key : keys) seal_record(studies[key_name(key)], STUDY_RECORD, key);
}

// Marks a file just written as vantle's and writes the record of every part it holds.
inline void seal_records(py::handle f) {
    attrs(f)[MARKER_ATTRIBUTE] = np("bytes_")(bytes_of(DIGEST_MAGIC));
    py::object meshes = f.attr("get")("meshes"), models = f.attr("get")("models");
    if (!meshes.is_none())
        for (py::handle name : meshes) seal_record(meshes[name], MESH_RECORD, key_of(name));
    if (!models.is_none())
        for (py::handle name : models) {
            py::object model = models[name];
            seal_record(model, MODEL_RECORD, key_of(name));
            py::object studies = model.attr("get")("studies");
            if (!studies.is_none()) seal_studies(studies, decoded_names(studies));
        }
    seal_record(f, HEADER_RECORD, py::str(""));
}

// ---------------------------------------------------------------------------------------------
// The part whose record changed

// The first part of the open file `f` whose record does not match, told as "in model 'plate',
// its "sim_deck" does not match the checksum of its record" (a part whose record cannot be read
// as vantle writes it is told so), or None where every record matches or the file has none.
inline py::object changed_part(py::handle f) {
    auto told = [](py::str part, py::handle node, const RecordKind& kind,
                   py::handle key) -> py::object {
        py::object fault;
        try {
            fault = record_fault(node, kind, key);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_Exception)) throw;
            fault = py::str("it cannot be read as vantle writes it");
        }
        return fault.is_none() ? fault : format("in {}, {}", part, fault);
    };
    if (!has_records(f)) return py::none();
    py::object found = told(py::str("the file's header"), f, HEADER_RECORD, py::str(""));
    if (!found.is_none()) return found;
    py::object meshes = f.attr("get")("meshes"), models = f.attr("get")("models");
    if (!meshes.is_none())
        for (py::handle name : meshes) {
            py::object key = key_of(name);
            found = told(format("mesh {!r}", key), meshes[name], MESH_RECORD, key);
            if (!found.is_none()) return found;
        }
    if (models.is_none()) return py::none();
    for (py::handle name : models) {
        py::object key = key_of(name), model = models[name];
        found = told(format("model {!r}", key), model, MODEL_RECORD, key);
        if (!found.is_none()) return found;
        py::object studies = model.attr("get")("studies");
        if (studies.is_none()) continue;
        for (py::handle study : studies) {
            py::object study_key = key_of(study);
            found = told(format("study {!r} of model {!r}", study_key, key), studies[study],
                         STUDY_RECORD, study_key);
            if (!found.is_none()) return found;
        }
    }
    return py::none();
}

// Raises a ValueError telling the part of the open file `fd` (the file `path` names) whose record
// does not match (changed_part); a file that HDF5 cannot open or walk tells nothing. A read runs
// this in a child process once the file's bytes fail its digest (HDF5 may crash on them):
// accept_changes refuses such a change, so the read names the part instead of sending the user
// there.
inline void check_records(py::object path, py::object fd) {
    py::object told;
    try {
        py::object file = core::builtin("open")(fd, "rb", py::arg("buffering") = 0,
                                                py::arg("closefd") = false);
        py::object f = core::global("h5py").attr("File")(
            path, "r", py::arg("driver") = "fileobj", py::arg("fileobj") = file);
        told = with_open(f, [](py::object f) { return changed_part(f); });
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        return;
    }
    if (!told.is_none()) fail(PyExc_ValueError, told);
}

}  // namespace vantle::services::outcome_vault
