// Result storage: models, meshes, studies and their DOF vectors in one self-describing HDF5 file
// ("vantle-results", format version 3), written through h5py and rebuilt exactly.
//
// Layout: root attributes (format, versions, creation time, optional project JSON), the group
// "meshes" (one uint8 dataset per mesh: Netgen's pickled mesh, with its SHA-256) and the group
// "models" (one group per model with its SimDeck JSON, mesh key, ndof and complexity, and a
// "studies" group with one group per study: its Study JSON, result type, the [n_steps, ndof]
// "vectors" with a SHA-256 per row, and the per-step numbers of its result type). Keys are
// escaped into single HDF5 names. A 512-byte user block before the HDF5 data holds the digest of
// every byte after it, verified before any read parses the file (once per process while the file
// stays as it is); every part carries the checksum of its record (what a read takes of it), and
// the root attribute "format_marker" marks the file as vantle's. A file whose digest fails is
// not locked out: a child checks each part, and the reads read the intact ones.
//
// The module's units, one concern each: keys.hpp (key escaping, step selections),
// mesh_stream.hpp and meshes.hpp (the mesh stream and its restricted reader), checksums.hpp,
// sealed_file.hpp (the file's own digest, opening a file for reading), results.hpp (result
// records), records.hpp (the checksums of records, the marker), child_check.hpp (checks run
// in a child process), in_flight.hpp (the files open through h5py, and a forked child's copies
// of them), atomic_file.hpp (replacing a
// file in one step), staged_file.hpp (the temporary file HDF5 writes, and its digest),
// writer_lock.hpp (one writer of a file at a time), writing.hpp (preparing and writing, saving,
// appending), listing.hpp (the format check, lookups, listing), reading.hpp (loading),
// accepting.hpp (a file changed on purpose, the check of a damaged file's parts), advice.hpp
// (what the messages of a file with damaged parts tell the user to do) and part_fault.hpp (the
// fault a refusal of one damaged part carries). This file binds them.
#include "core/ngs.hpp"
#include "core/python_init.hpp"
#include "core/turn.hpp"
#include "services/outcome_vault/accepting.hpp"
#include "services/outcome_vault/reading.hpp"
#include "services/outcome_vault/writing.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;
using namespace vantle::services::outcome_vault;

namespace {

// Asks importlib.metadata for the installed version of the distribution "vantle" at each call.
// Where no such distribution is installed, the answer is the text "unknown" rather than an error.
py::str vantle_version() {
    try {
        return core::import_attr("importlib.metadata", "version")("vantle");
    } catch (py::error_already_set& err) {
        // Only PackageNotFoundError becomes "unknown"; any other Python error from the lookup is
        // raised again as it is.
        if (!err.matches(core::import_attr("importlib.metadata", "PackageNotFoundError"))) throw;
        return py::str("unknown");
    }
}

// The Python __init__ of OutcomeVault, installed once the class is built. It keeps the service
// that rebuilds function spaces in self._fes_service; a None argument is replaced by a new
// BasisFactory, made at the time of the call.
void init(py::object self, py::object fes_service) {
    self.attr("_fes_service") =
        fes_service.is_none() ? core::global("BasisFactory")() : fes_service;
}

}  // namespace

// Module setup, in the order the later steps need. First comes the shared state the units read
// (JSON, pickle, hashing, paths), then the fork handlers, then the dependencies and names bound on
// the module, the constants, the records and classes. Last come the links from the shared state
// into the built OutcomeVault class, and the functions a check's child process calls.
VANTLE_MODULE(outcome_vault, m) {
    m.doc() = "Result storage: study results in self-describing HDF5 files, rebuilt exactly.";
    // The units read these Python callables from state(). They are set once here, so every unit
    // that uses them needs this setup to have run first.
    auto& s = state();
    s.json_dumps = core::import_attr("json", "dumps");
    s.json_loads = core::import_attr("json", "loads");
    py::module_ pickle = py::module_::import("pickle");
    s.pickle_dumps = pickle.attr("dumps");
    // s.Unpickler must be set before _MeshUnpickler below, which takes it as its base class.
    s.Unpickler = pickle.attr("Unpickler");
    s.UnpicklingError = pickle.attr("UnpicklingError");
    s.BytesIO = core::import_attr("io", "BytesIO");
    py::module_::import("importlib.metadata");
    s.Path = core::import_attr("pathlib", "Path");
    s.Mapping = core::import_attr("collections.abc", "Mapping");
    s.sha256 = core::import_attr("hashlib", "sha256");
    s.seek_lock = core::import_attr("threading", "Lock")();
    // os.register_at_fork is looked up with a None default. Where the platform has no such
    // function, no handler is registered and the after-fork cleanup is skipped.
    py::object register_at_fork =
        py::getattr(py::module_::import("os"), "register_at_fork", py::none());
    if (!register_at_fork.is_none()) {
        // Each handler runs in the child after os.fork: the child forgets the writer locks and
        // drops its copies of the files open through h5py, which are the parent's.
        register_at_fork(py::arg("after_in_child") = py::cpp_function(&forget_writer_locks));
        register_at_fork(py::arg("after_in_child") = py::cpp_function(&drop_files_in_flight));
    }
    // Importing the dependencies here makes a missing h5py, Netgen, NGSolve or NumPy fail the
    // module's import, not a later save or load. Each is bound on the module under these names.
    m.attr("h5py") = py::module_::import("h5py");
    m.attr("netgen") = py::module_::import("netgen");
    m.attr("ngsolve") = py::module_::import("ngsolve");
    m.attr("np") = py::module_::import("numpy");
    py::module_ outcome = py::module_::import("vantle.models.run_outcome");
    py::module_ basis = py::module_::import("vantle.services.basis_factory");
    // The units pass some of these same names to core::global: check_dict_text passes "Study" and
    // "SimDeck", and rewrite_parts and check_project_text pass "SimPortfolio". A binding renamed
    // here no longer matches those names.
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
    // The readable versions are a one-element tuple holding only the current FORMAT_VERSION.
    m.attr("READABLE_FORMAT_VERSIONS") = py::make_tuple(FORMAT_VERSION);
    m.attr("DEFAULT_MESH_KEY") = DEFAULT_MESH_KEY;
    // The allowed (module, name) pairs become a frozenset of 2-tuples, so the Python side tests a
    // pair with one membership check.
    py::list allowed;
    for (auto& [module, name] : ALLOWED_MESH_CLASSES) allowed.append(py::make_tuple(module, name));
    m.attr("_ALLOWED_MESH_CLASSES") = py::frozenset(allowed);
    // The time limits of the child checks and the assumed reading rate are bound under these
    // names. check_in_child asks for "_ACCEPT_CHECK_SECONDS" by name through check_seconds, so
    // that name must stay as it is.
    m.attr("_PARTS_CHECK_SECONDS") = PARTS_CHECK_SECONDS;
    m.attr("_ACCEPT_CHECK_SECONDS") = ACCEPT_CHECK_SECONDS;
    m.attr("_CHECK_BYTES_PER_SECOND") = CHECK_BYTES_PER_SECOND;

    py::object typing = py::module_::import("typing");
    py::object os_path_like = core::import_attr("os", "PathLike");
    // Typing aliases. PathLike is Union[str, os.PathLike]; RunOutcome, the union of the three
    // result records, is the type of StoredStudy.result.
    m.attr("PathLike") = typing.attr("Union")[py::make_tuple(core::builtin("str"), os_path_like)];
    m.attr("RunOutcome") = typing.attr("Union")[py::make_tuple(
        outcome.attr("StaticResult"), outcome.attr("ModalResult"),
        outcome.attr("FrequencySweepResult"))];

    // dict[py::make_tuple(str, StoredStudy)] subscripts the builtin dict with a tuple, which
    // Python reads as dict[str, StoredStudy]. This is the annotation of the studies fields below.
    py::object dict = core::builtin("dict");
    py::object str = core::builtin("str");
    py::object Mesh = ngs::attr("Mesh");
    py::object FESpace = ngs::attr("FESpace");
    // StoredStudy is built first and kept in a local, because StoredResults and StoredModel name
    // it in the type of their studies.
    py::object StoredStudy = core::Record(m, "StoredStudy", "A study definition and its result.")
                                 .field_required("study", m.attr("Study"))
                                 .field_required("result", m.attr("RunOutcome"))
                                 .build();
    // list_studies answers with one of these per study key, so a listing reports a study's type
    // and step count without reading its vectors.
    core::Record(m, "StoredStudyInfo",
                     "What a listing reports of a stored study without loading it: its "
                     "definition, its result type and its number of stored steps.")
            .field_required("study", m.attr("Study"))
            .field_required("result_type", m.attr("StudyType"))
            .field_required("n_steps", core::builtin("int"))
            .build();
    // studies takes a factory rather than a default value, so each record gets its own empty dict.
    // mesh_key defaults to DEFAULT_MESH_KEY.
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
    // meshes holds each mesh once. The StoredResults in models name their mesh by mesh_key, and
    // models on one mesh key are rebuilt on that one mesh.
    core::Record(m, "StoredProject",
                     "Everything load_models rebuilds: every mesh once (by mesh key), every model "
                     "on its shared mesh (by model key) and the embedded project, if any.")
            .field_factory("meshes", dict, dict[py::make_tuple(str, Mesh)])
            .field_factory("models", dict, dict[py::make_tuple(str, StoredResults)])
            .field("project", py::none(), typing.attr("Optional")[m.attr("SimPortfolio")])
            .build();
    // Frozen, so the pair of groups that _model_groups hands out cannot be reassigned once it is
    // made.
    core::Record(m, "_ModelGroups",
                 "Where one model lives in an open file: its group and that group's \"studies\" "
                 "group.")
        .frozen()
        .field_required("model")
        .field_required("studies")
        .build();
    // Derives from pickle.Unpickler (s.Unpickler, set above) and overrides only find_class.
    // told_by_vault counts an UnpicklingError as the vault's own refusal only when its text starts
    // with "Refusing to load".
    core::Class(m, "_MeshUnpickler",
                    "The host's unpickler restricted to the Netgen mesh and geometry classes.")
            .base(s.Unpickler)
            .method("find_class", &find_class, py::arg("module"), py::arg("name"),
                    py::doc("The class for an allowed (module, name) pair; any other pair is "
                            "refused with pickle.UnpicklingError."))
            .build();
    // Every method reads self._rows, which the code that makes an instance must set. __array__
    // takes dtype and copy, the keywords numpy.asarray may pass.
    core::Class(m, "_ResultRows",
                "The DOF vectors of a result's grid functions as the rows of a table, read in "
                "place: shape, dtype, size, ndim, the rows by index, and one array of them "
                "through numpy.asarray.")
        .method("__len__", [](py::object self) { return py::len(self.attr("_rows")); })
        .method("__iter__", [](py::object self) { return self.attr("_rows").attr("__iter__")(); })
        .method("__getitem__", &result_rows_item, py::arg("key"))
        .method("__array__", &result_rows_array, py::arg("dtype") = py::none(),
                py::arg("copy") = py::none())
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
    // The escaping of '/' keeps each key a single HDF5 name rather than a path, and escaping '%'
    // keeps the escapes themselves from being confused with a key's own text. _decode_key reads a
    // stored name back into its key.
    m.def("_encode_key", &encode_key, py::arg("key"),
          "The HDF5 name of a key: '%' and '/' escaped, and the names '.' and '..'.");
    m.def("_decode_key", &decode_key, py::arg("name"), "The key of an HDF5 name.");
    m.def("_gridfunctions", &gridfunctions, py::arg("result"),
          "The grid functions of a result record in row order.");
    m.def("_result_type", &result_type, py::arg("result"),
          "The StudyType member of a result record.");
    // A float dataset cannot hold None, so a missing residual norm is stored as NaN, and
    // _nan_to_none turns it back: None → NaN → None. A residual that was NaN when saved also reads
    // back as None.
    m.def("_norm_or_nan", &norm_or_nan, py::arg("value"),
          "A residual norm as stored: None is NaN.");
    m.def("_nan_to_none", &nan_to_none, py::arg("value"), "A stored residual norm: NaN is None.");

    // One None object, reused as the default of the optional arguments below.
    auto none = py::none();
    // __init__ is first declared as None so the class has the attribute while it is built; the
    // real initializer replaces it once the class exists. The saves and loads are wrapped with
    // core::in_turn_of, and the listing reads and accept_changes with core::counted. The
    // underscored static and class methods are the steps those methods are bound with.
    py::object vault = core::Class(m, "OutcomeVault",
                "Saves models, meshes, studies and their DOF vectors to HDF5 result files and "
                "rebuilds them; lists and reads parts of a file without rebuilding anything.")
        .attr("__init__", py::none())  // declared first, set below
        .method("save", core::in_turn_of<&save>, py::arg("path"), py::arg("sim_deck"), py::arg("mesh"),
                py::arg("fes"), py::arg("studies"), py::kw_only(), py::arg("append") = false,
                py::arg("overwrite") = false,
                py::doc("Write one model, keyed by its name, with its mesh (as \"main\") and "
                        "studies into a new or replaced file; with `append`, add the studies to "
                        "that model of an existing file (`overwrite` replaces stored ones)."))
        .method("save_models", core::in_turn_of<&save_models>, py::arg("path"), py::arg("meshes"),
                py::arg("models"), py::kw_only(), py::arg("project") = none,
                py::doc("Write several models on one mesh or a mapping of meshes, with an "
                        "optional embedded SimPortfolio, into a new or replaced file."))
        .staticmethod("_write_header", &write_header, py::arg("f"), py::arg("project"))
        .staticmethod("_write_mesh", &write_mesh, py::arg("group"), py::arg("mesh_key"),
                      py::arg("mesh"))
        .staticmethod("_write_model", &write_model, py::arg("model"), py::arg("sim_deck"),
                      py::arg("fes"), py::arg("mesh_key"))
        .staticmethod("_result_vectors", &result_vectors, py::arg("key"), py::arg("result"),
                      py::arg("fes"))
        .staticmethod("_write_studies", &write_studies, py::arg("group"), py::arg("studies"),
                      py::arg("arrays"), py::arg("overwrite"))
        .method("load", core::in_turn_of<&load>, py::arg("path"), py::arg("model_key") = none,
                py::doc("One model with its mesh, function space and every stored study."))
        .method("load_models", core::in_turn_of<&load_models>, py::arg("path"),
                py::doc("Every mesh once, every model on its mesh, and the embedded project."))
        .method("read_project_attr", &read_project_attr, core::counted(), py::arg("path"),
                py::doc("The embedded SimPortfolio, or None."))
        .method("list_models", &list_models, core::counted(), py::arg("path"), py::doc("The model keys."))
        .method("list_meshes", &list_meshes, core::counted(), py::arg("path"), py::doc("The mesh keys."))
        .method("read_model_setup", &read_model_setup, core::counted(), py::arg("path"),
                py::arg("model_key") = none,
                py::doc("(SimDeck, mesh key) of a model, without its mesh or space."))
        .method("load_model", core::in_turn_of<&load_model>, py::arg("path"), py::arg("model_key") = none,
                py::doc("(SimDeck, mesh, function space) of a model, without its studies."))
        .method("load_study", core::in_turn_of<&load_study>, py::arg("path"), py::arg("key"), py::arg("fes"),
                py::arg("steps") = none, py::arg("model_key") = none,
                py::doc("One study rebuilt on the caller's space, optionally only the selected "
                        "steps (one row inflated per step)."))
        .method("list_studies", &list_studies, core::counted(), py::arg("path"), py::arg("model_key") = none,
                py::doc("Study key to StoredStudyInfo, reading no vectors."))
        .method("_studies_and_damage", &studies_and_damage, core::counted(), py::arg("path"),
                py::arg("model_key") = none,
                py::doc("(list_studies' answer, the (part, fault) pairs of the file's damaged "
                        "parts as that read found them): the studies it leaves out for their "
                        "damage are among those parts, whether or not its warning is logged."))
        .method("read_vectors", &read_vectors, core::counted(), py::arg("path"), py::arg("key"),
                py::arg("steps") = none, py::arg("model_key") = none,
                py::doc("The stored DOF rows of a study, all or the selected steps."))
        .staticmethod("accept_changes", &accept_changes, core::counted(), py::arg("path"),
                      py::doc("Accept a result file changed since vantle saved it (by another "
                              "program, on purpose): the file is opened once, and once a child "
                              "process has read that open file as a load reads it, every row "
                              "included, a copy with the digest of those bytes in its user block "
                              "replaces it, while the path still names that file in its folder; "
                              "everything else is left as it is, but for the file's record of "
                              "the parts it holds and, where models it was saved with are gone, "
                              "its stored project, which then list what it holds. A file that "
                              "is refused, or a "
                              "path that changed during the call, raises ValueError naming why; "
                              "RuntimeError where no Python interpreter is found to run the "
                              "child in."))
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
    // Taken from the built class into the shared state, where the units find _read_rows and
    // _gridfunction. This can only run after build(), once the class exists.
    s.read_rows = vault.attr("_read_rows");
    s.gridfunction = vault.attr("_gridfunction");
    // Installs init as __init__ under the name OutcomeVault, with fes_service optional; None makes
    // a new BasisFactory.
    core::set_python_init(
        vault,
        py::cpp_function(&init, py::name("OutcomeVault"), py::arg("self"),
                         py::arg("fes_service") = py::none()),
        "A vault that rebuilds function spaces with `fes_service` (a new BasisFactory when "
        "None).");

    // _MaskedFile offers seek, tell and readinto, the file methods h5py's "fileobj" driver uses.
    // open_to_check hands HDF5 such an object instead of the path where a descriptor was given or
    // endless heap collections were found. whence defaults to 0, the start of the file, as in
    // Python's own seek.
    py::class_<MaskedFile>(m, "_MaskedFile",
                           "A damaged file as HDF5 reads it, its endless heap collections hidden.")
        .def("seek", &MaskedFile::seek, py::arg("offset"), py::arg("whence") = 0)
        .def("tell", &MaskedFile::tell)
        .def("readinto", &MaskedFile::readinto, py::arg("buffer"));
    // Worked example: a selection [0, -1] over n = 5 stored steps gives the rows [0, 4].
    m.def("_step_indices", &step_indices, py::arg("steps"), py::arg("n"),
          "The row indices of a step selection (negative ones from the end), in order.");
    // accept_changes' child process calls this by the name "_check_contents" through run_check. On
    // success its last printed line is a JSON object whose single key is "rewrite", which
    // reported_rewrite parses; a refusal raises instead of printing.
    m.def("_check_contents", &check_contents, core::counted(), py::arg("path"), py::arg("fd") = py::none(),
          "Reads everything vantle reads of a file (the open file `fd` when given, under the "
          "name `path`), without its digest, refusing a damaged part in vantle's words "
          "(accept_changes runs it in a child process).");
    // Prints one JSON object with the keys records, damaged, intact, on_mesh, project, removed and
    // parts_saved. Unlike _check_contents, fd has no default here.
    m.def("_check_parts", &check_parts, py::arg("path"), py::arg("fd"),
          "Prints, as JSON, which parts of the open file `fd` (under the name `path`) are "
          "damaged and which are intact, each checked as a read takes it; a read runs it in a "
          "child process when the file's bytes do not match its digest.");
}
