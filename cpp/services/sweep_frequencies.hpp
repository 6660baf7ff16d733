// The frequencies and the thread count a sweep takes. The serial and the distributed sweep check
// them before any form is built or any task submitted, and refuse the same values with the same
// line: a frequency that is not a real number (True, 100j) or is negative would otherwise be
// solved, and NaN would give NaN fields; a thread count that is not one would fail every point.
// The serial sweep also refuses, with a line of the same start, to run in a process forked in the
// middle of vantle's NGSolve work.
#pragma once

#include "core/numbers.hpp"

namespace vantle::solve {

namespace py = pybind11;

// True after one ERROR line on `logger` naming the first frequency that is not hertz, or the
// frequencies themselves when they are no collection of numbers (a single 100.0).
inline bool refused_frequencies(py::handle frequencies, py::handle logger) {
    auto refuse = [&](py::handle shown) {
        logger.attr("error")(
            "Sweep frequencies must be real, finite numbers of hertz >= 0, got %s",
            core::shown(shown));
        return true;
    };
    if (!py::isinstance<py::iterable>(frequencies)) return refuse(frequencies);
    for (py::handle frequency : frequencies)
        if (!core::is_hertz(frequency)) return refuse(frequency);
    return false;
}

// True after one ERROR line "Error solving the frequency sweep: <its message>" on `logger` when
// `check()` raised an Exception.
template <class Check>
bool refused_sweep(Check&& check, py::handle logger) {
    bool refused = false;
    core::guarded([&] { return py::object(check()); },
                  [&](const py::error_already_set& err) {
                      refused = true;
                      logger.attr("error")("Error solving the frequency sweep: %s", err.value());
                  });
    return refused;
}

// True after one ERROR line on `logger` when `num_threads` is not a setting a parallel section
// takes (the section's own message, naming num_threads and what it takes).
inline bool refused_threads(py::handle num_threads, py::handle logger) {
    return refused_sweep(
        [&] {
            return VANTLE_CACHED(core::import_attr("vantle.parallel", "resolve_threads"))(
                num_threads);
        },
        logger);
}

// True after one ERROR line on `logger` in a process forked in the middle of vantle's NGSolve
// work, which a study here does not do (as a static or modal study refuses it).
inline bool refused_fork(py::handle logger) {
    return refused_sweep(
        [] {
            return VANTLE_CACHED(
                core::import_attr("vantle.parallel", "_refuse_if_forked_mid_work"))();
        },
        logger);
}

}  // namespace vantle::solve
