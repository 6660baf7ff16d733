// Writing: everything a file will hold is prepared (checked and serialised) before the file is
// opened; then the vault's writers `_write_header`, `_write_mesh`, `_write_model` and
// `_write_studies` are called through the instance, so that a subclass's override is what
// runs. A writer called during a save finds what the save prepared for the very objects it is
// given and writes that; called on its own (or with other objects) it prepares them itself.
#pragma once

#include <optional>
#include <vector>

#include "services/outcome_vault/atomic_file.hpp"
#include "services/outcome_vault/meshes.hpp"
#include "services/outcome_vault/records.hpp"
#include "services/outcome_vault/results.hpp"
#include "services/outcome_vault/sealed_file.hpp"
#include "services/outcome_vault/staged_file.hpp"
#include "services/outcome_vault/writer_lock.hpp"

namespace vantle::services::outcome_vault {

// ---------------------------------------------------------------------------------------------
// What is written, prepared

struct MeshContent {
    py::object key, mesh;
    py::bytes stream;
    py::str digest;
};

struct ModelContent {
    py::object sim_deck, fes, mesh_key, json;
    SpaceShape space;
};

struct StudyContent {
    py::object stored, vectors;  // the StoredStudy and its array, as handed in
    Kind kind;
    py::object json, type_value, norms, eigenvalues, frequencies, num_converged;
};

struct Prepared {
    py::object project, project_json;
    std::vector<MeshContent> meshes;
    std::vector<ModelContent> models;
    std::vector<StudyContent> studies;
};

// The saves running on this thread, innermost last.
inline std::vector<const Prepared*>& active_saves() {
    thread_local std::vector<const Prepared*> saves;
    return saves;
}

struct SaveScope {
    explicit SaveScope(const Prepared& prepared) { active_saves().push_back(&prepared); }
    ~SaveScope() { active_saves().pop_back(); }
    SaveScope(const SaveScope&) = delete;
    SaveScope& operator=(const SaveScope&) = delete;
};

// What the innermost save prepared that `match` accepts, or nullptr.
template <class T, class Match>
const T* prepared(std::vector<T> Prepared::*member, Match&& match) {
    if (active_saves().empty()) return nullptr;
    for (const T& item : active_saves().back()->*member)
        if (match(item)) return &item;
    return nullptr;
}

inline py::object float_array(py::object values) {
    return np("asarray")(values, py::arg("dtype") = np("float64"));
}

// The DOF vectors of a result's grid functions as the rows of a table, read in place: a save
// deflates each row straight from its grid function, so the rows are never copied into one
// array. `numpy.asarray` makes one array of them where one is wanted.
inline py::object result_vectors(py::object key, py::object result, py::object fes) {
    SpaceShape space = SpaceShape::of_space(fes);
    py::list rows;
    for (py::handle gf : core::global("_gridfunctions")(result)) {
        py::object values = gf.attr("vec").attr("FV")().attr("NumPy")();
        SpaceShape found{py::int_(py::len(values)),
                         core::truthy(gf.attr("space").attr("is_complex"))};
        if (!(found == space))
            fail(PyExc_ValueError,
                 format("Study {!r}: a result GridFunction does not live on the given function "
                        "space",
                        key));
        rows.append(values);
    }
    py::object table = core::builtin("object").attr("__new__")(core::global("_ResultRows"));
    table.attr("_rows") = rows;
    table.attr("shape") = py::make_tuple(py::len(rows), space.ndof);
    table.attr("dtype") = np("dtype")(space.is_complex ? "complex128" : "float64");
    table.attr("size") = py::int_(py::len(rows)) * space.ndof;
    table.attr("ndim") = 2;
    return table;
}

// One array of the rows (NumPy's __array__ protocol: a copy is always made).
inline py::object result_rows_array(py::object self, py::object dtype, py::object copy) {
    if (!copy.is_none() && !core::truthy(copy))
        fail(PyExc_ValueError,
             py::str("the rows of a result live in their grid functions: one array of them is a "
                     "copy"));
    py::list rows = self.attr("_rows");
    py::object out = np("empty")(self.attr("shape"),
                                 py::arg("dtype") = dtype.is_none() ? self.attr("dtype") : dtype);
    for (size_t i = 0; i < rows.size(); ++i) out[py::int_(i)] = rows[i];
    return out;
}

// A row by its index (the grid function's values, not a copy); any other key selects from one
// array of the rows.
inline py::object result_rows_item(py::object self, py::object key) {
    if (py::isinstance<py::int_>(key)) return self.attr("_rows")[key];
    return np("asarray")(self)[key];
}

// What `_write_studies` stores for one study. The per-step lists must have one entry per row:
// a result whose lists are longer or shorter would be paired wrongly when it is read back.
inline StudyContent study_content(py::object key, py::object stored, py::object vectors) {
    py::object result = stored.attr("result");
    py::object type = core::global("_result_type")(result);  // refuses a class it does not know
    StudyContent c{stored, vectors, result_kind(result), {}, type.attr("value"), {}, {}, {}, {}};
    long rows = as_long(vectors.attr("shape")[py::int_(0)]);
    py::object norm_or_nan = core::global("_norm_or_nan");
    if (c.kind == Kind::Static) {
        c.norms = float_array(py::make_tuple(norm_or_nan(result.attr("residual_norm"))));
    } else if (c.kind == Kind::Modal) {
        c.eigenvalues = float_array(result.attr("eigenvalues"));
        if (long(py::len(c.eigenvalues)) != rows)
            fail(PyExc_ValueError, format("Study {!r}: {} eigenvalues for {} eigenvectors", key,
                                          py::len(c.eigenvalues), rows));
        c.num_converged = result.attr("num_converged");
    } else {
        c.frequencies = float_array(result.attr("frequencies"));
        py::list norms;
        for (py::handle point : result.attr("results"))
            norms.append(norm_or_nan(point.attr("residual_norm")));
        c.norms = float_array(norms);
        if (long(py::len(c.frequencies)) != rows)
            fail(PyExc_ValueError, format("Study {!r}: {} frequencies for {} point results", key,
                                          py::len(c.frequencies), rows));
    }
    c.json = state().json_dumps(stored.attr("study").attr("to_dict")());
    return c;
}

inline std::vector<StudyContent> prepare_studies(py::object studies, py::object arrays) {
    std::vector<StudyContent> out;
    for (auto item : py::dict(core::builtin("dict")(studies.attr("items")()))) {
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        py::object stored = py::reinterpret_borrow<py::object>(item.second);
        py::object vectors = arrays[key];
        const StudyContent* ready = prepared(&Prepared::studies, [&](const StudyContent& c) {
            return c.stored.is(stored) && c.vectors.is(vectors);
        });
        out.push_back(ready ? *ready : study_content(key, stored, vectors));
    }
    return out;
}

// A mesh is stored whatever its geometry: one the reader refuses (an STL geometry) is still
// listed and its vectors read; only loading it fails, with the reader's refusal.
inline MeshContent mesh_content(py::object key, py::object mesh) {
    py::bytes stream = core::global("_mesh_to_bytes")(mesh);
    return {key, mesh, stream, sha256_hex(stream)};
}

inline ModelContent model_content(py::object sim_deck, py::object fes, py::object mesh_key) {
    py::object json = state().json_dumps(sim_deck.attr("to_dict")());
    return {sim_deck, fes, mesh_key, json, SpaceShape::of_space(fes)};
}

inline py::object project_json(py::object project) {
    return project.is_none() ? project : project.attr("to_json")();
}

// ---------------------------------------------------------------------------------------------
// The writers

// Netgen's version, or "unknown" when the package has none (only that absence is caught).
inline py::object netgen_version() {
    try {
        return core::global("netgen").attr("__version__");
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_AttributeError)) throw;
        return py::str("unknown");
    }
}

inline void write_header(py::object f, py::object project) {
    const Prepared* save = active_saves().empty() ? nullptr : active_saves().back();
    py::object text =
        save && save->project.is(project) ? save->project_json : project_json(project);
    py::object a = attrs(f);
    a["format"] = core::global("FORMAT_NAME");
    a["format_version"] = core::global("FORMAT_VERSION");
    a["vantle_version"] = core::global("_vantle_version")();
    a["ngsolve_version"] = ngsolve("__version__");
    a["netgen_version"] = netgen_version();
    py::object utc = core::import_attr("datetime", "timezone.utc");
    a["created"] = core::import_attr("datetime", "datetime.now")(utc).attr("isoformat")();
    if (!text.is_none()) a["project"] = text;
}

inline void write_mesh(py::object group, py::object mesh_key, py::object mesh) {
    py::str name = key_name(mesh_key);
    const MeshContent* ready = prepared(&Prepared::meshes, [&](const MeshContent& c) {
        return c.mesh.is(mesh) && c.key.equal(mesh_key);
    });
    MeshContent c = ready ? *ready : mesh_content(mesh_key, mesh);
    // A view of the stream's bytes: HDF5 reads them without a copy.
    py::object data = np("frombuffer")(c.stream, py::arg("dtype") = "uint8");
    py::object a = attrs(group.attr("create_dataset")(name, py::arg("data") = data));
    a["dim"] = mesh.attr("dim");
    a["ne"] = mesh.attr("ne");
    a["nv"] = mesh.attr("nv");
    a["nbnd"] = mesh.attr("GetNE")(ngsolve("BND"));
    a["sha256"] = c.digest;
}

inline void write_model(py::object model, py::object sim_deck, py::object fes,
                        py::object mesh_key) {
    const ModelContent* ready = prepared(&Prepared::models, [&](const ModelContent& c) {
        return c.sim_deck.is(sim_deck) && c.fes.is(fes) && c.mesh_key.equal(mesh_key);
    });
    ModelContent c = ready ? *ready : model_content(sim_deck, fes, mesh_key);
    py::object a = attrs(model);
    a["sim_deck"] = c.json;
    a["mesh"] = mesh_key;
    a["ndof"] = c.space.ndof;
    a["is_complex"] = py::bool_(c.space.is_complex);
}

// Whether `array` holds rows of the types the vault writes, in this machine's byte order: those
// are deflated by the vault itself, each chunk's bytes being its row's bytes.
inline bool deflated_here(py::handle array) {
    py::object dtype = array.attr("dtype");
    return core::truthy(dtype.attr("isnative")) &&
           (dtype.equal(np("dtype")("float64")) || dtype.equal(np("dtype")("complex128")));
}

// Rows written one compressed chunk each, deflated (as HDF5's gzip filter at level 4 would) and
// hashed in several threads (zlib and hashlib release the GIL), where HDF5 would deflate one
// after the other; each chunk goes into the file as it is ready. Returns the rows' checksums.
inline py::str write_rows(py::handle dataset, py::object array) {
    py::object compress = core::import_attr("zlib", "compress");
    py::cpp_function pack([array, compress](long i) {
        py::object row = np("ascontiguousarray")(array[py::int_(i)]);
        return py::make_tuple(values_digest(row), compress(row, 4));
    });
    py::object write_chunk = dataset.attr("id").attr("write_direct_chunk");
    py::list digests;
    long long row_bytes = as_long(array.attr("size")) / as_long(array.attr("shape")[py::int_(0)]) *
                          as_long(array.attr("dtype").attr("itemsize"));
    // A row in flight is its deflated chunk (the row itself is the caller's).
    long threads = threads_for_rows(row_bytes, 1);
    in_threads(
        pack, as_long(array.attr("shape")[py::int_(0)]),
        [&](long i, py::object packed) {
            write_chunk(py::make_tuple(i, 0), packed[py::int_(1)]);
            stop_if_failed();
            digests.append(packed[py::int_(0)]);
        },
        threads);
    return py::str("").attr("join")(digests);
}

inline void write_vectors(py::object group, const StudyContent& c) {
    py::object array = c.vectors;
    py::object dataset;
    py::str digests;
    if (as_long(array.attr("size")) == 0) {
        dataset = group.attr("create_dataset")("vectors", py::arg("data") = array);
        digests = row_digests(array);
    } else {
        // One chunk per step: reading one step reads and inflates one chunk.
        py::object shape = array.attr("shape");
        py::dict storage;
        storage["chunks"] = py::make_tuple(1, shape[py::int_(1)]);
        storage["compression"] = "gzip";
        storage["compression_opts"] = 4;
        storage["shuffle"] = false;
        py::object create = group.attr("create_dataset");
        if (deflated_here(array)) {
            storage["shape"] = shape;
            storage["dtype"] = array.attr("dtype");
            dataset = create("vectors", **storage);
            digests = write_rows(dataset, array);
        } else {
            dataset = create("vectors", py::arg("data") = array, **storage);
            digests = row_digests(array);
        }
    }
    attrs(dataset)["sha256_rows"] = digests;
}

inline void write_study(py::object studies, py::object name, const StudyContent& c) {
    py::object group = studies.attr("create_group")(name);
    attrs(group)["study"] = c.json;
    attrs(group)["result_type"] = c.type_value;
    write_vectors(group, c);
    stop_if_failed();
    auto dataset = [&](const char* key, py::object data) {
        attrs(group.attr("create_dataset")(key, py::arg("data") = data))["sha256"] =
            values_digest(data);
    };
    if (c.kind == Kind::Static) {
        dataset("residual_norms", c.norms);
    } else if (c.kind == Kind::Modal) {
        dataset("eigenvalues", c.eigenvalues);
        attrs(group)["num_converged"] = c.num_converged;
    } else {
        dataset("frequencies", c.frequencies);
        dataset("residual_norms", c.norms);
    }
}

// Phase 1: every key escaped and, unless overwriting, new to the group; then every study
// prepared. Phase 2: a stored study of the same name (only when overwriting) is replaced whole.
inline void write_studies(py::object group, py::object studies, py::object arrays,
                          py::object overwrite) {
    py::list names;
    for (py::handle key : studies) {
        py::str name = key_name(key);
        if (!core::truthy(overwrite) && group.contains(name))
            fail(PyExc_ValueError,
                 format("A study named {!r} is already stored; pass overwrite=True to replace it",
                        key));
        names.append(name);
    }
    std::vector<StudyContent> contents = prepare_studies(studies, arrays);
    for (size_t i = 0; i < contents.size(); ++i) {
        py::object name = names[i];
        if (group.contains(name)) group.attr("__delitem__")(name);
        write_study(group, name, contents[i]);
    }
}

// ---------------------------------------------------------------------------------------------
// Saving

[[noreturn]] inline void names_another_file(py::str refused, py::handle named) {
    fail(PyExc_ValueError,
         format("{}: the path was changed during the call to name another file ({}), so it no "
                "longer names the file whose lock vantle holds; nothing was written",
                refused, named));
}

// Refuses a write for `path` (as the caller gave it) into `target`, the file it named when the
// write began, in `folder` (open, the one whose writer lock is held), once the path names another
// folder or another file: a link at the path retargeted (to another file, or to one missing), or
// a link put in the file's place, while the writer waited or wrote. A write into `target` then
// was "saved" while the path named a file without it.
inline void refuse_unless_named(py::handle path, py::handle target, py::handle folder,
                                py::str refused) {
    refuse_unless_in_folder(target, folder, refused);
    py::object named = state().Path(core::import_attr("os", "path.realpath")(path));
    if (named.attr("name").equal(target.attr("name")) && names_folder(named, folder)) return;
    names_another_file(refused, named);
}

// A save (append=True) that found its file missing writes it anew through save_models, holding
// that file's lock: while it runs, save_models of this thread writes only that file for the
// path. A link at the path retargeted in between had it write a new file over another one.
class DecidedNewFile {
  public:
    DecidedNewFile(py::object path, py::object target)
        : path_(std::move(path)), target_(std::move(target)) {
        decided().push_back(this);
    }
    ~DecidedNewFile() { decided().pop_back(); }
    DecidedNewFile(const DecidedNewFile&) = delete;
    DecidedNewFile& operator=(const DecidedNewFile&) = delete;

    // Refuses save_models' write of `target` for `path` where a save of this thread decided to
    // write another file for that path.
    static void refuse_unless_decided(py::handle path, py::handle target, py::str refused) {
        py::object given = state().Path(path);
        for (const DecidedNewFile* file : decided())
            if (file->path_.equal(given) && !file->target_.equal(target))
                names_another_file(refused, target);
    }

  private:
    static std::vector<const DecidedNewFile*>& decided() {
        thread_local std::vector<const DecidedNewFile*> files;
        return files;
    }
    py::object path_, target_;
};

inline py::dict study_arrays(py::object self, py::object studies, py::object fes) {
    py::dict arrays;
    py::object vectors = self.attr("_result_vectors");
    for (auto item : py::dict(core::builtin("dict")(studies.attr("items")())))
        arrays[item.first] = vectors(item.first, item.second.attr("result"), fes);
    return arrays;
}

inline py::dict mesh_map_of(py::object meshes) {
    py::dict map;
    if (core::is_instance(meshes, state().Mapping)) {
        for (auto item : py::dict(core::builtin("dict")(meshes.attr("items")())))
            if (!item.second.is_none()) map[item.first] = item.second;
    } else if (!meshes.is_none()) {
        map[core::global("DEFAULT_MESH_KEY")] = meshes;
    }
    return map;
}

// What a new file takes at least: its user block, mesh streams and texts (what the rows take
// deflated is known only once they are written).
inline long long least_size(const Prepared& p) {
    long long size = USER_BLOCK;
    for (auto& c : p.meshes) size += static_cast<long long>(py::len(c.stream));
    for (auto& c : p.models) size += static_cast<long long>(py::len(c.json));
    for (auto& c : p.studies) size += static_cast<long long>(py::len(c.json));
    return size;
}

inline void save_models(py::object self, py::object path, py::object meshes, py::object models,
                        py::object project) {
    refuse_file_object(path, "save_models");
    py::dict mesh_map = mesh_map_of(meshes);
    if (!core::truthy(models) && project.is_none())
        fail(PyExc_ValueError, py::str("save_models needs at least one model or a project"));
    py::dict model_map = core::builtin("dict")(models.attr("items")());
    encoded_keys(mesh_map);
    encoded_keys(model_map);

    Prepared p;
    std::vector<py::dict> arrays;  // per model, in order
    py::object signature = core::global("_mesh_signature");
    for (auto item : model_map) {
        py::object model_key = py::reinterpret_borrow<py::object>(item.first);
        py::object stored = py::reinterpret_borrow<py::object>(item.second);
        py::object mesh_key = stored.attr("mesh_key");
        if (!mesh_map.contains(mesh_key))
            fail(PyExc_ValueError, format("Model {!r}: no mesh {!r} given", model_key, mesh_key));
        py::object fes = stored.attr("fes");
        if (!signature(fes.attr("mesh")).equal(signature(mesh_map[mesh_key])))
            fail(PyExc_ValueError,
                 format("Model {!r}: its function space is not built on its mesh", model_key));
        py::object studies = stored.attr("studies");
        arrays.push_back(study_arrays(self, studies, fes));
        p.models.push_back(model_content(stored.attr("sim_deck"), fes, mesh_key));
        encoded_keys(studies);
        for (auto& c : prepare_studies(studies, arrays.back())) p.studies.push_back(std::move(c));
    }
    p.project = project;
    p.project_json = project_json(project);
    for (auto item : mesh_map)
        p.meshes.push_back(mesh_content(py::reinterpret_borrow<py::object>(item.first),
                                        py::reinterpret_borrow<py::object>(item.second)));

    py::str shown(path);
    py::str refused = format("{} was not saved", shown);
    py::object target = save_target(state().Path(path), refused);
    DecidedNewFile::refuse_unless_decided(path, target, refused);
    target.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    WriterLock lock(target, refused, Writer::new_file);
    py::handle folder = lock.folder();
    refuse_unless_named(path, target, folder, refused);
    py::object before = target_state(folder, target);
    replace_by(
        target, folder, least_size(p), shown,
        [&](py::handle fd) {
            auto staged = std::make_shared<StagedFile>(py::reinterpret_borrow<py::object>(fd),
                                                       shown);
            py::dict options;
            options["userblock_size"] = USER_BLOCK;
            write_staged(staged, shown, "w", options, [&](py::object f) {
                SaveScope scope(p);
                self.attr("_write_header")(f, project);
                py::object mesh_group = f.attr("create_group")("meshes");
                for (auto& c : p.meshes) self.attr("_write_mesh")(mesh_group, c.key, c.mesh);
                stop_if_failed();
                py::object model_group = f.attr("create_group")("models");
                size_t i = 0;
                for (auto item : model_map) {
                    py::object stored = py::reinterpret_borrow<py::object>(item.second);
                    py::object model = model_group.attr("create_group")(key_name(item.first));
                    self.attr("_write_model")(model, stored.attr("sim_deck"), stored.attr("fes"),
                                              stored.attr("mesh_key"));
                    self.attr("_write_studies")(model.attr("create_group")("studies"),
                                                stored.attr("studies"), arrays[i++],
                                                py::bool_(false));
                }
                seal_records(f);
            });
            seal_staged(fd, file_size(fd), py::list(), shown);
        },
        [&] {
            refuse_unless_named(path, target, folder, refused);
            refuse_if_changed(folder, target, before, shown);
        });
}

// The digests of a copied file's blocks that still hold after HDF5 wrote into the copy: a block
// HDF5 wrote to, or whose extent the file's new size changed, is None (hashed again).
inline py::list blocks_kept(py::list copied, const std::set<long long>& written,
                            long long old_size, long long new_size) {
    py::list known;
    for (long long i = 0; i < (long long)copied.size(); ++i) {
        long long end = USER_BLOCK + (i + 1) * DIGEST_BLOCK;
        bool same = std::min(end, old_size) == std::min(end, new_size) && !written.count(i);
        known.append(same ? py::object(copied[size_t(i)]) : py::object(py::none()));
    }
    return known;
}

// Appending verifies the file as a read does while it copies it, block by block, into the
// temporary file beside it (a file whose bytes do not match its digest, or that changes while
// it is copied, is refused and left as it is), has HDF5 check the stored model and write the
// studies into the copy, seals the copy (hashing again only the blocks HDF5 wrote to) and moves
// it over the original, unless another program changed that in the meantime. The copy needs as
// much free space as the whole file, which is said before the file is read. `target` is the file
// `path` names (save_target), whose lock the caller holds.
inline void append(py::object self, py::object path, py::object target, py::object sim_deck,
                   py::object fes, py::object studies, bool overwrite) {
    Prepared p;
    py::dict arrays = study_arrays(self, studies, fes);
    p.studies = prepare_studies(studies, arrays);
    py::str shown(path);
    py::str refused = format("{} was not saved", shown);
    py::object name = sim_deck.attr("name");
    WriterLock lock(target, refused, Writer::appending);
    py::handle folder = lock.folder();
    py::object before = target_state(folder, target);
    // Opened without waiting: a FIFO put there since the probe is refused.
    py::object opened = open_regular(path, target, os("O_RDONLY").cast<int>(), folder);
    py::object source;
    try {
        source = core::builtin("open")(opened, "rb", py::arg("buffering") = 0);
    } catch (...) {
        os("close")(opened);
        throw;
    }
    auto body = [&](py::object f) {
        SaveScope scope(p);
        self.attr("_check_format")(f, path);
        py::list keys = self.attr("_model_keys")(f);
        if (!keys.contains(name))
            fail(PyExc_ValueError,
                 format("{} holds no model {!r} (models: {}); cannot append to it", path, name,
                        key_list(keys)));
        py::object model = f["models"][key_name(name)];
        check_record(model, MODEL_RECORD, name, model_label(name, path));
        if (!(SpaceShape::of_model(model) == SpaceShape::of_space(fes)))
            fail(PyExc_ValueError,
                 format("{} holds results for a different function space; cannot append", path));
        self.attr("_write_studies")(model["studies"], studies, arrays, py::bool_(overwrite));
        // A file saved before the records stays without them; one saved before the record of its
        // parts starts it here.
        if (has_records(f)) {
            seal_studies(model["studies"], studies);
            write_saved_parts(f);
        }
    };
    try {
        py::object in = source.attr("fileno")();
        FileState copied = state_of(in);
        require_space(target.attr("parent"), copied.size,
                      format("Appending to {} writes a new copy of the file, which", path), folder);
        replace_by(
            target, folder, 0, shown,
            [&](py::handle fd) {
                py::object out = py::reinterpret_borrow<py::object>(fd);
                CopiedFile copy = copy_verified(in, copied, out, path);
                auto staged = std::make_shared<StagedFile>(out, shown);
                write_staged(staged, shown, "r+", py::dict(), body);
                long long size = file_size(out);
                if (copy.sealed)
                    seal_staged(out, size,
                                blocks_kept(copy.digests, staged->written_blocks(), copied.size,
                                            size),
                                shown);
            },
            [&] {
                refuse_unless_named(path, target, folder, refused);
                refuse_if_changed(folder, target, before, shown);
            });
    } catch (...) {
        source.attr("close")();
        throw;
    }
    source.attr("close")();
}

inline void save(py::object self, py::object path, py::object sim_deck, py::object mesh,
                 py::object fes, py::object studies, py::object append_flag,
                 py::object overwrite) {
    refuse_file_object(path, "save");
    py::object target = state().Path(path);
    // Whether the studies go into the file there or into a new one is decided holding the lock,
    // so that two appends to a missing file do not both write a new one.
    // The writer called then writes under the lock, lent to it.
    std::optional<WriterLock> lock;
    std::optional<DecidedNewFile> decided;
    std::optional<WriterLock::Lent> lent;
    if (core::truthy(append_flag)) {
        py::str refused = format("{} was not saved", py::str(path));
        py::object replaced = save_target(target, refused);
        replaced.attr("parent").attr("mkdir")(py::arg("parents") = true,
                                              py::arg("exist_ok") = true);
        lock.emplace(replaced, refused, Writer::deciding);
        refuse_unless_named(target, replaced, lock->folder(), refused);
        bool there = !stat_in(lock->folder(), replaced).is_none();
        lent.emplace(*lock, there ? Writer::appending : Writer::new_file);
        if (there) {
            append(self, target, replaced, sim_deck, fes, studies, core::truthy(overwrite));
            return;
        }
        decided.emplace(target, replaced);
    }
    py::dict models;
    models[sim_deck.attr("name")] = core::global("StoredModel")(
        py::arg("sim_deck") = sim_deck, py::arg("fes") = fes, py::arg("studies") = studies);
    self.attr("save_models")(target, mesh, models);
}

}  // namespace vantle::services::outcome_vault
