// Accepting a file changed on purpose after vantle saved it (opened with h5py in "a" mode to add
// an attribute, say): its digest no longer matches, so every read refuses it. `accept_changes`
// opens the file once and has what vantle reads of those very bytes checked by HDF5 and Netgen in
// a child process (where a damaged file can only end the child), then writes the digest of the
// same bytes into a copy made in the file's folder, which replaces the file there only while the
// path still names that file in that folder: the bytes after the user block stay as they are
// (but where the file's record of the parts it was saved with no longer lists what it holds: the
// copy's record is rewritten, and the models it lists that are gone are dropped from its stored
// project), and a path that names another file or folder by then leaves every file as it was.
#pragma once

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "services/outcome_vault/atomic_file.hpp"
#include "services/outcome_vault/listing.hpp"
#include "services/outcome_vault/meshes.hpp"
#include "services/outcome_vault/staged_file.hpp"
#include "services/outcome_vault/writer_lock.hpp"

namespace vantle::services::outcome_vault {

// The most bytes of rows the check holds at once.
constexpr long long CHECK_ROWS_BYTES = 8 * DIGEST_BLOCK;

// Every row of a study's vectors read as a load reads them (inflated, and checked against its
// checksum), a batch of rows at a time: the check holds at most CHECK_ROWS_BYTES of rows, however
// large the file.
inline void read_every_row(py::object vectors) {
    py::object shape = vectors.attr("shape");
    if (py::len(shape) != 2) {
        read_rows(vectors, py::none());  // not rows at all: as a read of all of them goes
        return;
    }
    long rows = as_long(shape[py::int_(0)]);
    long long row_bytes =
        as_long(shape[py::int_(1)]) * as_long(vectors.attr("dtype").attr("itemsize"));
    long batch = long(std::max(1LL, CHECK_ROWS_BYTES / std::max(1LL, row_bytes)));
    for (long first = 0; first < rows; first += batch)
        read_rows(vectors, core::builtin("range")(first, std::min(rows, first + batch)));
}

// Whether a failure during the check is one of the vault's own refusals: those name the file (a
// ValueError or KeyError), or are the mesh reader's ("Refusing to load ..."). What HDF5, the JSON
// decoder or an enumeration raise names neither the part nor the file.
inline bool told_by_vault(py::error_already_set& err, py::handle path) {
    py::str text(err.value());
    if (err.matches(state().UnpicklingError))
        return core::truthy(text.attr("startswith")("Refusing to load"));
    py::handle type = py::type::of(err.value());
    if (!type.is(py::handle(PyExc_ValueError)) && !type.is(py::handle(PyExc_KeyError)))
        return false;
    return core::truthy(text.attr("__contains__")(py::str(path)));
}

// What a check says of a file's root attributes that HDF5 cannot read (read_root_attributes).
constexpr const char* ATTRIBUTES_DAMAGED =
    "HDF5 cannot read its attributes (one of them is damaged where it is stored)";

// Runs one step of the check on the part `label` names; a failure of the host's or a
// dependency's there is told in vantle's words, "{label} is damaged: {what}".
template <class Step>
void in_vantle_words(py::handle path, py::handle label, const char* what, Step&& step) {
    try {
        step();
    } catch (py::error_already_set& err) {
        if (!tells_of_file(err) || told_by_vault(err, path)) throw;
        fail(PyExc_ValueError, format("{} is damaged: {}", label, what));
    }
}

// The member `name` of a group, refused in vantle's words where it is missing.
inline py::object member(py::handle group, const char* name, py::handle label) {
    if (!group.contains(name))
        fail(PyExc_ValueError, format("{} is damaged: it has no \"{}\"", label, name));
    return group[name];
}

// The names of the fields of vantle's records (the dataclasses of its loaded modules). A key
// of another record's kind is one the format knows, though the reader of this record leaves it
// out (`Study("modes", StudyType.MODAL)` stores a static study's settings, whose keys a modal
// study's reader drops); a damaged name is none of them.
inline py::set field_names() {
    py::object is_dataclass = core::import_attr("dataclasses", "is_dataclass");
    py::object fields = core::import_attr("dataclasses", "fields");
    py::set names;
    py::list modules(core::import_attr("sys", "modules").attr("items")());
    for (py::handle item : modules) {
        py::str name(item[py::int_(0)]);
        if (!core::truthy(name.attr("startswith")("vantle."))) continue;
        for (py::handle value : py::dict(core::builtin("vars")(item[py::int_(1)])).attr("values")())
            if (py::isinstance<py::type>(value) && core::truthy(is_dataclass(value)))
                for (py::handle field : fields(value)) names.add(field.attr("name"));
    }
    return names;
}

// The first key of `stored` (a record's dictionary as its JSON holds it) that `read` (what the
// reader made of it, as a dictionary again) lacks and that names no field of a record, as a path
// such as 'formulation.parameters.wave_spead', or None.
inline py::object unknown_key(py::handle stored, py::handle read, const std::string& at,
                              const py::set& known) {
    auto below = [&](const std::string& step) { return at.empty() ? step : at + step; };
    if (py::isinstance<py::dict>(stored) && py::isinstance<py::dict>(read)) {
        for (auto item : py::reinterpret_borrow<py::dict>(stored)) {
            std::string step = (at.empty() ? "" : ".") + py::str(item.first).cast<std::string>();
            if (!read.contains(item.first)) {
                if (known.contains(item.first)) continue;
                return py::str(below(step));
            }
            py::object found = unknown_key(item.second, read[item.first], below(step), known);
            if (!found.is_none()) return found;
        }
    } else if (py::isinstance<py::list>(stored) && py::isinstance<py::list>(read) &&
               py::len(stored) == py::len(read)) {
        for (size_t i = 0; i < py::len(stored); ++i) {
            std::string step = "[" + std::to_string(i) + "]";
            py::object found =
                unknown_key(stored[py::int_(i)], read[py::int_(i)], below(step), known);
            if (!found.is_none()) return found;
        }
    }
    return py::none();
}

// Reads the JSON text `text` of the attribute `name` of the part `label` names with `read` (text
// to a record), and refuses a key the record does not keep: a read would leave it out and take a
// default in its place (a damaged "formulation_type" read a Helmholtz model as a custom one).
// `as_text` gives the record's text again.
template <class Read, class AsText>
void check_json_record(py::handle label, const char* name, py::handle text, Read&& read,
                       AsText&& as_text) {
    auto& s = state();
    py::object stored = s.json_loads(text);
    py::object kept = s.json_loads(as_text(read(stored, text)));
    py::object key = unknown_key(stored, kept, "", field_names());
    if (key.is_none()) return;
    fail(PyExc_ValueError,
         format("{} holds a key this vantle does not know in its \"{}\": {!r} (a read would leave "
                "it out and take a default in its place)",
                label, name, key));
}

// The JSON text `name` of a model or study (its dictionary form, read by `cls.from_dict`).
inline void check_dict_text(py::handle node, const char* name, const char* cls, py::handle label) {
    py::object text = py::str(attrs(node)[name]);
    auto read = [cls](py::handle stored, py::handle) {
        return core::global(cls).attr("from_dict")(stored);
    };
    auto as_text = [](py::handle record) { return state().json_dumps(record.attr("to_dict")()); };
    check_json_record(label, name, text, read, as_text);
}

inline void check_project_text(py::handle f, py::handle path) {
    check_project_record(f, path);
    py::object text = attrs(f).attr("get")("project");
    if (text.is_none()) return;
    auto read = [](py::handle, py::handle stored_text) {
        return core::global("SimPortfolio").attr("from_json")(py::str(stored_text));
    };
    auto as_text = [](py::handle project) { return project.attr("to_json")(); };
    check_json_record(path, "project", py::str(text), read, as_text);
}

// One study as a load reads it: its record, text and result type, its rows' kind and length on
// the model's space `space` (when known), its declared rows and sizes, every row (inflated and
// matched with its checksum) and its per-step values.
inline void check_study(py::handle group, py::handle path, const std::optional<SpaceShape>& space) {
    py::str label = study_label(group);
    const char* unreadable = "it cannot be read as vantle writes it";
    in_vantle_words(path, label, unreadable, [&] { check_study_record(group); });
    in_vantle_words(path, label, "its \"study\" is not a study this vantle reads",
                    [&] { check_dict_text(group, "study", "Study", label); });
    Kind kind = Kind::Static;
    in_vantle_words(path, label, "its \"result_type\" is not a result type this vantle reads",
                    [&] { kind = stored_kind_of(group); });
    in_vantle_words(path, label, unreadable, [&] {
        py::object vectors = member(group, "vectors", label);
        for (const char* values : kind_datasets(kind)) member(group, values, label);
        if (kind == Kind::Modal) py::int_(attrs(group)["num_converged"]);
        if (space) check_stored_rows(*space, vectors);
        check_row_count(group, kind);
        read_every_row(vectors);
        for (const char* values : kind_datasets(kind)) checked_values(group, values);
    });
}

// One model as a load rebuilds it: its record and text (every key one this vantle knows), its
// mesh, and its function space rebuilt on that mesh with the stored DOF count and complexity.
inline void check_model(py::handle f, py::handle models, py::handle key, py::dict meshes,
                        py::handle path) {
    py::str label = model_label(key, path);
    py::object model;
    in_vantle_words(path, label, "it cannot be read as vantle writes it", [&] {
        model = models[key_name(key)];
        check_record(model, MODEL_RECORD, key, label);
    });
    in_vantle_words(path, label, "its \"sim_deck\" is not a model this vantle reads",
                    [&] { check_dict_text(model, "sim_deck", "SimDeck", label); });
    py::object mesh;
    std::optional<SpaceShape> space;
    in_vantle_words(path, label, "it cannot be read as vantle writes it", [&] {
        py::str mesh_key(attrs(model)["mesh"]);
        if (!meshes.contains(mesh_key)) missing_mesh(key, path, mesh_key);
        mesh = meshes[mesh_key];
        space = SpaceShape::of_model(model);
    });
    in_vantle_words(path, label, "its function space cannot be rebuilt from its \"sim_deck\"", [&] {
        core::global("OutcomeVault")().attr("_rebuild_model")(f, model, mesh, path);
    });
    py::object studies;
    in_vantle_words(path, label, "it cannot be read as vantle writes it",
                    [&] { studies = member(model, "studies", label); });
    py::list names;
    in_vantle_words(path, label, "its studies cannot be read as vantle writes them",
                    [&] { names = part_names(studies, STUDY_RECORD); });
    for (py::handle name : names) {
        // A study whose group HDF5 cannot open is that study's damage, as the reads name it.
        py::object group;
        in_vantle_words(path, study_label(shown_key(name), key, path),
                        "it cannot be read as vantle writes it", [&] { group = studies[name]; });
        check_study(group, path, space);
    }
}

// The file a check reads: the open file `fd` when given (under the name `path`), else `path`;
// through a MaskedFile where it holds global heap collections HDF5 would read without end.
inline py::object open_to_check(py::object path, py::object fd) {
    py::object h5file = h5py_file(path);
    py::object file = fd.is_none() ? core::builtin("open")(path, "rb", py::arg("buffering") = 0)
                                   : core::builtin("open")(fd, "rb", py::arg("buffering") = 0,
                                                           py::arg("closefd") = false);
    py::object number = file.attr("fileno")();
    std::vector<long long> hidden = endless_heaps(
        state_of(number).size,
        [number, path](long long at, long long n) { return read_at(number, at, n, path); });
    if (fd.is_none() && hidden.empty()) file.attr("close")();
    py::object opened;
    in_vantle_words(path, path, "HDF5 cannot open it (its structure is cut short or changed)", [&] {
        opened = fd.is_none() && hidden.empty()
                     ? h5file(path, "r")
                     : h5file(path, "r", py::arg("driver") = "fileobj",
                              py::arg("fileobj") = masked(file, hidden));
    });
    return opened;
}

// A refusal of one part of a file with records, marked as such for the host (check_in_child),
// which says whether the reads of the file still read the others.
template <class Check>
void keeping_the_rest(py::handle f, Check&& check) {
    try {
        check();
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ValueError) || !has_records(f)) throw;
        py::str told(err.value());
        bool part = false;
        for (const char* label : {"Mesh ", "Model ", "Study ", "/models/"})
            part = part || core::truthy(told.attr("startswith")(label));
        if (!part) throw;
        py::setattr(err.value(), ONE_PART_REFUSED, py::bool_(true));
        throw;
    }
}

// What accept_changes changes in the file `f` besides its digest: None where its record of the
// parts it was saved with lists what it holds (or it has no records), else the stored names of
// the models that record lists and the file no longer holds (a list, maybe empty). Found in the
// check's child, which reports it (check_in_child): the host opens the file with HDF5 only where
// there is something to rewrite, so an accept_changes with nothing to rewrite works where h5py
// can no longer be used (an exit handler that runs after h5py's own).
inline py::object parts_to_rewrite(py::object f) {
    if (!has_records(f)) return py::none();
    py::dict held_now = held_parts(f);
    py::object saved = saved_parts(f);
    py::list gone;
    if (py::isinstance<py::dict>(saved)) {
        if (saved.equal(held_now)) return py::none();
        py::dict models = held_now["models"];
        for (auto item : py::dict(saved["models"]))
            if (!models.contains(item.first)) gone.append(item.first);
    }
    return gone;
}

// Everything vantle reads of a file without its digest, as reading it would: the format and the
// header's record, every mesh (its record, checksum and Netgen's parse), every model (its
// record, text, mesh and space rebuilt), every study (check_study) and the project; a record's
// text with a key this vantle does not know is refused too. What HDF5 or a parser raises on a
// damaged part is told in vantle's words, naming the part and the file. Runs HDF5 on the file as
// it is: only in the child. Given `fd`, HDF5 reads that open file (under the name `path`, which
// messages show).
inline void check_contents(py::object path, py::object fd) {
    checking([&] { with_open(open_to_check(path, fd), [&](py::object f) {
        const char* unreadable = "it cannot be read as vantle writes it";
        py::object meshes, models;
        in_vantle_words(path, path, unreadable, [&] {
            check_format(f, path);
            meshes = member(f, "meshes", path);
            models = member(f, "models", path);
            if (!is_group(meshes))
                fail(PyExc_ValueError, format("{} is damaged: its \"meshes\" is no group", path));
        });
        in_vantle_words(path, path, "its \"project\" is not a project this vantle reads",
                        [&] { check_project_text(f, path); });
        // Every attribute of the root (the record of the parts among them, read here, where HDF5
        // may spin on it, before accept_changes reads it in the host), as the host's rewrite of
        // that record writes them: one HDF5 cannot read costs no part the reads read, as they
        // say.
        try {
            in_vantle_words(path, path, ATTRIBUTES_DAMAGED, [&] { read_root_attributes(f); });
        } catch (py::error_already_set& err) {
            if (err.matches(PyExc_ValueError))
                py::setattr(err.value(), ONE_PART_REFUSED, py::bool_(true));
            throw;
        }
        py::dict rebuilt;
        py::list mesh_names, model_names;
        in_vantle_words(path, path, unreadable, [&] {
            mesh_names = part_names(meshes, MESH_RECORD);
            model_names = model_keys(f);
        });
        keeping_the_rest(f, [&] {
            for (py::handle name : mesh_names) {
                py::object key = key_of(name);
                in_vantle_words(path, mesh_label(key, path), unreadable, [&] {
                    rebuilt[key] = read_mesh_dataset(meshes[name], key, path);
                });
            }
        });
        keeping_the_rest(f, [&] {
            for (py::handle key : model_names) check_model(f, models, key, rebuilt, path);
        });
        py::object rewrite;
        in_vantle_words(path, path, unreadable, [&] { rewrite = parts_to_rewrite(f); });
        py::dict report;
        report["rewrite"] = rewrite;
        core::builtin("print")(state().json_dumps(report), py::arg("flush") = true);
        return py::none();
    }); });
}

// What the reads of a file whose bytes do not match its digest can still read: each part is
// checked as check_contents checks it, but for Netgen's parse of a mesh and the rebuild of a
// space (a part whose checksums match holds the bytes saved), and a damaged part is noted rather
// than ending the check. Runs in the child (the host's HDF5 opens the file only once this walk
// over all of it has ended), and prints for its host a JSON object: "records" (whether the file
// has them; one without is refused whole, as before), "damaged" ([part, message] pairs),
// "intact" (parts), "on_mesh" (the mesh of each model whose record is intact) and "project" (the
// models of the file's project, or null), keys shown as their repr, for the advice. A file that
// HDF5 cannot open, whose header is damaged or that has no "models" is refused whole.
inline void check_parts(py::object path, py::object fd) {
    checking([&] { with_open(open_to_check(path, fd), [&](py::object f) {
        const char* unreadable = "it cannot be read as vantle writes it";
        py::dict report;
        py::list damaged, intact;
        bool records = false;
        in_vantle_words(path, path, unreadable, [&] { records = has_records(f); });
        report["records"] = py::bool_(records);
        // `whole`: a part of its own, named among the intact ones when it is.
        auto part = [&](py::str name, auto&& step, bool whole = true) {
            try {
                step();
                if (whole) intact.append(name);
                return true;
            } catch (py::error_already_set& err) {
                if (!tells_of_file(err)) throw;
                damaged.append(py::make_tuple(name, py::str(err.value())));
                return false;
            }
        };
        py::object meshes = py::none(), models;
        py::list mesh_names, model_names;
        py::object project = py::none();  // the keys of the project's models, where it reads
        if (records) {
            in_vantle_words(path, path, unreadable, [&] {
                check_format(f, path);
                models = member(f, "models", path);
                model_names = model_keys(f);
            });
            // The meshes' group lost costs the meshes alone (lost_mesh): the models' setups and
            // studies still read.
            meshes = meshes_group(f);
            try {
                if (!meshes.is_none()) mesh_names = part_names(meshes, MESH_RECORD);
            } catch (py::error_already_set& err) {
                if (!tells_of_file(err)) throw;
                meshes = py::none();
            }
            // A damaged project is a part of its own: the models read without it.
            part(py::str(PROJECT_PART), [&] { check_project_record(f, path); }, false);
            // So are the root's attributes, read as accept_changes' check reads them.
            part(
                py::str(ATTRIBUTES_PART),
                [&] {
                    in_vantle_words(path, path, ATTRIBUTES_DAMAGED,
                                    [&] { read_root_attributes(f); });
                },
                false);
            project = project_models(f);
        }
        py::list on_mesh;
        for (py::handle name : mesh_names) {
            py::object key = shown_key(name);
            part(mesh_part(key), [&] {
                in_vantle_words(path, mesh_label(key, path), unreadable,
                                [&] { checked_mesh_bytes(meshes[name], key, path); });
            });
        }
        for (py::handle key : model_names) {
            py::str label = model_label(key, path);
            py::object model, studies;
            std::optional<SpaceShape> space;
            // Its studies are reached while what every read takes of the model is intact; a
            // damaged "sim_deck" refuses only the reads of the model's setup.
            bool reachable = false;
            py::object mesh_key;
            part(model_part(key), [&] {
                in_vantle_words(path, label, unreadable, [&] {
                    model = models[key_name(key)];
                    check_model_record(model, path);
                    space = SpaceShape::of_model(model);
                    mesh_key = py::str(attrs(model)["mesh"]);
                    reachable = true;
                    check_model_text(model, path);
                });
                in_vantle_words(path, label, "its \"sim_deck\" is not a model this vantle reads",
                                [&] { check_dict_text(model, "sim_deck", "SimDeck", label); });
            });
            py::list names;
            if (!reachable) continue;
            on_mesh.append(py::make_tuple(py::repr(key), py::repr(mesh_key)));
            // A mesh the model refers to that the file does not hold (its dataset deleted, or its
            // name damaged, or the meshes' group lost) is a damaged part of its own: the model's
            // setup and studies read.
            py::str missing = mesh_part(mesh_key);
            bool noted = false;
            for (py::handle pair : damaged) noted = noted || missing.equal(pair[py::int_(0)]);
            if (!noted && meshes.is_none())
                part(missing, [&] { fail(PyExc_ValueError, lost_mesh(mesh_key, path)); });
            else if (!noted && !holds_part(meshes, key_name(mesh_key), MESH_RECORD))
                part(missing, [&] { missing_mesh(key, path, mesh_key); });
            bool listed = part(
                studies_part(key),
                [&] {
                    in_vantle_words(path, label, "its studies cannot be read as vantle writes them",
                                    [&] {
                                        studies = member(model, "studies", label);
                                        if (!is_group(studies))
                                            fail(PyExc_ValueError,
                                                 format("{} is damaged: its \"studies\" is no "
                                                        "group",
                                                        label));
                                        names = part_names(studies, STUDY_RECORD);
                                    });
                },
                false);
            if (!listed) continue;
            for (py::handle name : names)
                part(study_part(shown_key(name), key), [&] {
                    py::object group;
                    in_vantle_words(path, study_label(shown_key(name), key, path), unreadable,
                                    [&] { group = studies[name]; });
                    check_study(group, path, space);
                });
        }
        // The parts the file's record of the parts saved lists that it no longer holds.
        py::list removed;
        py::str parts_saved("none");
        if (records) {
            // A record HDF5 cannot read is damaged as one that does not parse is.
            py::object saved = py::bool_(false);
            const char* absent = "none";
            try {
                saved = saved_parts(f);
                if (saved.is_none()) absent = absent_parts_record(f);
                // A mesh a model refers to is a damaged part where it is gone, named there; so
                // are the studies of a model whose studies' group is damaged (gone, say).
                if (py::isinstance<py::dict>(saved))
                    for (py::handle text : removed_parts(saved, held_parts(f))) {
                        bool noted = false;
                        for (py::handle pair : damaged) noted = noted || text.equal(pair[py::int_(0)]);
                        for (py::handle key : model_names) {
                            bool lost = false;
                            for (py::handle pair : damaged)
                                lost = lost || studies_part(key).equal(pair[py::int_(0)]);
                            noted = noted ||
                                    (lost && core::truthy(text.attr("startswith")("study ")) &&
                                     core::truthy(text.attr("endswith")(
                                         format(" of model {!r}", key))));
                        }
                        if (!noted) removed.append(text);
                    }
            } catch (py::error_already_set& err) {
                if (!tells_of_file(err)) throw;
            }
            parts_saved = py::str(saved.is_none()                      ? absent
                                  : py::isinstance<py::dict>(saved) ? "whole"
                                                                    : "damaged");
        }
        report["damaged"] = damaged;
        report["intact"] = intact;
        report["on_mesh"] = on_mesh;
        report["project"] = project;
        report["removed"] = removed;
        report["parts_saved"] = parts_saved;
        core::builtin("print")(state().json_dumps(report), py::arg("flush") = true);
        return py::none();
    }); });
}

// The interpreter the check runs in (child_check.hpp). Where there is none, the file is not
// accepted: the check cannot run in this process, where a damaged file would end the host.
inline py::object check_interpreter(py::str shown) {
    py::object python = check_python();
    if (python.is_none())
        fail(PyExc_RuntimeError,
             format("{} is not accepted: {}; the file is left as it is, and the next call looks "
                    "for an interpreter again",
                    shown, no_interpreter()));
    return python;
}

// What a passed check's child reported as the parts to rewrite (its last line of output: what
// the check's imports print comes before it): None or a list of texts, else nothing (no
// report).
inline std::optional<py::object> reported_rewrite(py::str said) {
    py::list lines = said.attr("splitlines")();
    if (lines.empty()) return std::nullopt;
    py::object report;
    try {
        report = py::module_::import("json").attr("loads")(lines[py::int_(-1)]);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
    if (!py::isinstance<py::dict>(report) || py::len(report) != 1 ||
        !py::dict(report).contains("rewrite"))
        return std::nullopt;
    py::object rewrite = report["rewrite"];
    if (rewrite.is_none()) return rewrite;
    if (!py::isinstance<py::list>(rewrite)) return std::nullopt;
    for (py::handle name : rewrite)
        if (!py::isinstance<py::str>(name)) return std::nullopt;
    return rewrite;
}

// Runs the check of the open file `fd` (the file `shown` names) in a child process, which
// inherits that descriptor; a refusal, a child that crashes or never ends is a ValueError naming
// the file (a check that runs out of memory, or is ended from outside, is a RuntimeError). A refusal of one part says that the reads still read the others
// where they do (`parts_read()`, asked only then). A check that passed returns what its child
// reported of the record of the parts (parts_to_rewrite).
template <class PartsRead>
py::object check_in_child(py::handle fd, long long size, py::str shown, PartsRead&& parts_read) {
    int seconds = check_seconds(size, "_ACCEPT_CHECK_SECONDS");
    CheckRun run = run_check(check_interpreter(shown), "_check_contents", fd, shown, seconds);
    if (!run.in_time)
        fail(PyExc_ValueError, format("{} is not accepted: reading it did not end within {} s",
                                      shown, seconds));
    if (run.status == 0) {
        std::optional<py::object> rewrite = reported_rewrite(run.said);
        if (!rewrite) check_failed(shown, run);  // no report: it did not run through
        return *rewrite;
    }
    if (run.status == CHECK_REFUSED || run.status == CHECK_REFUSED_PART) {
        py::str told = core::truthy(run.said.attr("startswith")(shown))
                           ? run.said
                           : format("{} is not accepted: {}", shown, run.said);
        if (run.status == CHECK_REFUSED_PART && parts_read())
            told = format("{}; the reads still read the file's intact parts, and their "
                          "refusals name the calls that keep each of them",
                          told);
        fail(PyExc_ValueError, told);
    }
    if (run.status < 0 && !crashed(-run.status)) check_ended(shown, run);
    if (run.status == CHECK_OUT_OF_MEMORY) check_out_of_memory(shown);
    if (run.status < 0)
        fail(PyExc_ValueError, format("{} is not accepted: reading it ended the process that "
                                      "read it (signal {}), as damage in a file can",
                                      shown, -run.status));
    check_failed(shown, run);
}

// Copies the open file `source` (of `size` bytes) into `fd` with the user block of its current
// bytes, reading and hashing each block once.
inline void copy_sealed(py::handle source, long long size, py::handle fd, py::object path) {
    py::object handle = py::reinterpret_borrow<py::object>(source);
    write_all(fd, py::bytes(std::string(USER_BLOCK, '\0')));
    std::string digest = blocks_digest(
        size - USER_BLOCK,
        [handle, path](long long at, long long n) {
            return read_at(handle, USER_BLOCK + at, n, path);
        },
        [&](py::handle data) { write_all(fd, data); });
    os("lseek")(fd, 0, os("SEEK_SET"));
    write_all(fd, user_block(digest));
}

[[noreturn]] inline void moved_during_call(py::handle path) {
    fail(PyExc_ValueError,
         format("{} is not accepted: the path changed during the call (it no longer names the "
                "file that was checked, in the folder it was in), so every file is left as it was",
                path));
}

// The file accept_changes works on, open from start to end: its folder (after a symbolic link at
// the path is followed, as a save follows it) and the file in it, opened through the folder.
struct HeldFile {
    py::object path, target, folder_fd, fd;
    FileState state;
    // Whether the path, the folder's path and the name in the folder all still name this file
    // (a name that is gone names nothing).
    bool still_named() const {
        try {
            py::object file = os("fstat")(fd);
            py::object here = os("stat")(target.attr("name"), py::arg("dir_fd") = folder_fd,
                                         py::arg("follow_symlinks") = false);
            return core::same_file(os("stat")(target.attr("parent")), os("fstat")(folder_fd)) &&
                   core::same_file(here, file) && core::same_file(os("stat")(path), file);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_OSError)) throw;
            return false;
        }
    }
};

// Refuses to go on once the path no longer names the held file in its folder, or the file's
// state is no longer the one it was opened in (its bytes written; a change time that moved
// alone, while the path still names it, cannot be told from a write whose modification time
// was put back).
inline void refuse_unless_held(const HeldFile& held, py::str shown) {
    if (!held.still_named()) moved_during_call(shown);
    if (!(state_of(held.fd) == held.state)) changing_file(shown);
}

// Rewrites the record of the parts of `f` from what it holds, and drops the models `gone` (their
// stored names) from its stored project, and the studies the record lists of a model the file
// still holds that it no longer holds from that model's studies there (the models and studies a
// project lists that were never saved stay), its header's record sealed again.
inline void rewrite_parts(py::object f, py::list gone) {
    py::object saved = saved_parts(f);
    py::dict studies_gone =
        py::isinstance<py::dict>(saved) ? studies_removed(saved, held_parts(f)) : py::dict();
    write_saved_parts(f);
    py::object text = attrs(f).attr("get")("project");
    if ((gone.empty() && studies_gone.empty()) || text.is_none()) return;
    py::object project = core::global("SimPortfolio").attr("from_json")(py::str(text));
    py::dict models = project.attr("models"), studies = project.attr("studies");
    bool dropped = false;
    for (py::handle name : gone) {
        py::object key = key_of(name);  // the stored name's key
        if (!models.contains(key)) continue;
        models.attr("pop")(key);
        studies.attr("pop")(key, py::none());
        dropped = true;
    }
    for (auto item : studies_gone) {
        py::object key = key_of(item.first);
        if (!studies.contains(key)) continue;
        py::list names, kept;
        for (py::handle name : item.second) names.append(key_of(name));
        for (py::handle study : studies[key])
            if (!names.contains(study.attr("name"))) kept.append(study);
        if (py::len(kept) == py::len(studies[key])) continue;
        studies[key] = kept;
        dropped = true;
    }
    if (!dropped) return;
    attrs(f)["project"] = project.attr("to_json")();
    seal_record(f, HEADER_RECORD, py::str(""));
}

// The held file's bytes, sealed, into a temporary file in its folder, which replaces it there
// only while the file is as it was checked and the path still names it in that folder;
// otherwise the temporary file is removed and every file stays as it was. Every step goes
// through the folder's descriptor (its room asked of it too), and an OSError of a write names
// the path. `rewrite`: None, or the models rewrite_parts drops, whose record of its parts it
// rewrites in the copy.
inline void replace_sealed(const HeldFile& held, py::str shown, py::object rewrite) {
    py::object folder = held.target.attr("parent");
    remove_stale_temporaries(folder);
    require_space(folder, held.state.size, format("Saving {}", shown), held.folder_fd);
    py::object mode = core::import_attr("stat", "S_IMODE")(os("fstat")(held.fd).attr("st_mode"));
    // Made and later renamed through the folder's descriptor, beside the held file.
    auto [name, out] =
        locked_temporary(held.target, mode, format("{} is not accepted", shown), held.folder_fd);
    try {
        naming_path(shown, [&] {
            copy_sealed(held.fd, held.state.size, out, shown);
            if (!rewrite.is_none()) {
                auto staged = std::make_shared<StagedFile>(out, shown);
                try {
                    write_staged(staged, shown, "r+", py::dict(),
                                 [&](py::object f) { rewrite_parts(f, rewrite); });
                } catch (py::error_already_set& err) {
                    // What HDF5 raises on the copy's structure, in vantle's words; a failed
                    // write of the system's (its errno set) names the path as it is.
                    bool system = err.matches(PyExc_OSError) &&
                                  !py::getattr(err.value(), "errno", py::none()).is_none();
                    if (!tells_of_file(err) || system) throw;
                    fail(PyExc_ValueError,
                         format("{} is not accepted: {} is damaged: HDF5 cannot rewrite its "
                                "record of the parts it was saved with; the file is left as it is",
                                shown, shown));
                }
                seal_staged(out, file_size(out), py::list(), shown);
            }
            os("fsync")(out);
        });
        os("fchmod")(out, mode);  // the creation mode passed through the umask
        refuse_unless_held(held, shown);
        try {
            os("replace")(name, held.target.attr("name"), py::arg("src_dir_fd") = held.folder_fd,
                          py::arg("dst_dir_fd") = held.folder_fd);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_FileNotFoundError)) throw;
            moved_during_call(shown);  // the folder removed since it was checked
        }
    } catch (...) {
        discard_temporary(name, out, held.folder_fd);
        throw;
    }
    os("close")(out);
    // The rename is durable once the folder is; not every file system can sync a folder.
    try {
        os("fsync")(held.folder_fd);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
    }
}

// A file HDF5 cannot open at all (no superblock where it looks) is not handed to the check:
// a result file damaged at its start is refused as damage, anything else is no result file.
inline void refuse_without_superblock(const HeldFile& held, py::handle head, py::str shown) {
    if (starts_with(head, HDF5_SIGNATURE)) return;
    auto read = [&](long long offset, long long n) { return read_at(held.fd, offset, n, shown); };
    if (superblock_after_block(held.state.size, [&](long long at) { return read(at, 8); })) return;
    auto told = [&](py::str damage) {
        return format("{} is not accepted: it is {}", shown, damage);
    };
    refuse_without_signature(held.state.size, head, shown, read, told, true);
}

inline void accept_changes(py::object path) {
    refuse_file_object(path, "accept_changes");
    refuse_unless_regular(path);
    py::str shown(os("fsdecode")(path));
    HeldFile held;
    held.path = path;
    py::str refused = format("{} is not accepted", shown);
    held.target = save_target(state().Path(path), refused);
    WriterLock lock(held.target, refused, Writer::accepting);
    auto close_all = [&] {
        for (py::object* fd : {&held.fd, &held.folder_fd})
            if (*fd) os("close")(*fd);
    };
    try {
        // Not following a link, and not waiting on a FIFO, put there since the path was judged.
        int file_flags = os("O_RDONLY").cast<int>() | os("O_NOFOLLOW").cast<int>() |
                         os("O_NONBLOCK").cast<int>();
        try {
            held.folder_fd = os("dup")(lock.folder());  // the folder whose lock is held
            held.fd = os("open")(held.target.attr("name"), file_flags,
                                 py::arg("dir_fd") = held.folder_fd);
        } catch (py::error_already_set& err) {
            if (core::os_error_in(err, {ENOENT, ENOTDIR})) {  // the path's, not the bare name's
                py::object error = err.value(), type = py::type::of(error);
                core::raise(type, type(error.attr("errno"), error.attr("strerror"), shown));
            }
            if (!core::os_error_in(err, {ELOOP})) throw;
            moved_during_call(shown);  // a link put there since the path was followed
        }
        py::object mode = os("fstat")(held.fd).attr("st_mode");
        if (!core::truthy(core::import_attr("stat", "S_ISREG")(mode))) moved_during_call(shown);
        held.state = state_of(held.fd);
        if (!held.still_named()) moved_during_call(shown);  // a link retargeted while it waited
        py::object head = bytes_at(held.fd, 0, USER_BLOCK);
        refuse_without_superblock(held, head, shown);
        // The reads read the intact parts of a file whose digest fails, where its digest block is
        // whole and the check of its parts found some part damaged and some intact.
        auto parts_read = [&] {
            if (!sealed_header(head)) return false;
            try {
                auto damage = found_damage(held.path, held.fd, held.state);
                return !damage->damaged.empty() && !damage->intact.empty();
            } catch (py::error_already_set& err) {
                // A check that could not run says nothing of the file: raised as it is.
                if (!err.matches(PyExc_ValueError)) throw;
                return false;  // the reads refuse it too, as they say
            }
        };
        py::object rewrite = check_in_child(held.fd, held.state.size, shown, parts_read);
        // A file written before the digest is read as it is: there is no digest to write.
        if (!starts_with(head, HDF5_SIGNATURE)) {
            refuse_unless_held(held, shown);
            replace_sealed(held, shown, rewrite);
        }
    } catch (...) {
        close_all();
        throw;
    }
    close_all();
}

}  // namespace vantle::services::outcome_vault
