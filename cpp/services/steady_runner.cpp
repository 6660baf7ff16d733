// Static solve service: assembles a model's forms and solves the one linear system, with the
// Dirichlet lift on the fixed DOFs and the residual norm over the free ones. `solve_combined`
// solves a matrix summed entry by entry from matrices assembled earlier (a frequency sweep's
// points) without assembling anything.
//
// Both public operations reach `_solve_from_matrix` through the instance, so a subclass replaces
// it; the names bound at load (the parallel section, the statistics stages, the result record, the
// logger) are looked up on this module at call time, as a module's globals would be.
#include <string>

#include "core/ngs.hpp"
#include "services/solve_helpers.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;
namespace helpers = vantle::solve;

namespace {

struct State {
    py::object INFO, DEBUG;
};
State& state() {
    return core::module_state<State>();
}

// constant + sum of weight * matrix, entry by entry, in a new matrix; nothing given changes.
py::object combined_matrix(py::handle constant_mat, py::handle terms) {
    py::object combined = constant_mat.attr("CreateMatrix")();
    py::object values = combined.attr("AsVector")();
    values.attr("data") = constant_mat.attr("AsVector")();
    bool complex_matrix = core::truthy(constant_mat.attr("is_complex"));
    size_t index = 0;
    for (py::handle pair : terms) {
        auto items = core::unpack(pair, 2);
        py::object mat = items[0], coefficient = items[1];
        helpers::require_same_pattern(constant_mat, mat,
                                     "the matrix of term " + std::to_string(index),
                                     "the constant matrix");
        py::object weight =
            helpers::weight_for(coefficient, complex_matrix, "term " + std::to_string(index));
        values.attr("data") = values + weight * mat.attr("AsVector")();
        ++index;
    }
    return combined;
}

py::object timed(const char* stage, py::handle level, bool memory, const py::dict& info) {
    return core::global("timed")(stage, py::arg("level") = level, py::arg("memory") = memory,
                                 **info);
}

// ---------------------------------------------------------------------------------------------
// Operations

py::object solve_from_matrix(py::object /*self*/, py::object fes, py::object mat, py::object vec,
                             py::object params, py::object level, py::object dirichlet_lift) {
    py::object gfu = ngs::GridFunction(fes);
    py::object u = gfu.attr("vec");
    py::dict solve_info;
    solve_info["inverse"] = params.attr("inverse");
    solve_info["threads"] = core::global("resolve_threads")(params.attr("num_threads"));
    core::with_context(timed("solve", level, true, solve_info), [&](py::object) {
        py::object inverse = mat.attr("Inverse")(fes.attr("FreeDofs")(),
                                                 py::arg("inverse") = params.attr("inverse"));
        if (dirichlet_lift.is_none()) {
            u.attr("data") = inverse * vec;
        } else {
            // The free DOFs solve K du = f - K lift; the fixed ones keep the prescribed values.
            u.attr("data") = dirichlet_lift.attr("vec");
            py::object rhs = vec.attr("CreateVector")();
            rhs.attr("data") = vec - mat * u;
            u.attr("data") = u + inverse * rhs;
        }
        return py::none();
    });

    py::object norm;
    core::with_context(timed("residual", level, false, py::dict()), [&](py::object stats) {
        py::object residual = vec.attr("CreateVector")();
        residual.attr("data") = vec - mat * u;
        ngs::call("Projector", fes.attr("FreeDofs")(), true).attr("Project")(residual);
        norm = residual.attr("Norm")();
        stats["norm"] = norm;
        return py::none();
    });
    return core::global("StaticResult")(py::arg("gridfunction") = gfu,
                                        py::arg("residual_norm") = norm);
}

py::object solve(py::object self, py::object fes, py::object forms, py::object params) {
    auto& s = state();
    return core::guarded(
        [&] {
            py::object a = forms.attr("bilinear_form");
            py::object f = forms.attr("linear_form");
            py::object section = core::global("parallel_section")(params.attr("num_threads"));
            return core::with_context(section, [&](py::object threads) {
                py::dict info(core::global("space_info")(fes));
                info["threads"] = threads;
                core::with_context(timed("assemble", s.INFO, true, info), [&](py::object stats) {
                    a.attr("Assemble")();
                    f.attr("Assemble")();
                    stats.attr("update")(core::global("matrix_info")(a.attr("mat")));
                    return py::none();
                });
                py::object lift = forms.attr("dirichlet_lift");
                return self.attr("_solve_from_matrix")(fes, a.attr("mat"), f.attr("vec"), params,
                                                       py::arg("dirichlet_lift") = lift);
            });
        },
        helpers::log_failure(core::global("logger"), "Error solving linear system: %s"));
}

py::object solve_combined(py::object self, py::object fes, py::object constant_mat,
                          py::object terms, py::object load_vec, py::object params,
                          py::object dirichlet_lift) {
    auto& s = state();
    return core::guarded(
        [&] {
            py::object section = core::global("parallel_section")(params.attr("num_threads"));
            return core::with_context(section, [&](py::object) {
                py::dict info;
                info["terms"] = py::int_(py::len(terms));
                py::object combined;
                core::with_context(timed("combine", s.DEBUG, true, info), [&](py::object) {
                    combined = combined_matrix(constant_mat, terms);
                    return py::none();
                });
                return self.attr("_solve_from_matrix")(fes, combined, load_vec, params,
                                                       py::arg("level") = s.DEBUG,
                                                       py::arg("dirichlet_lift") = dirichlet_lift);
            });
        },
        helpers::log_failure(core::global("logger"), "Error solving combined linear system: %s"));
}

}  // namespace

VANTLE_MODULE(steady_runner, m) {
    m.doc() = "Static solve service: assembles and solves a model's linear system.";
    auto& s = state();
    py::object logging = py::module_::import("logging");
    s.INFO = logging.attr("INFO");
    s.DEBUG = logging.attr("DEBUG");

    m.attr("ngs") = py::module_::import("ngsolve");
    m.attr("StaticStudySettings") =
        core::import_attr("vantle.models.study_settings", "StaticStudySettings");
    core::from_import(m, "vantle.parallel", {"parallel_section", "resolve_threads"});
    m.attr("StaticResult") = core::import_attr("vantle.models.run_outcome", "StaticResult");
    core::from_import(m, "vantle.run_ledger", {"matrix_info", "space_info", "timed"});
    m.attr("AssembledForms") =
        core::import_attr("vantle.services.equation_builder", "AssembledForms");

    m.attr("logger") = core::get_logger("vantle.services.steady_runner");

    core::make_protocol(m, "SteadyRunnerProtocol", {"solve(fes, forms, params)",
                         "solve_combined(fes, constant_mat, terms, load_vec, params, dirichlet_lift=None)"},
                        "Structural interface of a static solve service: solve(fes, forms, "
                        "params) and solve_combined(fes, constant_mat, terms, load_vec, params, "
                        "dirichlet_lift=None), each giving a StaticResult or None.");

    core::Class(m, "SteadyRunner",
                "Assembles and solves static problems. Stateless; failures are logged and give "
                "None.")
        .method("solve", &solve, py::arg("fes"), py::arg("forms"), py::arg("params"),
                py::doc("Assembles the forms and solves K u = f on the free DOFs, u holding the "
                        "Dirichlet lift on the fixed ones; the residual norm is over the free "
                        "rows. A StaticResult, or None when the solve fails (logged)."))
        .method("solve_combined", &solve_combined, py::arg("fes"), py::arg("constant_mat"),
                py::arg("terms"), py::arg("load_vec"), py::arg("params"),
                py::arg("dirichlet_lift") = py::none(),
                py::doc("Solves (constant_mat + "
                        "sum of coefficient * matrix over the (matrix, coefficient) pairs of "
                        "terms) u = load_vec. The sum is taken entry by entry over matrices of "
                        "one sparsity pattern (checked); nothing is assembled or changed. A "
                        "StaticResult, or None when the solve fails (logged)."))
        .method("_solve_from_matrix", &solve_from_matrix, py::arg("fes"), py::arg("mat"),
                py::arg("vec"), py::arg("params"), py::arg("level") = s.INFO,
                py::arg("dirichlet_lift") = py::none(),
                py::doc("Factorises mat on the free DOFs and solves; raises on failure."))
        .build();
}
