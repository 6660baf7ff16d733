// The factorisation of K - shift M, checked, and one shift-invert solve with it; a shift that sits
// on the spectrum moved off it.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "core/numbers.hpp"
#include "services/mode_finder/pair_check.hpp"
#include "services/mode_finder/request.hpp"

namespace vantle::services::mode_finder {

// A check of factorisations of `mat` on the free DOFs: their backward error on one random
// right-hand side b, ||b - mat x|| / (||mat|| ||x|| + ||b||) with x = inverse b, on the free rows.
// b, the projector and the norms of mat and b are taken once for every factorisation checked.
class FactorisationCheck {
public:
    FactorisationCheck(const py::object& mat, py::handle free)
        : mat_(mat), projector_(ngs::call("Projector", free, true)) {
        const py::object& numpy = np();
        b_ = mat.attr("CreateColVector")();
        py::object values = b_.attr("FV")().attr("NumPy")();
        py::object rng = numpy.attr("random").attr("default_rng")(0);
        py::object n = py::int_(py::len(values));
        py::object random = rng.attr("standard_normal")(n);
        if (core::truthy(mat.attr("is_complex")))
            random = random + rng.attr("standard_normal")(n) * core::builtin("complex")(0, 1);
        values[py::slice(py::none(), py::none(), py::none())] = random;
        projector_.attr("Project")(b_);
        matrix_norm_ = helpers::values_norm(mat);
        load_norm_ = helpers::vector_norm(b_);
    }

    double error(const py::object& inverse) const {
        py::object x = b_.attr("CreateVector")();
        x.attr("data") = inverse * b_;
        py::object r = b_.attr("CreateVector")();
        r.attr("data") = b_ - mat_ * x;
        projector_.attr("Project")(r);
        return helpers::backward_error(helpers::vector_norm(r), matrix_norm_,
                                       helpers::vector_norm(x), load_norm_);
    }

private:
    py::object mat_, projector_, b_;
    double matrix_norm_ = 0.0, load_norm_ = 0.0;
};

// The sparse Cholesky factorisation of K - shift M on the free DOFs, or a pivoting one when that
// leaves a large backward error; a WARNING when neither solves it to rounding, saying what was
// tried, given by `say` so that a caller who moves the shift off the spectrum first can spare it.
// Only a pivoting factorisation that ran and still missed (or refused the matrix as singular)
// points at the shift or the supports: without one, the unpivoted factorisation's error says
// nothing about either.
struct ShiftInverse {
    py::object inverse;
    bool accurate = true;   // solves to rounding; else `say` gives the WARNING
    bool singular = false;  // even pivoting failed: the shift is on the spectrum, or no supports
    std::function<void()> say = [] {};
};

inline ShiftInverse checked_shift_inverse(const py::object& shifted, py::handle free,
                                          py::handle shift) {
    py::str cholesky("sparsecholesky");
    py::object inverse = helpers::inverse_keeping_type(shifted, free, cholesky);
    FactorisationCheck check(shifted, free);
    double error = check.error(inverse);
    if (error <= helpers::BACKWARD_ERROR_LIMIT) return {inverse};
    // Values that are not finite (a NaN shift) fail every factorisation: eigsh says so.
    if (!helpers::all_finite(helpers::matrix_values(shifted))) return {inverse, false};
    py::object fallback = helpers::pivoting_inverse(cholesky);
    py::object refusal = py::none();  // the pivoting factorisation's error, when it failed
    if (!fallback.is_none()) {
        core::guarded(
            [&] {
                py::object pivoting = helpers::inverse_keeping_type(shifted, free, fallback);
                double pivoting_error = check.error(pivoting);
                if (pivoting_error < error || !std::isfinite(error)) {
                    inverse = pivoting;
                    error = pivoting_error;
                }
                return py::none();
            },
            [&](const py::error_already_set& err) { refusal = err.value(); });
        if (error <= helpers::BACKWARD_ERROR_LIMIT) return {inverse};
    }
    py::object logger = core::global("logger");
    py::object at = plain_number(shift);
    const char* near = "the shift is at or near an eigenvalue, or the model has parts without "
                       "enough supports; the modes may be inaccurate";
    double limit = helpers::BACKWARD_ERROR_LIMIT;
    if (fallback.is_none())  // an error that is not finite: a zero pivot, K - shift M singular
        return {inverse, false, !std::isfinite(error), [=] {
                    logger.attr("warning")(
                        "The factorisation of K - shift M (shift %r) by sparsecholesky, which "
                        "does not pivot, solves with a backward error of %.3g, above %g, and no "
                        "pivoting inverse (umfpack, pardiso) is offered to factorise it again: "
                        "the modes may be inaccurate",
                        at, error, limit);
                }};
    if (!refusal.is_none())
        return {inverse, false, true, [=] {
                    logger.attr("warning")(
                        py::str("The factorisation of K - shift M (shift %r) by sparsecholesky, "
                                "which does not pivot, solves with a backward error of %.3g, "
                                "above %g, and the pivoting inverse %s failed on it (%s): ") +
                            py::str(near),
                        at, error, limit, fallback, refusal);
                }};
    return {inverse, false, true, [=] {
                logger.attr("warning")(
                    py::str("The factorisation of K - shift M (shift %r) solves with a backward "
                            "error of %.3g, above %g, even with pivoting: ") +
                        py::str(near),
                    at, error, limit);
            }};
}

struct ModalProblem;
// The shift-inverted operator about a shift on the free DOFs, as one eigen-solver path makes it.
using InverseAbout = std::function<py::object(const ModalProblem&, const py::object&)>;

// What one solve works on, on either path: K, M and the free DOFs, the request, the shift asked
// for (a plain number, so that messages show it as one) and how the path inverts K - s M.
struct ModalProblem {
    py::object stiffness_mat, mass_mat, free, free_indices, dtype, params;
    EigenRequest request;
    py::object shift;
    InverseAbout inverse_about;
};

// eigsh on (K, c M) about shift / c, with c = 4^e nearest ||K|| / ||M|| (Frobenius norms of the
// stored values; 1 where either is zero or not finite), its values times c and its vectors times
// 2^e: the pairs of (K, M), exact to rounding since c is a power of two. K - (shift / c) c M is
// K - shift M, so the shift-inverted operator serves as it is. ARPACK judges its Ritz values
// theta = 1 / (lambda - shift) against absolute floors (its convergence test takes
// max(eps^(2/3), |theta|)): with M 1e-20 of K, the eigenvalues near 1e20 gave thetas under the
// floor, converged only to it, and a member of a repeated eigenvalue was missed, the next mode
// returned in its place, on both paths. Scaled, the largest eigenvalue is about 1 and the thetas
// of the modes sought at least about that, whatever the units. `start` is eigsh's v0, or None.
inline std::pair<py::object, py::object> pencil_eigsh(const ModalProblem& problem,
                                                     const py::object& stiffness,
                                                     const py::object& mass,
                                                     const py::object& shift,
                                                     const py::object& shift_invert,
                                                     const py::object& wanted,
                                                     const py::object& start = py::none()) {
    double ratio = helpers::values_norm(problem.stiffness_mat) /
                   helpers::values_norm(problem.mass_mat);
    int half = 0;  // c = 4^half
    if (std::isfinite(ratio) && ratio > 0.0)
        half = static_cast<int>(std::lround(std::log2(ratio) / 2.0));
    half = std::clamp(half, -250, 250);
    double scale = std::ldexp(1.0, 2 * half), root = std::ldexp(1.0, half);
    py::object scaled_mass = mass, about = shift;
    if (half != 0) {
        scaled_mass = core::global("aslinearoperator")(mass) * py::float_(scale);
        about = shift / py::float_(scale);
    }
    py::dict options;
    options["k"] = wanted;
    options["M"] = scaled_mass;
    options["sigma"] = about;
    options["which"] = "LM";
    options["OPinv"] = shift_invert;
    options["tol"] = problem.request.tolerance;
    if (!start.is_none()) options["v0"] = start;
    auto pair = core::unpack(core::global("eigsh")(stiffness, **options), 2);
    if (half == 0) return {pair[0], pair[1]};
    return {pair[0] * py::float_(scale), pair[1] * py::float_(root)};
}

// K - shift M: K itself at shift 0, else a new matrix on K's pattern.
inline py::object shifted_matrix(const ModalProblem& problem, py::handle shift) {
    const py::object& stiffness_mat = problem.stiffness_mat;
    if (!shift.not_equal(py::float_(0.0))) return stiffness_mat;  // NaN counts as a shift
    helpers::require_same_pattern(stiffness_mat, problem.mass_mat, "the mass matrix",
                                  "the stiffness matrix");
    py::object shifted = stiffness_mat.attr("CreateMatrix")();
    shifted.attr("AsVector")().attr("data") =
        stiffness_mat.attr("AsVector")() - shift * problem.mass_mat.attr("AsVector")();
    return shifted;
}

// The checked factorisation of K - shift M, made in the study's parallel section.
inline ShiftInverse shift_inverse_of(const ModalProblem& problem, const py::object& shift) {
    py::object shifted = shifted_matrix(problem, shift);
    ShiftInverse inverse;
    py::object section = core::global("parallel_section")(problem.params.attr("num_threads"));
    core::with_context(section, [&](py::object) {
        inverse = checked_shift_inverse(shifted, problem.free, shift);
        return py::none();
    });
    return inverse;
}

// The default path's shift-inverted operator: NGSolve's checked factorisation, with its WARNING
// where it does not solve to rounding.
inline py::object ngsolve_inverse_about(const ModalProblem& problem, const py::object& shift) {
    ShiftInverse inverse = shift_inverse_of(problem, shift);
    if (!inverse.accurate) inverse.say();
    return core::global("_FreeDofOperator")(inverse.inverse, problem.free_indices, problem.dtype);
}

// How far a shift on the spectrum is moved down, as a fraction of the spectrum's scale
// ||K|| / ||M|| + |shift| (Frobenius norms: their ratio stands for the largest eigenvalue's
// order, the sqrt(n) of each cancelling). The factorisation's rounding moves eigenvalues by about
// 1e-16 of that scale, so the move leaves the nearest eigenvalue a million times further from the
// new shift than rounding, and the inverse accurate to about 1e-6 in the one direction it
// amplifies, the mode the iteration converges to first. A wanted mode lies further than 1e-10 of
// the scale from the shift unless the problem's condition number passes 1e10, so the nearest
// modes are still found, at the cost of no extra iterations; about 0, every negative shift has a
// positive semi-definite problem's lowest modes nearest. A shift of -1 rad^2/s^2 on an acoustic
// strip (1e-10 of its scale) solves it to 1e-9.
inline constexpr double kShiftMove = 1e-10;

// The shift moved off the spectrum, or None where no solve about another shift can be made: a
// shift that is no finite real number, a mass matrix without a scale, or K and M on two patterns
// (K - shift M is their entry-by-entry sum). The norms are the Frobenius norms of K's and M's
// stored values.
inline py::object moved_shift(const ModalProblem& problem, const py::object& shift,
                              double stiffness, double mass) {
    if (!core::is_finite_real(shift)) return py::none();
    if (!(mass > 0.0) || !std::isfinite(mass) || !std::isfinite(stiffness)) return py::none();
    if (!helpers::pattern_difference(problem.stiffness_mat, problem.mass_mat).empty())
        return py::none();
    double from = py::float_(shift).cast<double>();
    double moved = from - kShiftMove * (stiffness / mass + std::fabs(from));
    if (!std::isfinite(moved) || moved == from) return py::none();
    return py::float_(moved);
}

// One shift-invert solve: the checked factorisation of K - shift M, then eigsh. A factorisation
// that fails even with pivoting (K - shift M singular: the shift on an eigenvalue, where ARPACK
// cannot iterate) is made again about the shift moved off the spectrum, and its WARNING given
// only where that fails too.
inline Eigenpairs eigsh_about(const ModalProblem& problem, const py::object& shift) {
    ShiftInverse inverse = shift_inverse_of(problem, shift);
    py::object about = shift, moved_to = py::none();
    if (!inverse.accurate && inverse.singular) {
        py::object moved =
            moved_shift(problem, shift, helpers::values_norm(problem.stiffness_mat),
                        helpers::values_norm(problem.mass_mat));
        ShiftInverse again;
        if (!moved.is_none()) again = shift_inverse_of(problem, moved);
        if (!moved.is_none() && again.accurate) {
            core::global("logger").attr("debug")(
                "K - shift M is singular at the shift %r, which sits on the spectrum; solving "
                "about %r",
                shift, moved);
            inverse = again;
            about = moved_to = moved;
        }
    }
    if (!inverse.accurate) inverse.say();
    // One local per operator, made in this order: arguments of one call are built in no fixed
    // order. The first wraps the unshifted K.
    py::object op = core::global("_FreeDofOperator");
    py::object stiffness = op(problem.stiffness_mat, problem.free_indices, problem.dtype);
    py::object mass = op(problem.mass_mat, problem.free_indices, problem.dtype);
    py::object shift_invert = op(inverse.inverse, problem.free_indices, problem.dtype);
    auto [values, vectors] = pencil_eigsh(problem, stiffness, mass, about, shift_invert,
                                          py::int_(problem.request.num_modes));
    Eigenpairs pairs{values, vectors, stiffness, mass, shift_invert, about, inverse.accurate,
                     py::none()};
    pairs.moved_to = moved_to;
    return pairs;
}

// The pairs of the solve about `shift`, or, when they fail the pair check, those of a second
// solve about the shift moved off the spectrum. Pairs that fail after a factorisation solving to
// rounding tell a K - shift M singular to rounding: the shift sits on the spectrum. After a
// factorisation that does not, its WARNING has said that the modes may be inaccurate, and a shift
// that sits on no eigenvalue is not moved. Pairs with values that are not finite are
// check_finite's to refuse; pairs that still fail are said by the check of the answer.
inline Eigenpairs checked_pairs(const ModalProblem& problem, Eigenpairs pairs,
                                const PairCheck& check) {
    if (!pairs.accurate_inverse || !helpers::all_finite(pairs.values)) return pairs;
    pairs.failed = check(pairs).failed;
    if (pairs.failed == 0) return pairs;
    // A pencil that is not Hermitian has no pairs of this kind for eigsh to find; solve says so.
    if (!is_hermitian(problem.stiffness_mat, problem.free) ||
        !is_hermitian(problem.mass_mat, problem.free))
        return pairs;
    py::object moved =
        moved_shift(problem, pairs.shift, check.stiffness_norm(), check.mass_norm());
    if (moved.is_none()) return pairs;
    core::global("logger").attr("debug")(
        "%d of the %d eigenpairs found about the shift %r do not satisfy K x = lambda M x: "
        "the shift sits on the spectrum; solving again about %r",
        pairs.failed, py::len(pairs.values), pairs.shift, moved);
    pairs = eigsh_about(problem, moved);
    if (pairs.accurate_inverse && helpers::all_finite(pairs.values))
        pairs.failed = check(pairs).failed;
    pairs.moved_to = moved;
    return pairs;
}

}  // namespace vantle::services::mode_finder
