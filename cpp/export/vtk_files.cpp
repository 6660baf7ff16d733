// Results as VTK XML files: one .vtu per step (a static solution, a mode, a sweep frequency) and
// one .pvd collection per study, whose times are 0 for a static study and the frequencies in Hz
// of the modes or the sweep points.
//
// The .vtu files are NGSolve's own VTK output of real coefficient functions, on elements
// subdivided enough for the space's order, so a high-order field is drawn with its curvature.
// The sources are results in memory (a model with a static, modal or sweep result) and result
// files, read one step at a time through the result storage, so a long sweep never sits in
// memory whole.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/ngs.hpp"
#include "core/turn.hpp"
#include "export/collection.hpp"
#include "export/file_names.hpp"
#include "export/vtk_fields.hpp"
#include "services/outcome_vault/part_fault.hpp"
#include "spaces.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;
namespace ex = vantle::exporting;

namespace {

constexpr long kMaxSubdivision = 6;

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// A managed model carries its definition in `sim_deck`.
py::object deck_of(py::object model) {
    return py::hasattr(model, "sim_deck") ? py::object(model.attr("sim_deck")) : model;
}

bool on_surface(py::handle mesh) {
    return core::py_equal(core::global("mesh_dimension")(mesh),
                          core::global("FemDimension").attr("SHELL"));
}

bool is_type(py::handle deck, const char* physics) {
    return core::py_equal(deck.attr("formulation").attr("formulation_type"),
                          core::global(physics).attr("id"));
}

// ---------------------------------------------------------------------------------------------
// Fields

std::vector<ex::Field> fields_of(py::object deck, py::object gf) {
    std::vector<ex::Field> fields;
    if (is_type(deck, "HELMHOLTZ")) {
        ex::add_field(fields, "pressure", "Pa", gf);
        if (core::truthy(gf.attr("is_complex")))
            fields.push_back({ex::kPressureLevelName,
                              ex::pressure_level(core::global("sound_pressure_level"), gf)});
        return fields;
    }
    py::object extractor = core::global("result_fields")(deck);
    if (extractor.is_none()) {
        // A custom solution: each component as it is.
        py::object components = vantle::results::components_of(gf);
        if (components.is_none()) {
            ex::add_field(fields, "u", "", gf);
            return fields;
        }
        long i = 0;
        for (py::handle component : components)
            ex::add_field(fields, "u[" + std::to_string(i++) + "]", "",
                          py::reinterpret_borrow<py::object>(component));
        return fields;
    }
    py::dict entries = extractor(gf);
    for (auto [key, value] : entries) {
        std::string name = text(key);
        ex::Label label = ex::label_of(name);
        ex::add_field(fields, label.words ? label.words : name, label.unit,
                      py::reinterpret_borrow<py::object>(value));
    }
    py::object stress_key = core::global("STRESS");
    if (is_type(deck, "ELASTIC_SOLID") && core::contains(entries, stress_key) &&
        !core::truthy(gf.attr("is_complex")))
        fields.push_back({"von Mises stress [Pa]",
                          core::global("von_mises")(entries[stress_key])});
    return fields;
}

py::dict vtk_fields(py::object model, py::object solution) {
    if (py::hasattr(solution, "gridfunction")) solution = solution.attr("gridfunction");
    py::dict out;
    for (const ex::Field& field : fields_of(deck_of(model), solution))
        out[py::str(field.name)] = field.value;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

// Bisections per element edge that show a field of this order: 2**s >= order, at most 3 on
// surfaces and plane meshes and 2 in volumes (64 cells per tetrahedron).
long default_subdivision(py::object fes) {
    long order = vantle::results::space_order(fes);
    long s = 0;
    while ((1L << s) < order) ++s;
    bool volume = fes.attr("mesh").attr("dim").cast<int>() == 3 && !on_surface(fes.attr("mesh"));
    return std::min(s, volume ? 2L : 3L);
}

long checked_subdivision(py::handle subdivision) {
    if (subdivision.is_none()) return -1;
    if (PyBool_Check(subdivision.ptr()) || !PyLong_Check(subdivision.ptr()))
        throw py::type_error("subdivision must be an integer, got " + text(py::repr(subdivision)));
    // Compared as Python integers: any size is refused, not only what fits a long.
    py::int_ s = py::reinterpret_borrow<py::int_>(subdivision);
    if (s < py::int_(0) || s > py::int_(kMaxSubdivision))
        throw py::value_error("subdivision must be from 0 to " + std::to_string(kMaxSubdivision) +
                              ", got " + text(s));
    return s.cast<long>();
}

// Runs `body`, which writes `path`. Its OSError names `path` with the OS's number and reason,
// so that a failed write says which output failed, and is told apart from a failed read.
template <class Body>
auto writing(py::handle path, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
        py::object error = err.value();
        py::object reason = error.attr("strerror");
        if (reason.is_none()) reason = py::str(error);
        py::object named = core::builtin("OSError")(error.attr("errno"), reason, py::str(path));
        named.attr("__cause__") = error;
        core::raise(py::type::of(named), named);
    }
}

// NGSolve's writer reports no failure of its own: a file cut short (a full disk, a file size
// limit) lacks its last line, and writing once more where it stopped gives the OS's reason.
void require_whole_vtu(py::handle written) {
    constexpr std::string_view end = "</VTKFile>\n";
    py::object io = py::module_::import("io");
    py::bytes tail = core::with_context(
        core::builtin("open")(written, "rb"), [&](py::object f) -> py::object {
            long size = f.attr("seek")(0, io.attr("SEEK_END")).cast<long>();
            f.attr("seek")(std::max(0L, size - long(end.size())));
            return f.attr("read")();
        });
    if (std::string(tail) == end) return;
    core::with_context(core::builtin("open")(written, "ab"), [&](py::object f) {
        f.attr("write")(py::bytes(std::string(end)));
        f.attr("flush")();
        return py::none();
    });
    core::raise(PyExc_OSError, py::str("the VTK writer did not write the whole file"));
}

// The elements that are drawn: the model's domain, or every element. NGSolve wants a bit per
// element, and a region's own mask has a bit per region: the indicator of the region in the
// lowest-order discontinuous space has one value per element, in element order.
py::object drawn_elements(py::handle deck, py::handle mesh) {
    py::object pattern = deck.attr("formulation").attr("domain_name")(
        core::global("mesh_dimension")(mesh));
    if (pattern.is_none()) return py::none();
    bool surface = on_surface(mesh);
    py::object region = ngs::region(mesh, surface ? 1 : 0, pattern);
    py::object indicator =
        ngs::GridFunction(ngs::call(surface ? "SurfaceL2" : "L2", mesh, py::arg("order") = 0));
    indicator.attr("Set")(1.0, py::arg("definedon") = region);
    py::object inside =
        indicator.attr("vec").attr("FV")().attr("NumPy")().attr("__gt__")(py::float_(0.5));
    return ngs::call("BitArray", inside.attr("tolist")());
}

// One .vtu through NGSolve's writer, under a temporary name first.
void write_vtu(py::handle mesh, const std::vector<ex::Field>& fields, py::object path,
               long subdivision, py::handle drawelems) {
    py::list coefs, names;
    for (const ex::Field& field : fields) {
        coefs.append(field.value);
        names.append(field.name);
    }
    py::object stem = path.attr("with_name")(py::str(".") + path.attr("stem") + py::str(".part"));
    py::object written = py::str(stem) + py::str(".vtu");
    py::object writer = ngs::call("VTKOutput", mesh, py::arg("coefs") = coefs,
                                  py::arg("names") = names, py::arg("filename") = py::str(stem),
                                  py::arg("subdivision") = subdivision);
    py::object vb = ngs::attr(on_surface(mesh) ? "BND" : "VOL");
    writing(path, [&] {
        try {
            if (drawelems.is_none())
                writer.attr("Do")(py::arg("vb") = vb);
            else
                writer.attr("Do")(py::arg("vb") = vb, py::arg("drawelems") = drawelems);
            require_whole_vtu(written);
            core::global("os").attr("replace")(written, path);
        } catch (...) {
            core::guarded([&] { return core::global("os").attr("remove")(written); },
                          [](const py::error_already_set&) {});
            throw;
        }
    });
}

struct Step {
    py::object gridfunction;
    double time;
};
using StepSource = std::function<Step(long)>;

const char* step_prefix(py::handle kind) {
    py::object StudyType = core::global("StudyType");
    if (core::py_equal(kind, StudyType.attr("MODAL"))) return "mode";
    if (core::py_equal(kind, StudyType.attr("FREQUENCY_SWEEP"))) return "frequency";
    return "static";
}

std::string step_file(py::handle kind, long step) {
    std::string prefix = step_prefix(kind);
    if (prefix == "static") return prefix + ".vtu";
    char number[24];
    std::snprintf(number, sizeof number, "_%04ld.vtu", step);
    return prefix + number;
}

// Writes `count` steps of the study `name` into <folder>/<stem>/ and the collection
// <folder>/<stem>.pvd, which records the study's key, and the model's where `folder` is the
// model's own.
py::object write_study(py::object deck, py::object mesh, py::object kind, long count,
                       const StepSource& source, py::object folder, py::object name,
                       const std::string& stem, py::object model_key, bool model_folder,
                       long subdivision) {
    py::object steps_folder = folder / py::str(stem);
    writing(steps_folder, [&] {
        return steps_folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    });
    py::object drawelems = drawn_elements(deck, mesh);
    std::vector<ex::Entry> entries;
    py::list files, times;
    for (long i = 0; i < count; ++i) {
        Step step = source(i);
        if (subdivision < 0) subdivision = default_subdivision(step.gridfunction.attr("space"));
        std::string file = step_file(kind, i);
        py::object path = steps_folder / py::str(file);
        write_vtu(mesh, fields_of(deck, step.gridfunction), path, subdivision, drawelems);
        entries.push_back({step.time, stem + "/" + file});
        files.append(path);
        times.append(step.time);
    }
    py::object pvd = folder / py::str(ex::collection_name(stem));
    ex::Keys keys{name, model_folder ? std::optional(model_key) : std::nullopt};
    writing(pvd, [&] { ex::write_collection(pvd, entries, keys); });
    return core::global("ExportedStudy")(
        py::arg("model") = model_key, py::arg("study") = name, py::arg("result_type") = kind,
        py::arg("pvd") = pvd, py::arg("files") = files, py::arg("times") = times);
}

double hz(py::handle eigenvalue) {
    return core::global("natural_frequencies_hz")(py::make_tuple(eigenvalue))[py::int_(0)]
        .cast<double>();
}

double as_double(py::handle value) { return core::builtin("float")(value).cast<double>(); }

// The step count and steps of a result record in memory.
std::pair<long, StepSource> steps_of(py::object result, py::object kind) {
    py::object StudyType = core::global("StudyType");
    if (core::py_equal(kind, StudyType.attr("STATIC")))
        return {1, [result](long) { return Step{result.attr("gridfunction"), 0.0}; }};
    if (core::py_equal(kind, StudyType.attr("MODAL"))) {
        py::list values = core::builtin("list")(result.attr("eigenvalues"));
        py::list vectors = core::builtin("list")(result.attr("eigenvectors"));
        if (values.size() != vectors.size())
            throw py::value_error("the modal result has " + std::to_string(values.size()) +
                                  " eigenvalues but " + std::to_string(vectors.size()) +
                                  " eigenvectors");
        return {long(values.size()),
                [values, vectors](long i) { return Step{vectors[i], hz(values[i])}; }};
    }
    py::list frequencies = core::builtin("list")(result.attr("frequencies"));
    py::list points = core::builtin("list")(result.attr("results"));
    if (frequencies.size() != points.size())
        throw py::value_error("the sweep has " + std::to_string(frequencies.size()) +
                              " frequencies but " + std::to_string(points.size()) + " results");
    return {long(points.size()), [frequencies, points](long i) {
                return Step{points[i].attr("gridfunction"), as_double(frequencies[i])};
            }};
}

// What the folder holds now (nothing when it is missing), for the names of an export into it.
// A name that is not text in UTF-8 can meet no name of a key, which is text, and is left out.
std::vector<ex::Present> entries_in(py::handle folder) {
    std::vector<ex::Present> out;
    if (!core::truthy(folder.attr("is_dir")())) return out;
    py::object listing = core::global("os").attr("scandir")(folder);
    core::with_context(listing, [&](py::object entries) {
        for (py::handle entry : entries) {
            py::object name = entry.attr("name");
            Py_ssize_t size = 0;
            const char* bytes = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
            if (!bytes) {
                PyErr_Clear();
                continue;
            }
            out.push_back({std::string(bytes, size), core::truthy(entry.attr("is_dir")())});
        }
        return py::none();
    });
    return out;
}

// The records of the keys an earlier export wrote under a name in `folder` (ex::Recorded): a
// study's in its collection <name>.pvd; a model folder's in the collections inside it, which
// an export of a result file writes. Nothing tells of an export from before keys were recorded,
// nor of a folder without collections (an export that failed before its first collection).
ex::Recorded recorded_in(py::object folder, ex::Writes writes) {
    return [folder, writes](const std::string& name) -> std::optional<std::vector<std::string>> {
        using Records = std::vector<std::string>;
        if (writes == ex::Writes::Study) {
            py::object pvd = folder / py::str(ex::collection_name(name));
            ex::Found found = ex::read_collection_root(pvd);
            if (found.what == ex::Found::other) return Records{};
            if (!found.study) return std::nullopt;
            return Records{*found.study};
        }
        Records models;
        bool readable = core::truthy(core::guarded(
            [&]() -> py::object {
                for (py::handle pvd : (folder / py::str(name)).attr("glob")("*.pvd")) {
                    ex::Found found = ex::read_collection_root(pvd);
                    if (found.model) models.push_back(*found.model);
                }
                return py::bool_(true);
            },
            [](const py::error_already_set&) {}));
        // A folder whose listing fails cannot be told to be the model's.
        if (!readable) return Records{};
        if (models.empty()) return std::nullopt;
        return models;
    };
}

py::object result_kind(py::handle result) {
    py::object StudyType = core::global("StudyType");
    if (core::is_instance(result, core::global("StaticResult"))) return StudyType.attr("STATIC");
    if (core::is_instance(result, core::global("ModalResult"))) return StudyType.attr("MODAL");
    if (core::is_instance(result, core::global("FrequencySweepResult")))
        return StudyType.attr("FREQUENCY_SWEEP");
    throw py::type_error("Unsupported result type " +
                         text(py::type::of(result).attr("__name__")));
}

py::object export_result(py::object model, py::object result, py::object out_dir, py::object name,
                         py::object mesh, py::object subdivision) {
    long s = checked_subdivision(subdivision);
    if (!PyUnicode_Check(name.ptr()) || py::len(name) == 0)
        throw py::value_error("name must be a non-empty text, got " + text(py::repr(name)));
    py::object deck = deck_of(model);
    py::object kind = result_kind(result);
    auto [count, source] = steps_of(result, kind);
    if (mesh.is_none() && py::hasattr(model, "mesh")) mesh = model.attr("mesh");
    if (mesh.is_none()) {
        if (count == 0)
            throw py::value_error("a result without steps needs mesh= to be exported");
        mesh = source(0).gridfunction.attr("space").attr("mesh");
    }
    py::object folder = core::global("Path")(out_dir);
    writing(folder, [&] {
        return folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    });
    std::string stem = ex::file_names({name}, ex::Writes::Study, entries_in(folder),
                                      recorded_in(folder, ex::Writes::Study))[0];
    return write_study(deck, mesh, kind, count, source, folder, name, stem, deck.attr("name"),
                       /*model_folder=*/false, s);
}

// ---------------------------------------------------------------------------------------------
// From result files

py::list key_list(py::handle keys) {
    if (PyUnicode_Check(keys.ptr())) {
        py::list one;
        one.append(keys);
        return one;
    }
    return core::builtin("list")(keys);
}

// Steps read back one at a time on the model's rebuilt space.
StepSource file_steps(py::object vault, py::object path, py::object model_key, py::object study,
                      py::object fes, py::object kind) {
    return [=](long i) {
        py::list steps;
        steps.append(i);
        py::object stored = vault.attr("load_study")(path, study, fes, py::arg("steps") = steps,
                                                     py::arg("model_key") = model_key);
        return steps_of(stored.attr("result"), kind).second(0);
    };
}

using vantle::services::outcome_vault::PART_FAULT;

// A file with damaged parts: the storage refuses a read of a damaged part with its fault
// (part_fault.hpp) and reads the others, so an export writes every study it can read and then
// names the refused parts once. The damaged studies a listing leaves out are learnt from the
// listing's own answer (_studies_and_damage), never from its warning, which a logging set-up
// may never make. Each listing of such a file logs a warning naming its damaged parts, and an
// export lists it once per model: the warnings of this thread's listings are held back, and
// the first is logged where the export names no refused part (damage in parts not exported, or
// an export that failed on its own account).
py::object part_fault(const py::error_already_set& err) {
    if (!err.matches(PyExc_ValueError)) return py::none();
    return py::getattr(err.value(), PART_FAULT, py::none());
}

// `read()`, or None where the file refuses what it reads as a damaged part: `refused` then gets
// what `named(fault)` names.
template <class Read, class Named>
py::object unless_damaged(py::list& refused, Read&& read, Named&& named) {
    try {
        return read();
    } catch (py::error_already_set& err) {
        py::object fault = part_fault(err);
        if (fault.is_none()) throw;
        refused.append(named(fault));
        return py::none();
    }
}

class HeldWarnings {
  public:
    HeldWarnings() : logger_(core::global("storage_logger")) {
        py::list held = held_;
        py::object thread = core::import_attr("threading", "get_ident")();
        filter_ = py::cpp_function([held, thread](py::object record) mutable {
            bool mine = core::py_equal(record.attr("thread"), thread) &&
                        record.attr("levelno").cast<int>() >= core::global("WARNING").cast<int>();
            if (mine) held.append(record);
            return !mine;
        });
        logger_.attr("addFilter")(filter_);
    }
    HeldWarnings(const HeldWarnings&) = delete;
    HeldWarnings& operator=(const HeldWarnings&) = delete;
    // An export that fails on its own account logs the first warning held.
    ~HeldWarnings() {
        try {
            release(true);
        } catch (...) {
            // Logging a warning must not end the program; the export's own error propagates.
        }
    }
    // Stops holding them back; with `log_first`, logs the first one held.
    void release(bool log_first) {
        if (!filter_) return;
        py::object filter = std::move(filter_);
        logger_.attr("removeFilter")(filter);
        if (log_first && !held_.empty()) logger_.attr("handle")(held_[0]);
    }

  private:
    py::object logger_, filter_;
    py::list held_;
};

// The folders among `chain` (outermost first) that do not exist yet: a refused study's export
// removes those it made, where they stayed empty.
std::vector<py::object> missing_folders(std::initializer_list<py::object> chain) {
    std::vector<py::object> missing;
    for (const py::object& folder : chain)
        if (!core::truthy(folder.attr("exists")())) missing.push_back(folder);
    return missing;
}

void remove_if_empty(const std::vector<py::object>& folders) {
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        core::guarded([&] { return core::import_attr("os", "rmdir")(*folder); },
                      [](const py::error_already_set&) {});
}

// A study whose record is damaged is left out by the listing, so it is not exported either:
// adds to `refused` the faults of the damaged studies that `parts` (the listings' damaged
// parts) names of the models `chosen` (and of the studies `wanted`, unless None), but for those
// of `refused_models` and those already refused.
void add_left_out(py::list parts, py::list chosen, py::object wanted, py::list refused_models,
                  py::list& refused) {
    for (py::handle pair : parts) {
        py::str name(pair[py::int_(0)]), fault(pair[py::int_(1)]);
        bool named = false;
        for (py::handle item : refused)
            named = named || core::truthy(item.attr("__contains__")(fault));
        if (named || !core::truthy(name.attr("startswith")("study "))) continue;
        for (py::handle key : chosen) {
            if (core::contains(refused_models, key) ||
                !core::truthy(name.attr("endswith")(py::str(" of model {!r}").format(key))))
                continue;
            bool chosen_study = wanted.is_none();
            for (py::handle study : wanted.is_none() ? py::list() : py::list(wanted))
                chosen_study = chosen_study ||
                               name.equal(py::str("study {!r} of model {!r}").format(study, key));
            if (chosen_study) refused.append(fault);
        }
    }
}

py::list export_file(py::object path, py::object out_dir, py::object models, py::object studies,
                     py::object subdivision, py::object progress) {
    long s = checked_subdivision(subdivision);
    path = core::global("Path")(path);
    // Something that is there but no regular file (a folder, a FIFO) is the storage's to refuse,
    // by what it is.
    if (!core::truthy(path.attr("exists")()))
        core::raise(PyExc_FileNotFoundError, py::str("No such result file: " + text(path)));
    py::object vault = core::global("OutcomeVault")();
    HeldWarnings warnings;
    py::list refused;  // what the file refuses as damaged, each named once
    py::list stored_models = vault.attr("list_models")(path);
    py::list chosen = models.is_none() ? stored_models : key_list(models);
    for (py::handle key : chosen)
        if (!core::contains(stored_models, key))
            throw py::key_error("No model " + text(py::repr(key)) + " in " + text(path) +
                                "; models: " + text(py::repr(stored_models)));

    // Every named study must be somewhere before anything is written.
    py::dict listings;
    py::list stored_studies;
    py::list refused_models;  // those whose studies were refused whole
    py::list damaged;         // the (part, fault) pairs the listings found damaged
    auto its_studies = [&refused_models](py::handle model_key) {
        return [&refused_models, model_key](py::handle fault) {
            refused_models.append(model_key);
            return py::str("the studies of model {!r} ({})").format(model_key, fault);
        };
    };
    for (py::handle key : chosen) {
        py::object answer = unless_damaged(
            refused, [&] { return vault.attr("_studies_and_damage")(path, key); },
            its_studies(key));
        if (answer.is_none()) continue;
        auto listed = core::unpack(answer, 2);
        py::object listing = listed[0];
        for (py::handle pair : listed[1]) damaged.append(pair);
        listings[key] = listing;
        for (py::handle study : listing)
            if (!core::contains(stored_studies, study)) stored_studies.append(study);
    }
    py::object wanted = studies.is_none() ? py::object(py::none()) : py::object(key_list(studies));
    if (!wanted.is_none())
        for (py::handle study : wanted)
            if (!core::contains(stored_studies, study))
                throw py::key_error("No study " + text(py::repr(study)) + " in " + text(path) +
                                    "; studies: " + text(py::repr(stored_studies)));

    py::object root = out_dir.is_none()
                          ? path.attr("with_name")(py::object(path.attr("stem")) + py::str("_vtk"))
                          : core::global("Path")(out_dir);
    // Names come from every key of the file, so that choosing models and studies changes none,
    // and from what their folder holds before the export.
    auto names_of = [](py::handle keys, ex::Writes writes, py::object folder) {
        std::vector<py::object> list;
        for (py::handle key : keys) list.push_back(py::reinterpret_borrow<py::object>(key));
        std::vector<std::string> names =
            ex::file_names(list, writes, entries_in(folder), recorded_in(folder, writes));
        py::dict out;
        for (size_t i = 0; i < list.size(); ++i) out[list[i]] = py::str(names[i]);
        return out;
    };
    py::dict model_folders = names_of(stored_models, ex::Writes::Folder, root);
    py::list written;
    for (py::handle key : chosen) {
        if (!listings.contains(key)) continue;  // refused above
        py::object model_key = py::reinterpret_borrow<py::object>(key);
        py::object model = unless_damaged(
            refused, [&] { return vault.attr("load_model")(path, model_key); },
            its_studies(model_key));
        if (model.is_none()) continue;
        auto loaded = core::unpack(model, 3);
        py::object deck = loaded[0], mesh = loaded[1], fes = loaded[2];
        py::object folder = root / model_folders[model_key];
        py::dict stems = names_of(listings[key], ex::Writes::Study, folder);
        for (auto [study, info] : py::dict(listings[key])) {
            if (!wanted.is_none() && !core::contains(wanted, study)) continue;
            py::object kind = info.attr("result_type");
            long count = info.attr("n_steps").cast<long>();
            if (core::py_equal(kind, core::global("StudyType").attr("STATIC")))
                count = std::min(count, 1L);
            StepSource source = file_steps(vault, path, model_key,
                                           py::reinterpret_borrow<py::object>(study), fes, kind);
            std::vector<py::object> made = missing_folders({root, folder, folder / stems[study]});
            // The storage's refusal names the study; HDF5's own failure on it may not.
            py::str label = py::str("Study {!r} of model {!r} in ").format(study, model_key);
            auto named = [&](py::handle fault) -> py::object {
                if (core::truthy(fault.attr("startswith")(label))) return py::str(fault);
                return py::str("study {!r} of model {!r} ({})").format(study, model_key, fault);
            };
            py::object done = unless_damaged(
                refused,
                [&] {
                    return core::in_turn([&] {
                        return write_study(deck, mesh, kind, count, source, folder,
                                           py::reinterpret_borrow<py::object>(study),
                                           stems[study].cast<std::string>(), model_key,
                                           /*model_folder=*/true, s);
                    });
                },
                named);
            if (done.is_none()) {
                remove_if_empty(made);
                continue;
            }
            written.append(done);
            if (!progress.is_none()) core::outside_turn([&] { return progress(done); });
        }
    }
    add_left_out(damaged, chosen, wanted, refused_models, refused);
    warnings.release(refused.empty());
    if (!refused.empty())
        throw py::value_error(text(path) + " has damaged parts; not exported: " +
                              text(py::str("; ").attr("join")(refused)));
    return written;
}

}  // namespace

VANTLE_MODULE(vtk_files, m) {
    m.doc() =
        "Results as VTK XML files: a .vtu per step and a .pvd collection per study, from results "
        "in memory or from result files.";
    m.attr("os") = py::module_::import("os");
    m.attr("Path") = core::import_attr("pathlib", "Path");
    core::from_import(m, "vantle.enums", {"FemDimension", "StudyType"});
    core::from_import(m, "vantle.models.run_outcome",
                      {"FrequencySweepResult", "ModalResult", "StaticResult"});
    core::from_import(m, "vantle.physics", {"ELASTIC_SOLID", "HELMHOLTZ"});
    core::from_import(m, "vantle.services.formulations", {"STRESS"});
    core::from_import(m, "vantle.services.grid_factory", {"mesh_dimension"});
    core::from_import(m, "vantle.services.output_quantities", {"result_fields"});
    core::from_import(m, "vantle.services.outcome_vault", {"OutcomeVault"});
    m.attr("storage_logger") = core::get_logger("vantle.services.outcome_vault");
    m.attr("WARNING") = core::import_attr("logging", "WARNING");
    core::from_import(m, "vantle.quantities",
                      {"natural_frequencies_hz", "sound_pressure_level", "von_mises"});

    py::object typing = py::module_::import("typing");
    py::object list_of = core::builtin("list");
    core::Record(m, "ExportedStudy",
                 "One study written as VTK files: `pvd` is its collection, `files` its .vtu "
                 "files in step order and `times` their times (0 for a static study, Hz for "
                 "modes and sweep points).")
        .field_required("model", typing.attr("Any"))
        .field_required("study", core::builtin("str"))
        .field_required("result_type", core::global("StudyType"))
        .field_required("pvd", core::global("Path"))
        .field_factory("files", list_of, list_of[core::global("Path")])
        .field_factory("times", list_of, list_of[core::builtin("float")])
        .build();

    m.def("vtk_fields", core::in_turn_of<&vtk_fields>, py::arg("model"), py::arg("solution"),
          "The fields a solution is exported with, name -> real coefficient function, in file "
          "order. Names are plain words with their SI unit in brackets ('deflection [m]', "
          "'von Mises stress [Pa]'); complex fields come as real and imaginary parts (scalars "
          "also as magnitude and phase, a pressure amplitude also as the sound pressure level "
          "of its RMS |p| / sqrt(2) in dB re 20 uPa); plane vectors and tensors are padded to 3 "
          "and 3 x 3 components.");
    m.def("default_subdivision", &default_subdivision, py::arg("fes"),
          "The subdivision (bisections per element edge) a space's functions are drawn with: the "
          "smallest s with 2**s >= its order, at most 3 (2 in volumes).");
    m.def("export_result", core::in_turn_of<&export_result>, py::arg("model"), py::arg("result"),
          py::arg("out_dir"), py::arg("name") = "result", py::arg("mesh") = py::none(),
          py::arg("subdivision") = py::none(),
          "Writes a static, modal or sweep result of a model (a SimDeck, or a managed model whose "
          "mesh is used) to <out_dir>/<name>.pvd and one .vtu per step in <out_dir>/<name>/; "
          "returns the ExportedStudy. The mesh defaults to the managed model's or the "
          "solution's; subdivision (0 to 6) to default_subdivision of the solution's space.");
    m.def("export_file", &export_file, core::counted(), py::arg("path"), py::arg("out_dir") = py::none(),
          py::arg("models") = py::none(), py::arg("studies") = py::none(),
          py::arg("subdivision") = py::none(), py::arg("progress") = py::none(),
          "Writes every study of a result file (or of the named models and studies) to "
          "<out_dir>/<model>/<study>.pvd with its .vtu files, reading one step at a time; "
          "out_dir defaults to <file stem>_vtk beside the file. Returns the ExportedStudy "
          "records in the file's order and hands each to progress(record) as it is written. "
          "Unknown models and studies raise KeyError before anything is written; of a file "
          "with damaged parts, the studies it can read are written, then a ValueError names "
          "the damaged ones.");
}
