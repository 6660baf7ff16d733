#include "core/pause.hpp"

#include <chrono>
#include <thread>

namespace vantle::core {

void pause(double seconds) {
    if (seconds > 0) {
        py::gil_scoped_release released;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace vantle::core
