// The frequencies a sweep takes. The serial and the distributed sweep check them before any form
// is built or any task submitted, and refuse the same values with the same line: a frequency
// that is not a real number (True, 100j) or is negative would otherwise be solved, and NaN
// would give NaN fields.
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

}  // namespace vantle::solve
