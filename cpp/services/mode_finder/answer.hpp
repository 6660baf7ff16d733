// The answer made of the Rayleigh-Ritz pairs of its vectors, and checked against its own scale.
#pragma once

#include <algorithm>

#include "services/mode_finder/completeness.hpp"

namespace vantle::services::mode_finder {

// The pairs returned made by Rayleigh-Ritz on the span of their vectors, with K and M themselves,
// on every path: the values are the Rayleigh quotients of the vectors returned (each right to the
// square of its vector's error, where ARPACK's sigma + 1 / theta lose the rounding of the largest
// theta: 1e-4 about a shift 1e-12 off an eigenvalue), a cluster's members are rotated within
// their span to the vectors its values belong to, and the modes are M-orthonormal (on a complex
// space eigsh hands the problem to ARPACK's non-symmetric iteration, whose vectors of a repeated
// eigenvalue are any basis of its eigenspace). Kept as they are where the span lost a direction
// to rounding; the pair check then gives each vector its own quotient.
inline Eigenpairs agreeing_modes(Eigenpairs pairs) {
    if (!helpers::all_finite(pairs.values) || py::len(pairs.values) == 0) return pairs;
    if (pairs.mass_vectors.is_none()) pairs.mass_vectors = pairs.mass.attr("matmat")(pairs.vectors);
    return rayleigh_ritz(std::move(pairs));
}

// The answer against its own scale, whatever the shift: a WARNING naming the pairs that fail.
// Each pair's scale is max(|lambda|, the lowest non-zero eigenvalue found). A value is zero
// (a rigid-body mode) when the search cannot tell it from zero (kResolved times its accuracy of
// the farthest distance) and it is far below the spectrum's scale ||K|| / ||M||: its scale is the
// lowest non-zero one, and there is none to judge by where every value found is such a zero.
// After a factorisation that did not solve to rounding, its WARNING has said that the modes may
// be inaccurate, and a pencil that is not Hermitian has its own.
inline constexpr double kZeroOfScale = 1e-6;

inline void say_inaccurate_pairs(const ModalProblem& problem, Eigenpairs& pairs,
                                 const PairCheck& check) {
    if (!pairs.accurate_inverse || !helpers::all_finite(pairs.values)) return;
    const py::object& numpy = np();
    py::object magnitudes = numpy.attr("abs")(numpy.attr("real")(pairs.values));
    double reach = py::float_(numpy.attr("max")(distances(pairs))).cast<double>();
    double zero = std::min(kResolved * check.accuracy() * reach,
                           kZeroOfScale * check.stiffness_norm() / check.mass_norm());
    py::object nonzero = magnitudes[numpy.attr("greater")(magnitudes, zero)];
    if (py::len(nonzero) == 0) return;
    double low = py::float_(numpy.attr("min")(nonzero)).cast<double>();
    PairVerdict verdict = check.own_scale(pairs, low);
    if (verdict.failed == 0) return;
    if (!is_hermitian(problem.stiffness_mat, problem.free) ||
        !is_hermitian(problem.mass_mat, problem.free))
        return;
    py::str again("");
    if (!pairs.moved_to.is_none())
        again = py::str(", and again about {!r},").format(pairs.moved_to);
    core::global("logger").attr("warning")(
        "%d of the %d eigenpairs found about the shift %r%s do not satisfy K x = lambda M x: "
        "the largest relative residual ||K x - lambda M x|| / (||K x|| + max(|lambda|, %.6g) "
        "||M x||), %.6g being the lowest non-zero eigenvalue found, is %.3g, above %.3g; the "
        "modes may be inaccurate",
        verdict.failed, py::len(pairs.values), problem.shift, again, low, low,
        verdict.worst, check.own_margin());
}

}  // namespace vantle::services::mode_finder
