#include "core/pause.hpp"

#include "core/exit.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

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

}  // namespace

void pause(double seconds) {
    if (seconds > 0) {
        py::gil_scoped_release released;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    raise_signal_if_asked();
}

py::object communicate(py::handle child, double seconds) {
    const py::object& expired = VANTLE_CACHED(import_attr("subprocess", "TimeoutExpired"));
    auto start = Clock::now();
    for (;;) {
        double left = seconds - seconds_since(start);
        try {
            return child.attr("communicate")(py::arg("timeout") =
                                                 std::clamp(left, 0.0, kWaitStep));
        } catch (py::error_already_set& err) {
            if (!err.matches(expired) || left <= kWaitStep) throw;
        }
        pause(0);
    }
}

void wait_for_child(py::handle child) {
    const py::object& expired = VANTLE_CACHED(import_attr("subprocess", "TimeoutExpired"));
    for (;;) {
        try {
            child.attr("wait")(py::arg("timeout") = kWaitStep);
            return;
        } catch (py::error_already_set& err) {
            if (!err.matches(expired)) throw;
        }
        pause(0);
    }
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

PyObject* with_kept_interrupt(PyObject* result) {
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

void forget_kept_interrupt() {
    PyObject* dict = PyThreadState_GetDict();  // borrowed
    if (dict && PyDict_GetItemString(dict, kKeptKey)) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyDict_DelItemString(dict, kKeptKey);
        PyErr_Restore(type, value, trace);
    }
}

}  // namespace detail

void clear_error() {
    if (is_interrupt_type(PyErr_Occurred())) throw py::error_already_set();
    PyErr_Clear();
}

bool keep_for_caller(py::error_already_set& err) noexcept {
    if (!is_interrupt_type(err.type()) || !in_counted_call()) return false;
    detail::keep_interrupt(err.value().ptr());
    return true;
}

}  // namespace vantle::core
