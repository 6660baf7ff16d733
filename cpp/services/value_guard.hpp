// The guard of the services that build forms straight from a model.
//
// NGSolve multiplies whatever it is handed, and `None * v` kills the process inside it.
// Validation reports such values, but a service may be handed a definition that was edited after
// it was validated, or never was: so a builder asks the validation service again, inside its own
// failure path, before any form is built. A module that uses this binds `DeckAuditor` at load.
#pragma once

#include "core/interop.hpp"
#include "core/numbers.hpp"
#include "services/deck_auditor/values.hpp"

namespace vantle::services {

namespace py = pybind11;

// ValueError holding every value problem of the model, joined as the manager joins messages.
inline void refuse_unmultipliable_values(py::handle model) {
    py::list problems = core::global("DeckAuditor").attr("value_problems")(model);
    if (py::len(problems) != 0) core::raise(PyExc_ValueError, py::str("; ").attr("join")(problems));
}

// The regions of `mesh` on which an expression of the model's conditions, as the forms read it,
// is NaN or infinite: one text per region ("the pressure expression 'sqrt(x-2)' is not finite
// on region 'right' (NaN or infinite on 4 of 4 elements)"). Validation evaluates every
// expression, but a coefficient function that is not finite only somewhere on the mesh passes it
// and fills the load with NaN. Integrating each expression over its regions costs a pass over
// them, so this is asked only once a solve has no finite answer. A condition that cannot be
// evaluated or placed is validation's to report and is passed over here. A module that uses this
// binds `EdgeLawType` at load.
inline py::list expression_faults(py::handle model, py::handle mesh) {
    const py::object& desk =
        VANTLE_CACHED(core::import_attr("vantle.services.edge_law_desk", "EdgeLawDesk"));
    const py::object& names =
        VANTLE_CACHED(core::import_attr("vantle.services.edge_law_desk", "_EXPRESSION_NAMESPACE"));
    const py::object& safe_eval =
        VANTLE_CACHED(core::import_attr("vantle.services.formula_reader", "safe_eval"));
    const py::object& ngsolve = VANTLE_CACHED(py::object(py::module_::import("ngsolve")));
    const py::object& numpy = VANTLE_CACHED(py::object(py::module_::import("numpy")));
    py::object dimension =
        core::import_attr("vantle.services.grid_factory", "mesh_dimension")(mesh);
    py::list faults;
    // One region of a condition: the condition as if it named that region alone.
    auto check_region = [&](py::handle law, py::handle ref, py::handle value) {
        py::object one = core::import_attr("dataclasses", "replace")(law, py::arg("region") = ref);
        py::object region = desk.attr("region_selector")(mesh, one);
        // Per element of the region's kind, zero off the region: the integral of the expression
        // and of one, whose non-zero entries count the region's elements.
        auto per_element = [&](py::handle integrand) {
            return numpy.attr("asarray")(ngsolve.attr("Integrate")(
                integrand, mesh, region.attr("VB")(), py::arg("definedon") = region,
                py::arg("element_wise") = true));
        };
        auto count = [&](py::handle mask) {
            return numpy.attr("count_nonzero")(mask).cast<long>();
        };
        long bad = count(~numpy.attr("isfinite")(per_element(value)));
        if (bad == 0) return;
        long elements = count(per_element(ngsolve.attr("CoefficientFunction")(1.0)));
        // "pressure", "point source"; the laws named after people as their names are written.
        py::str kind = py::str(law.attr("bc_type").attr("value")).attr("replace")("_", " ");
        for (const char* person : {"dirichlet", "neumann", "robin"})
            if (kind.equal(py::str(person))) kind = kind.attr("capitalize")();
        faults.append(py::str("the {} expression {} is not finite on region {} (NaN or infinite "
                              "on {} of {} elements)")
                          .format(kind, core::shown(law.attr("expression")),
                                  py::repr(one.attr("region_names")(dimension)[py::int_(0)]), bad,
                                  elements));
    };
    for (py::handle law : model.attr("edge_laws")) {
        core::guarded(
            [&] {
                py::object expression = law.attr("expression");
                if (!PyUnicode_Check(expression.ptr()) || !core::truthy(expression) ||
                    !deck_auditor::reads_expression(law))
                    return py::none();
                py::object value = safe_eval(expression, names);
                if (!core::is_instance(value, ngsolve.attr("CoefficientFunction")))
                    return py::none();  // a number: validation has checked it is finite
                for (py::handle ref : law.attr("regions")()) check_region(law, ref, value);
                return py::none();
            },
            [](const py::error_already_set&) {});
    }
    return faults;
}

}  // namespace vantle::services
