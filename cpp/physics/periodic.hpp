// The built-in formulations couple no periodic regions, so a PERIODIC condition would be dropped
// without a word: their physics checks refuse it instead (a custom form may still carry one; its
// pairing is what validation checks). The module must bind EdgeLawType.
#pragma once

#include "core/interop.hpp"

namespace vantle::physics {

inline void refuse_periodic(pybind11::list& messages, pybind11::handle model, const char* message) {
    pybind11::object periodic = core::global("EdgeLawType").attr("PERIODIC");
    for (pybind11::handle bc : model.attr("edge_laws")) {
        if (core::py_equal(bc.attr("bc_type"), periodic)) {
            messages.append(message);
            return;
        }
    }
}

}  // namespace vantle::physics
