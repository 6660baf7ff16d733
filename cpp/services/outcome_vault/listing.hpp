// Listing and the lookups every reading operation shares: the format check, models, studies,
// and the row reader, which checks each row it reads against its checksum.
#pragma once

#include <string>
#include <vector>

#include "core/numbers.hpp"
#include "services/outcome_vault/checksums.hpp"
#include "services/outcome_vault/records.hpp"
#include "services/outcome_vault/results.hpp"
#include "services/outcome_vault/sealed_file.hpp"

namespace vantle::services::outcome_vault {

inline py::int_ check_format(py::object f, py::object path) {
    py::object a = attrs(f);
    py::object name = a.attr("get")("format");
    if (!py::isinstance<py::str>(name) || !name.equal(core::global("FORMAT_NAME"))) {
        // A file with vantle's marker or records is a result file whose header is damaged: its
        // record names the entry that changed.
        if (!has_records(f)) not_a_result_file(path);
        check_header_record(f, path);
        fail(PyExc_ValueError,
             format("{} is damaged: its \"format\" is {!r}, not vantle's", path, name));
    }
    py::object readable = core::global("READABLE_FORMAT_VERSIONS");
    py::object stored = a.attr("get")("format_version");
    if (stored.is_none())
        fail(PyExc_ValueError, format("{} is damaged: it has no \"format_version\"", path));
    // Versions count from 1: a version below that, or none at all, was written by no vantle and
    // is damage, not a format this vantle is too old for.
    if (!core::is_integer(stored))
        fail(PyExc_ValueError,
             format("{} is damaged: its \"format_version\" is {!r}, not a version number", path,
                    stored));
    py::int_ version(stored);
    if (version < py::int_(1))
        fail(PyExc_ValueError,
             format("{} is damaged: its \"format_version\" is {}, which no vantle writes; this "
                    "vantle reads versions {}",
                    path, version, py::list(readable)));
    if (!core::contains(readable, version))
        fail(PyExc_ValueError,
             format("{} has unsupported format version {}; this vantle reads versions {}", path,
                    version, py::list(readable)));
    check_header_record(f, path);
    return version;
}

inline py::list model_keys(py::object f) { return part_keys(f["models"], MODEL_RECORD); }

inline void refuse_found_part(py::str part);

inline py::object read_project(py::object f) {
    refuse_found_part(py::str(PROJECT_PART));
    check_project_record(f, f.attr("filename"));
    py::object text = attrs(f).attr("get")("project");
    if (text.is_none()) return py::none();
    return core::global("SimPortfolio").attr("from_json")(py::str(text));
}

// The keys (as their repr) of the models of the file's project; None where it has none, or one
// that does not read.
inline py::object project_models(py::object f) {
    try {
        py::object project = read_project(f);
        if (project.is_none()) return project;
        py::list keys;
        for (py::handle key : project.attr("list_models")()) keys.append(py::repr(key));
        return keys;
    } catch (py::error_already_set& err) {
        if (!tells_of_file(err)) throw;
        return py::none();
    }
}

inline bool is_group(py::handle node) {
    return core::is_instance(node, core::global("h5py").attr("Group"));
}

// The file's "meshes" group, or None where it is gone (its link name damaged, or removed) or is
// no group (replaced by a dataset).
inline py::object meshes_group(py::handle f) {
    py::object group = f.attr("get")("meshes");
    return is_group(group) ? group : py::none();
}

// What a file whose "meshes" group is lost (meshes_group, or one that cannot be listed) holds of
// each mesh a model is on: the check names that mesh damaged with this fault, and the models'
// setups and studies still read.
constexpr const char* MESHES_LOST =
    "the file's \"meshes\" group cannot be read (its name or structure is damaged, or it was "
    "removed or replaced)";

inline py::str lost_mesh(py::handle mesh_key, py::handle path) {
    return format("{} is damaged: {}", mesh_label(mesh_key, path), MESHES_LOST);
}

// Rows are copied over the whole coefficient vector, so a row of another length or kind would
// be broadcast or truncated silently: such a row is refused. `columns` is the row length, or -1
// when the values are not rows at all.
inline void check_rows(const SpaceShape& space, py::object columns, py::object dtype,
                       py::object where) {
    std::string kind = py::str(dtype.attr("kind"));
    if ((kind == "f" || kind == "c") && SpaceShape{columns, kind == "c"} == space) return;
    fail(PyExc_ValueError, format("{} holds rows of {} {} values, but the function space has "
                                  "ndof={}, complex={}",
                                  where, columns, dtype, space.ndof, py::bool_(space.is_complex)));
}

inline void check_rows(py::object fes, py::object columns, py::object dtype, py::object where) {
    check_rows(SpaceShape::of_space(fes), columns, dtype, where);
}

// The length of the rows of an array of `row_dims` dimensions (2 for a table of rows, 1 for one
// row), or -1.
inline py::object row_length(py::object shape, size_t row_dims) {
    if (py::len(shape) != row_dims) return py::int_(-1);
    return shape[py::int_(row_dims - 1)];
}

// The stored rows of `vectors` must be real or complex values of one row per step of the space
// `space` (the model's, as stored or rebuilt).
inline void check_stored_rows(const SpaceShape& space, py::handle vectors) {
    check_rows(space, row_length(vectors.attr("shape"), 2), vectors.attr("dtype"),
               format("{} in {}", vectors.attr("name"), vectors.attr("file").attr("filename")));
}

[[noreturn]] inline void missing_mesh(py::handle model_key, py::handle path, py::handle mesh_key) {
    fail(PyExc_ValueError,
         format("Model {!r} in {} refers to a missing mesh {!r}", model_key, path, mesh_key));
}

// The fault the check of a file's parts found in the part `part` of the file the running read
// reads (keys.hpp names the parts), or None where it found none there.
inline py::object found_fault(py::str part) {
    const Damage* damage = reading_damage;
    if (!damage) return py::none();
    std::string name = part;
    for (size_t i = 0; i < damage->damaged.size(); ++i)
        if (damage->damaged[i] == name) return py::str(damage->faults[i]);
    return py::none();
}

// The fault of the first mesh that the check of the file the running read reads found lost with
// the file's "meshes" group, or None.
inline py::object lost_meshes_fault() {
    const Damage* damage = reading_damage;
    if (!damage) return py::none();
    for (const std::string& fault : damage->faults)
        if (fault.ends_with(MESHES_LOST)) return py::str(fault);
    return py::none();
}

// Refuses a read of the part `part` where the check found it damaged, with the fault found,
// before HDF5 reads any of it.
inline void refuse_found_part(py::str part) {
    py::object fault = found_fault(part);
    if (!fault.is_none()) fail(PyExc_ValueError, py::str(fault));
}

// The key of the model whose groups `groups` (from _model_groups) are.
inline py::object model_key_of(py::handle groups) {
    return key_of(py::str(groups.attr("model").attr("name")).attr("split")("/")[py::int_(2)]);
}

// The "studies" group of a model's groups, where the check of a file's parts could read it;
// where it could not, its fault is the read's refusal, and the model's own reads (its setup, its
// mesh and space) need not take it.
inline py::object studies_of(py::handle groups) {
    py::object studies = groups.attr("studies");
    if (studies.is_none()) refuse_found_part(studies_part(model_key_of(groups)));
    return studies;
}

// Refuses a read of the study `study_key` of the "studies" group `studies` where the check found
// it damaged, before HDF5 opens its group (which it may not be able to).
inline void refuse_found_study(py::handle studies, py::handle study_key) {
    if (!reading_damage) return;
    py::object model = key_of(py::str(studies.attr("name")).attr("split")("/")[py::int_(2)]);
    refuse_found_part(study_part(study_key, model));
}

inline py::object model_groups(py::object cls, py::object f, py::object path,
                               py::object model_key) {
    py::list keys = cls.attr("_model_keys")(f);
    if (model_key.is_none()) {
        if (keys.size() != 1)
            fail(PyExc_ValueError,
                 format("{} holds models {}; pass model_key", path, key_list(keys)));
        model_key = keys[0];
    }
    if (!keys.contains(model_key))
        fail(PyExc_KeyError,
             format("No model {!r} in {}; models: {}", model_key, path, key_list(keys)));
    py::object model;
    try {
        model = f["models"][key_name(model_key)];
        check_model_record(model, path);
    } catch (py::error_already_set& err) {
        // What HDF5 raises on a model the check found damaged is told as the check found it.
        if (err.matches(PyExc_Exception)) refuse_found_part(model_part(model_key));
        throw;
    }
    py::object studies = py::none();
    if (found_fault(studies_part(model_key)).is_none()) studies = model["studies"];
    return core::global("_ModelGroups")(py::arg("model") = model, py::arg("studies") = studies);
}

inline py::object study_group(py::object studies, py::object key, py::object path) {
    refuse_found_study(studies, key);
    py::str name = key_name(key);
    if (!studies.contains(name))
        fail(PyExc_KeyError, format("No study {!r} in {}; studies: {}", key, path,
                                    key_list(part_keys(studies, STUDY_RECORD))));
    return studies[name];
}

// The per-step datasets of a study of `kind`.
inline std::vector<const char*> kind_datasets(Kind kind) {
    if (kind == Kind::Static) return {"residual_norms"};
    if (kind == Kind::Modal) return {"eigenvalues"};
    return {"frequencies", "residual_norms"};
}

// Deflate inflates its input by at most this factor.
constexpr double DEFLATE_MAX_RATIO = 1032;

// A dataset's declared values must fit in the bytes the file stores for it: a damaged file can
// declare any size (an unwritten dataset stores nothing), and reading would allocate all of it
// first.
inline void check_stored_size(py::handle group, const char* name) {
    py::object dataset = group[name];
    double declared = dataset.attr("size").cast<double>() *
                      dataset.attr("dtype").attr("itemsize").cast<double>();
    py::object storage = dataset.attr("id").attr("get_storage_size")();
    double stored = storage.cast<double>();
    double file = dataset.attr("file").attr("id").attr("get_filesize")().cast<double>();
    double holds = dataset.attr("compression").is_none() ? stored : stored * DEFLATE_MAX_RATIO;
    if (declared > holds || stored > file)
        fail(PyExc_ValueError,
             format("{} is damaged: its \"{}\" declare {} values, more than the {} bytes stored "
                    "for them can hold",
                    study_label(group), name, dataset.attr("size"), storage));
}

// A study's rows must be as many as its per-step values (one for a static study), and every
// row must have been written: a damaged file may declare any number of unwritten rows, which
// would otherwise all be read (and, when loading, each made a grid function). Checked on the
// datasets' shapes, chunk index and stored sizes, before any row is read.
inline void check_row_count(py::handle group, Kind kind) {
    py::object vectors = group["vectors"];
    if (py::len(vectors.attr("shape")) != 2) return;  // not rows at all: refused where read
    long rows = as_long(vectors.attr("shape")[py::int_(0)]);
    auto entries = [&](const char* name) {
        py::object shape = group[name].attr("shape");
        return py::len(shape) == 1 ? as_long(shape[py::int_(0)]) : -1;
    };
    if (kind == Kind::Static) {
        long norms = entries("residual_norms");
        if (rows != 1 || norms != 1)
            fail(PyExc_ValueError, format("{} is damaged: a static study has one row of vectors "
                                          "and one residual norm, but it declares {} and {}",
                                          study_label(group), rows, norms));
    } else if (kind == Kind::Modal) {
        long eigenvalues = entries("eigenvalues");
        if (rows != eigenvalues)
            fail(PyExc_ValueError,
                 format("{} is damaged: its vectors declare {} rows for {} eigenvalues",
                        study_label(group), rows, eigenvalues));
    } else {
        long frequencies = entries("frequencies"), norms = entries("residual_norms");
        if (rows != frequencies || rows != norms)
            fail(PyExc_ValueError, format("{} is damaged: its vectors declare {} rows for {} "
                                          "frequencies and {} residual norms",
                                          study_label(group), rows, frequencies, norms));
    }
    // Every chunk (one per row, as the vault writes them) is written with its rows.
    py::object chunks = vectors.attr("chunks");
    if (!chunks.is_none() && rows > 0) {
        long columns = as_long(vectors.attr("shape")[py::int_(1)]);
        long per_row = as_long(chunks[py::int_(0)]), per_column = as_long(chunks[py::int_(1)]);
        long expected =
            ((rows + per_row - 1) / per_row) * ((columns + per_column - 1) / per_column);
        long written = as_long(vectors.attr("id").attr("get_num_chunks")());
        if (written != expected)
            fail(PyExc_ValueError, format("{} is damaged: its vectors declare {} rows, of which "
                                          "{} were written",
                                          study_label(group), rows, written * per_row));
    }
    check_stored_size(group, "vectors");
    for (const char* name : kind_datasets(kind)) check_stored_size(group, name);
}

inline Kind stored_kind_of(py::handle group) {
    return stored_kind(core::global("StudyType")(attrs(group)["result_type"]));
}

// Rows stored as the vault writes them (one chunk per row, deflate the only filter) are read as
// their compressed chunks and inflated in several threads (zlib releases the GIL), where HDF5
// would inflate one after the other; each row is checked against its checksum in its thread.
constexpr long FILTER_DEFLATE = 1;  // H5Z_FILTER_DEFLATE

inline bool rows_in_deflated_chunks(py::handle dataset) {
    py::object shape = dataset.attr("shape");
    py::object chunks = dataset.attr("chunks");
    if (py::len(shape) != 2 || chunks.is_none() ||
        !chunks.equal(py::make_tuple(1, shape[py::int_(1)])))
        return false;
    py::object plist = dataset.attr("id").attr("get_create_plist")();
    return as_long(plist.attr("get_nfilters")()) == 1 &&
           as_long(plist.attr("get_filter")(0)[py::int_(0)]) == FILTER_DEFLATE;
}

// `rows` (an index, or an empty tuple for all) of `dataset` read by HDF5. A chunk that does not
// inflate (damage in its compressed bytes) is refused as damage, naming the study and the file,
// as a row that does not match its checksum is: HDF5's own failure names neither.
inline py::object hdf5_rows(py::handle dataset, py::handle rows) {
    try {
        return dataset[rows];
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
    }
    py::str which = py::isinstance<py::tuple>(rows)
                        ? py::str("its vectors do not decompress")
                        : format("row {} of its vectors does not decompress", rows);
    fail(PyExc_ValueError, format("{} is damaged: {}", study_label(dataset.attr("parent")), which));
}

// Row `index` from its chunk; a chunk that does not inflate to one row is read by HDF5, whose
// refusal is the one reported.
inline py::object deflated_row(py::handle dataset, py::handle index, py::handle dtype,
                               long nbytes) {
    try {
        py::tuple chunk = dataset.attr("id").attr("read_direct_chunk")(py::make_tuple(index, 0));
        py::object values = chunk[1];
        bool whole = true;
        if ((as_long(chunk[0]) & 1) == 0) {  // bit 0 set: the filter was skipped
            // Never more than one row and a byte is inflated, whatever the chunk declares.
            py::object inflater = core::import_attr("zlib", "decompressobj")();
            values = inflater.attr("decompress")(values, nbytes + 1);
            whole = core::truthy(inflater.attr("eof"));
        }
        if (whole && long(py::len(values)) == nbytes) return np("frombuffer")(values, dtype);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
    }
    return hdf5_rows(dataset, index);
}

// Rows `indices` of a dataset in deflated chunks (rows_in_deflated_chunks), each inflated and
// checked against `digests` (from row_checksums) in its thread and handed to `put(j, row)` there.
template <class Put>
void inflate_rows(py::object dataset, py::list indices, py::object digests, Put put) {
    py::object dtype = dataset.attr("dtype");
    long nbytes = as_long(dataset.attr("shape")[py::int_(1)]) * as_long(dtype.attr("itemsize"));
    py::cpp_function read_one([=](py::int_ j) {
        py::object index = indices[j];
        py::object row = deflated_row(dataset, index, dtype, nbytes);
        if (!digests.is_none()) check_row(dataset, digests, index, row);
        put(j, row);
    });
    // A thread holds a chunk and the row inflated from it while it works and hands the row on
    // before it ends, so nothing waits: the threads alone take what is in flight.
    long threads = long(std::max(1LL, ROW_BYTES_IN_FLIGHT / std::max(1L, 2 * nbytes)));
    in_threads(read_one, long(indices.size()), [](long, py::object) {}, threads);
}

inline py::object read_rows(py::object dataset, py::object steps) {
    py::object digests = row_checksums(dataset);
    if (!rows_in_deflated_chunks(dataset)) {
        if (steps.is_none()) {
            py::object rows = hdf5_rows(dataset, py::tuple());
            if (!digests.is_none()) {
                long i = 0;
                for (py::handle row : rows) check_row(dataset, digests, py::int_(i++), row);
            }
            return rows;
        }
        py::list indices = steps_of(steps, dataset.attr("shape")[py::int_(0)]);
        if (indices.empty()) return dataset[py::slice(0, 0, 1)];
        py::list rows;
        for (py::handle index : indices) {
            py::object row = hdf5_rows(dataset, index);  // one chunk per read
            if (!digests.is_none()) check_row(dataset, digests, index, row);
            rows.append(row);
        }
        return np("stack")(rows);
    }
    py::object shape = dataset.attr("shape");
    py::object n = shape[py::int_(0)];
    py::list indices = steps.is_none() ? py::list(core::builtin("range")(n)) : steps_of(steps, n);
    py::object out = np("empty")(py::make_tuple(py::len(indices), shape[py::int_(1)]),
                                 dataset.attr("dtype"));
    inflate_rows(dataset, indices, digests, [out](py::int_ j, py::object row) { out[j] = row; });
    return out;
}

inline py::object read_project_attr(py::object self, py::object path) {
    return with_file(path, [&](py::object f) {
        self.attr("_check_format")(f, path);
        return self.attr("_read_project")(f);
    });
}

// The (part, fault) pairs of the damaged parts of the file this thread reads ("study 'modes' of
// model 'plate'" and its fault), none for an intact file.
inline py::list damaged_parts() {
    py::list parts;
    if (const Damage* damage = reading_damage)
        for (size_t i = 0; i < damage->damaged.size(); ++i)
            parts.append(py::make_tuple(damage->damaged[i], damage->faults[i]));
    return parts;
}

// A listing of a file with damaged parts names them, beside the intact ones it lists.
inline void warn_of_damage(py::handle path) {
    const Damage* damage = reading_damage;
    if (!damage) return;
    py::dict extra;
    extra[DAMAGED_PARTS] = damaged_parts();
    core::global("logger").attr("warning")(
        format("{} has changed since vantle saved it: {}", path, damage_told(path, *damage)),
        py::arg("extra") = extra);
}

// Refuses the study `group` of a file with damaged parts where the check found it damaged (or
// could not list its model's studies), with the fault found, before HDF5 reads any of it: the
// check ends at a study's first fault, so what follows it was read by no child.
inline void refuse_found_damage(py::handle group) {
    if (!reading_damage) return;
    py::list names = py::str(group.attr("name")).attr("split")("/");
    if (names.size() != 5) return;
    py::object model = key_of(names[2]);
    for (py::str part : {study_part(key_of(names[4]), model), studies_part(model)})
        refuse_found_part(part);
}

inline py::object list_models(py::object self, py::object path) {
    return with_file(path, [&](py::object f) {
        self.attr("_check_format")(f, path);
        warn_of_damage(path);
        return self.attr("_model_keys")(f);
    });
}

inline py::object list_meshes(py::object self, py::object path) {
    return with_file(path, [&](py::object f) {
        self.attr("_check_format")(f, path);
        warn_of_damage(path);
        // Lost meshes are named by the warning, as damaged studies are left out of list_studies.
        if (!lost_meshes_fault().is_none()) return py::list();
        return part_keys(f["meshes"], MESH_RECORD);
    });
}

inline py::object read_model_setup(py::object self, py::object path, py::object model_key) {
    auto& s = state();
    return with_file(path, [&](py::object f) {
        self.attr("_check_format")(f, path);
        py::object model = self.attr("_model_groups")(f, path, model_key).attr("model");
        check_model_text(model, path);
        py::object sim_deck =
            core::global("SimDeck").attr("from_dict")(s.json_loads(attrs(model)["sim_deck"]));
        return py::make_tuple(sim_deck, py::str(attrs(model)["mesh"]));
    });
}

// list_studies, and where `damaged` is given, the damaged parts of the file as this very read
// found them: what a reader of the listing learns of the studies it leaves out whatever the
// logging set-up does with the warning.
inline py::object studies_listing(py::object self, py::object path, py::object model_key,
                                  py::list* damaged) {
    auto& s = state();
    return with_file(path, [&](py::object f) {
        self.attr("_check_format")(f, path);
        py::object groups = self.attr("_model_groups")(f, path, model_key);
        py::object studies = studies_of(groups);
        warn_of_damage(path);
        py::dict out;
        for (py::handle name : part_names(studies, STUDY_RECORD)) {
            // A study the check found damaged is named by the warning, and HDF5 reads none of it.
            if (!found_fault(study_part(shown_key(name), model_key_of(groups))).is_none()) continue;
            py::object group = studies[name];
            try {
                check_study_record(group);
                py::object study =
                    core::global("Study").attr("from_dict")(s.json_loads(attrs(group)["study"]));
                py::object type = core::global("StudyType")(attrs(group)["result_type"]);
                // The number of steps reported is one a reader can read (the export goes by it).
                check_row_count(group, stored_kind(type));
                py::object steps = group["vectors"].attr("shape")[py::int_(0)];
                out[key_of(name)] = core::global("StoredStudyInfo")(study, type, py::int_(steps));
            } catch (py::error_already_set& err) {
                // In a file with damaged parts, a damaged study is named by the warning and left
                // out, so that the listing lists the intact ones.
                if (!reading_damage || !err.matches(PyExc_ValueError)) throw;
            }
        }
        if (damaged) *damaged = damaged_parts();
        return out;
    });
}

inline py::object list_studies(py::object self, py::object path, py::object model_key) {
    return studies_listing(self, path, model_key, nullptr);
}

inline py::object studies_and_damage(py::object self, py::object path, py::object model_key) {
    py::list damaged;
    py::object listing = studies_listing(self, path, model_key, &damaged);
    return py::make_tuple(listing, damaged);
}

inline py::object read_vectors(py::object self, py::object path, py::object key,
                               py::object steps, py::object model_key) {
    return with_file(path, [&](py::object f) {
        self.attr("_check_format")(f, path);
        py::object studies = studies_of(self.attr("_model_groups")(f, path, model_key));
        py::object group = self.attr("_study_group")(studies, key, path);
        refuse_found_damage(group);
        check_study_record(group);
        check_row_count(group, stored_kind_of(group));
        return self.attr("_read_rows")(group["vectors"], steps);
    });
}

}  // namespace vantle::services::outcome_vault
