// Geometry import: STEP, IGES and BREP files through Netgen's OCC module, with every solid, face,
// edge and point of the loaded shape numbered by position and renamed ("s1", "f3", ...).
//
// Numbers follow each entity's centroid and measure rounded to 6 decimals, never the kernel's
// listing order, so a shape exported again by another CAD system keeps its region numbers and
// a model that names face 3 keeps meaning the same face. The loader is stateless; its class-level
// operations reach the others through the class they were called on, so a derived loader that
// replaces the sort key or the region record changes the numbering of the inherited operations.
//
// OpenCASCADE's readers crash or loop for ever on truncated or damaged files, and nothing in the
// host process can stop them. So a file is read first by a child interpreter, with a limit of CPU
// time for its start and a budget of CPU time for its read, and the host reads it only after the child
// has read it and walked its entities cleanly. The child ends with its host (a reader that loops
// must not outlive a killed front end), and a folder that a killed host left behind is removed by
// a later load (core/leftovers.hpp).
#include "core/interop.hpp"
#include "core/interpreter.hpp"
#include "core/leftovers.hpp"
#include "core/paths.hpp"
#include "core/pause.hpp"
#include "core/processes.hpp"
#include "core/turn.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace py = pybind11;
namespace core = vantle::core;

namespace {

struct State {
    py::object os, fsdecode, fsencode, splitext, temporary_directory, path_join,
        is_regular, gettempdir;
    py::object sys, popen, devnull, pipe, signals;
    // The interpreter that reads files in a child (None: there is none, files are read here).
    core::InterpreterChoice interpreter;
};
State& state() {
    return core::module_state<State>();
}

// The reader's spelling of each CAD suffix: Netgen takes only these lower-case forms.
py::dict reader_suffixes() {
    py::dict out;
    out[".step"] = ".step";
    out[".stp"] = ".stp";
    out[".iges"] = ".iges";
    out[".igs"] = ".iges";
    out[".brep"] = ".brep";
    return out;
}

// `getattr(obj, name, fallback)`: only a missing attribute gives the fallback.
py::object attr_or(py::handle obj, py::handle name, py::handle fallback) {
    return core::builtin("getattr")(obj, name, fallback);
}

py::list sorted_by_key(py::handle cls, py::handle items) {
    return core::builtin("sorted")(items, py::arg("key") = cls.attr("_sort_key"));
}

// Runs `body`; an Exception is logged as a WARNING with its traceback and `fallback` returned.
template <class Body>
py::object with_warning(Body&& body, const char* message, py::handle item, py::object fallback) {
    bool failed = false;
    py::object result = core::guarded(body, [&](const py::error_already_set& err) {
        failed = true;
        core::global("logger").attr("warning")(message, item, err.value(),
                                               py::arg("exc_info") = err.value());
    });
    return failed ? fallback : result;
}

// ---------------------------------------------------------------------------------------------
// Loading

// What the child interpreter runs after the prelude that ties it to its host's life
// (core::child_prelude): it limits its CPU time (the backstop where there is no parent-death
// signal, or where the host is too starved to look), imports the kernel with the host's import
// path, says "ready" on its standard output, then reads the file and every entity property that
// indexing reads. Any failure ends the child with a Python error, a signal or no answer at all.
// What the kernel prints once the read began goes nowhere: the host no longer reads that pipe,
// and a full pipe would stop the reader.
constexpr const char* kReadCheck = R"(import os, sys


def limit_cpu(seconds):
    try:
        import resource
        hard = resource.getrlimit(resource.RLIMIT_CPU)[1]
        top = seconds + 1 if hard == resource.RLIM_INFINITY else min(seconds + 1, hard)
        resource.setrlimit(resource.RLIMIT_CPU, (min(seconds, top), top))
    except (ImportError, ValueError, OSError):
        pass


limit_cpu(int(sys.argv[2]))
sys.path[:] = sys.argv[3:]
from netgen.occ import OCCGeometry
os.write(1, b"\nready\n")
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
shape = OCCGeometry(sys.argv[1]).shape
for kind in ("solids", "faces", "edges", "vertices"):
    for item in getattr(shape, kind, ()):
        item.mass, item.center, getattr(item, "p", None), hash(item)
)";

// The line the child writes once it has started and imported the kernel.
constexpr std::string_view kReady = "\nready\n";

// How often the host looks at the child while it starts and reads; each look also runs the
// handlers of signals that arrived meanwhile (core::pause).
constexpr double kLookSeconds = 0.02;

// The interpreter that checks files, chosen once per process, or None, with one WARNING naming
// each candidate with why it was not taken, when there is none (a host that embeds Python without
// an interpreter beside it): files are then read here, as they were before the check. A try that
// ran out of time finds no such thing: the load is refused, and the next one tries again.
py::object checked_interpreter() {
    auto& choice = state().interpreter;
    py::object python = core::checked_interpreter(choice, "netgen.occ", [&](py::handle) {
        core::global("logger").attr("warning")(
            "No Python interpreter to check geometry files in (tried %s): files are read in "
            "this process, where a damaged file can end it",
            core::tried_candidates(choice));
    });
    if (python.is_none() && choice.timed_out)
        core::raise(PyExc_RuntimeError,
                    py::str("no Python interpreter to check the file in answered in time (tried "
                            "{}), which says nothing of the file; the next load tries again")
                        .format(core::tried_candidates(choice)));
    return python;
}

double seconds_of(const char* name) {
    return py::float_(core::global(name)).cast<double>();
}

// The CPU time the child may spend reading, counted from its "ready", before the file counts as
// one the kernel never finishes: `_READ_TIMEOUT_BASE` seconds plus `_READ_TIMEOUT_PER_MB` per
// megabyte (docs/performance.md, "The geometry import's budget in CPU time"). CPU time, not the
// clock: a kernel that loops spends it at any load, one that waits for a busy core does not, so
// a valid file reads on a machine however busy. Starting Python and importing the kernel does not
// count; it has `_START_TIMEOUT` seconds of its own.
double read_timeout(py::handle size) {
    return seconds_of("_READ_TIMEOUT_BASE") +
           seconds_of("_READ_TIMEOUT_PER_MB") * size.cast<double>() / 1e6;
}

[[noreturn]] void unreadable(py::handle exc_type, const std::string& why) {
    core::raise(exc_type, py::str("the geometry kernel " + why));
}

std::string shown_seconds(double seconds) {
    return py::str("{:.1f}").format(seconds).cast<std::string>();
}

// Whether the child has said "ready": reads what its standard output holds without waiting,
// keeping in `said` only the tail that could begin the line.
bool says_ready(py::handle out, std::string& said) {
    auto& s = state();
    for (;;) {
        py::bytes block;
        try {
            block = s.os.attr("read")(out, 4096);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_BlockingIOError)) throw;
            break;  // nothing more for now
        }
        if (py::len(block) == 0) break;  // the child closed it
        said += std::string_view(block);
        if (said.find(kReady) != std::string::npos) return true;
        said.erase(0, said.size() > kReady.size() ? said.size() - kReady.size() : 0);
    }
    return false;
}

// What ended the watch: the child, or which of its limits ran out.
enum class Watched { ended, not_started, start_not_running, cpu_spent, not_running };

// Waits for the child to end: `start` seconds of its CPU time until it says "ready", then
// `budget` seconds of its CPU time from there (core::ChildWork). The clock decides, in either
// part, only for a child that neither runs nor ends (stopped, or waiting on something that never
// comes): `idle` seconds in which it got no CPU time at all. Slowly on a busy core is running.
Watched watch(py::handle child, double start, double budget, double idle, bool& counted_cpu) {
    py::object out = child.attr("stdout").attr("fileno")();
    state().os.attr("set_blocking")(out, false);
    auto pid = child.attr("pid").cast<long long>();
    std::string said;
    std::optional<core::ChildWork> starting(std::in_place, pid), reading;
    for (;;) {
        if (!reading && says_ready(out, said)) {
            reading.emplace(pid);
            counted_cpu = reading->counts_cpu();
        }
        if (!core::poll_child(child).is_none()) return Watched::ended;
        core::ChildWork& work = reading ? *reading : *starting;
        work.look();
        if (work.spent() >= (reading ? budget : start))
            return reading ? Watched::cpu_spent : Watched::not_started;
        if (work.idle() >= idle) return reading ? Watched::not_running : Watched::start_not_running;
        core::pause(kLookSeconds);
    }
}

// Kills the child unless it has ended, and collects it.
void end_child(py::handle child) {
    core::kill_child(child);
    core::wait_for_child(child);
    child.attr("stdout").attr("close")();
}

// The last line a failing child wrote to its standard error (kept in `errors`): its error.
std::string last_error_line(py::handle errors, int code) {
    py::list lines = core::with_context(core::builtin("open")(errors, "rb"), [](py::object file) {
        file.attr("seek")(0, 2);
        file.attr("seek")(core::builtin("max")(0, file.attr("tell")() - py::int_(65536)));
        return file.attr("read")();
    }).attr("decode")("utf-8", "replace").attr("strip")().attr("splitlines")();
    return lines.empty() ? "exit status " + std::to_string(code)
                         : lines[lines.size() - 1].cast<std::string>().substr(0, 500);
}

// Reads the file in a child interpreter and raises when that did not end cleanly, so that a
// file that crashes or hangs the kernel never reaches it in this process. The child's standard
// error goes to a file in the private folder `dir`, which needs no reading while it runs.
void check_in_child(py::str copy, py::handle python, py::handle dir) {
    auto& s = state();
    double start = seconds_of("_START_TIMEOUT");
    double budget = read_timeout(s.os.attr("path").attr("getsize")(copy));
    // The child's own CPU-time limit is the backstop for a host that died where the parent-death
    // signal is not there; it stays well above the budget, which so decides while the host
    // lives, and covers the start's CPU time too (Netgen's import runs a few threads). An
    // infinite budget gives a limit no read reaches.
    double backstop = std::min(std::ceil(2 * budget) + 5, 1e9);
    auto cpu_limit = static_cast<long>(backstop >= 0 ? backstop : 1e9);
    py::list command = core::child_command(
        python, kReadCheck, {copy, py::str(py::int_(cpu_limit))});
    py::str errors = s.path_join(dir, "errors");
    py::object child = core::with_context(
        core::builtin("open")(errors, "wb"), [&](py::object file) {
            return s.popen(command, py::arg("stdin") = s.devnull, py::arg("stdout") = s.pipe,
                           py::arg("stderr") = file);
        });
    Watched watched;
    bool counted_cpu = core::cpu_seconds_of(child.attr("pid").cast<long long>()) >= 0;
    try {
        watched = watch(child, start, budget, start, counted_cpu);
    } catch (...) {
        end_child(child);  // an interrupt leaves no reader behind
        throw;
    }
    end_child(child);
    if (watched == Watched::not_started)
        core::raise(PyExc_TimeoutError,
                    py::str("the child process that reads the file did not start Python and "
                            "import the geometry kernel within " +
                            shown_seconds(start) + (counted_cpu ? " s of CPU time" : " s")));
    if (watched == Watched::cpu_spent)
        unreadable(PyExc_TimeoutError, "did not finish reading the file within " +
                                           shown_seconds(budget) +
                                           (counted_cpu ? " s of CPU time" : " s"));
    if (watched == Watched::not_running || watched == Watched::start_not_running)
        core::raise(PyExc_TimeoutError,
                    py::str("the child process that reads the file neither ran nor ended for " +
                            shown_seconds(start) + " s"));
    int code = child.attr("returncode").cast<int>();
    if (code == 0) return;
#ifdef SIGXCPU
    if (code == -SIGXCPU)
        unreadable(PyExc_TimeoutError, "did not finish reading the file within its process's "
                                       "limit of " + std::to_string(cpu_limit) +
                                       " s of CPU time (SIGXCPU)");
#endif
    if (code < 0) {
        std::string signal = "signal " + std::to_string(-code);
        try {
            signal = py::str(s.signals(-code).attr("name")).cast<std::string>();
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_ValueError)) throw;  // a number without a name
        }
        if (core::crash_signal(-code))
            unreadable(PyExc_ValueError, "crashed reading the file (" + signal + ")");
        core::raise(PyExc_RuntimeError,
                    py::str("the child process that reads the file was ended from outside by " +
                            signal + " before it finished (as the system's out-of-memory killer "
                            "ends a process), which says nothing of the file; the next load "
                            "reads it again"));
    }
    unreadable(PyExc_ValueError, "could not read the file: " + last_error_line(errors, code));
}

// ---------------------------------------------------------------------------------------------
// Private folders

constexpr const char* kFolderPrefix = "vantle-shape-";

#ifndef _WIN32
// A loader holds a shared lock on its folder while it lives; the kernel drops it when the
// process ends, however it ends.
class FolderLock {
  public:
    explicit FolderLock(const std::string& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        try {
            while (fd_ >= 0 && ::flock(fd_, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
                core::pause(core::kWaitStep);
        } catch (...) {
            ::close(fd_);
            throw;
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_;
};
#endif

// Removes the folders that loaders killed while reading left in the temporary folder.
void remove_abandoned_folders() {
    core::remove_stale_leftovers(state().gettempdir(), kFolderPrefix, "[a-z0-9_]{8}",
                                 core::LeftoverKind::folder);
}

// What a file is read in: a megabyte at a time.
constexpr long kBlockBytes = 1 << 20;

// Opened without waiting (a FIFO opened for reading waits for a writer) and refused unless it is
// a regular file: a FIFO or a device would hang or never end.
py::object open_regular(py::str path) {
    auto& s = state();
    int flags = s.os.attr("O_RDONLY").cast<int>() | core::os_flag("O_BINARY");
    return core::open_without_waiting(path, flags, [&](py::object fd, py::object st) {
        if (!core::truthy(s.is_regular(st.attr("st_mode"))))
            core::raise(PyExc_OSError, py::str(py::repr(path)) + py::str(" is not a regular file"));
        return s.os.attr("fdopen")(fd, "rb");
    });
}

// The file's bytes, read once, in a private copy named with the reader's suffix: the child and
// the host then read the same bytes even if the file changes meanwhile, and Netgen, which reads
// only lower-case .step/.stp/.iges/.brep names, reads any spelling (".STEP", ".igs"). The user's
// file is only read. At most the size the file reports is copied: a file that reads past it (a
// special file that says it is regular and empty, such as one under /proc) or whose size changes
// meanwhile is refused, so that no copy grows until the disk is full.
py::str private_copy(py::str path, py::handle dir) {
    auto& s = state();
    py::str suffix = py::tuple(s.splitext(path))[1];
    py::str wanted = reader_suffixes().attr("get")(suffix.attr("lower")(), suffix);
    py::str copy = s.path_join(dir, py::str("shape") + wanted);
    core::with_context(open_regular(path), [&](py::object source) -> py::object {
        py::object fstat = s.os.attr("fstat");
        auto size = fstat(source.attr("fileno")()).attr("st_size").cast<long long>();
        long long left = size;
        core::with_context(core::builtin("open")(copy, "wb"), [&](py::object target) {
            for (py::bytes block; left > 0; left -= py::len(block)) {
                block = source.attr("read")(std::min<long long>(left, kBlockBytes));
                if (py::len(block) == 0) break;
                target.attr("write")(block);
            }
            return py::none();
        });
        bool past = left == 0 && py::len(source.attr("read")(1)) > 0;
        if (left != 0 || past ||
            fstat(source.attr("fileno")()).attr("st_size").cast<long long>() != size)
            core::raise(PyExc_OSError,
                        py::str(py::repr(path)) +
                            py::str(past ? " reads past the " + std::to_string(size) +
                                               " bytes its size says (a special file, or one "
                                               "written to while it is read)"
                                         : " changed size while it was read"));
        return py::none();
    });
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Whole files

// The IGES reader reads a cut-off file as far as it goes and gives part of the shape without a
// word, so an IGES file must say it is whole: its Terminate section counts its lines. (The STEP
// reader refuses a file cut anywhere, its closing "END-ISO-10303-21;" included.)

// IGES lines are 80 columns with the section's letter in column 73: Start, Global, Directory
// entry, Parameter data and one Terminate line, whose columns 1-32 hold "S", "G", "D" and "P"
// each followed by that section's line count in 7 columns. As the geometry kernel reads them, a
// line ends at a line feed, a carriage return or its 80th column: a file of 80-column records
// without line ends is whole too.
class IgesLines {
  public:
    void take(std::string_view bytes) {
        for (size_t end; (end = bytes.find_first_of("\r\n")) != std::string_view::npos;
             bytes.remove_prefix(end + 1)) {
            keep(bytes.substr(0, end));
            end_line();
        }
        keep(bytes);
    }

    // Empty when the file is whole, otherwise why not.
    std::string fault() {
        end_line();
        if (terminate_.empty())
            return "it does not end with its Terminate section";
        const std::string letters = "SGDP";
        std::string counted, found;
        bool match = true;
        for (size_t i = 0; i < letters.size(); ++i) {
            long count = -1;
            std::string field = terminate_.substr(8 * i, 8);
            if (field.size() == 8 && field[0] == letters[i]) count = number(field.substr(1));
            match = match && count == counts_[i];
            std::string sep = i == 0 ? "" : ", ";
            counted += sep + letters[i] + " " + (count < 0 ? std::string("?") : std::to_string(count));
            found += sep + letters[i] + " " + std::to_string(counts_[i]);
        }
        if (match) return "";
        return "its Terminate section counts " + counted + " lines, the file holds " + found;
    }

  private:
    // Columns of the current line, a new line begun after the 80th.
    void keep(std::string_view part) {
        while (!part.empty()) {
            if (line_.size() == kColumns) end_line();
            size_t taken = std::min(part.size(), kColumns - line_.size());
            line_.append(part.substr(0, taken));
            part.remove_prefix(taken);
        }
    }

    // A line without a section's letter (blank, or what a writer put after column 80) is
    // skipped, as the geometry kernel skips it.
    void end_line() {
        size_t at = line_.size() > 72 ? std::string_view("SGDPT").find(line_[72]) : std::string_view::npos;
        if (at != std::string_view::npos) {
            terminate_.clear();  // a Terminate line counts only as the last line of the file
            if (at == 4)
                terminate_ = line_;
            else
                ++counts_[at];
        }
        line_.clear();
    }

    // A count right-aligned in its columns, -1 when it is none.
    static long number(const std::string& text) {
        size_t first = text.find_first_not_of(' ');
        if (first == std::string::npos || text.find_first_not_of("0123456789", first) != std::string::npos)
            return -1;
        return std::stol(text.substr(first));
    }

    static constexpr size_t kColumns = 80;
    std::string line_, terminate_;
    long counts_[4] = {0, 0, 0, 0};
};

// Refuses the copy (named with the reader's suffix) of an IGES file that is not whole.
void check_whole(py::str copy) {
    py::object suffix = py::tuple(state().splitext(copy))[1];
    if (!suffix.equal(py::str(".iges"))) return;
    IgesLines lines;
    core::with_context(core::builtin("open")(copy, "rb"), [&](py::object file) -> py::object {
        for (py::bytes block; py::len(block = file.attr("read")(kBlockBytes)) > 0;)
            lines.take(std::string_view(block));
        return py::none();
    });
    std::string fault = lines.fault();
    if (!fault.empty())
        core::raise(PyExc_ValueError, py::str("the IGES file is cut short or damaged: " + fault));
}

// A file without a solid or face gives no region to number: a truncated IGES file often loads
// as a few loose edges, or as nothing.
void check_regions(py::handle shape) {
    for (const char* kind : {"solids", "faces"})
        if (py::len(attr_or(shape, py::str(kind), py::list())) > 0) return;
    core::raise(PyExc_ValueError,
                py::str("the file holds no solid or face, so no region to number"));
}

py::object read_shape(py::handle filename) {
    auto& s = state();
    py::str path = s.fsdecode(filename);
    remove_abandoned_folders();
    py::object python = checked_interpreter();
    py::str prefix = py::str("{}{}-").format(kFolderPrefix, core::owner_tag());
    py::object folder = s.temporary_directory(py::arg("prefix") = prefix,
                                              py::arg("ignore_cleanup_errors") = true);
    return core::with_context(folder, [&](py::object dir) -> py::object {
#ifndef _WIN32
        FolderLock held(py::bytes(s.fsencode(dir)).cast<std::string>());
#endif
        py::str copy = private_copy(path, dir);
        check_whole(copy);
        if (!python.is_none()) check_in_child(copy, python, dir);
        // The kernel's read in this process is NGSolve's side of the work (the child's trial
        // before it is not): it takes its turn beside other threads' studies.
        return core::in_turn([&] {
            py::object shape = core::global("OCCGeometry")(copy).attr("shape");
            check_regions(shape);
            return shape;
        });
    });
}

py::object import_shape(py::object filename) {
    return core::guarded([&] { return read_shape(filename); },
                         [&](const py::error_already_set& err) {
                             core::log_exception(core::global("logger"),
                                                 "Error importing geometry file %r: %s", err,
                                                 py::make_tuple(filename, err.value()));
                         });
}

py::object load_indexed_geometry(py::object cls, py::object filename) {
    py::object shape = cls.attr("import_shape")(filename);
    if (shape.is_none()) return py::none();
    return core::guarded([&] { return py::make_tuple(shape, cls.attr("index_shape")(shape)); },
                         [&](const py::error_already_set& err) {
                             core::log_exception(core::global("logger"),
                                                 "Error indexing geometry for %r: %s", err,
                                                 py::make_tuple(filename, err.value()));
                         });
}

// ---------------------------------------------------------------------------------------------
// Sort keys

// A vertex's `center` reads (0, 0, 0) in the kernel, so a vertex is placed by its position `p`.
py::object centroid(py::object item) {
    return with_warning(
        [&] {
            py::object point = attr_or(item, py::str("p"), py::none());
            if (point.is_none()) point = item.attr("center");
            return py::make_tuple(point.attr("x"), point.attr("y"), point.attr("z"));
        },
        "Could not compute centroid for %r, defaulting to (0, 0, 0): %s", item,
        py::make_tuple(0.0, 0.0, 0.0));
}

py::object measure(py::object item) {
    return with_warning([&]() -> py::object { return item.attr("mass"); },
                        "Could not compute measure for %r, defaulting to 0.0: %s", item,
                        py::float_(0.0));
}

// Rounded with the host's round(), which rounds the float's exact value half to even.
py::tuple sort_key(py::object cls, py::object item) {
    auto c = core::unpack(cls.attr("_centroid")(item), 3);
    py::object m = cls.attr("_measure")(item);
    py::object round = core::builtin("round");
    py::tuple key(4);
    py::object decimals = core::global("_SORT_DECIMALS");
    for (size_t i = 0; i < 3; ++i) key[i] = round(py::float_(c[i]), decimals);
    key[3] = round(py::float_(m), decimals);
    return key;
}

// ---------------------------------------------------------------------------------------------
// Walks and numbering

// Entities are compared by the kernel's equality (a shared sub-shape is listed once per use and
// per orientation), through a hash lookup.
py::list dedupe(py::object items) {
    py::set seen;
    py::list out;
    for (py::handle item : items) {
        if (seen.contains(item)) continue;
        seen.add(item);
        out.append(item);
    }
    return out;
}

// A child shared by several parents belongs to the first parent that lists it.
py::list walk_children(py::object cls, py::object parents, py::object attr) {
    py::object dedupe_of = cls.attr("_dedupe");
    py::dict owner;
    py::list ordered;
    for (py::handle pair : parents) {
        auto parent = core::unpack(pair, 2);
        for (py::handle child : dedupe_of(attr_or(parent[0], attr, py::list()))) {
            if (owner.contains(child)) continue;
            owner[child] = parent[1];
            ordered.append(child);
        }
    }
    py::list out;
    for (py::handle child : sorted_by_key(cls, ordered))
        out.append(py::make_tuple(child, owner[child]));
    return out;
}

py::object make_region(py::object cls, py::object item, py::object kind, py::object index,
                       py::object solid_index) {
    py::object former = attr_or(item, py::str("name"), py::none());
    py::object source_name = core::truthy(former) ? former : py::object(py::none());
    py::object name = core::global("region_name")(kind, index);
    py::setattr(item, "name", name);
    return core::global("IndexedRegion")(
        py::arg("kind") = kind, py::arg("index") = index, py::arg("name") = name,
        py::arg("centroid") = cls.attr("_centroid")(item),
        py::arg("measure") = cls.attr("_measure")(item), py::arg("solid_index") = solid_index,
        py::arg("source_name") = source_name);
}

// Numbers the (entity, owning solid) pairs 1, 2, ... as regions of `kind`.
void number(py::handle cls, py::list& regions, py::handle pairs, const char* kind) {
    py::object make = cls.attr("_make_region");
    py::object member = core::global("RegionKind").attr(kind);
    int index = 0;
    for (py::handle pair : pairs) {
        auto p = core::unpack(pair, 2);
        regions.append(make(p[0], member, ++index, py::arg("solid_index") = p[1]));
    }
}

py::object child_attr(const char* kind) {
    return core::global("_CHILD_ATTR_FOR_KIND")[core::global("RegionKind").attr(kind)];
}

// Faces are walked from the solids and edges from the faces, so a face shared by two solids
// belongs to the lower-numbered one. Faces on no solid follow all faces of solids, sorted on
// their own. Edges on no face and points on no such edge are left unnumbered.
py::object index_shape(py::object cls, py::object shape) {
    py::object dedupe_of = cls.attr("_dedupe");
    py::list regions;

    py::list solids = sorted_by_key(cls, dedupe_of(attr_or(shape, py::str("solids"), py::list())));
    py::list solid_pairs;
    for (size_t i = 0; i < solids.size(); ++i) {
        py::int_ index(i + 1);
        regions.append(cls.attr("_make_region")(solids[i], core::global("RegionKind").attr("SOLID"),
                                                index, py::arg("solid_index") = index));
        solid_pairs.append(py::make_tuple(solids[i], index));
    }

    py::list faces = cls.attr("_walk_children")(solid_pairs, child_attr("FACE"));
    py::set on_solids;
    for (py::handle pair : faces) on_solids.add(pair.cast<py::tuple>()[0]);
    py::list free;
    for (py::handle face : dedupe_of(attr_or(shape, py::str("faces"), py::list())))
        if (!on_solids.contains(face)) free.append(face);
    for (py::handle face : sorted_by_key(cls, free)) faces.append(py::make_tuple(face, py::none()));
    number(cls, regions, faces, "FACE");

    py::list edges = cls.attr("_walk_children")(faces, child_attr("EDGE"));
    number(cls, regions, edges, "EDGE");
    py::list points = cls.attr("_walk_children")(edges, child_attr("POINT"));
    number(cls, regions, points, "POINT");

    return core::global("RegionRoster")(py::arg("regions") = regions);
}

}  // namespace

VANTLE_MODULE(shape_loader, m) {
    m.doc() = "Geometry import: STEP, IGES and BREP files with stable region numbers and names.";
    auto& s = state();
    m.attr("OCCGeometry") = core::import_attr("netgen.occ", "OCCGeometry");
    core::from_import(m, "vantle.enums", {"RegionKind", "region_name"});
    core::from_import(m, "vantle.models.region_roster", {"IndexedRegion", "RegionRoster"});
    s.os = py::module_::import("os");
    s.fsdecode = s.os.attr("fsdecode");
    s.fsencode = s.os.attr("fsencode");
    s.splitext = core::import_attr("os.path", "splitext");
    s.path_join = core::import_attr("os.path", "join");
    s.temporary_directory = core::import_attr("tempfile", "TemporaryDirectory");
    s.is_regular = core::import_attr("stat", "S_ISREG");
    s.gettempdir = core::import_attr("tempfile", "gettempdir");
    s.sys = py::module_::import("sys");
    s.popen = core::import_attr("subprocess", "Popen");
    s.devnull = core::import_attr("subprocess", "DEVNULL");
    s.pipe = core::import_attr("subprocess", "PIPE");
    s.signals = core::import_attr("signal", "Signals");

    m.attr("logger") = core::get_logger("vantle.services.shape_loader");
    py::object kinds = m.attr("RegionKind");
    py::dict child_attrs;
    child_attrs[kinds.attr("FACE")] = "faces";
    child_attrs[kinds.attr("EDGE")] = "edges";
    child_attrs[kinds.attr("POINT")] = "vertices";
    m.attr("_CHILD_ATTR_FOR_KIND") = child_attrs;
    m.attr("_SORT_DECIMALS") = 6;
    m.attr("_START_TIMEOUT") = 60.0;
    m.attr("_READ_TIMEOUT_BASE") = 5.0;
    m.attr("_READ_TIMEOUT_PER_MB") = 60.0;

    core::make_protocol(m, "ShapeLoaderProtocol",
                        {"import_shape(filename)", "index_shape(shape)",
                         "load_indexed_geometry(filename)"},
                        "What a host needs of a geometry import service.");

    core::Class(m, "ShapeLoader",
                "Loads STEP, IGES and BREP files and numbers and renames every solid, face, edge "
                "and point of the shape by position.")
        .staticmethod(
            "import_shape", &import_shape, core::counted(), py::arg("filename"),
            py::doc("The shape of a .step, .stp, .iges, .igs or .brep file (any letter case; a "
                    "text or path-like name), or None, with an ERROR line, when it does not "
                    "load: a path that is not a regular file, a file that the geometry kernel, "
                    "trying it first in a child process, fails on, crashes on or does not finish "
                    "within _READ_TIMEOUT_BASE + _READ_TIMEOUT_PER_MB seconds per megabyte of "
                    "the child's CPU time (counted once the child has started and imported the "
                    "kernel, for which it has _START_TIMEOUT seconds of CPU time; a child that gets "
                    "no CPU time for _START_TIMEOUT seconds while starting or reading is given up "
                    "too), or one that holds no solid or face. A load that says nothing of the "
                    "file (no interpreter to check it in answered in time, or the child was ended "
                    "from outside) gives None with an ERROR line too, and the next load tries "
                    "again."))
        .classmethod(
            "index_shape", core::in_turn_of<&index_shape>, py::arg("shape"),
            py::doc("Numbers the shape's solids, faces, edges and points by rounded centroid and "
                    "measure, writes the region names ('s1', 'f3', ...) into the entities and "
                    "returns the RegionRoster."))
        .classmethod(
            "load_indexed_geometry", &load_indexed_geometry, core::counted(), py::arg("filename"),
            py::doc("(shape, RegionRoster) of a file, or None, with an ERROR line, when it does "
                    "not load or cannot be indexed."))
        .staticmethod("_centroid", &centroid, py::arg("item"),
                      py::doc("(x, y, z) of a vertex's position or of an entity's centre of "
                              "mass; (0.0, 0.0, 0.0), with a WARNING, when it cannot be read."))
        .staticmethod("_measure", &measure, py::arg("item"),
                      py::doc("Length, area or volume of an entity; 0.0, with a WARNING, when it "
                              "cannot be read."))
        .classmethod("_sort_key", &sort_key, py::arg("item"),
                     py::doc("(x, y, z, measure) rounded to 6 decimal places."))
        .staticmethod("_dedupe", &dedupe, py::arg("items"),
                      py::doc("A new list with each entity at its first occurrence."))
        .classmethod("_walk_children", &walk_children, py::arg("parents"), py::arg("attr"),
                     py::doc("The children of (entity, solid index) pairs under `attr`, each "
                             "owned by the first parent listing it, as pairs sorted by key."))
        .classmethod("_make_region", &make_region, py::arg("item"), py::arg("kind"),
                     py::arg("index"), py::arg("solid_index"),
                     py::doc("Renames the entity to its region name and describes it as an "
                             "IndexedRegion."))
        .build();
}
