// Run statistics log: one text line per pipeline stage (name, wall time, problem sizes, resident
// memory) on the logger "vantle.stats", measured only while that logger is enabled.
//
// The functions reach one another through the module's globals, as Python functions would, so a
// host (or a test) that replaces a probe or a formatter on the module is obeyed everywhere.
#include "core/exit.hpp"
#include "core/interop.hpp"
#include "core/paths.hpp"
#include "core/pause.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif

namespace vantle::run_ledger {

namespace py = pybind11;
namespace core = vantle::core;

namespace {

constexpr long long MB = 1024 * 1024;
constexpr long long STATUS_KB = 1024;  // the status file gives its sizes in kB
constexpr const char* STATUS_PATH = "/proc/self/status";

const py::object& sys_module() { return VANTLE_CACHED(py::object(py::module_::import("sys"))); }
const py::object& time_module() { return VANTLE_CACHED(py::object(py::module_::import("time"))); }
const py::object& logging_module() {
    return VANTLE_CACHED(py::object(py::module_::import("logging")));
}

py::object format(py::handle value, const char* spec) {
    return VANTLE_CACHED(core::builtin("format"))(value, spec);
}

// Looked up on every reading so that a replaced counter is the one read.
py::object perf_counter() { return time_module().attr("perf_counter")(); }

py::tuple no_memory() { return py::make_tuple(py::none(), py::none()); }

[[noreturn]] void raise_os_error(const char* message) {
    PyErr_SetString(PyExc_OSError, message);
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// Memory probes

// The status file is read as bytes: its "Name:" line carries the process name as the kernel
// stores it, which need not be ASCII (nor UTF-8), and must not cost us the two figures we want.
std::optional<long long> status_field(std::string_view line, std::string_view key) {
    auto is_blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    size_t pos = 0;
    auto next_field = [&]() -> std::string_view {
        while (pos < line.size() && is_blank(line[pos])) ++pos;
        size_t start = pos;
        while (pos < line.size() && !is_blank(line[pos])) ++pos;
        return line.substr(start, pos - start);
    };
    next_field();  // the key itself
    std::string_view field = next_field();
    long long value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (field.empty() || ec != std::errc() || end != field.data() + field.size()) {
        std::string message = "malformed " + std::string(key) + " line in the process status file";
        throw py::value_error(message);
    }
    return value;
}

py::tuple linux_memory() {
    std::string path = core::global("_STATUS_PATH").cast<std::string>();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    std::string data;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, n);
    bool read_failed = std::ferror(file) != 0;
    std::fclose(file);
    if (read_failed) raise_os_error("cannot read the process status file");

    // Every line is read: a later matching line replaces an earlier one.
    std::optional<long long> current, peak;
    std::string_view text(data);
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.starts_with("VmRSS:"))
            current = status_field(line, "VmRSS");
        else if (line.starts_with("VmHWM:"))
            peak = status_field(line, "VmHWM");
    }
    auto bytes = [](const std::optional<long long>& kb) -> py::object {
        if (!kb) return py::none();
        return py::int_(*kb) * py::int_(STATUS_KB);
    };
    return py::make_tuple(bytes(current), bytes(peak));
}

#ifdef _WIN32
// Laid out as the operating system's PROCESS_MEMORY_COUNTERS.
struct ProcessMemoryCounters {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
};

py::tuple windows_memory() {
    using GetProcessMemoryInfoFn = BOOL(WINAPI*)(HANDLE, ProcessMemoryCounters*, DWORD);
    HMODULE psapi = LoadLibraryW(L"psapi.dll");
    if (!psapi) {
        PyErr_SetFromWindowsErr(0);
        throw py::error_already_set();
    }
    auto get_info = reinterpret_cast<GetProcessMemoryInfoFn>(
        reinterpret_cast<void*>(GetProcAddress(psapi, "GetProcessMemoryInfo")));
    if (!get_info) {
        FreeLibrary(psapi);
        raise_os_error("psapi.dll has no GetProcessMemoryInfo");
    }
    ProcessMemoryCounters counters{};
    counters.cb = sizeof(counters);
    BOOL ok = get_info(GetCurrentProcess(), &counters, counters.cb);
    FreeLibrary(psapi);
    if (!ok) return no_memory();
    return py::make_tuple(py::int_(counters.WorkingSetSize), py::int_(counters.PeakWorkingSetSize));
}
#else
py::tuple windows_memory() {
    raise_os_error("the Windows process memory counters are not available on this platform");
}
#endif

#ifndef _WIN32
// ru_maxrss is taken as it comes (bytes on macOS); the current size is not known there.
py::tuple macos_memory() {
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return py::make_tuple(py::none(), py::int_(static_cast<long long>(usage.ru_maxrss)));
}
#else
py::tuple macos_memory() { raise_os_error("the resource usage is not available on Windows"); }
#endif

const char* probe_for(const std::string& platform) {
    if (platform.starts_with("linux")) return "_linux_memory";
    if (platform == "win32") return "_windows_memory";
    if (platform == "darwin") return "_macos_memory";
    return nullptr;
}

// The platform is asked on every call (and probed afresh): nothing is cached.
py::object memory_usage() {
    bool failed = false;
    py::object pair = core::guarded(
        [] {
            const char* probe = probe_for(sys_module().attr("platform").cast<std::string>());
            return probe ? core::global(probe)() : py::object(no_memory());
        },
        [&](const py::error_already_set&) { failed = true; });
    return failed ? py::object(no_memory()) : pair;
}

// ---------------------------------------------------------------------------------------------
// Line format

py::object megabytes(py::handle bytes) {
    return format(py::reinterpret_borrow<py::object>(bytes) / py::int_(MB), ".1f");
}

py::str format_memory() {
    py::list pair(core::global("memory_usage")());
    if (pair.size() != 2) throw py::value_error("memory_usage must give a (current, peak) pair");
    py::object current = pair[0], peak = pair[1];
    // Tests for None: 0 bytes is a known figure.
    if (!current.is_none() && !peak.is_none())
        return py::str("rss {} MB (peak {} MB)").format(megabytes(current), megabytes(peak));
    if (!peak.is_none()) return py::str("peak rss {} MB").format(megabytes(peak));
    if (!current.is_none()) return py::str("rss {} MB").format(megabytes(current));
    return py::str("");
}

py::object format_value(py::object value) {
    if (py::isinstance<py::float_>(value)) return format(value, ".4g");
    if (py::isinstance<py::str>(value)) return value;
    return py::str(value);
}

py::str line(py::object stage, py::object seconds, py::object info, py::object memory) {
    py::list parts;
    parts.append(format(stage, "<11"));
    if (!seconds.is_none()) parts.append(format(seconds, ".3f") + py::str(" s"));
    if (core::truthy(info)) {
        py::list pairs;
        for (py::handle item : info.attr("items")()) {
            auto kv = py::reinterpret_borrow<py::tuple>(item);
            pairs.append(py::str(kv[0]) + py::str("=") + core::global("_format_value")(kv[1]));
        }
        parts.append(py::str(" ").attr("join")(pairs));
    }
    if (core::truthy(memory)) {
        py::object text = core::global("_format_memory")();
        if (core::truthy(text)) parts.append(text);
    }
    return py::str(" | ").attr("join")(parts);
}

// ---------------------------------------------------------------------------------------------
// Stages

py::object stats_enabled(py::object level) {
    return core::global("logger").attr("isEnabledFor")(level);
}

bool enabled(py::handle level) {
    return core::truthy(core::global("stats_enabled")(level));
}

void write(py::handle level, py::handle text) {
    core::global("logger").attr("log")(level, text);
}

// A statistics line never changes the outcome of what it measures: a value that cannot be
// formatted (a huge integer, a failing __str__, a stage name of None) gives a fallback line
// that keeps the stage and the time, and nothing is raised on the line's account.
void write_line(py::handle level, py::object stage, py::object seconds, py::object info,
                py::object memory) {
    auto quietly = [](auto&& body) {
        core::guarded([&] { body(); return py::none(); }, [](const py::error_already_set&) {});
    };
    std::string failure;
    py::object text =
        core::guarded([&] { return core::global("_line")(stage, seconds, info, memory); },
                      [&](const py::error_already_set& err) {
                          failure = err.type().attr("__name__").cast<std::string>();
                      });
    if (failure.empty()) {
        quietly([&] { write(level, text); });
        return;
    }
    quietly([&] {
        std::string name = "?";
        quietly([&] { name = py::str(stage).cast<std::string>(); });
        std::ostringstream fallback;
        fallback << name;
        if (!seconds.is_none())
            fallback << " | " << std::fixed << std::setprecision(3) << seconds.cast<double>()
                     << " s";
        fallback << " | values not shown (" << failure << " while formatting them)";
        write(level, py::str(fallback.str()));
    });
}

// One `timed` call. Whether it measures is decided once, on entering.
class TimedScope {
public:
    TimedScope(py::object stage, py::object level, py::object memory, py::dict info)
        : stage_(std::move(stage)), level_(std::move(level)), memory_(std::move(memory)),
          info_(std::move(info)) {}

    py::dict enter() {
        values_ = py::dict(core::builtin("dict")(info_));
        measuring_ = enabled(level_);
        if (measuring_) start_ = perf_counter();
        return values_;
    }

    // Never suppresses: the block's exception (any kind, interrupts included) goes on after
    // the line that records it as failed.
    bool exit(py::object exc_type, py::object, py::object) {
        if (!measuring_) return false;
        if (!exc_type.is_none()) values_["status"] = "FAILED";
        py::object elapsed = perf_counter() - start_;
        write_line(level_, stage_, elapsed, values_, memory_);
        return false;
    }

private:
    py::object stage_, level_, memory_;
    py::dict info_, values_;
    bool measuring_ = false;
    py::object start_;
};

TimedScope timed(py::object stage, py::object level, py::object memory, py::kwargs info) {
    return TimedScope(std::move(stage), std::move(level), std::move(memory), py::dict(info));
}

void log_info(py::object stage, py::object level, py::kwargs info) {
    if (!enabled(level)) return;
    write_line(level, stage, py::none(), info, py::bool_(false));
}

// Size queries: nothing is read while the log is off at INFO, and a failed read gives no sizes.
template <class Read>
py::dict sizes(Read&& read) {
    if (!enabled(logging_module().attr("INFO"))) return py::dict();
    py::object result = core::guarded([&] {
        py::dict out;
        read(out);
        return out;
    }, [](const py::error_already_set&) {});
    return result.is_none() ? py::dict() : py::dict(result);
}

py::dict mesh_info(py::object mesh) {
    return sizes([&](py::dict& out) {
        out["ne"] = mesh.attr("ne");
        out["nv"] = mesh.attr("nv");
    });
}

py::dict space_info(py::object fes) {
    return sizes([&](py::dict& out) {
        out["ndof"] = fes.attr("ndof");
        out["free"] = fes.attr("FreeDofs")().attr("NumSet")();
        out["complex"] = py::bool_(core::truthy(fes.attr("is_complex")));
    });
}

py::dict matrix_info(py::object mat) {
    return sizes([&](py::dict& out) { out["nnz"] = mat.attr("nze"); });
}

// ---------------------------------------------------------------------------------------------
// Where the lines go

const char* const LOG_TARGETS =
    "the run ledger is written to a regular file or a new one, a character device or a FIFO with "
    "a reader";

// What stands at `path` when the ledger cannot write to it, or nullptr.
const char* refused_kind(py::handle mode) {
    auto is = [&](const char* test) { return core::truthy(core::import_attr("stat", test)(mode)); };
    if (is("S_ISDIR")) return "a folder";
    if (is("S_ISSOCK")) return "a socket";
    if (is("S_ISBLK")) return "a block device";
    if (is("S_ISCHR") || is("S_ISFIFO")) return nullptr;
    return "no file";
}

[[noreturn]] void refuse(py::handle path, const char* kind) {
    core::raise(PyExc_OSError, py::str("{} is {}: {}").format(path, kind, LOG_TARGETS));
}

// The stream of a character device or a FIFO: one write per line, straight to the descriptor
// (a line up to the pipe's atomic size reaches a FIFO whole, however many threads log). A FIFO
// whose reader has left would raise SIGPIPE in the writing thread, which kills a host that keeps
// the signal's default action (one that embeds Python, or a script that restores it) and
// otherwise fails every later line with a "Logging error" traceback. So the write holds SIGPIPE
// back in this thread only (the disposition is the host's and stays as it is), consumes the one
// it raised, and the stream stops: its descriptor is closed, one WARNING on the ledger's logger
// tells the other handlers, and later lines are dropped.
#ifndef _WIN32
// SIGPIPE blocked in the calling thread for the object's life; the thread's mask is put back as
// it was.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
        sigset_t pending;
        sigpending(&pending);
        pending_before_ = sigismember(&pending, SIGPIPE) == 1;
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;
    ~SigpipeHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

    // Takes back the SIGPIPE a failed write raised; one that was pending before is the host's.
    void consume_own() {
        if (pending_before_) return;
        timespec now{};
        while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
        }
    }

private:
    sigset_t pipe_, before_;
    bool pending_before_ = false;
};
#endif

class SpecialStream {
public:
    SpecialStream(int fd, py::object path) : fd_(fd), path_(std::move(path)) {}
    SpecialStream(const SpecialStream&) = delete;
    SpecialStream& operator=(const SpecialStream&) = delete;
    ~SpecialStream() { close(); }

    void write(py::str text) {
        if (fd_ < 0) return;  // stopped (its reader left) or closed
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!data) throw py::error_already_set();
        std::string bytes(data, static_cast<size_t>(size));  // the text may go while unlocked
        if (int error = write_all(bytes); error == EPIPE) {
            close();
            core::global("logger").attr("warning")(
                "The run ledger stopped writing to %s: its reader left (broken pipe)", path_);
        } else if (error != 0) {
            errno = error;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_.ptr());
            throw py::error_already_set();
        }
    }

    void flush() {}

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool closed() const { return fd_ < 0; }
    int fileno() const {
        if (fd_ < 0) throw py::value_error("I/O operation on closed file");
        return fd_;
    }

private:
    // errno of the write that failed, 0 when every byte went. The descriptor does not block: the
    // writer waits for a slow reader in pauses (the GIL let go), so that a signal's handler runs
    // within one, and its exception is raised as Python raises it from any write.
    int write_all(std::string_view bytes) {
#ifndef _WIN32
        SigpipeHeld held;
#endif
        while (!bytes.empty()) {
            auto written = ::write(fd_, bytes.data(), bytes.size());
            int error = written < 0 ? errno : 0;
            if (written == 0) return EIO;  // a device that takes nothing would be asked forever
            if (written > 0) {
                bytes.remove_prefix(static_cast<size_t>(written));
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                wait_for_room();
                continue;
            }
            if (error == EINTR) {
                core::pause(0);
                continue;
            }
#ifndef _WIN32
            if (error == EPIPE) held.consume_own();
#endif
            return error;
        }
        return 0;
    }

    // A pause until the reader has made room (or a step has passed), then the signals' handlers.
    void wait_for_room() {
#ifdef _WIN32
        core::pause(core::kWaitStep);
#else
        {
            py::gil_scoped_release unlocked;
            pollfd room{fd_, POLLOUT, 0};
            ::poll(&room, 1, static_cast<int>(core::kWaitStep * 1000));
        }
        core::pause(0);
#endif
    }

    int fd_;
    py::object path_;
};

// A character device (/dev/null, a terminal) or a FIFO at `path` (a link followed), opened for
// appending as the stream above. A FIFO is opened without waiting, so one without a reader is an
// error at once, not an open that blocks until a reader comes; writes then wait as for any
// stream (a reader that reads slowly holds the writer, as for Python's logging), in pauses.
py::object open_special(py::handle path) {
    int flags = core::os_flag("O_WRONLY") | core::os_flag("O_APPEND");
    bool opened = false;
    try {
        return core::open_without_waiting(path, flags, [&](py::object fd, py::object st) {
            opened = true;
            if (const char* kind = refused_kind(st.attr("st_mode"))) refuse(path, kind);
            return core::global("_SpecialStream")(fd, path);
        });
    } catch (py::error_already_set& err) {
        if (opened || !core::os_error_in(err, {ENXIO})) throw;
        py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            ENXIO, py::str("{} is a FIFO without a reader: the run ledger would wait for one; start "
                           "the reader first")
                       .format(path));
        core::raise(PyExc_OSError, error);
    }
}

// The handler's own reopening, after the host closed it and logs on (a FileHandler opens its
// file again then): without waiting, and the line is dropped while the FIFO has no reader.
py::object reopen_special(py::object handler) {
    py::object path = handler.attr("baseFilename");
    return core::guarded([&] { return open_special(path); }, [](const py::error_already_set&) {});
}

// The handler writing to `path`: the host's FileHandler on a regular or new file (a link
// followed), as Python's logging opens it; on a character device or a FIFO the same handler over
// the stream opened above. A folder, a socket or a block device is refused before anything opens
// it.
py::object file_handler(py::object path) {
    py::object FileHandler = logging_module().attr("FileHandler");
    py::object st = core::examine(path);  // None: left to the handler, whose error it gives
    if (st.is_none() || core::truthy(core::import_attr("stat", "S_ISREG")(st.attr("st_mode"))))
        return FileHandler(path, py::arg("encoding") = "utf-8");
    if (const char* kind = refused_kind(st.attr("st_mode"))) refuse(path, kind);
    py::object stream = open_special(path);
    py::object handler = core::global("_SpecialFileHandler")(path, py::arg("encoding") = "utf-8",
                                                             py::arg("delay") = true);
    handler.attr("stream") = stream;
    return handler;
}

py::object enable_run_ledger(py::object path, py::object level) {
    const py::object& logging = logging_module();
    py::object handler = core::truthy(path)
                             ? file_handler(path)
                             : logging.attr("StreamHandler")(sys_module().attr("stderr"));
    handler.attr("setFormatter")(logging.attr("Formatter")(
        "%(asctime)s | %(message)s", py::arg("datefmt") = "%Y-%m-%d %H:%M:%S"));
    handler.attr("setLevel")(level);
    py::object logger = core::global("logger");
    logger.attr("addHandler")(handler);
    // Only ever lowers the logger's level: a host that already logs more keeps doing so.
    py::object own = logger.attr("level");
    int above = PyObject_RichCompareBool(own.ptr(), level.ptr(), Py_GT);
    if (above < 0) throw py::error_already_set();
    if (own.equal(logging.attr("NOTSET")) || above) logger.attr("setLevel")(level);
    return handler;
}

}  // namespace

}  // namespace vantle::run_ledger

VANTLE_MODULE(run_ledger, m) {
    using namespace vantle::run_ledger;
    m.doc() =
        "Run statistics log: timing, problem size and process memory of pipeline stages "
        "as text lines on the logger \"vantle.stats\".";
    py::object INFO = logging_module().attr("INFO");
    m.attr("logger") = core::get_logger("vantle.stats");
    m.attr("_MB") = py::int_(MB);
    m.attr("_STATUS_PATH") = py::str(STATUS_PATH);

    m.def("memory_usage", &memory_usage,
          "(current, peak) resident memory of this process in bytes, None where unknown; "
          "(None, None) when the probe fails.");
    m.def("_linux_memory", &linux_memory, "(VmRSS, VmHWM) of the process status file, in bytes.");
    m.def("_windows_memory", &windows_memory,
          "(WorkingSetSize, PeakWorkingSetSize) of the Windows process memory counters.");
    m.def("_macos_memory", &macos_memory, "(None, ru_maxrss) of the resource usage.");
    m.def("_format_memory", &format_memory, "Memory part of a line; empty when nothing is known.");
    m.def("_format_value", &format_value, py::arg("value"), "Text of one value of a line.");
    m.def("_line", &line, py::arg("stage"), py::arg("seconds"), py::arg("info"),
          py::arg("memory"), "One ledger line: stage | time | key=value ... | memory.");

    py::class_<TimedScope>(m, "_TimedScope", "One timed stage; entering gives its values mapping.")
        .def("__enter__", &TimedScope::enter)
        .def("__exit__", &TimedScope::exit, py::arg("exc_type"), py::arg("exc_value"),
             py::arg("traceback"));
    m.def("timed", &timed, py::arg("stage"), py::arg("level") = INFO, py::arg("memory") = true,
          "Times the block as one stage and logs its line on leaving, also when it raises "
          "(then with status=FAILED); measures nothing while the log is off for level.");
    m.def("log_info", &log_info, py::arg("stage"), py::arg("level") = INFO,
          "Logs an untimed line of the stage and its keyword values.");
    // The keyword values are the line's values, named as such.
    std::string info_level = std::to_string(INFO.cast<int>());
    core::sign(m.attr("timed"), ("(stage, level=" + info_level + ", memory=True, **info)").c_str());
    core::sign(m.attr("log_info"), ("(stage, level=" + info_level + ", **info)").c_str());
    m.def("stats_enabled", &stats_enabled, py::arg("level") = INFO,
          "Whether the logger \"vantle.stats\" is enabled for level.");
    m.def("mesh_info", &mesh_info, py::arg("mesh"),
          "{'ne', 'nv'} of a mesh; empty while the log is off at INFO or when reading fails.");
    m.def("space_info", &space_info, py::arg("fes"),
          "{'ndof', 'free', 'complex'} of a space; empty while the log is off at INFO or when "
          "reading fails.");
    m.def("matrix_info", &matrix_info, py::arg("mat"),
          "{'nnz'} of an assembled sparse matrix; empty while the log is off at INFO or when "
          "reading fails.");
    py::class_<SpecialStream>(m, "_SpecialStream",
                              "The ledger's stream on a character device or a FIFO: one write per "
                              "line; stops, with one WARNING, when the FIFO's reader has left.")
        .def(py::init<int, py::object>(), py::arg("fd"), py::arg("path"))
        .def("write", &SpecialStream::write, core::counted(), py::arg("text"))
        .def("flush", &SpecialStream::flush)
        .def("close", &SpecialStream::close)
        .def("fileno", &SpecialStream::fileno)
        .def_property_readonly("closed", &SpecialStream::closed);
    core::Class(m, "_SpecialFileHandler",
                "The ledger's FileHandler on a character device or a FIFO: reopens without "
                "waiting for a reader.")
        .base(logging_module().attr("FileHandler"))
        .method("_open", &reopen_special)
        .build();
    m.def("enable_run_ledger", &enable_run_ledger, core::counted(), py::arg("path") = py::none(),
          py::arg("level") = INFO,
          "Attaches a handler writing the lines to the file at path (appending to a regular "
          "file, a link to one followed, or creating it; a character device such as /dev/null "
          "and a FIFO that has a reader are written to as well, until that reader leaves (then "
          "one WARNING, and no more lines there); a FIFO without a reader, a "
          "folder, a socket or a block device is refused with OSError), or to standard error "
          "when path is empty; lowers the logger's level to level if needed.");
}
