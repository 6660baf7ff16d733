#include "core/pause.hpp"

#include "core/exit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vantle::core {

namespace {

// A test's way to make a signal arrive between two pauses, where a wait that did not check for
// signals after each pause would never run its handler: the signal numbered by this variable is
// raised once, right after the next pause returns (and the child processes vantle starts later
// are not asked again).
constexpr const char* kSignalAfterPause = "_VANTLE_SIGNAL_AFTER_PAUSE";

void raise_signal_if_asked() {
    const char* asked = std::getenv(kSignalAfterPause);
    if (!asked) return;
    int number = std::atoi(asked);
    import_attr("os", "environ").attr("pop")(kSignalAfterPause, py::none());
    ::unsetenv(kSignalAfterPause);
    if (number > 0) std::raise(number);
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The calling thread's kept interrupt lives in its Python thread state, which every extension
// module of vantle shares (each links its own copy of this code).
constexpr const char* kKeptKey = "vantle.kept_interrupt";
// And the notes for an interrupt that ends its vantle call (note_for_interrupt).
constexpr const char* kNotesKey = "vantle.interrupt_notes";

}  // namespace

namespace {
// Takes the interrupt kept for the calling thread, if any, out of its thread state and raises it.
void raise_kept_interrupt() {
    PyObject* dict = PyThreadState_GetDict();  // borrowed
    PyObject* kept = dict ? PyDict_GetItemString(dict, kKeptKey) : nullptr;
    if (!kept) return;
    Py_INCREF(kept);
    PyDict_DelItemString(dict, kKeptKey);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(kept)), kept);
    Py_DECREF(kept);
    throw py::error_already_set();
}
}  // namespace

void check_signals() {
    // Only a vantle call keeps one; outside any, one left by a call of no binding is not this
    // code's to raise (the exit's own wait, in no call, pauses too).
    if (in_counted_call()) raise_kept_interrupt();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void pause(double seconds) {
    if (seconds > 0) {
        py::gil_scoped_release released;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    check_signals();
    raise_signal_if_asked();
}

void acquire(py::handle lock) {
    while (!truthy(lock.attr("acquire")(true, kWaitStep))) pause(0);
}

namespace {

const py::object& timeout_expired() {
    return VANTLE_CACHED(import_attr("subprocess", "TimeoutExpired"));
}

// The pause between two looks whether a child ended: from a millisecond, doubling to kWaitStep,
// so that a child that ends at once is seen at once.
constexpr double kFirstLook = 0.001;

double next_look(double look) { return std::min(2 * look, kWaitStep); }

#ifndef _WIN32
[[noreturn]] void raise_os_error() {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// A child's pipe read without Popen's file object, which is closed once it is read to its end.
struct Pipe {
    py::object file;
    int fd = -1;
    std::string read;
    bool open = false;

    explicit Pipe(py::object stream) : file(std::move(stream)) {
        if (file.is_none()) return;
        fd = file.attr("fileno")().cast<int>();
        open = true;
    }
    // Reads what the pipe holds (poll said it would not block); closed once it is at its end.
    void take() {
        char block[65536];
        ssize_t got = ::read(fd, block, sizeof block);
        if (got > 0) read.append(block, static_cast<size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
    }
    py::object bytes() const {
        return file.is_none() ? py::object(py::none()) : py::object(py::bytes(read));
    }
};
#endif

}  // namespace

py::object poll_child(py::handle child) {
    py::object code = child.attr("returncode");
    if (!code.is_none()) return code;
#ifdef _WIN32
    return child.attr("poll")();
#else
    auto pid = child.attr("pid").cast<pid_t>();
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return py::none();
    if (got < 0 && errno != ECHILD) raise_os_error();
    // ECHILD: the system collected it (SIGCHLD ignored), its status lost; 0, as Popen takes it.
    int ended = got < 0 ? 0 : WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    code = py::int_(ended);
    child.attr("returncode") = code;
    return code;
#endif
}

namespace {
// Pauses until the child ended, each pause at most `longest(look)`.
template <class Longest>
void wait_until_ended(py::handle child, Longest&& longest) {
    for (double look = kFirstLook; poll_child(child).is_none(); look = next_look(look))
        pause(longest(look));
}
}  // namespace

void wait_for_child(py::handle child) {
    wait_until_ended(child, [](double look) { return look; });
}

void kill_child(py::handle child) {
#ifdef _WIN32
    child.attr("kill")();
#else
    // Not yet collected, the child keeps its id (a zombie at most): the signal cannot reach another.
    if (!child.attr("returncode").is_none()) return;
    if (::kill(child.attr("pid").cast<pid_t>(), SIGKILL) != 0 && errno != ESRCH) raise_os_error();
#endif
}

py::object communicate(py::handle child, double seconds) {
    auto start = Clock::now();
    return communicate_while(child, [&] { return seconds - seconds_since(start); });
}

py::object communicate_while(py::handle child, const std::function<double()>& left_now) {
    auto start = Clock::now();
#ifdef _WIN32
    for (;;) {
        double left = left_now();
        try {
            return child.attr("communicate")(py::arg("timeout") =
                                                 std::clamp(left, 0.0, kWaitStep));
        } catch (py::error_already_set& err) {
            if (!err.matches(timeout_expired()) || left <= 0) throw;
        }
        pause(0);
    }
#else
    py::object input = child.attr("stdin");
    if (!input.is_none()) input.attr("close")();  // nothing to send, as communicate(None)
    Pipe out(child.attr("stdout")), err(child.attr("stderr"));
    auto time_left = [&] {
        double left = left_now();
        if (left > 0) return left;
        py::object expired = timeout_expired()(child.attr("args"), seconds_since(start));
        PyErr_SetObject(timeout_expired().ptr(), expired.ptr());
        throw py::error_already_set();
    };
    for (;;) {
        std::vector<pollfd> watched;
        std::vector<Pipe*> pipes;
        for (Pipe* pipe : {&out, &err})
            if (pipe->open) {
                watched.push_back({pipe->fd, POLLIN, 0});
                pipes.push_back(pipe);
            }
        if (watched.empty()) break;
        int wait_ms = static_cast<int>(std::ceil(std::min(time_left(), kWaitStep) * 1000));
        int ready;
        {
            py::gil_scoped_release released;
            ready = ::poll(watched.data(), watched.size(), wait_ms);
        }
        if (ready < 0 && errno != EINTR) raise_os_error();
        for (size_t i = 0; ready > 0 && i < watched.size(); ++i)
            if (watched[i].revents != 0) pipes[i]->take();
        pause(0);
    }
    wait_until_ended(child, [&](double look) { return std::min(look, time_left()); });
    for (Pipe* pipe : {&out, &err})
        if (!pipe->file.is_none()) pipe->file.attr("close")();
    return py::make_tuple(out.bytes(), err.bytes());
#endif
}

bool is_interrupt_type(py::handle type) {
    return PyErr_GivenExceptionMatches(type.ptr(), PyExc_KeyboardInterrupt) ||
           PyErr_GivenExceptionMatches(type.ptr(), PyExc_SystemExit);
}

namespace detail {

void keep_interrupt(PyObject* value) {
    PyObject* kept = PyThreadState_GetDict();  // borrowed
    if (!kept || PyDict_GetItemString(kept, kKeptKey)) return;  // the first one is raised
    if (PyDict_SetItemString(kept, kKeptKey, value) != 0) PyErr_Clear();
}

// The error set, if an import that an interrupt failed, replaced by that interrupt: the caller
// of a vantle call whose first use of a module was interrupted gets the interrupt, not the
// ImportError it became.
void raise_interrupt_beneath() {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace && value) PyException_SetTraceback(value, trace);
    PyObject* interrupt = value ? interrupt_beneath(value) : nullptr;
    if (!interrupt || interrupt == value) {
        PyErr_Restore(type, value, trace);
        return;
    }
    Py_INCREF(interrupt);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(interrupt)), interrupt);
    Py_DECREF(interrupt);
}

namespace {

// Takes the notes for an interrupt that the thread's vantle call left (note_for_interrupt) out of
// its thread state: a new reference to their list, or nullptr. The error set stays as it is.
PyObject* take_interrupt_notes() {
    PyObject* dict = PyThreadState_GetDict();  // borrowed
    PyObject* notes = dict ? PyDict_GetItemString(dict, kNotesKey) : nullptr;
    if (!notes) return nullptr;
    Py_INCREF(notes);
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyDict_DelItemString(dict, kNotesKey);
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
    return notes;
}

// Adds `notes` to the error set where it is an interrupt.
void add_notes_to_interrupt(PyObject* notes) {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace && value) PyException_SetTraceback(value, trace);
    if (value && is_interrupt_type(type)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(notes); ++i) {
            PyObject* added = PyObject_CallMethod(value, "add_note", "O", PyList_GET_ITEM(notes, i));
            if (added) Py_DECREF(added);
            else PyErr_Clear();
        }
    }
    PyErr_Restore(type, value, trace);
}

PyObject* raising_kept_interrupt(PyObject* result);

}  // namespace

PyObject* with_kept_interrupt(PyObject* result) {
    PyObject* notes = take_interrupt_notes();
    result = raising_kept_interrupt(result);
    if (notes) {
        if (!result) add_notes_to_interrupt(notes);
        Py_DECREF(notes);
    }
    return result;
}

namespace {

// with_kept_interrupt but for the notes.
PyObject* raising_kept_interrupt(PyObject* result) {
    if (!result) raise_interrupt_beneath();
    PyObject* dict = PyThreadState_GetDict();  // borrowed
    PyObject* kept = dict ? PyDict_GetItemString(dict, kKeptKey) : nullptr;
    if (!kept) return result;
    Py_INCREF(kept);
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyDict_DelItemString(dict, kKeptKey);
    PyErr_Clear();
    if (!result) {
        PyErr_NormalizeException(&type, &value, &trace);
        if (trace) PyException_SetTraceback(value, trace);
        if (is_interrupt_type(type)) {  // an interrupt reaches the caller already: the kept one goes
            PyErr_Restore(type, value, trace);
            Py_DECREF(kept);
            return nullptr;
        }
        PyException_SetContext(kept, value);  // steals `value`
        value = nullptr;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    Py_XDECREF(result);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(kept)), kept);
    Py_DECREF(kept);
    return nullptr;
}

}  // namespace

void forget_kept_interrupt() {
    PyObject* dict = PyThreadState_GetDict();  // borrowed
    if (!dict) return;
    for (const char* key : {kKeptKey, kNotesKey}) {
        if (!PyDict_GetItemString(dict, key)) continue;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyDict_DelItemString(dict, key);
        PyErr_Restore(type, value, trace);
    }
}

}  // namespace detail

void clear_error() {
    if (is_interrupt_type(PyErr_Occurred())) throw py::error_already_set();
    PyErr_Clear();
}

void note_for_interrupt(py::str note) {
    if (!in_counted_call()) return;
    PyObject* dict = PyThreadState_GetDict();  // borrowed
    if (!dict) return;
    PyObject* notes = PyDict_GetItemString(dict, kNotesKey);  // borrowed
    if (!notes) {
        py::list made;
        if (PyDict_SetItemString(dict, kNotesKey, made.ptr()) != 0) throw py::error_already_set();
        notes = made.ptr();
    }
    if (PyList_Append(notes, note.ptr()) != 0) throw py::error_already_set();
}

bool keep_for_caller(py::error_already_set& err) noexcept {
    if (!is_interrupt_type(err.type()) || !in_counted_call()) return false;
    detail::keep_interrupt(err.value().ptr());
    return true;
}

}  // namespace vantle::core
