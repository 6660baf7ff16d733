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
#include <string_view>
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
// `entries` names the entries to check ("sim_deck"), or those not to check ("-sim_deck"); empty,
// all of them.
inline py::object record_fault(py::handle node, const RecordKind& kind, py::handle key,
                               std::string_view entries = {}) {
    bool recorded = has_records(node.attr("file"));
    py::object stored = stored_checksum(node, RECORD_CHECKSUM);
    if (stored.is_none()) {
        if (!recorded) return py::none();
        return py::str("it has no checksum of its record, which every part of its file has");
    }
    if (!recorded)
        return py::str("it has the checksum of a record, but the file's header has none");
    std::vector<RecordEntry> all = entries_of(kind);
    if (py::len(stored) != all.size() * HEX_DIGEST)
        return py::str("the checksum of its record is not one vantle writes");
    bool except = entries.starts_with('-');
    if (except) entries.remove_prefix(1);
    for (size_t i = 0; i < all.size(); ++i) {
        bool named = !entries.empty() && all[i].name && entries == all[i].name;
        if (!entries.empty() && named == except) continue;
        py::object value = entry_value(node, all[i], key);
        py::object expected = stored[py::slice(i * HEX_DIGEST, (i + 1) * HEX_DIGEST, 1)];
        if (expected.equal(entry_digest(key, all[i], value))) continue;
        // An absent entry was there when the record was written: its attribute's name was
        // damaged or it was removed.
        if (value.is_none())
            return format("{} is missing, though its record holds it (the attribute's name is "
                          "damaged, or it was removed)",
                          entry_label(all[i]));
        return format("{} does not match the checksum of its record", entry_label(all[i]));
    }
    return py::none();
}

// Refuses the part `node` (stored under `key`, named `label` in messages) unless its record
// matches its checksum; a part of a file without records passes.
inline void check_record(py::handle node, const RecordKind& kind, py::handle key, py::str label,
                         std::string_view entries = {}) {
    py::object fault = record_fault(node, kind, key, entries);
    if (!fault.is_none()) fail(PyExc_ValueError, format("{} is damaged: {}", label, fault));
}

inline py::str mesh_label(py::handle key, py::handle path) {
    return format("Mesh {!r} in {}", key, path);
}

inline py::str model_label(py::handle key, py::handle path) {
    return format("Model {!r} in {}", key, path);
}

// The header's record is checked in two steps, as a model's is: what every read takes (the
// format, its version and marker, "ngsolve_version") in the format check, its "project" where
// that is read, so that a damaged project costs the project alone.
inline void check_header_record(py::handle f, py::handle path) {
    check_record(f, HEADER_RECORD, py::str(""), py::str(path), "-project");
}

inline void check_project_record(py::handle f, py::handle path) {
    check_record(f, HEADER_RECORD, py::str(""), py::str(path), "project");
}

// The key a part is stored under, from its HDF5 name.
inline py::object node_key(py::handle node) {
    py::list parts = py::str(node.attr("name")).attr("split")("/");
    return key_of(parts[parts.size() - 1]);
}

inline void check_study_record(py::handle group) {
    check_record(group, STUDY_RECORD, node_key(group), study_label(group));
}

// A model's record is checked in two steps: what every read of the model takes (its name, mesh
// key, DOF count and complexity) where it is looked up, its "sim_deck" where that is read, so
// that a damaged model text leaves its studies readable.
inline void check_model_record(py::handle model, py::handle path) {
    py::object key = node_key(model);
    check_record(model, MODEL_RECORD, key, model_label(key, path), "-sim_deck");
}

inline void check_model_text(py::handle model, py::handle path) {
    py::object key = node_key(model);
    check_record(model, MODEL_RECORD, key, model_label(key, path), "sim_deck");
}

// Whether the member `name` of `group` (vantle's "meshes" or "models", or a model's "studies")
// is one of vantle's parts of the kind `kind`, not a group the user added there with h5py (an
// addition, as attributes and datasets of one's own are): in a file with records, a part of
// vantle's carries its record or, where that was removed or its name damaged, an attribute or
// dataset of its kind's record (or, a model, its "studies"). A dataset is always taken as
// vantle's (a model or study retyped into one is damage, named), and so is a member HDF5 cannot
// open, or a link that is not a hard one, so that its damage is named.
inline bool vantle_part(py::handle group, py::handle name, const RecordKind& kind) {
    try {
        py::object link = group.attr("get")(name, py::arg("getlink") = true);
        if (!core::is_instance(link, core::import_attr("h5py", "HardLink"))) return true;
        py::object node = group[name];
        if (!core::is_instance(node, core::import_attr("h5py", "Group"))) return true;
        py::object a = attrs(node);
        if (a.contains(RECORD_CHECKSUM)) return true;
        for (const RecordEntry& entry : kind.entries) {
            if (!entry.dataset && a.contains(entry.name)) return true;
            if (entry.dataset && node.contains(entry.dataset)) return true;
        }
        return &kind == &MODEL_RECORD && node.contains("studies");
    } catch (py::error_already_set& err) {
        if (!tells_of_file(err)) throw;
        return true;
    }
}

// The HDF5 names of vantle's parts of the kind `kind` in `group` (vantle_part); every member in a
// file without records.
inline py::list part_names(py::handle group, const RecordKind& kind) {
    py::list names;
    bool recorded = has_records(group.attr("file"));
    for (py::handle name : group)
        if (!recorded || vantle_part(group, name, kind)) names.append(name);
    return names;
}

// Whether `group` holds a part of vantle's of the kind `kind` under the name `name`.
inline bool holds_part(py::handle group, py::handle name, const RecordKind& kind) {
    if (!group.contains(name)) return false;
    return !has_records(group.attr("file")) || vantle_part(group, name, kind);
}

// The keys of vantle's parts of the kind `kind` in `group`.
inline py::list part_keys(py::handle group, const RecordKind& kind) {
    py::list keys;
    for (py::handle name : part_names(group, kind)) keys.append(key_of(name));
    return keys;
}

inline void seal_record(py::handle node, const RecordKind& kind, py::handle key) {
    attrs(node)[RECORD_CHECKSUM] = record_checksum(node, kind, key);
}

// The records of the studies `keys` of a "studies" group.
inline void seal_studies(py::handle studies, py::handle keys) {
    for (py::handle key : keys) seal_record(studies[key_name(key)], STUDY_RECORD, key);
}

// The parts a file holds by their HDF5 names: {"meshes": [mesh names], "models": {model name:
// [study names]}}, vantle's parts only (part_names); a model's studies are None where HDF5 cannot
// list them.
inline py::dict held_parts(py::handle f) {
    py::dict held, models;
    py::list meshes;
    py::object mesh_group = f.attr("get")("meshes"), model_group = f.attr("get")("models");
    if (!mesh_group.is_none()) meshes = part_names(mesh_group, MESH_RECORD);
    if (!model_group.is_none())
        for (py::handle name : part_names(model_group, MODEL_RECORD)) {
            // A model whose studies HDF5 cannot list (damaged) holds studies that cannot be told.
            try {
                py::object studies = model_group[name].attr("get")("studies");
                models[name] = studies.is_none() ? py::list() : part_names(studies, STUDY_RECORD);
            } catch (py::error_already_set& err) {
                if (!tells_of_file(err)) throw;
                models[name] = py::none();
            }
        }
    held["meshes"] = meshes;
    held["models"] = models;
    return held;
}

// The record of the parts a file was saved with: the root attribute "saved_parts", the JSON text
// of held_parts, written by a save and rewritten by an append and by accept_changes. The file's
// digest covers it, and a part deleted from the file (with h5py, say) leaves it listing the part:
// that is how a read names what was removed, and how accept_changes knows which models to drop
// from the stored project (a project may list models a save was not given, which no file
// holds). Files saved before it have none (nor do older vantle versions read it).
constexpr const char* SAVED_PARTS = "saved_parts";

inline void write_saved_parts(py::handle f) {
    attrs(f)[SAVED_PARTS] = state().json_dumps(held_parts(f));
}

// The record of the parts `f` was saved with, as held_parts gives them; None where the file has
// none, and False where the attribute is not such a record (damaged).
inline py::object saved_parts(py::handle f) {
    py::object text = attrs(f).attr("get")(SAVED_PARTS);
    if (text.is_none()) return text;
    auto texts = [](py::handle list) {
        if (!py::isinstance<py::list>(list)) return false;
        for (py::handle item : list)
            if (!py::isinstance<py::str>(item)) return false;
        return true;
    };
    try {
        py::object record = state().json_loads(py::str(text));
        if (py::isinstance<py::dict>(record) && py::len(record) == 2 &&
            record.contains("meshes") && record.contains("models") && texts(record["meshes"]) &&
            py::isinstance<py::dict>(record["models"])) {
            bool whole = true;
            for (auto item : py::dict(record["models"])) whole = whole && texts(item.second);
            if (whole) return record;
        }
    } catch (py::error_already_set& err) {
        if (!tells_of_file(err)) throw;
    }
    return py::bool_(false);
}

// The studies `saved` (a record of the parts saved) lists of the models `held` (held_parts) still
// holds that they no longer hold: {stored model name: [stored study names]}.
inline py::dict studies_removed(py::dict saved, py::dict held) {
    py::dict removed;
    py::dict held_models = held["models"];
    for (auto item : py::dict(saved["models"])) {
        if (!held_models.contains(item.first) || held_models[item.first].is_none()) continue;
        py::object kept = held_models[item.first];
        py::list gone;
        for (py::handle study : item.second)
            if (!kept.contains(study)) gone.append(study);
        if (!gone.empty()) removed[item.first] = gone;
    }
    return removed;
}

// Whether the record of the parts, where a file with records holds none, was written by the
// vantle that saved it: its header names this version, which writes the record, so the record's
// name was damaged or the record removed ("missing"); else an older version saved it, which wrote
// none ("none").
inline const char* absent_parts_record(py::handle f) {
    py::object saved_by = attrs(f).attr("get")("vantle_version");
    py::object running = core::global("_vantle_version")();
    bool ours = py::isinstance<py::str>(saved_by) && saved_by.equal(running) &&
                !running.equal(py::str("unknown"));
    return ours ? "missing" : "none";
}

// Reads every attribute of the file's root, their list first, as accept_changes rewrites them.
// h5py's `attrs.get` takes an attribute HDF5 cannot read (its stored message damaged) for one
// that is absent, so the reads, which look attributes up by name, would not see such damage to
// the record of the parts or to an attribute of the user's own; every lookup of an absent name
// and every write of the root's attributes fails on it. An attribute of a type h5py has no NumPy
// form for (its TypeError: another program's, HDF5 reads it) is no damage.
inline void read_root_attributes(py::handle f) {
    py::object a = attrs(f);
    for (py::handle name : py::list(a.attr("keys")())) {
        try {
            py::object value = a[name];
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_TypeError)) throw;
        }
    }
}

// What `held` (held_parts) lacks of `saved` (a record of the parts saved), as messages name it:
// "model 'disc' and its 2 studies", "study 'modes' of model 'plate'", "mesh 'ring'".
inline py::list removed_parts(py::dict saved, py::dict held) {
    py::list removed;
    py::dict held_models = held["models"], studies_gone = studies_removed(saved, held);
    for (auto item : py::dict(saved["models"])) {
        py::object model = shown_key(item.first);
        size_t studies = py::len(item.second);
        if (!held_models.contains(item.first)) {
            removed.append(studies == 0 ? model_part(model)
                                        : format("{} and its {} stud{}", model_part(model),
                                                 studies, studies == 1 ? "y" : "ies"));
            continue;
        }
        if (!studies_gone.contains(item.first)) continue;
        for (py::handle study : studies_gone[item.first])
            removed.append(study_part(shown_key(study), model));
    }
    py::list held_meshes = held["meshes"];
    for (py::handle mesh : saved["meshes"])
        if (!held_meshes.contains(mesh)) removed.append(mesh_part(shown_key(mesh)));
    return removed;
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
    write_saved_parts(f);
}

}  // namespace vantle::services::outcome_vault
