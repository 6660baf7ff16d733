// Frequency-sweep service: one model solved at every driving frequency of a study.
//
// The frequency-independent forms are built and assembled once; each point only weighs the
// assembled term matrices with their coefficients at omega = 2 pi f and hands them to the static
// service's combined solve, which sums them entry by entry and factorises. Frequency-weighted
// loads (`load_terms`) are summed into the point's load vector the same way. The assembly and the
// whole sweep share one parallel section; every point's combined solve opens its own inside it.
// The names bound at load (the services, the settings and result records, the parallel section,
// the statistics stages, the logger) are looked up on this module at call time, as a module's
// globals would be.
#include "core/interop.hpp"
#include "core/pause.hpp"
#include "core/turn.hpp"
#include "services/solve_helpers.hpp"
#include "services/sweep_frequencies.hpp"

#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace core = vantle::core;
namespace helpers = vantle::solve;

namespace {

py::object perf_counter() {
    return VANTLE_CACHED(core::import_attr("time", "perf_counter"))();
}

py::object timed(const char* stage, const py::dict& info) {
    return core::global("timed")(stage, **info);
}

// The frequency-weighted loads of a forms record; a record without the field has none.
py::object load_terms_of(py::handle forms) {
    return py::getattr(forms, "load_terms", py::tuple());
}

// A point's load: the constant load's own vector when there are no frequency-weighted loads,
// else a new vector holding it plus each load term's vector times its weight at omega. The
// weights are computed first, so that a coefficient function's exception passes through as a
// sweep term's does; a weight the vector cannot take is the point's failure (logged, None).
py::object point_load(py::handle load_vec, py::handle load_terms, py::handle omega) {
    if (py::len(load_terms) == 0) return py::reinterpret_borrow<py::object>(load_vec);
    std::vector<std::pair<py::object, py::object>> weighted;
    for (py::handle term : load_terms) {
        py::object vec = term.attr("form").attr("vec");
        weighted.emplace_back(vec, term.attr("coefficient_fn")(omega));
    }
    return core::guarded(
        [&]() -> py::object {
            py::object load = load_vec.attr("CreateVector")();
            load.attr("data") = load_vec;
            bool complex_load = core::truthy(load_vec.attr("is_complex"));
            for (size_t index = 0; index < weighted.size(); ++index) {
                auto& [vec, coefficient] = weighted[index];
                py::object weight = helpers::weight_for(coefficient, complex_load,
                                                        "load term " + std::to_string(index));
                load.attr("Add")(vec, weight);
            }
            return load;
        },
        helpers::log_failure(core::global("logger"),
                             "Error combining the frequency-weighted loads: %s"));
}

// Tells the progress callable that a point is done; false when it raised, which stops the sweep
// as a failed point does (logged, None). Interrupts pass through. The callable runs outside the
// sweep's turn, so that it may wait for a thread that is starting a study.
bool reported(py::handle progress, size_t done, py::handle total, py::handle frequency) {
    bool stopped = false;
    core::guarded(
        [&] { return core::outside_turn([&] { return progress(done, total, frequency); }); },
        [&](const py::error_already_set& err) {
            stopped = true;
            core::log_exception(core::global("logger"),
                                "Sweep stopped by its progress callable after frequency=%r: %s",
                                err, py::make_tuple(frequency, err.value()));
        });
    return !stopped;
}

// The point's terms as (matrix, weight at omega) into `terms`; false, with the point's ERROR line,
// when a weight overflows: a frequency whose omega**2 no float holds (above about 2e153 Hz)
// overflows in the weight of the mass term, which is said in words, not in the errno text of the
// host's power. Any other error of a term's coefficient passes out, as before.
bool weighted_terms(py::handle forms, py::handle omega, py::handle frequency, py::list& terms) {
    try {
        for (py::handle term : forms.attr("terms")) {
            py::object mat = term.attr("form").attr("mat");
            terms.append(py::make_tuple(mat, term.attr("coefficient_fn")(omega)));
        }
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OverflowError)) throw;
        core::global("logger").attr("error")(
            "Error solving for frequency=%r: the weights of its frequency terms (omega**2 for the "
            "mass, omega = 2 pi f) overflow a float",
            frequency);
        return false;
    }
    return true;
}

py::object solve_points(py::object fes, py::object forms, py::object params,
                        py::object steady_runner, py::object static_params,
                        py::object point_times, py::object progress) {
    py::object two_pi = py::float_(2.0 * std::numbers::pi);
    py::object total =
        progress.is_none() ? py::object(py::none()) : py::int_(py::len(params.attr("frequencies")));
    py::list results;
    for (py::handle frequency : params.attr("frequencies")) {
        // A signal's exception, or an interrupt kept since the last point, ends the sweep here.
        core::check_signals();
        py::object start = perf_counter();
        py::object omega = two_pi * py::reinterpret_borrow<py::object>(frequency);
        py::list terms;
        if (!weighted_terms(forms, omega, frequency, terms)) {
            point_times.attr("append")(perf_counter() - start);
            return py::none();
        }
        // One named local per read, in the order of the call they feed.
        py::object solve_combined = steady_runner.attr("solve_combined");
        py::object constant_mat = forms.attr("constant_bilinear_form").attr("mat");
        py::object load_vec = forms.attr("linear_form").attr("vec");
        py::object load = point_load(load_vec, load_terms_of(forms), omega);
        py::object lift = forms.attr("dirichlet_lift");
        py::object result = py::none();
        if (!load.is_none())
            // A warning of the point's solve names its frequency.
            core::with_context(core::global("_sweep_point")(frequency), [&](py::object) {
                result = solve_combined(fes, constant_mat, terms, load, static_params,
                                        py::arg("dirichlet_lift") = lift);
                return py::none();
            });
        point_times.attr("append")(perf_counter() - start);
        if (result.is_none()) {
            core::global("logger").attr("error")("Error solving for frequency=%r", frequency);
            return py::none();
        }
        results.append(result);
        if (!progress.is_none() && !reported(progress, results.size(), total, frequency))
            return py::none();
    }
    return results;
}

py::object solve_sweep(py::object self, py::object model, py::object fes, py::object params,
                       py::object equation_builder, py::object steady_runner,
                       py::object progress) {
    if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
        throw py::type_error("progress must be a callable of (points done, points in all, "
                             "frequency in Hz) or None, got " +
                             py::repr(progress).cast<std::string>());
    if (helpers::refused_frequencies(params.attr("frequencies"), core::global("logger")) ||
        helpers::refused_threads(params.attr("num_threads"), core::global("logger")) ||
        helpers::refused_fork(core::global("logger")))
        return py::none();
    py::object medium = model.attr("formulation").attr("parameters");
    if (equation_builder.is_none()) equation_builder = core::global("EquationBuilder")();
    if (steady_runner.is_none()) steady_runner = core::global("SteadyRunner")();
    py::object inverse = params.attr("inverse");
    py::object static_params = core::global("StaticStudySettings")(
        py::arg("inverse") = inverse, py::arg("num_threads") = params.attr("num_threads"));

    py::object forms;
    core::with_context(timed("build_forms", py::dict()), [&](py::object) {
        forms = equation_builder.attr("build_harmonic_sweep_forms")(model, fes);
        return py::none();
    });
    if (forms.is_none()) {
        core::global("logger").attr("error")("Error building harmonic sweep forms for %s",
                                             py::type::of(medium).attr("__name__"));
        return py::none();
    }

    py::object results = py::none();
    core::with_context(
        core::global("parallel_section")(params.attr("num_threads")), [&](py::object threads) {
            bool assembled = false;
            core::guarded(
                [&] {
                    py::dict info(core::global("space_info")(fes));
                    info["terms"] = py::int_(py::len(forms.attr("terms")));
                    info["threads"] = threads;
                    core::with_context(timed("assemble", info), [&](py::object stats) {
                        py::object constant = forms.attr("constant_bilinear_form");
                        constant.attr("Assemble")();
                        forms.attr("linear_form").attr("Assemble")();
                        for (py::handle term : forms.attr("terms"))
                            term.attr("form").attr("Assemble")();
                        for (py::handle term : load_terms_of(forms))
                            term.attr("form").attr("Assemble")();
                        stats.attr("update")(core::global("matrix_info")(constant.attr("mat")));
                        return py::none();
                    });
                    assembled = true;
                    return py::none();
                },
                helpers::log_failure(core::global("logger"),
                                     "Error assembling harmonic sweep forms: %s"));
            if (!assembled) return py::none();

            py::list point_times;
            py::dict info;
            info["frequencies"] = py::int_(py::len(params.attr("frequencies")));
            info["threads"] = threads;
            core::with_context(timed("sweep", info), [&](py::object stats) {
                // The points share one combined matrix and its factorisation's symbolic phase.
                core::with_context(core::global("sweep_workspace")(), [&](py::object) {
                    py::object solve_points = self.attr("_solve_points");
                    // A subclass's _solve_points of the six parameters still serves sweeps
                    // without progress.
                    results = progress.is_none()
                                  ? solve_points(fes, forms, params, steady_runner, static_params,
                                                 point_times)
                                  : solve_points(fes, forms, params, steady_runner, static_params,
                                                 point_times, py::arg("progress") = progress);
                    return py::none();
                });
                if (results.is_none()) stats["status"] = "FAILED";
                if (point_times.size() > 0) {
                    py::object total = core::builtin("sum")(point_times);
                    stats["mean_point_s"] = total / py::int_(point_times.size());
                    stats["max_point_s"] = core::builtin("max")(point_times);
                }
                return py::none();
            });
            return py::none();
        });

    if (results.is_none()) return py::none();
    return core::global("FrequencySweepResult")(
        py::arg("frequencies") = core::builtin("list")(params.attr("frequencies")),
        py::arg("results") = results);
}

// The whole sweep counts as one study: it runs Python (its checks, result records) between its
// sections.
py::object solve(py::object self, py::object model, py::object fes, py::object params,
                 py::object equation_builder, py::object steady_runner, py::object progress) {
    return core::in_study([&] {
        return solve_sweep(self, model, fes, params, equation_builder, steady_runner, progress);
    });
}

}  // namespace

VANTLE_MODULE(harmonic_scanner, m) {
    m.doc() =
        "Frequency-sweep service: a model solved at every frequency from forms assembled "
        "once.";

    m.attr("SimDeck") = core::import_attr("vantle.models.sim_deck", "SimDeck");
    core::from_import(m, "vantle.models.study_settings",
                      {"FrequencySweepStudySettings", "StaticStudySettings"});
    m.attr("FrequencySweepResult") =
        core::import_attr("vantle.models.run_outcome", "FrequencySweepResult");
    m.attr("parallel_section") = core::import_attr("vantle.parallel", "parallel_section");
    core::from_import(m, "vantle.run_ledger", {"matrix_info", "space_info", "timed"});
    core::from_import(m, "vantle.services.equation_builder",
                      {"EquationBuilder", "EquationBuilderProtocol"});
    core::from_import(m, "vantle.services.steady_runner",
                      {"SteadyRunner", "SteadyRunnerProtocol", "sweep_workspace", "_sweep_point"});

    m.attr("logger") = core::get_logger("vantle.services.harmonic_scanner");

    core::make_protocol(m, "HarmonicScannerProtocol",
                        {"solve(model, fes, params, equation_builder=None, steady_runner=None)"},
                        "Structural interface of a frequency-sweep service: solve(model, fes, "
                        "params, equation_builder=None, steady_runner=None) -> "
                        "FrequencySweepResult | None. HarmonicScanner.solve also takes a "
                        "keyword-only progress callable; a caller that may be handed another "
                        "implementation passes it only to one that accepts it.");

    core::Class(m, "HarmonicScanner",
                "Solves a model at every frequency of a sweep from forms assembled once. "
                "Stateless.")
        .method("solve", &solve, core::counted(), py::arg("model"), py::arg("fes"), py::arg("params"),
                py::arg("equation_builder") = py::none(), py::arg("steady_runner") = py::none(),
                py::kw_only(), py::arg("progress") = py::none(),
                py::doc("A FrequencySweepResult with one StaticResult per frequency of "
                        "params.frequencies (Hz), in the given order; None when the forms, their "
                        "assembly or any point fail (logged). equation_builder and steady_runner "
                        "default to new instances. progress, when given, is called after each "
                        "solved point as progress(points done, points in all, that point's "
                        "frequency in Hz); an Exception it raises stops the sweep as a failed "
                        "point does: logged at ERROR, None returned."))
        .staticmethod("_solve_points", &solve_points, py::arg("fes"), py::arg("forms"),
                      py::arg("params"), py::arg("steady_runner"), py::arg("static_params"),
                      py::arg("point_times"), py::kw_only(), py::arg("progress") = py::none(),
                      py::doc("The StaticResult of every frequency in order, or None at the "
                              "first failed point (logged); appends each point's seconds to "
                              "point_times and reports each solved point to progress."))
        .build();
}
