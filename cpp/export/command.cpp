// The command `python -m vantle.export RESULTS.h5 [OUT_DIR]`: every study of a result file as
// VTK files, one line per study as it is written.
//
// What a user can get wrong (a missing file, a file that is not HDF5 or not a result file, an
// unknown model or study, a mesh stream the storage refuses, an output that cannot be written,
// a subdivision out of range) ends with one line on stderr and exit status 2, as a usage error
// does; anything else is a fault and keeps its traceback. A file with damaged parts has the
// studies it can read written and counted first, then that one line names the damaged ones.
#include <string>

#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

constexpr const char* kProg = "python -m vantle.export";

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

py::object parser() {
    py::object argparse = py::module_::import("argparse");
    py::object parser = argparse.attr("ArgumentParser")(
        py::arg("prog") = kProg,
        py::arg("description") =
            "Write every study of a vantle result file as VTK XML files for ParaView and other "
            "viewers: one .pvd collection per study, with one .vtu file per step (the static "
            "solution, each mode with its frequency in Hz as the time, each sweep frequency).",
        py::arg("epilog") =
            "Files go to OUT_DIR/<model>/<study>.pvd and OUT_DIR/<model>/<study>/*.vtu, named as "
            "the keys with '_' for what a file system cannot hold. Open a .pvd in ParaView and "
            "step through modes or frequencies with the time control.");
    parser.attr("add_argument")("results", py::arg("metavar") = "RESULTS.h5",
                                py::arg("help") = "the result file");
    parser.attr("add_argument")(
        "out_dir", py::arg("metavar") = "OUT_DIR", py::arg("nargs") = "?",
        py::arg("help") = "output folder (default: <RESULTS stem>_vtk beside the file)");
    parser.attr("add_argument")("--model", py::arg("action") = "append", py::arg("metavar") = "KEY",
                                py::arg("help") = "export only this model (repeatable)");
    parser.attr("add_argument")("--study", py::arg("action") = "append", py::arg("metavar") = "KEY",
                                py::arg("help") = "export only this study (repeatable)");
    parser.attr("add_argument")(
        "--subdivision", py::arg("type") = core::builtin("int"), py::arg("metavar") = "N",
        py::arg("help") = "bisections per element edge, 0 to 6 (default: enough for the order)");
    return parser;
}

std::string hertz(py::handle value) {
    return text(py::str("{:.6g}").attr("format")(value)) + " Hz";
}

// "<pvd>: 4 modes, 49.1 Hz to 312 Hz"
std::string summary(py::handle study) {
    py::list times = study.attr("times");
    std::string line = text(study.attr("pvd")) + ": ";
    py::object StudyType = core::global("StudyType");
    py::object kind = study.attr("result_type");
    if (core::py_equal(kind, StudyType.attr("STATIC"))) return line + "static solution";
    bool modal = core::py_equal(kind, StudyType.attr("MODAL"));
    size_t n = times.size();
    line += std::to_string(n) + (modal ? (n == 1 ? " mode" : " modes")
                                       : (n == 1 ? " frequency" : " frequencies"));
    if (n == 0) return line;
    line += ", " + hertz(times[0]);
    if (n > 1) line += " to " + hertz(times[n - 1]);
    return line;
}

// Whether an OSError is about a file other than the input: the export names the output it
// fails to write in every OSError of a write.
bool about_output(py::handle error, py::handle results) {
    py::object file = error.attr("filename");
    if (file.is_none()) return false;
    py::object real = core::import_attr("os", "path.realpath");
    return !core::py_equal(real(file), real(results));
}

// The one line a user error is reported with.
std::string problem(const py::error_already_set& err, py::handle results) {
    py::object value = err.value();
    if (err.matches(PyExc_KeyError) && py::len(value.attr("args")) == 1)
        return text(value.attr("args")[py::int_(0)]);
    if (err.matches(PyExc_OSError) && about_output(value, results)) {
        py::object reason = value.attr("strerror");
        return "cannot write " + text(value.attr("filename")) + ": " +
               text(reason.is_none() ? py::str(value) : py::str(reason));
    }
    if (err.matches(PyExc_OSError) && !err.matches(PyExc_FileNotFoundError))
        return text(results) + " is not a readable HDF5 file (" + text(value) + ")";
    return text(value);
}

bool user_error(const py::error_already_set& err) {
    return err.matches(PyExc_OSError) || err.matches(PyExc_ValueError) ||
           err.matches(PyExc_KeyError) || err.matches(core::global("UnpicklingError"));
}

// "wrote 3 studies (6 .vtu files) to out"
std::string wrote(const py::list& written) {
    long files = 0;
    for (py::handle study : written) files += py::len(study.attr("files"));
    py::object root = written[0].attr("pvd").attr("parent").attr("parent");
    return "wrote " + std::to_string(written.size()) +
           (written.size() == 1 ? " study" : " studies") + " (" + std::to_string(files) +
           " .vtu files) to " + text(root);
}

int run(py::object argv) {
    py::object args = parser().attr("parse_args")(argv);
    py::object sys = py::module_::import("sys");
    py::object print = core::builtin("print");
    py::list written;  // as each study is written: what a failure later leaves written
    try {
        core::global("export_file")(
            args.attr("results"), args.attr("out_dir"), py::arg("models") = args.attr("model"),
            py::arg("studies") = args.attr("study"),
            py::arg("subdivision") = args.attr("subdivision"),
            py::arg("progress") = py::cpp_function([print, written](py::object study) mutable {
                written.append(study);
                print(summary(study), py::arg("flush") = true);
            }));
    } catch (py::error_already_set& err) {
        if (!user_error(err)) throw;
        // A file with damaged parts: the studies it could read are written, then the error
        // names the others.
        if (!written.empty()) print(wrote(written), py::arg("flush") = true);
        print(std::string(kProg) + ": error: " + problem(err, args.attr("results")),
              py::arg("file") = sys.attr("stderr"));
        return 2;
    }
    if (written.empty()) {
        print("no studies to export in " + text(args.attr("results")));
        return 0;
    }
    print(wrote(written));
    return 0;
}

}  // namespace

VANTLE_MODULE(command, m) {
    m.doc() = "The command `python -m vantle.export RESULTS.h5 [OUT_DIR]`.";
    m.attr("UnpicklingError") = core::import_attr("pickle", "UnpicklingError");
    core::from_import(m, "vantle.enums", {"StudyType"});
    core::from_import(m, "vantle.export.vtk_files", {"export_file"});
    m.def("main", &run, py::arg("argv") = py::none(),
          "Runs the command with `argv` (default: sys.argv[1:]) and returns its exit status: 0, "
          "or 2 after one line on stderr for a missing or unreadable file, a file that is not a "
          "result file, an unknown model or study, an output that cannot be written, a "
          "subdivision out of range, or damaged parts of the file (whose intact studies are "
          "written first).");
}
