// Static solve service: assembles a model's forms and solves the one linear system, with the
// Dirichlet lift on the fixed DOFs and the residual norm over the free ones. `solve_combined`
// solves a matrix summed entry by entry from matrices assembled earlier (a frequency sweep's
// points) without assembling anything.
//
// Both public operations reach `_solve_from_matrix` through the instance, so a subclass replaces
// it; the names bound at load (the parallel section, the statistics stages, the result record, the
// logger) are looked up on this module at call time, as a module's globals would be.
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/exit.hpp"
#include "core/ngs.hpp"
#include "services/solve_helpers.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;
namespace helpers = vantle::solve;

namespace {

struct State {
    py::object INFO, DEBUG;
    py::object workspace;  // contextvars.ContextVar: the active SweepWorkspace, or None
    py::object frequency;  // contextvars.ContextVar: the frequency (Hz) of the sweep point, or None
};
State& state() {
    return core::module_state<State>();
}

// Above this relative residual a direct solve has not solved its system: a correct solve of an
// ill-conditioned thin shell stays well below it, a singular system far above (measurements in
// docs/performance.md).
constexpr double RESIDUAL_WARNING = 1e-4;

// Refinement steps with one factorisation before another is tried: a factorisation good enough to
// be refined brings the backward error to rounding in two or three.
constexpr int REFINEMENT_STEPS = 3;

// The inverses whose `Update()` factorises new values again on the symbolic phase (ordering and
// fill pattern) of the first factorisation; others start afresh at every point.
bool reuses_symbolic_phase(py::handle inverse_name) {
    if (!py::isinstance<py::str>(inverse_name)) return false;
    auto name = inverse_name.cast<std::string>();
    return name == "sparsecholesky" || name == "umfpack" || name == "pardiso";
}

// What the combined solves of one sweep share while they are handed the same matrices: the
// combined matrix (its pattern checked once, its values overwritten at each point) and the
// factorisation of it, whose symbolic phase the later points reuse. Entering it makes it the
// active one of the current context; leaving it releases the matrix and the factorisation.
class SweepWorkspace {
public:
    static py::object enter(py::object self) {
        auto& workspace = self.cast<SweepWorkspace&>();
        workspace.token_ = state().workspace.attr("set")(self);
        return self;
    }
    bool exit(py::object, py::object, py::object) {
        if (token_) state().workspace.attr("reset")(std::exchange(token_, py::object()));
        release();
        return false;
    }

    // The combined matrix to overwrite, when this workspace made it from these very matrices.
    py::object matrix_for(py::handle constant_mat, const std::vector<py::object>& mats) const {
        if (!combined_ || !constant_.is(constant_mat) || mats.size() != mats_.size())
            return py::object();
        for (size_t i = 0; i < mats.size(); ++i)
            if (!mats_[i].is(mats[i])) return py::object();
        return combined_;
    }
    void hold(py::handle constant_mat, std::vector<py::object> mats, py::object combined) {
        release();
        constant_ = py::reinterpret_borrow<py::object>(constant_mat);
        mats_ = std::move(mats);
        combined_ = std::move(combined);
        norms_.clear();
        norms_.push_back(helpers::values_norm(constant_));
        for (const py::object& mat : mats_) norms_.push_back(helpers::values_norm(mat));
    }

    // ||constant|| + sum |weight| ||matrix||: a bound of the norm of the combined matrix's
    // current values from the norms of its parts, taken once per sweep rather than per point.
    void weigh(const std::vector<double>& weights) {
        scale_ = norms_[0];
        for (size_t i = 0; i < weights.size(); ++i) scale_ += weights[i] * norms_[i + 1];
    }
    // That bound for `mat`, or a negative number when `mat` is not this workspace's matrix.
    double scale_of(py::handle mat) const { return combined_ && combined_.is(mat) ? scale_ : -1.0; }

    // The factorisation of `mat` on `fes` by `inverse_name`, updated to the matrix's current
    // values, or an empty object when there is none to update.
    py::object updated_inverse(py::handle fes, py::handle mat, py::handle inverse_name) {
        if (!inverse_ || !combined_.is(mat) || !fes_.is(fes) || !inverse_name_.equal(inverse_name))
            return py::object();
        // A failed update leaves a factorisation of unknown state: the next point starts afresh.
        py::object inverse = std::exchange(inverse_, py::object());
        inverse.attr("Update")();
        inverse_ = inverse;
        return inverse;
    }
    void keep_inverse(py::handle fes, py::handle mat, py::handle inverse_name, py::object inverse) {
        if (!combined_.is(mat) || !reuses_symbolic_phase(inverse_name)) return;
        fes_ = py::reinterpret_borrow<py::object>(fes);
        inverse_name_ = py::reinterpret_borrow<py::object>(inverse_name);
        inverse_ = std::move(inverse);
    }

private:
    void release() {
        inverse_ = inverse_name_ = fes_ = combined_ = constant_ = py::object();
        mats_.clear();
        norms_.clear();
    }

    py::object token_;
    py::object constant_;
    std::vector<py::object> mats_;
    py::object combined_;
    std::vector<double> norms_;  // of the constant matrix, then of each term's
    double scale_ = -1.0;
    py::object fes_, inverse_name_, inverse_;
};

SweepWorkspace* active_workspace() {
    py::object active = state().workspace.attr("get")();
    return active.is_none() ? nullptr : active.cast<SweepWorkspace*>();
}

// constant + sum of weight * matrix, entry by entry. Outside a sweep workspace the sum goes into a
// new matrix after every term's pattern is checked; inside one, the workspace's matrix made from
// the same matrices is overwritten without checking again. Nothing given changes.
py::object combined_matrix(py::handle constant_mat, py::handle terms) {
    std::vector<py::object> mats, coefficients;
    for (py::handle pair : terms) {
        auto items = core::unpack(pair, 2);
        mats.push_back(items[0]);
        coefficients.push_back(items[1]);
    }
    SweepWorkspace* workspace = active_workspace();
    py::object combined = workspace ? workspace->matrix_for(constant_mat, mats) : py::object();
    if (!combined) {
        for (size_t index = 0; index < mats.size(); ++index)
            helpers::require_same_pattern(constant_mat, mats[index],
                                         "the matrix of term " + std::to_string(index),
                                         "the constant matrix");
        combined = constant_mat.attr("CreateMatrix")();
        if (workspace) workspace->hold(constant_mat, mats, combined);
    }
    py::object values = combined.attr("AsVector")();
    values.attr("data") = constant_mat.attr("AsVector")();
    bool complex_matrix = core::truthy(constant_mat.attr("is_complex"));
    std::vector<double> weights;
    for (size_t index = 0; index < mats.size(); ++index) {
        py::object weight = helpers::weight_for(coefficients[index], complex_matrix,
                                                "term " + std::to_string(index));
        values.attr("Add")(mats[index].attr("AsVector")(), weight);
        weights.push_back(py::float_(core::builtin("abs")(weight)).cast<double>());
    }
    if (workspace) workspace->weigh(weights);
    return combined;
}

// The sparse direct inverse of `mat` on the free DOFs, made again from its symbolic phase when the
// sweep workspace holds one of this matrix.
py::object factorised(py::handle fes, py::handle mat, py::handle inverse_name) {
    SweepWorkspace* workspace = active_workspace();
    if (workspace) {
        py::object updated = workspace->updated_inverse(fes, mat, inverse_name);
        if (updated) return updated;
    }
    py::object inverse = helpers::inverse_keeping_type(mat, fes.attr("FreeDofs")(), inverse_name);
    if (workspace) workspace->keep_inverse(fes, mat, inverse_name, inverse);
    return inverse;
}

py::object timed(const char* stage, py::handle level, bool memory, const py::dict& info) {
    return core::global("timed")(stage, py::arg("level") = level, py::arg("memory") = memory,
                                 **info);
}

// Why a solution on `fes` is not finite, as far as the model's expressions tell: the regions on
// which one is NaN or infinite, joined by "; ", or the usual causes when none is (or no model is
// known for the space). Asked of a failed solve only; its own failure leaves the usual causes.
py::str not_finite_cause(py::handle fes) {
    py::object faults = core::guarded([&] { return core::global("_expression_faults")(fes); },
                                      [](const py::error_already_set&) {});
    if (!faults.is_none() && py::len(faults) != 0) return py::str("; ").attr("join")(faults);
    return py::str("the matrix or the load holds values that are not finite numbers, or the "
                   "system is singular");
}

// A solution that is not finite is no answer: NaN or infinite material or load values, an
// expression that is not finite on part of its region, or a frequency whose square overflows,
// give one from every inverse without an error of its own.
void require_finite(py::handle vec, const char* what, py::handle fes) {
    const py::object& np = helpers::numpy();
    py::object values = np.attr("asarray")(vec.attr("FV")().attr("NumPy")());
    auto bad = np.attr("count_nonzero")(~np.attr("isfinite")(values)).cast<size_t>();
    if (bad == 0) return;
    core::raise(core::builtin("FloatingPointError"),
                py::str("the " + std::string(what) + " is not finite (" + std::to_string(bad) +
                        " of " + std::to_string(py::len(values)) +
                        " values are NaN or infinite): ") +
                    not_finite_cause(fes));
}

// The norm of a vector's free rows (`projector` onto them), the vector left as it is.
double free_norm(py::handle projector, py::handle vec) {
    py::object free = vec.attr("CreateVector")();
    free.attr("data") = vec;
    projector.attr("Project")(free);
    return helpers::vector_norm(free);
}

// The system a solution is checked against: K u = f on the free rows, u holding the Dirichlet
// lift on the fixed ones.
struct System {
    py::object mat, vec, projector;
    double matrix_norm;  // ||K||
    double load_norm;    // ||f - K lift|| over the free rows: the free DOFs' right-hand side

    // f - K u on the free rows.
    py::object residual(py::handle u) const {
        py::object r = vec.attr("CreateVector")();
        r.attr("data") = vec - mat * u;
        projector.attr("Project")(r);
        return r;
    }
};

// A solution with its residual on the free rows and how well it solves its system.
struct Answer {
    py::object u, residual;
    double norm = 0.0;      // of the residual
    double backward = 0.0;  // the backward error; infinite for a solution that is not finite
};

Answer answer_of(const System& system, py::object u) {
    Answer answer{u, system.residual(u)};
    answer.norm = helpers::vector_norm(answer.residual);
    double size = helpers::vector_norm(u);
    answer.backward = std::isfinite(size) ? helpers::backward_error(answer.norm, system.matrix_norm,
                                                                    size, system.load_norm)
                                          : INFINITY;
    return answer;
}

// Steps u + inverse * (f - K u) from `start`, at most REFINEMENT_STEPS, keeping in `best` the
// answer of smallest backward error seen; true once that is at rounding. A step that gives no
// finite answer ends them: the factorisation cannot be refined.
bool refined(const System& system, py::handle inverse, Answer start, Answer& best) {
    Answer current = std::move(start);
    for (int step = 0; step < REFINEMENT_STEPS; ++step) {
        py::object next = current.u.attr("CreateVector")();
        next.attr("data") = current.u + inverse * current.residual;
        Answer candidate = answer_of(system, next);
        if (!std::isfinite(candidate.backward)) break;
        current = std::move(candidate);
        if (current.backward < best.backward || !std::isfinite(best.backward)) best = current;
        if (best.backward <= helpers::BACKWARD_ERROR_LIMIT) return true;
    }
    return false;
}

// A new solve of `system` by the pivoting factorisation `name`, from the lift (or zero), refined
// as above; false when it fails (UMFPACK refuses a matrix it finds singular), `best` left as it
// was.
bool solve_pivoting(const System& system, py::handle fes, py::handle name,
                    py::handle dirichlet_lift, Answer& best) {
    bool ran = true;
    core::guarded(
        [&] {
            py::object inverse =
                helpers::inverse_keeping_type(system.mat, fes.attr("FreeDofs")(), name);
            py::object start = system.vec.attr("CreateVector")();
            if (dirichlet_lift.is_none())
                start.attr("FV")().attr("NumPy")().attr("fill")(0);
            else
                start.attr("data") = dirichlet_lift.attr("vec");
            refined(system, inverse, answer_of(system, start), best);
            return py::none();
        },
        [&](const py::error_already_set& err) {
            ran = false;
            core::global("logger").attr("debug")("The %s factorisation failed: %s", name,
                                                 err.value());
        });
    return ran;
}

// What a solve tried beyond its first factorisation: the inverse it was asked for, and the
// pivoting one it solved again with (None when none is offered) and whether that one ran.
struct Remedies {
    py::object inverse;
    py::object fallback = py::none();
    bool fallback_ran = false;
};

// A solve whose answer stays above rounding (a large backward error) or leaves a large
// residual has not solved its system; the result stands, as the caller asked for it, but the
// person reading the log learns why it may be wrong, and at which frequency when the solve is a
// sweep's point. A singular system keeps a small backward error (its answer is huge) and leaves
// a large relative residual: that, or a pivoting factorisation refusing the matrix, points at a
// singular system. A large backward error otherwise says that the factorisations tried did not
// solve the matrix (an unpivoted one on an indefinite or non-symmetric matrix), whatever the
// residual. A lossy model is not singular where an undamped one is, so its cause differs.
void warn_if_unsolved(const System& system, const Answer& answer, const Remedies& tried) {
    double relative =
        system.load_norm > 0.0 ? answer.norm / system.load_norm : (answer.norm > 0.0 ? INFINITY : 0.0);
    bool large_residual = relative > RESIDUAL_WARNING;
    bool large_backward = answer.backward > helpers::BACKWARD_ERROR_LIMIT;
    if (!large_residual && !large_backward) return;
    std::string message = large_residual ? "Relative residual %.3g (residual norm %.3g)"
                                         : "Backward error %.3g (residual norm %.3g)";
    py::list arguments;
    arguments.append(large_residual ? relative : answer.backward);
    arguments.append(answer.norm);
    py::object frequency = state().frequency.attr("get")();
    if (!frequency.is_none()) {
        message += " at %r Hz";
        arguments.append(core::builtin("float")(frequency));
    }
    message += " exceeds %g";
    arguments.append(large_residual ? RESIDUAL_WARNING : helpers::BACKWARD_ERROR_LIMIT);
    if (large_backward) {
        if (large_residual) {
            message += " with a backward error of %.3g";
            arguments.append(answer.backward);
        }
        bool named = py::isinstance<py::str>(tried.inverse) && py::len(tried.inverse) > 0;
        if (named) {
            message += " after the %s factorisation and iterative refinement";
            arguments.append(tried.inverse);
        } else {
            message += " after NGSolve's default factorisation and iterative refinement";
        }
        if (tried.fallback.is_none()) {
            message += ", and no pivoting inverse (umfpack, pardiso) is offered to solve it again";
        } else if (tried.fallback_ran) {
            message += " and a solve with %s";
            arguments.append(tried.fallback);
        } else {
            message += ", and the pivoting inverse %s failed on it";
            arguments.append(tried.fallback);
        }
    }
    bool refused = !tried.fallback.is_none() && !tried.fallback_ran;
    if (large_residual && (!large_backward || refused)) {
        if (helpers::has_imaginary_values(system.mat))
            message += ": the system may be singular although the model is damped: a part of the "
                       "model without enough supports, or a mode that its damping does not reach, "
                       "driven at or near its natural frequency";
        else
            message += ": the system may be singular: a model without enough supports, or a "
                       "driving frequency at or near a natural frequency of an undamped model";
    } else {
        message += ": the answer may be inaccurate";
    }
    core::global("logger").attr("warning")(message, *arguments);
}

// `with _sweep_point(frequency):` the combined solves in the block are that sweep point's.
class SweepPoint {
public:
    explicit SweepPoint(py::object frequency) : frequency_(std::move(frequency)) {}
    void enter() { token_ = state().frequency.attr("set")(frequency_); }
    bool exit(py::object, py::object, py::object) {
        if (token_) state().frequency.attr("reset")(std::exchange(token_, py::object()));
        return false;
    }

private:
    py::object frequency_, token_;
};

// ---------------------------------------------------------------------------------------------
// Operations

py::object solve_from_matrix(py::object /*self*/, py::object fes, py::object mat, py::object vec,
                             py::object params, py::object level, py::object dirichlet_lift) {
    py::object gfu = ngs::GridFunction(fes);
    py::object u = gfu.attr("vec");
    py::dict solve_info;
    solve_info["inverse"] = params.attr("inverse");
    solve_info["threads"] = core::global("resolve_threads")(params.attr("num_threads"));
    py::object rhs = vec;  // the right-hand side of the free DOFs' system
    py::object inverse;
    core::with_context(timed("solve", level, true, solve_info), [&](py::object) {
        inverse = factorised(fes, mat, params.attr("inverse"));
        if (dirichlet_lift.is_none()) {
            u.attr("data") = inverse * vec;
        } else {
            // The free DOFs solve K du = f - K lift; the fixed ones keep the prescribed values.
            u.attr("data") = dirichlet_lift.attr("vec");
            rhs = vec.attr("CreateVector")();
            rhs.attr("data") = vec - mat * u;
            u.attr("data") = u + inverse * rhs;
        }
        return py::none();
    });

    // A sweep's workspace knows a bound of ||K|| from its parts; another matrix is measured.
    SweepWorkspace* workspace = active_workspace();
    double matrix_norm = workspace ? workspace->scale_of(mat) : -1.0;
    if (matrix_norm < 0.0) matrix_norm = helpers::values_norm(mat);
    py::object projector = ngs::call("Projector", fes.attr("FreeDofs")(), true);
    System system{mat, vec, projector, matrix_norm, free_norm(projector, rhs)};
    Answer best;
    core::with_context(timed("residual", level, false, py::dict()), [&](py::object stats) {
        best = answer_of(system, u);
        stats["norm"] = best.norm;
        stats["backward_error"] = best.backward;
        return py::none();
    });

    // Far above rounding: refined, then solved again by a pivoting factorisation. Values that
    // are not finite make every answer fail, and are said as such below.
    Remedies tried{params.attr("inverse")};
    auto finite_values = [&] {
        return helpers::all_finite(helpers::matrix_values(mat)) &&
               helpers::all_finite(vec.attr("FV")().attr("NumPy")());
    };
    if (!(best.backward <= helpers::BACKWARD_ERROR_LIMIT) && finite_values()) {
        py::dict info;
        info["backward_error"] = best.backward;
        core::with_context(timed("refine", level, false, info), [&](py::object stats) {
            bool solved = std::isfinite(best.backward) && refined(system, inverse, best, best);
            if (!solved) {
                tried.fallback = helpers::pivoting_inverse(params.attr("inverse"));
                if (!tried.fallback.is_none())
                    tried.fallback_ran =
                        solve_pivoting(system, fes, tried.fallback, dirichlet_lift, best);
                stats["inverse"] = tried.fallback;
            }
            stats["refined_backward_error"] = best.backward;
            return py::none();
        });
        u.attr("data") = best.u;
    }
    require_finite(u, "solution", fes);
    if (!std::isfinite(best.norm))
        core::raise(core::builtin("FloatingPointError"),
                    py::str("the residual is not finite (" +
                            py::repr(py::float_(best.norm)).cast<std::string>() +
                            "): the matrix holds values that are not finite numbers"));
    warn_if_unsolved(system, best, tried);
    return core::global("StaticResult")(py::arg("gridfunction") = gfu,
                                        py::arg("residual_norm") = py::float_(best.norm));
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
    m.attr("_expression_faults") =
        core::import_attr("vantle.services.equation_builder", "_expression_faults");

    m.attr("logger") = core::get_logger("vantle.services.steady_runner");
    s.workspace = core::import_attr("contextvars", "ContextVar")(
        "vantle.services.steady_runner.sweep_workspace", py::arg("default") = py::none());

    s.frequency = core::import_attr("contextvars", "ContextVar")(
        "vantle.services.steady_runner.sweep_point", py::arg("default") = py::none());
    py::class_<SweepPoint>(m, "_SweepPoint")
        .def("__enter__", &SweepPoint::enter)
        .def("__exit__", &SweepPoint::exit, py::arg("exc_type"), py::arg("exc_value"),
             py::arg("traceback"));
    m.def(
        "_sweep_point", [](py::object frequency) { return SweepPoint(std::move(frequency)); },
        py::arg("frequency"),
        "with _sweep_point(frequency): a large residual of a solve in the block is logged as the "
        "sweep point's at that frequency (Hz).");

    py::class_<SweepWorkspace>(m, "SweepWorkspace",
                               "The combined matrix and factorisation that the combined solves "
                               "inside a `with sweep_workspace():` block share.")
        .def("__enter__", &SweepWorkspace::enter)
        .def("__exit__", &SweepWorkspace::exit, py::arg("exc_type"), py::arg("exc_value"),
             py::arg("traceback"));
    m.def(
        "sweep_workspace", [] { return SweepWorkspace(); },
        "with sweep_workspace(): the combined solves in the block that are handed the same "
        "matrices (a frequency sweep's points) overwrite one combined matrix, whose sparsity "
        "patterns are checked once, and refactorise it on the symbolic phase of the first "
        "factorisation where the inverse can (sparsecholesky, umfpack, pardiso). Leaving the "
        "block releases both. Outside such a block every combined solve is on its own.");

    core::make_protocol(m, "SteadyRunnerProtocol", {"solve(fes, forms, params)",
                         "solve_combined(fes, constant_mat, terms, load_vec, params, dirichlet_lift=None)"},
                        "Structural interface of a static solve service: solve(fes, forms, "
                        "params) and solve_combined(fes, constant_mat, terms, load_vec, params, "
                        "dirichlet_lift=None), each giving a StaticResult or None.");

    core::Class(m, "SteadyRunner",
                "Assembles and solves static problems. Stateless; failures are logged and give "
                "None.")
        .method("solve", &solve, core::counted(), py::arg("fes"), py::arg("forms"), py::arg("params"),
                py::doc("Assembles the forms and solves K u = f on the free DOFs, u holding the "
                        "Dirichlet lift on the fixed ones; the residual norm is over the free "
                        "rows. An answer whose backward error is above 1e-12 is refined and, if "
                        "need be, solved again with a pivoting factorisation (umfpack). A "
                        "StaticResult, or None when the solve fails (logged), a solution that is "
                        "not finite among the failures. A backward error still above 1e-12 is "
                        "logged as a WARNING with what was tried; a relative residual above 1e-4 "
                        "with a small backward error as one saying the system may be singular."))
        .method("solve_combined", &solve_combined, core::counted(), py::arg("fes"), py::arg("constant_mat"),
                py::arg("terms"), py::arg("load_vec"), py::arg("params"),
                py::arg("dirichlet_lift") = py::none(),
                py::doc("Solves (constant_mat + "
                        "sum of coefficient * matrix over the (matrix, coefficient) pairs of "
                        "terms) u = load_vec. The sum is taken entry by entry over matrices of "
                        "one sparsity pattern (checked); nothing is assembled or changed. Inside "
                        "a sweep_workspace() block, calls with the same matrices share one "
                        "combined matrix and factorisation. A StaticResult, or None when the "
                        "solve fails (logged), as for solve."))
        .method("_solve_from_matrix", &solve_from_matrix, core::counted(), py::arg("fes"), py::arg("mat"),
                py::arg("vec"), py::arg("params"), py::arg("level") = s.INFO,
                py::arg("dirichlet_lift") = py::none(),
                py::doc("Factorises mat on the free DOFs and solves, the answer checked as "
                        "solve's; raises on failure, FloatingPointError for a solution or "
                        "residual that is not finite."))
        .build();
}
