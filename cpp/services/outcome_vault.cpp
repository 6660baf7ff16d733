// Result storage: models, meshes, studies and their DOF vectors in one self-describing HDF5 file
// ("vantle-results", format version 3), written through h5py and rebuilt exactly.
//
// Layout: root attributes (format, versions, creation time, optional project JSON), the group
// "meshes" (one uint8 dataset per mesh: Netgen's pickled mesh) and the group "models" (one
// group per model with its SimDeck JSON, mesh key, ndof and complexity, and a "studies" group
// with one group per study: its Study JSON, result type, the [n_steps, ndof] "vectors" and the
// per-step numbers of its result type). Keys are escaped into single HDF5 names.
//
// Saving checks and serialises everything (keys, spaces, result types, per-step lengths, JSON
// texts, mesh streams) before any file is touched, and writes through a temporary file that
// replaces the target in one step, so that a failed save leaves the old file as it was.
// Loading scans every mesh stream before unpickling it and resolves only four Netgen classes.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/ngs.hpp"
#include "core/python_init.hpp"
#include "services/outcome_vault/atomic_file.hpp"
#include "services/outcome_vault/mesh_stream.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;
namespace stream = vantle::services::mesh_stream;

namespace {

constexpr const char* FORMAT_NAME = "vantle-results";
constexpr int FORMAT_VERSION = 3;
constexpr const char* DEFAULT_MESH_KEY = "main";
const stream::ClassName MESH_CLASS{"netgen.libngpy._meshing", "Mesh"};
const stream::ClassName ALLOWED_MESH_CLASSES[] = {
    MESH_CLASS,
    {"netgen.libngpy._NgOCC", "OCCGeometry"},
    {"netgen.libngpy._geom2d", "SplineGeometry"},
    {"netgen.libngpy._csg", "CSGeometry"},
};

struct State {
    py::object json_dumps, json_loads, pickle_dumps, Unpickler, UnpicklingError, BytesIO;
    py::object Path, Mapping;
};
State& state() {
    return core::module_state<State>();
}

// The packages bound at load: h5py, netgen, ngsolve and NumPy (as `np`).
py::object np(const char* name) {
    return core::global("np").attr(name);
}
py::object ngsolve(const char* name) {
    return core::global("ngsolve").attr(name);
}

template <class... Args>
py::str format(const char* text, Args&&... args) {
    return py::str(text).format(std::forward<Args>(args)...);
}

[[noreturn]] void fail(PyObject* type, py::str message) { core::raise(type, message); }

long as_long(py::handle value) {
    return py::int_(py::reinterpret_borrow<py::object>(value)).cast<long>();
}

// The printed list of key texts, ['a', 'b'].
py::str key_list(py::handle keys) { return py::str(core::builtin("list")(keys)); }

// `with h5py.File(path, mode) as f: return body(f)`: the file is closed on every exit. (An h5py
// file's __exit__ only closes it; an error raised here in C++ has no traceback to hand over.)
template <class Body>
py::object with_file(py::handle path, const char* mode, Body&& body) {
    py::object f = core::global("h5py").attr("File")(path, mode);
    py::object result;
    try {
        result = py::object(body(f));
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return result;
}

py::object attrs(py::handle node) { return node.attr("attrs"); }

// The module's own operations, called through its globals.
py::str key_name(py::handle key) {
    return core::global("_encode_key")(key);
}
py::object key_of(py::handle name) {
    return core::global("_decode_key")(name);
}
py::list steps_of(py::handle steps, py::handle n) {
    return core::global("_step_indices")(steps, n);
}

// ---------------------------------------------------------------------------------------------
// Keys and steps

py::str encode_key(py::object key) {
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

py::str decode_key(py::object name) {
    return name.attr("replace")("%2E", ".").attr("replace")("%2F", "/").attr("replace")("%25",
                                                                                          "%");
}

py::list decoded_names(py::handle group) {
    py::list keys;
    for (py::handle name : group) keys.append(key_of(name));
    return keys;
}

// Integers compared and reduced as the host does, so any integer (also a NumPy one) works.
py::list step_indices(py::object steps, py::object n) {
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

// ---------------------------------------------------------------------------------------------
// Mesh streams

py::bytes mesh_to_bytes(py::object mesh) {
    return state().pickle_dumps(mesh.attr("ngmesh"), py::arg("protocol") = 4);
}

// Names in a stream are UTF-8 only if the stream is sound; a message must show them anyway.
py::str text_of(const std::string& bytes) {
    PyObject* text =
        PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "backslashreplace");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// The reason a mesh stream may not be unpickled, or None.
py::object refusal_of(const py::bytes& data) {
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw py::error_already_set();
    std::set<stream::ClassName> allowed;
    for (py::handle pair : core::global("_ALLOWED_MESH_CLASSES")) {
        py::tuple names(py::reinterpret_borrow<py::object>(pair));
        allowed.insert({names[0].cast<std::string>(), names[1].cast<std::string>()});
    }
    auto refusal = stream::scan(reinterpret_cast<const uint8_t*>(buffer), size_t(size), allowed,
                                MESH_CLASS);
    if (!refusal) return py::none();
    if (refusal->disallowed_class)
        return format("Refusing to load {}.{} from a result file's mesh",
                      text_of(refusal->cls.first), text_of(refusal->cls.second));
    return format("Refusing to load a result file's mesh: {} is not part of a Netgen mesh stream",
                  text_of(refusal->detail));
}

py::object find_class(py::object self, py::str module, py::str name) {
    auto& s = state();
    if (core::contains(core::global("_ALLOWED_MESH_CLASSES"), py::make_tuple(module, name)))
        return s.Unpickler.attr("find_class")(self, module, name);
    fail(s.UnpicklingError.ptr(),
         format("Refusing to load {}.{} from a result file's mesh", module, name));
}

py::object mesh_from_bytes(py::object data) {
    auto& s = state();
    py::bytes bytes = py::isinstance<py::bytes>(data) ? py::bytes(data)
                                                      : py::bytes(core::builtin("bytes")(data));
    py::object refusal = refusal_of(bytes);
    if (!refusal.is_none()) fail(s.UnpicklingError.ptr(), refusal);
    py::object ngmesh = core::global("_MeshUnpickler")(s.BytesIO(bytes)).attr("load")();
    return ngsolve("Mesh")(ngmesh);
}

py::tuple mesh_signature(py::object mesh) {
    return py::make_tuple(mesh.attr("dim"), mesh.attr("ne"),
                          mesh.attr("GetNE")(ngsolve("BND")), mesh.attr("nv"));
}

py::str vantle_version() {
    try {
        return core::import_attr("importlib.metadata", "version")("vantle");
    } catch (py::error_already_set& err) {
        if (!err.matches(core::import_attr("importlib.metadata", "PackageNotFoundError"))) throw;
        return py::str("unknown");
    }
}

// ---------------------------------------------------------------------------------------------
// Result records

enum class Kind { Static, Modal, Sweep };

// What a result is stored as: a static result, a modal one, or else a sweep (whose class
// `_result_type` has vouched for).
Kind result_kind(py::handle result) {
    if (core::is_instance(result, core::global("StaticResult"))) return Kind::Static;
    if (core::is_instance(result, core::global("ModalResult"))) return Kind::Modal;
    return Kind::Sweep;
}

py::object result_type(py::object result) {
    static const char* members[] = {"STATIC", "MODAL", "FREQUENCY_SWEEP"};
    Kind kind = result_kind(result);
    if (kind == Kind::Sweep && !core::is_instance(result, core::global("FrequencySweepResult")))
        fail(PyExc_TypeError,
             format("Unsupported result type {}", py::type::of(result).attr("__name__")));
    return core::global("StudyType").attr(members[int(kind)]);
}

py::list gridfunctions(py::object result) {
    if (core::is_instance(result, core::global("StaticResult")))
        return py::list(py::make_tuple(result.attr("gridfunction")));
    if (core::is_instance(result, core::global("ModalResult")))
        return core::builtin("list")(result.attr("eigenvectors"));
    py::list out;
    for (py::handle point : result.attr("results")) out.append(point.attr("gridfunction"));
    return out;
}

// A plain float, also of a NumPy scalar (which `py::float_` would keep as it is).
py::float_ real(py::handle value) {
    return py::float_(py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>());
}

py::float_ norm_or_nan(py::object value) {
    if (value.is_none()) return py::float_(std::numeric_limits<double>::quiet_NaN());
    return real(value);
}

py::object nan_to_none(py::object value) {
    py::float_ number = real(value);
    if (std::isnan(number.cast<double>())) return py::none();
    return number;
}

// ---------------------------------------------------------------------------------------------
// Writing: everything a file will hold is prepared (and checked) first, then written.

py::object float_array(py::object values) {
    return np("asarray")(values, py::arg("dtype") = np("float64"));
}

py::object result_vectors(py::object key, py::object result, py::object fes) {
    long ndof = as_long(fes.attr("ndof"));
    bool is_complex = core::truthy(fes.attr("is_complex"));
    py::list rows;
    for (py::handle gf : core::global("_gridfunctions")(result)) {
        py::object values = gf.attr("vec").attr("FV")().attr("NumPy")();
        if (long(py::len(values)) != ndof ||
            core::truthy(gf.attr("space").attr("is_complex")) != is_complex)
            fail(PyExc_ValueError,
                 format("Study {!r}: a result GridFunction does not live on the given function "
                        "space",
                        key));
        rows.append(values);
    }
    // Each DOF vector is copied once, straight into its row.
    py::object dtype = np(is_complex ? "complex128" : "float64");
    py::object out = np("empty")(py::make_tuple(py::len(rows), ndof), py::arg("dtype") = dtype);
    for (size_t i = 0; i < rows.size(); ++i) out[py::int_(i)] = rows[i];
    return out;
}

struct StudyContent {
    Kind kind;
    py::object json, type_value, vectors, norms, eigenvalues, frequencies, num_converged;
};

// What `_write_studies` stores for one study. The per-step lists must have one entry per row:
// a result whose lists are longer or shorter would be paired wrongly when it is read back.
StudyContent study_content(py::object key, py::object stored, py::object vectors) {
    auto& s = state();
    py::object result = stored.attr("result");
    py::object type = core::global("_result_type")(result);  // refuses a class it does not know
    StudyContent c{result_kind(result), {}, type.attr("value"), vectors, {}, {}, {}, {}};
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
    c.json = s.json_dumps(stored.attr("study").attr("to_dict")());
    return c;
}

void write_vectors(py::object group, py::object array) {
    if (as_long(array.attr("size")) == 0) {
        group.attr("create_dataset")("vectors", py::arg("data") = array);
        return;
    }
    // One chunk per step: reading one step reads and inflates one chunk.
    group.attr("create_dataset")(
        "vectors", py::arg("data") = array,
        py::arg("chunks") = py::make_tuple(1, array.attr("shape")[py::int_(1)]),
        py::arg("compression") = "gzip", py::arg("compression_opts") = 4,
        py::arg("shuffle") = false);
}

void write_study(py::object studies, py::object name, const StudyContent& c) {
    py::object group = studies.attr("create_group")(name);
    attrs(group)["study"] = c.json;
    attrs(group)["result_type"] = c.type_value;
    write_vectors(group, c.vectors);
    auto dataset = [&](const char* key, py::object data) {
        group.attr("create_dataset")(key, py::arg("data") = data);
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

py::list encoded_keys(py::object mapping) {
    py::list names;
    for (py::handle key : mapping)
        names.append(key_name(key));
    return names;
}

// Phase 1 of writing studies: every key escaped and, unless overwriting, new to the group.
py::list study_names(py::object group, py::object studies, bool overwrite) {
    py::list names;
    for (py::handle key : studies) {
        py::str name = key_name(key);
        if (!overwrite && group.contains(name))
            fail(PyExc_ValueError,
                 format("A study named {!r} is already stored; pass overwrite=True to replace it",
                        key));
        names.append(name);
    }
    return names;
}

struct PreparedStudy {
    py::object key;
    StudyContent content;
};

std::vector<PreparedStudy> prepare_studies(py::object studies, py::object arrays) {
    std::vector<PreparedStudy> out;
    for (auto item : py::dict(core::builtin("dict")(studies.attr("items")()))) {
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        out.push_back({key, study_content(key, py::reinterpret_borrow<py::object>(item.second),
                                          arrays[key])});
    }
    return out;
}

// Phase 2: a stored study of the same name (only when overwriting) is replaced whole.
void write_studies(py::object group, const py::list& names,
                   const std::vector<PreparedStudy>& studies) {
    for (size_t i = 0; i < studies.size(); ++i) {
        py::object name = names[i];
        if (group.contains(name)) group.attr("__delitem__")(name);
        write_study(group, name, studies[i].content);
    }
}

struct MeshContent {
    py::object name;
    py::bytes stream;
    py::object mesh;
};

// A mesh whose stream the reader would refuse (a geometry class outside the allow-list) is
// refused here, so that no file is written that can never be read back.
MeshContent mesh_content(py::object key, py::object mesh) {
    MeshContent c{key_name(key), core::global("_mesh_to_bytes")(mesh), mesh};
    py::object refusal = refusal_of(c.stream);
    if (!refusal.is_none())
        fail(PyExc_ValueError, format("Mesh {!r} cannot be stored: {}", key, refusal));
    return c;
}

void write_mesh(py::object group, const MeshContent& c) {
    // A view of the stream's bytes: HDF5 reads them without a copy.
    py::object data = np("frombuffer")(c.stream, py::arg("dtype") = "uint8");
    py::object dataset = group.attr("create_dataset")(c.name, py::arg("data") = data);
    py::object a = attrs(dataset);
    a["dim"] = c.mesh.attr("dim");
    a["ne"] = c.mesh.attr("ne");
    a["nv"] = c.mesh.attr("nv");
    a["nbnd"] = c.mesh.attr("GetNE")(ngsolve("BND"));
}

struct ModelContent {
    py::object name, json, mesh_key, ndof;
    bool is_complex;
    py::list study_names;
    std::vector<PreparedStudy> studies;
};

void write_model(py::object model, const ModelContent& c) {
    py::object a = attrs(model);
    a["sim_deck"] = c.json;
    a["mesh"] = c.mesh_key;
    a["ndof"] = c.ndof;
    a["is_complex"] = py::bool_(c.is_complex);
}

ModelContent model_content(py::object sim_deck, py::object fes, py::object mesh_key) {
    ModelContent c;
    c.json = state().json_dumps(sim_deck.attr("to_dict")());
    c.mesh_key = mesh_key;
    c.ndof = fes.attr("ndof");
    c.is_complex = core::truthy(fes.attr("is_complex"));
    return c;
}

// Netgen's version, or "unknown" when the package has none (only that absence is caught).
py::object netgen_version() {
    try {
        return core::global("netgen").attr("__version__");
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_AttributeError)) throw;
        return py::str("unknown");
    }
}

void write_header(py::object f, py::object project_json) {
    py::object a = attrs(f);
    a["format"] = core::global("FORMAT_NAME");
    a["format_version"] = core::global("FORMAT_VERSION");
    a["vantle_version"] = core::global("_vantle_version")();
    a["ngsolve_version"] = ngsolve("__version__");
    a["netgen_version"] = netgen_version();
    py::object utc = core::import_attr("datetime", "timezone.utc");
    a["created"] = core::import_attr("datetime", "datetime.now")(utc).attr("isoformat")();
    if (!project_json.is_none()) a["project"] = project_json;
}

py::object project_json(py::object project) {
    return project.is_none() ? project : project.attr("to_json")();
}

// ---------------------------------------------------------------------------------------------
// The writers as static operations of the vault

void write_header_op(py::object f, py::object project) { write_header(f, project_json(project)); }

void write_mesh_op(py::object group, py::object mesh_key, py::object mesh) {
    write_mesh(group, mesh_content(mesh_key, mesh));
}

void write_model_op(py::object model, py::object sim_deck, py::object fes, py::object mesh_key) {
    write_model(model, model_content(sim_deck, fes, mesh_key));
}

void write_studies_op(py::object group, py::object studies, py::object arrays,
                      py::object overwrite) {
    py::list names = study_names(group, studies, core::truthy(overwrite));
    write_studies(group, names, prepare_studies(studies, arrays));
}

// ---------------------------------------------------------------------------------------------
// Saving

py::dict study_arrays(py::object cls, py::object studies, py::object fes) {
    py::dict arrays;
    py::object vectors = cls.attr("_result_vectors");
    for (auto item : py::dict(core::builtin("dict")(studies.attr("items")())))
        arrays[item.first] = vectors(item.first, item.second.attr("result"), fes);
    return arrays;
}

void save_models(py::object self, py::object path, py::object meshes, py::object models,
                 py::object project) {
    auto& s = state();
    py::object cls = py::type::of(self);
    py::dict mesh_map;
    if (core::is_instance(meshes, s.Mapping)) {
        for (auto item : py::dict(core::builtin("dict")(meshes.attr("items")())))
            if (!item.second.is_none()) mesh_map[item.first] = item.second;
    } else if (!meshes.is_none()) {
        mesh_map[core::global("DEFAULT_MESH_KEY")] = meshes;
    }
    if (!core::truthy(models) && project.is_none())
        fail(PyExc_ValueError, py::str("save_models needs at least one model or a project"));
    py::dict model_map = core::builtin("dict")(models.attr("items")());
    encoded_keys(mesh_map);
    encoded_keys(model_map);

    std::vector<ModelContent> contents;
    for (auto item : model_map) {
        py::object model_key = py::reinterpret_borrow<py::object>(item.first);
        py::object stored = py::reinterpret_borrow<py::object>(item.second);
        py::object mesh_key = stored.attr("mesh_key");
        if (!mesh_map.contains(mesh_key))
            fail(PyExc_ValueError,
                 format("Model {!r}: no mesh {!r} given", model_key, mesh_key));
        py::object fes = stored.attr("fes");
        py::object signature = core::global("_mesh_signature");
        if (!signature(fes.attr("mesh")).equal(signature(mesh_map[mesh_key])))
            fail(PyExc_ValueError,
                 format("Model {!r}: its function space is not built on its mesh", model_key));
        py::object studies = stored.attr("studies");
        py::dict arrays = study_arrays(cls, studies, fes);
        ModelContent c = model_content(stored.attr("sim_deck"), fes, mesh_key);
        c.name = key_name(model_key);
        c.study_names = encoded_keys(studies);
        c.studies = prepare_studies(studies, arrays);
        contents.push_back(std::move(c));
    }
    py::object text = project_json(project);
    std::vector<MeshContent> mesh_contents;
    for (auto item : mesh_map)
        mesh_contents.push_back(mesh_content(py::reinterpret_borrow<py::object>(item.first),
                                             py::reinterpret_borrow<py::object>(item.second)));

    py::object target = s.Path(path);
    target.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    vantle::services::atomic_file::replace(target, false, [&](py::object temporary) {
        with_file(temporary, "w-", [&](py::object f) {
            write_header(f, text);
            py::object mesh_group = f.attr("create_group")("meshes");
            for (auto& c : mesh_contents) write_mesh(mesh_group, c);
            py::object model_group = f.attr("create_group")("models");
            for (auto& c : contents) {
                py::object model = model_group.attr("create_group")(c.name);
                write_model(model, c);
                write_studies(model.attr("create_group")("studies"), c.study_names, c.studies);
            }
            return py::none();
        });
    });
}

// Appending checks the stored model in place (read-write, as the format's writers do, but
// without changing a byte), then writes a copy of the file and moves it over the original.
void append(py::object self, py::object target, py::object sim_deck, py::object fes,
            py::object studies, bool overwrite) {
    py::object cls = py::type::of(self);
    py::dict arrays = study_arrays(cls, studies, fes);
    std::vector<PreparedStudy> prepared = prepare_studies(studies, arrays);
    py::object name = sim_deck.attr("name");
    py::list names;
    py::str model_name;
    with_file(target, "a", [&](py::object f) {
        cls.attr("_check_format")(f, target);
        py::list keys = cls.attr("_model_keys")(f);
        if (!keys.contains(name))
            fail(PyExc_ValueError,
                 format("{} holds no model {!r} (models: {}); cannot append to it", target, name,
                        key_list(keys)));
        model_name = key_name(name);
        py::object model = f["models"][model_name];
        py::object stored = attrs(model);
        if (!core::py_equal(stored["ndof"], fes.attr("ndof")) ||
            core::truthy(stored["is_complex"]) != core::truthy(fes.attr("is_complex")))
            fail(PyExc_ValueError,
                 format("{} holds results for a different function space; cannot append", target));
        names = study_names(model["studies"], studies, overwrite);
        return py::none();
    });
    vantle::services::atomic_file::replace(target, true, [&](py::object temporary) {
        with_file(temporary, "a", [&](py::object f) {
            write_studies(f["models"][model_name]["studies"], names, prepared);
            return py::none();
        });
    });
}

void save(py::object self, py::object path, py::object sim_deck, py::object mesh, py::object fes,
          py::object studies, py::object append_flag, py::object overwrite) {
    auto& s = state();
    py::object target = s.Path(path);
    if (core::truthy(append_flag) && core::truthy(target.attr("exists")())) {
        append(self, target, sim_deck, fes, studies, core::truthy(overwrite));
        return;
    }
    py::dict models;
    models[sim_deck.attr("name")] = core::global("StoredModel")(
        py::arg("sim_deck") = sim_deck, py::arg("fes") = fes, py::arg("studies") = studies);
    self.attr("save_models")(target, mesh, models);
}

// ---------------------------------------------------------------------------------------------
// Listing and shared lookups

py::int_ check_format(py::object f, py::object path) {
    py::object a = attrs(f);
    py::object name = a.attr("get")("format");
    if (!py::isinstance<py::str>(name) || !name.equal(core::global("FORMAT_NAME")))
        fail(PyExc_ValueError, format("{} is not a vantle result file", path));
    py::int_ version(a.attr("get")("format_version", -1));
    py::object readable = core::global("READABLE_FORMAT_VERSIONS");
    if (!core::contains(readable, version))
        fail(PyExc_ValueError,
             format("{} has unsupported format version {}; this vantle reads versions {}", path,
                    version, py::list(readable)));
    return version;
}

py::list model_keys(py::object f) { return decoded_names(f["models"]); }

py::object read_project(py::object f) {
    py::object text = attrs(f).attr("get")("project");
    if (text.is_none()) return py::none();
    return core::global("SimPortfolio").attr("from_json")(py::str(text));
}

py::object model_groups(py::object cls, py::object f, py::object path, py::object model_key) {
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
    py::object model = f["models"][key_name(model_key)];
    return core::global("_ModelGroups")(py::arg("model") = model,
                                        py::arg("studies") = model["studies"]);
}

py::object study_group(py::object studies, py::object key, py::object path) {
    py::str name = key_name(key);
    if (!studies.contains(name))
        fail(PyExc_KeyError, format("No study {!r} in {}; studies: {}", key, path,
                                    key_list(decoded_names(studies))));
    return studies[name];
}

py::object read_rows(py::object dataset, py::object steps) {
    if (steps.is_none()) return dataset[py::tuple()];
    py::list indices = steps_of(steps, dataset.attr("shape")[py::int_(0)]);
    if (indices.empty()) return dataset[py::slice(0, 0, 1)];
    py::list rows;
    for (py::handle index : indices) rows.append(dataset[index]);  // one chunk per read
    return np("stack")(rows);
}

py::object read_project_attr(py::object self, py::object path) {
    return with_file(path, "r", [&](py::object f) {
        self.attr("_check_format")(f, path);
        return self.attr("_read_project")(f);
    });
}

py::object list_models(py::object self, py::object path) {
    return with_file(path, "r", [&](py::object f) {
        self.attr("_check_format")(f, path);
        return self.attr("_model_keys")(f);
    });
}

py::object list_meshes(py::object self, py::object path) {
    return with_file(path, "r", [&](py::object f) {
        self.attr("_check_format")(f, path);
        return decoded_names(f["meshes"]);
    });
}

py::object read_model_setup(py::object self, py::object path, py::object model_key) {
    auto& s = state();
    return with_file(path, "r", [&](py::object f) {
        self.attr("_check_format")(f, path);
        py::object model = self.attr("_model_groups")(f, path, model_key).attr("model");
        py::object sim_deck =
            core::global("SimDeck").attr("from_dict")(s.json_loads(attrs(model)["sim_deck"]));
        return py::make_tuple(sim_deck, py::str(attrs(model)["mesh"]));
    });
}

py::object list_studies(py::object self, py::object path, py::object model_key) {
    auto& s = state();
    return with_file(path, "r", [&](py::object f) {
        self.attr("_check_format")(f, path);
        py::object studies = self.attr("_model_groups")(f, path, model_key).attr("studies");
        py::dict out;
        for (py::handle name : studies) {
            py::object group = studies[name];
            py::object study =
                core::global("Study").attr("from_dict")(s.json_loads(attrs(group)["study"]));
            py::object type = core::global("StudyType")(attrs(group)["result_type"]);
            py::object steps = group["vectors"].attr("shape")[py::int_(0)];
            out[key_of(name)] = core::global("StoredStudyInfo")(study, type, py::int_(steps));
        }
        return out;
    });
}

py::object read_vectors(py::object self, py::object path, py::object key, py::object steps,
                        py::object model_key) {
    return with_file(path, "r", [&](py::object f) {
        self.attr("_check_format")(f, path);
        py::object studies = self.attr("_model_groups")(f, path, model_key).attr("studies");
        py::object group = self.attr("_study_group")(studies, key, path);
        return self.attr("_read_rows")(group["vectors"], steps);
    });
}

// ---------------------------------------------------------------------------------------------
// Loading

// Rows are copied over the whole coefficient vector, so a row of another length or kind would
// be broadcast or truncated silently: such a row is refused. `columns` is the row length, or -1
// when the values are not rows at all.
void check_rows(py::object fes, py::object columns, py::object dtype, py::object where) {
    long ndof = as_long(fes.attr("ndof"));
    bool is_complex = core::truthy(fes.attr("is_complex"));
    std::string kind = py::str(dtype.attr("kind"));
    if (as_long(columns) == ndof && kind == (is_complex ? "c" : "f")) return;
    fail(PyExc_ValueError, format("{} holds rows of {} {} values, but the function space has "
                                  "ndof={}, complex={}",
                                  where, columns, dtype, ndof, py::bool_(is_complex)));
}

// The length of the rows of an array of `row_dims` dimensions (2 for a table of rows, 1 for one
// row), or -1.
py::object row_length(py::object shape, size_t row_dims) {
    if (py::len(shape) != row_dims) return py::int_(-1);
    return shape[py::int_(row_dims - 1)];
}

py::object gridfunction(py::object fes, py::object values) {
    py::object array = np("asarray")(values);
    check_rows(fes, row_length(array.attr("shape"), 1), array.attr("dtype"),
               py::str("A stored row"));
    py::object gf = ngsolve("GridFunction")(fes);
    py::slice all{py::none(), py::none(), py::none()};
    gf.attr("vec").attr("FV")().attr("NumPy")()[all] = array;
    return gf;
}

py::object load_study_group(py::object self, py::object group, py::object fes, py::object steps) {
    auto& s = state();
    py::object study = core::global("Study").attr("from_dict")(s.json_loads(attrs(group)["study"]));
    py::object StudyType = core::global("StudyType");
    py::object type = StudyType(attrs(group)["result_type"]);
    py::object vectors = group["vectors"];
    py::object shape = vectors.attr("shape");
    py::object n = shape[py::int_(0)];
    py::list selection = steps.is_none()
                             ? py::list(core::builtin("range")(n))
                             : steps_of(steps, n);
    check_rows(fes, row_length(shape, 2), vectors.attr("dtype"),
               format("{} in {}", vectors.attr("name"), vectors.attr("file").attr("filename")));
    py::object rows = self.attr("_read_rows")(vectors, selection);
    py::object make = self.attr("_gridfunction");
    py::list gfs;
    for (size_t i = 0; i < selection.size(); ++i) gfs.append(make(fes, rows[py::int_(i)]));

    py::object result;
    py::object StaticResult = core::global("StaticResult");
    py::object nan_to_none = core::global("_nan_to_none");
    if (type.equal(StudyType.attr("STATIC"))) {
        py::object norm = group["residual_norms"][py::int_(0)];
        result = StaticResult(py::arg("gridfunction") = gfs[py::int_(0)],
                                py::arg("residual_norm") = nan_to_none(norm));
    } else if (type.equal(StudyType.attr("MODAL"))) {
        py::object stored = group["eigenvalues"][py::tuple()];
        py::list eigenvalues;
        for (py::handle i : selection) eigenvalues.append(real(stored[i]));
        result = core::global("ModalResult")(
            py::arg("eigenvalues") = eigenvalues, py::arg("eigenvectors") = gfs,
            py::arg("num_converged") = py::int_(attrs(group)["num_converged"]));
    } else {
        py::object frequencies = group["frequencies"][py::tuple()];
        py::object norms = group["residual_norms"][py::tuple()];
        py::list selected, points;
        for (size_t j = 0; j < selection.size(); ++j) {
            py::object i = selection[j];
            selected.append(real(frequencies[i]));
            points.append(StaticResult(py::arg("gridfunction") = gfs[j],
                                         py::arg("residual_norm") = nan_to_none(norms[i])));
        }
        result = core::global("FrequencySweepResult")(py::arg("frequencies") = selected,
                                                      py::arg("results") = points);
    }
    return core::global("StoredStudy")(study, result);
}

py::dict load_studies(py::object self, py::object studies, py::object fes) {
    py::dict out;
    py::object load = self.attr("_load_study");
    for (py::handle name : studies)
        out[key_of(name)] = load(studies[name], fes, py::none());
    return out;
}

py::object read_mesh(py::object f, py::object mesh_key, py::object path) {
    py::str name = key_name(mesh_key);
    py::object meshes = f["meshes"];
    if (!meshes.contains(name))
        fail(PyExc_ValueError, format("{} has no mesh {!r}", path, mesh_key));
    return core::global("_mesh_from_bytes")(meshes[name][py::tuple()].attr("tobytes")());
}

py::tuple rebuild_model(py::object self, py::object f, py::object model, py::object mesh,
                        py::object path) {
    auto& s = state();
    py::object stored = attrs(model);
    py::object sim_deck =
        core::global("SimDeck").attr("from_dict")(s.json_loads(stored["sim_deck"]));
    py::object formulation = sim_deck.attr("formulation");
    py::object domain = formulation.attr("domain_name")(core::global("mesh_dimension")(mesh));
    py::object fes = self.attr("_fes_service")
                         .attr("build_fespace")(sim_deck.attr("function_space"), mesh,
                                                formulation.attr("formulation_type"),
                                                py::arg("domain_name") = domain);
    if (fes.is_none())
        fail(PyExc_ValueError, format("Could not rebuild the function space stored in {}", path));
    py::int_ ndof(stored["ndof"]);
    bool is_complex = core::truthy(stored["is_complex"]);
    if (!core::py_equal(fes.attr("ndof"), ndof) ||
        core::truthy(fes.attr("is_complex")) != is_complex)
        fail(PyExc_ValueError,
             format("Rebuilt function space has ndof={}, complex={}, but {} stores ndof={}, "
                    "complex={} (saved with ngsolve {}, running {})",
                    fes.attr("ndof"), fes.attr("is_complex"), path, ndof, py::bool_(is_complex),
                    attrs(f)["ngsolve_version"], ngsolve("__version__")));
    return py::make_tuple(sim_deck, fes);
}

// `_model_groups`, the mesh and the model of one model of an open file.
struct OneModel {
    py::object groups, mesh_key, mesh, sim_deck, fes;
};

OneModel open_model(py::object self, py::object f, py::object path, py::object model_key) {
    self.attr("_check_format")(f, path);
    OneModel m;
    m.groups = self.attr("_model_groups")(f, path, model_key);
    m.mesh_key = py::str(attrs(m.groups.attr("model"))["mesh"]);
    m.mesh = self.attr("_read_mesh")(f, m.mesh_key, path);
    py::tuple pair = self.attr("_rebuild_model")(f, m.groups.attr("model"), m.mesh, path);
    m.sim_deck = pair[0];
    m.fes = pair[1];
    return m;
}

py::object load(py::object self, py::object path, py::object model_key) {
    return with_file(path, "r", [&](py::object f) {
        OneModel m = open_model(self, f, path, model_key);
        py::object studies = self.attr("_load_studies")(m.groups.attr("studies"), m.fes);
        return core::global("StoredResults")(m.sim_deck, m.mesh, m.fes, studies, m.mesh_key);
    });
}

py::object load_model(py::object self, py::object path, py::object model_key) {
    return with_file(path, "r", [&](py::object f) {
        OneModel m = open_model(self, f, path, model_key);
        return py::make_tuple(m.sim_deck, m.mesh, m.fes);
    });
}

py::object load_study(py::object self, py::object path, py::object key, py::object fes,
                      py::object steps, py::object model_key) {
    return with_file(path, "r", [&](py::object f) {
        self.attr("_check_format")(f, path);
        py::object groups = self.attr("_model_groups")(f, path, model_key);
        py::object stored = attrs(groups.attr("model"));
        if (!core::py_equal(py::int_(stored["ndof"]), fes.attr("ndof")) ||
            core::truthy(stored["is_complex"]) != core::truthy(fes.attr("is_complex")))
            fail(PyExc_ValueError,
                 format("The given function space does not match the one stored in {}", path));
        py::object group = self.attr("_study_group")(groups.attr("studies"), key, path);
        return self.attr("_load_study")(group, fes, steps);
    });
}

py::object load_models(py::object self, py::object path) {
    return with_file(path, "r", [&](py::object f) {
        self.attr("_check_format")(f, path);
        py::dict meshes;
        py::object group = f["meshes"];
        for (py::handle name : group)
            meshes[key_of(name)] =
                core::global("_mesh_from_bytes")(group[name][py::tuple()].attr("tobytes")());
        py::dict models;
        for (py::handle key : self.attr("_model_keys")(f)) {
            py::object groups = self.attr("_model_groups")(f, path, key);
            py::object model = groups.attr("model");
            py::str mesh_key(attrs(model)["mesh"]);
            if (!meshes.contains(mesh_key))
                fail(PyExc_ValueError,
                     format("Model {!r} in {} refers to a missing mesh {!r}", key, path, mesh_key));
            py::object mesh = meshes[mesh_key];
            py::tuple pair = self.attr("_rebuild_model")(f, model, mesh, path);
            py::object studies = self.attr("_load_studies")(groups.attr("studies"), pair[1]);
            models[key] = core::global("StoredResults")(pair[0], mesh, pair[1], studies, mesh_key);
        }
        py::object project = self.attr("_read_project")(f);
        return core::global("StoredProject")(py::arg("meshes") = meshes, py::arg("models") = models,
                                             py::arg("project") = project);
    });
}

void init(py::object self, py::object fes_service) {
    self.attr("_fes_service") =
        fes_service.is_none() ? core::global("BasisFactory")() : fes_service;
}

}  // namespace

VANTLE_MODULE(outcome_vault, m) {
    m.doc() = "Result storage: study results in self-describing HDF5 files, rebuilt exactly.";
    auto& s = state();
    s.json_dumps = core::import_attr("json", "dumps");
    s.json_loads = core::import_attr("json", "loads");
    py::module_ pickle = py::module_::import("pickle");
    s.pickle_dumps = pickle.attr("dumps");
    s.Unpickler = pickle.attr("Unpickler");
    s.UnpicklingError = pickle.attr("UnpicklingError");
    s.BytesIO = core::import_attr("io", "BytesIO");
    py::module_::import("importlib.metadata");
    s.Path = core::import_attr("pathlib", "Path");
    s.Mapping = core::import_attr("collections.abc", "Mapping");
    m.attr("h5py") = py::module_::import("h5py");
    m.attr("netgen") = py::module_::import("netgen");
    m.attr("ngsolve") = py::module_::import("ngsolve");
    m.attr("np") = py::module_::import("numpy");
    py::module_ outcome = py::module_::import("vantle.models.run_outcome");
    py::module_ basis = py::module_::import("vantle.services.basis_factory");
    m.attr("StudyType") = core::import_attr("vantle.enums", "StudyType");
    m.attr("SimDeck") = core::import_attr("vantle.models.sim_deck", "SimDeck");
    m.attr("SimPortfolio") = core::import_attr("vantle.models.sim_portfolio", "SimPortfolio");
    m.attr("Study") = core::import_attr("vantle.models.study", "Study");
    m.attr("StaticResult") = outcome.attr("StaticResult");
    m.attr("ModalResult") = outcome.attr("ModalResult");
    m.attr("FrequencySweepResult") = outcome.attr("FrequencySweepResult");
    m.attr("BasisFactory") = basis.attr("BasisFactory");
    m.attr("BasisFactoryProtocol") = basis.attr("BasisFactoryProtocol");
    m.attr("mesh_dimension") = core::import_attr("vantle.services.grid_factory", "mesh_dimension");
    m.attr("logger") = core::get_logger("vantle.services.outcome_vault");

    m.attr("FORMAT_NAME") = FORMAT_NAME;
    m.attr("FORMAT_VERSION") = FORMAT_VERSION;
    m.attr("READABLE_FORMAT_VERSIONS") = py::make_tuple(FORMAT_VERSION);
    m.attr("DEFAULT_MESH_KEY") = DEFAULT_MESH_KEY;
    py::list allowed;
    for (auto& [module, name] : ALLOWED_MESH_CLASSES) allowed.append(py::make_tuple(module, name));
    m.attr("_ALLOWED_MESH_CLASSES") = py::frozenset(allowed);

    py::object typing = py::module_::import("typing");
    py::object os_path_like = core::import_attr("os", "PathLike");
    m.attr("PathLike") = typing.attr("Union")[py::make_tuple(core::builtin("str"), os_path_like)];
    m.attr("RunOutcome") = typing.attr("Union")[py::make_tuple(
        outcome.attr("StaticResult"), outcome.attr("ModalResult"),
        outcome.attr("FrequencySweepResult"))];

    py::object dict = core::builtin("dict");
    py::object str = core::builtin("str");
    py::object Mesh = ngs::attr("Mesh");
    py::object FESpace = ngs::attr("FESpace");
    py::object StoredStudy = core::Record(m, "StoredStudy", "A study definition and its result.")
                                 .field_required("study", m.attr("Study"))
                                 .field_required("result", m.attr("RunOutcome"))
                                 .build();
    core::Record(m, "StoredStudyInfo",
                     "What a listing reports of a stored study without loading it: its "
                     "definition, its result type and its number of stored steps.")
            .field_required("study", m.attr("Study"))
            .field_required("result_type", m.attr("StudyType"))
            .field_required("n_steps", core::builtin("int"))
            .build();
    py::object StoredResults =
        core::Record(m, "StoredResults",
                     "One model rebuilt from a result file: its definition, mesh, function "
                     "space, studies (by study key) and the key of its mesh.")
            .field_required("sim_deck", m.attr("SimDeck"))
            .field_required("mesh", Mesh)
            .field_required("fes", FESpace)
            .field_factory("studies", dict, dict[py::make_tuple(str, StoredStudy)])
            .field("mesh_key", py::str(DEFAULT_MESH_KEY), str)
            .build();
    core::Record(m, "StoredModel",
                     "One model to write with save_models: its definition, its function space "
                     "(built on the mesh named mesh_key) and its studies (by study key).")
            .field_required("sim_deck", m.attr("SimDeck"))
            .field_required("fes", FESpace)
            .field_factory("studies", dict, dict[py::make_tuple(str, StoredStudy)])
            .field("mesh_key", py::str(DEFAULT_MESH_KEY), str)
            .build();
    core::Record(m, "StoredProject",
                     "Everything load_models rebuilds: every mesh once (by mesh key), every model "
                     "on its shared mesh (by model key) and the embedded project, if any.")
            .field_factory("meshes", dict, dict[py::make_tuple(str, Mesh)])
            .field_factory("models", dict, dict[py::make_tuple(str, StoredResults)])
            .field("project", py::none(), typing.attr("Optional")[m.attr("SimPortfolio")])
            .build();
    core::Record(m, "_ModelGroups",
                 "Where one model lives in an open file: its group and that group's \"studies\" "
                 "group.")
        .frozen()
        .field_required("model")
        .field_required("studies")
        .build();
    core::Class(m, "_MeshUnpickler",
                    "The host's unpickler restricted to the Netgen mesh and geometry classes.")
            .base(s.Unpickler)
            .method("find_class", &find_class, py::arg("module"), py::arg("name"),
                    py::doc("The class for an allowed (module, name) pair; any other pair is "
                            "refused with pickle.UnpicklingError."))
            .build();

    m.def("_mesh_to_bytes", &mesh_to_bytes, py::arg("mesh"),
          "Netgen's pickle (protocol 4) of the mesh's ngmesh, geometry and curved elements "
          "included.");
    m.def("_mesh_from_bytes", &mesh_from_bytes, py::arg("data"),
          "A new NGSolve mesh from a mesh stream, scanned first and read with _MeshUnpickler.");
    m.def("_mesh_signature", &mesh_signature, py::arg("mesh"),
          "(dim, ne, boundary elements, nv) of a mesh.");
    m.def("_vantle_version", &vantle_version,
          "The installed version of the distribution 'vantle', or 'unknown'.");
    m.def("_encode_key", &encode_key, py::arg("key"),
          "The HDF5 name of a key: '%' and '/' escaped, and the names '.' and '..'.");
    m.def("_decode_key", &decode_key, py::arg("name"), "The key of an HDF5 name.");
    m.def("_gridfunctions", &gridfunctions, py::arg("result"),
          "The grid functions of a result record in row order.");
    m.def("_result_type", &result_type, py::arg("result"),
          "The StudyType member of a result record.");
    m.def("_norm_or_nan", &norm_or_nan, py::arg("value"),
          "A residual norm as stored: None is NaN.");
    m.def("_nan_to_none", &nan_to_none, py::arg("value"), "A stored residual norm: NaN is None.");

    auto none = py::none();
    py::object vault = core::Class(m, "OutcomeVault",
                "Saves models, meshes, studies and their DOF vectors to HDF5 result files and "
                "rebuilds them; lists and reads parts of a file without rebuilding anything.")
        .attr("__init__", py::none())  // declared first, set below
        .method("save", &save, py::arg("path"), py::arg("sim_deck"), py::arg("mesh"),
                py::arg("fes"), py::arg("studies"), py::kw_only(), py::arg("append") = false,
                py::arg("overwrite") = false,
                py::doc("Write one model, keyed by its name, with its mesh (as \"main\") and "
                        "studies into a new or replaced file; with `append`, add the studies to "
                        "that model of an existing file (`overwrite` replaces stored ones)."))
        .method("save_models", &save_models, py::arg("path"), py::arg("meshes"),
                py::arg("models"), py::kw_only(), py::arg("project") = none,
                py::doc("Write several models on one mesh or a mapping of meshes, with an "
                        "optional embedded SimPortfolio, into a new or replaced file."))
        .staticmethod("_write_header", &write_header_op, py::arg("f"), py::arg("project"))
        .staticmethod("_write_mesh", &write_mesh_op, py::arg("group"), py::arg("mesh_key"),
                      py::arg("mesh"))
        .staticmethod("_write_model", &write_model_op, py::arg("model"), py::arg("sim_deck"),
                      py::arg("fes"), py::arg("mesh_key"))
        .staticmethod("_result_vectors", &result_vectors, py::arg("key"), py::arg("result"),
                      py::arg("fes"))
        .staticmethod("_write_studies", &write_studies_op, py::arg("group"), py::arg("studies"),
                      py::arg("arrays"), py::arg("overwrite"))
        .method("load", &load, py::arg("path"), py::arg("model_key") = none,
                py::doc("One model with its mesh, function space and every stored study."))
        .method("load_models", &load_models, py::arg("path"),
                py::doc("Every mesh once, every model on its mesh, and the embedded project."))
        .method("read_project_attr", &read_project_attr, py::arg("path"),
                py::doc("The embedded SimPortfolio, or None."))
        .method("list_models", &list_models, py::arg("path"), py::doc("The model keys."))
        .method("list_meshes", &list_meshes, py::arg("path"), py::doc("The mesh keys."))
        .method("read_model_setup", &read_model_setup, py::arg("path"),
                py::arg("model_key") = none,
                py::doc("(SimDeck, mesh key) of a model, without its mesh or space."))
        .method("load_model", &load_model, py::arg("path"), py::arg("model_key") = none,
                py::doc("(SimDeck, mesh, function space) of a model, without its studies."))
        .method("load_study", &load_study, py::arg("path"), py::arg("key"), py::arg("fes"),
                py::arg("steps") = none, py::arg("model_key") = none,
                py::doc("One study rebuilt on the caller's space, optionally only the selected "
                        "steps (one row read per step)."))
        .method("list_studies", &list_studies, py::arg("path"), py::arg("model_key") = none,
                py::doc("Study key to StoredStudyInfo, reading no vectors."))
        .method("read_vectors", &read_vectors, py::arg("path"), py::arg("key"),
                py::arg("steps") = none, py::arg("model_key") = none,
                py::doc("The stored DOF rows of a study, all or the selected steps."))
        .staticmethod("_check_format", &check_format, py::arg("f"), py::arg("path"))
        .staticmethod("_model_keys", &model_keys, py::arg("f"))
        .staticmethod("_read_project", &read_project, py::arg("f"))
        .classmethod("_model_groups", &model_groups, py::arg("f"), py::arg("path"),
                     py::arg("model_key"))
        .staticmethod("_study_group", &study_group, py::arg("studies"), py::arg("key"),
                      py::arg("path"))
        .staticmethod("_read_rows", &read_rows, py::arg("dataset"), py::arg("steps"))
        .staticmethod("_read_mesh", &read_mesh, py::arg("f"), py::arg("mesh_key"),
                      py::arg("path"))
        .method("_rebuild_model", &rebuild_model, py::arg("f"), py::arg("model"),
                py::arg("mesh"), py::arg("path"))
        .method("_load_studies", &load_studies, py::arg("studies"), py::arg("fes"))
        .method("_load_study", &load_study_group, py::arg("group"), py::arg("fes"),
                py::arg("steps"))
        .staticmethod("_gridfunction", &gridfunction, py::arg("fes"), py::arg("values"))
        .build();
    core::set_python_init(
        vault,
        py::cpp_function(&init, py::name("OutcomeVault"), py::arg("self"),
                         py::arg("fes_service") = py::none()),
        "A vault that rebuilds function spaces with `fes_service` (a new BasisFactory when "
        "None).");

    m.def("_step_indices", &step_indices, py::arg("steps"), py::arg("n"),
          "The row indices of a step selection (negative ones from the end), in order.");
}
