// The factorisation of K - shift M, checked, and one shift-invert solve with it; a shift that sits
// on the spectrum moved off it.
#pragma once

#include <cmath>

#include "core/numbers.hpp"
#include "services/mode_finder/pair_check.hpp"
#include "services/mode_finder/request.hpp"

namespace vantle::services::mode_finder {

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
// tried. Only a pivoting factorisation that ran and still missed (or refused the matrix as
// singular) points at the shift or the supports: without one, the unpivoted factorisation's
// error says nothing about either.
struct ShiftInverse {
    py::object inverse;
    bool accurate;  // solves to rounding; else the WARNING was given
};

inline ShiftInverse checked_shift_inverse(const py::object& shifted, py::handle free,
                                          py::handle shift) {
    py::str cholesky("sparsecholesky");
    py::object inverse = helpers::inverse_keeping_type(shifted, free, cholesky);
    FactorisationCheck check(shifted, free);
    double error = check.error(inverse);
    if (error <= helpers::BACKWARD_ERROR_LIMIT) return {inverse, true};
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
        if (error <= helpers::BACKWARD_ERROR_LIMIT) return {inverse, true};
    }
    py::object logger = core::global("logger");
    const char* near = "the shift is at or near an eigenvalue, or the model has parts without "
                       "enough supports; the modes may be inaccurate";
    if (fallback.is_none())
        logger.attr("warning")(
            "The factorisation of K - shift M (shift %r) by sparsecholesky, which does not "
            "pivot, solves with a backward error of %.3g, above %g, and no pivoting inverse "
            "(umfpack, pardiso) is offered to factorise it again: the modes may be inaccurate",
            shift, error, helpers::BACKWARD_ERROR_LIMIT);
    else if (!refusal.is_none())
        logger.attr("warning")(
            py::str("The factorisation of K - shift M (shift %r) by sparsecholesky, which does "
                    "not pivot, solves with a backward error of %.3g, above %g, and the pivoting "
                    "inverse %s failed on it (%s): ") + py::str(near),
            shift, error, helpers::BACKWARD_ERROR_LIMIT, fallback, refusal);
    else
        logger.attr("warning")(
            py::str("The factorisation of K - shift M (shift %r) solves with a backward error of "
                    "%.3g, above %g, even with pivoting: ") + py::str(near),
            shift, error, helpers::BACKWARD_ERROR_LIMIT);
    return {inverse, false};
}

// What one solve of the default path works on.
struct ModalProblem {
    py::object stiffness_mat, mass_mat, free, free_indices, dtype, params;
    EigenRequest request;
};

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

// One shift-invert solve: the checked factorisation of `shifted` = K - shift M, then eigsh.
inline Eigenpairs eigsh_about(const ModalProblem& problem, const py::object& shifted,
                              py::handle shift) {
    const py::object& params = problem.params;
    ShiftInverse inverse;
    py::object section = core::global("parallel_section")(params.attr("num_threads"));
    core::with_context(section, [&](py::object) {
        inverse = checked_shift_inverse(shifted, problem.free, shift);
        return py::none();
    });
    // One local per operator, made in this order: arguments of one call are built in no fixed
    // order. The first wraps the unshifted K.
    py::object op = core::global("_FreeDofOperator");
    py::object stiffness = op(problem.stiffness_mat, problem.free_indices, problem.dtype);
    py::object mass = op(problem.mass_mat, problem.free_indices, problem.dtype);
    py::object shift_invert = op(inverse.inverse, problem.free_indices, problem.dtype);
    py::object result = core::global("eigsh")(
        stiffness, py::arg("k") = problem.request.num_modes, py::arg("M") = mass,
        py::arg("sigma") = shift, py::arg("which") = "LM", py::arg("OPinv") = shift_invert,
        py::arg("tol") = problem.request.tolerance);
    auto pair = core::unpack(result, 2);
    py::object about = py::reinterpret_borrow<py::object>(shift);
    return {pair[0], pair[1], stiffness, mass, shift_invert, about, inverse.accurate, py::none()};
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
// (K - shift M is their entry-by-entry sum).
inline py::object moved_shift(const ModalProblem& problem, const py::object& shift,
                       const PairCheck& check) {
    if (!core::is_finite_real(shift)) return py::none();
    double mass = check.mass_norm(), stiffness = check.stiffness_norm();
    if (!(mass > 0.0) || !std::isfinite(mass) || !std::isfinite(stiffness)) return py::none();
    if (!helpers::pattern_difference(problem.stiffness_mat, problem.mass_mat).empty())
        return py::none();
    double from = py::float_(shift).cast<double>();
    double moved = from - kShiftMove * (stiffness / mass + std::fabs(from));
    if (!std::isfinite(moved) || moved == from) return py::none();
    return py::float_(moved);
}

// The pairs of the solve about `shift`, or, when they fail the pair check, those of a second
// solve about the shift moved off the spectrum. Pairs that fail after a factorisation solving to
// rounding tell a K - shift M singular to rounding: the shift sits on the spectrum. After a
// factorisation that does not, its WARNING has said that the modes may be inaccurate, and a shift
// that sits on no eigenvalue is not moved. Pairs with values that are not finite are
// check_finite's to refuse; pairs that still fail are said by the check of the answer.
inline Eigenpairs checked_pairs(const ModalProblem& problem, Eigenpairs pairs,
                                const py::object& shift, const PairCheck& check) {
    if (!pairs.accurate_inverse || !helpers::all_finite(pairs.values)) return pairs;
    pairs.failed = check(pairs).failed;
    if (pairs.failed == 0) return pairs;
    // A pencil that is not Hermitian has no pairs of this kind for eigsh to find; solve says so.
    if (!is_hermitian(problem.stiffness_mat, problem.free) ||
        !is_hermitian(problem.mass_mat, problem.free))
        return pairs;
    py::object moved = moved_shift(problem, shift, check);
    if (moved.is_none()) return pairs;
    core::global("logger").attr("debug")(
        "%d of the %d eigenpairs found about the shift %r do not satisfy K x = lambda M x: "
        "the shift sits on the spectrum; solving again about %r",
        pairs.failed, py::len(pairs.values), shift, moved);
    pairs = eigsh_about(problem, shifted_matrix(problem, moved), moved);
    if (pairs.accurate_inverse && helpers::all_finite(pairs.values))
        pairs.failed = check(pairs).failed;
    pairs.moved_to = moved;
    return pairs;
}

}  // namespace vantle::services::mode_finder
