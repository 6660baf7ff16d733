// The guard of the services that build forms straight from a model.
//
// NGSolve multiplies whatever it is handed, and `None * v` kills the process inside it.
// Validation reports such values, but a service may be handed a definition that was edited after
// it was validated, or never was: so a builder asks the validation service again, inside its own
// failure path, before any form is built. A module that uses this binds `DeckAuditor` at load.
#pragma once

#include "core/interop.hpp"

namespace vantle::services {

namespace py = pybind11;

// ValueError holding every value problem of the model, joined as the manager joins messages.
inline void refuse_unmultipliable_values(py::handle model) {
    py::list problems = core::global("DeckAuditor").attr("value_problems")(model);
    if (py::len(problems) != 0) core::raise(PyExc_ValueError, py::str("; ").attr("join")(problems));
}

}  // namespace vantle::services
