// The checks of the problem (a Hermitian pencil) and of the pairs an eigen-solver returns.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "core/ngs.hpp"
#include "services/mode_finder/common.hpp"

namespace vantle::services::mode_finder {

// Checks of the problem and the answer

// eigsh assumes K and M Hermitian. A matrix that is not (complex Robin coefficients make K complex
// symmetric) gives modes of another problem; two products with random vectors on the free DOFs
// tell, since x^H A y = conj(y^H A x) for every x, y only when A is Hermitian.
inline bool is_hermitian(py::handle mat, py::handle free) {
    const py::object& numpy = np();
    bool complex_values = core::truthy(mat.attr("is_complex"));
    py::object rng = numpy.attr("random").attr("default_rng")(0);
    py::object projector = ngs::call("Projector", free, true);
    py::object all = py::slice(py::none(), py::none(), py::none());
    auto values_of = [](py::handle v) { return v.attr("FV")().attr("NumPy")(); };
    auto random_free = [&] {
        py::object v = mat.attr("CreateColVector")();
        py::object n = py::int_(py::len(values_of(v)));
        py::object random = rng.attr("standard_normal")(n);
        if (complex_values)
            random = random + rng.attr("standard_normal")(n) * core::builtin("complex")(0, 1);
        values_of(v)[all] = random;
        projector.attr("Project")(v);
        return v;
    };
    auto product = [&](py::handle v) {
        py::object out = mat.attr("CreateColVector")();
        out.attr("data") = mat * v;
        return out;
    };
    py::object x = random_free(), y = random_free();
    py::object ax = product(x), ay = product(y);
    // Values near a float's limit (a modulus of 1e300) overflow the products: the gap is then
    // not finite and nothing is said, rather than the host's overflow warning.
    py::object vdot = numpy.attr("vdot");
    double gap = 0.0;
    core::with_context(numpy.attr("errstate")(py::arg("all") = "ignore"), [&](py::object) {
        py::object xay = vdot(values_of(x), values_of(ay));
        py::object yax = vdot(values_of(y), values_of(ax));
        gap = py::float_(core::builtin("abs")(xay - yax.attr("conjugate")())).cast<double>();
        return py::none();
    });
    auto norm = [](py::handle v) { return helpers::vector_norm(v); };
    double scale = norm(x) * norm(ay) + norm(y) * norm(ax);
    return !(gap > 1e-10 * scale);
}

inline void warn_unless_hermitian(py::handle mat, py::handle fes, const char* name) {
    if (!is_hermitian(mat, fes.attr("FreeDofs")()))
        core::global("logger").attr("warning")(
            "The %s matrix of the modal problem is not Hermitian (complex Robin coefficients make "
            "it complex symmetric): the eigen-solver assumes a Hermitian problem, so its modes "
            "are not those of this one",
            name);
}

inline void check_finite(py::handle eigenvalues) {
    if (core::truthy(np().attr("all")(np().attr("isfinite")(eigenvalues)))) return;
    throw py::value_error("the eigen-solver gave non-finite eigenvalues " +
                          py::repr(np().attr("asarray")(eigenvalues).attr("tolist")())
                              .cast<std::string>() +
                          " (a NaN shift, or a singular K - shift M)");
}

// Whether the pairs eigsh returns are eigenpairs of K x = lambda M x. eigsh trusts its operators:
// a K - shift M singular to rounding (the shift on an eigenvalue, as 0 is for a model free to
// move) passes the factorisation check, since the residual of a huge solution stays small, yet
// its inverse can swamp the iteration in rounding, and eigsh then reports pairs of no problem
// (negative eigenvalues of a positive semi-definite one among them) as converged. Each pair is
// measured against the pencil itself, with one product by K and one by M: ||K x - lambda M x||
// must stay within a margin of the pair's own scale ||K x|| + |lambda| ||M x||, or, for a mode at
// zero whose own scale is rounding, within rounding of the matrices' (||K|| + |lambda| ||M||) ||x||
// (Frobenius norms of the stored values, once per check). A pair of no problem is off by the
// order of its own eigenvalue, a relative residual near 1, and a negative eigenvalue of a positive
// semi-definite problem cannot meet either bound.
//
// Both margins follow the tolerance eigsh was given: it bounds the residual of the shift-inverted
// operator, which carried back to K - lambda M grows by at most the few orders the modes of its
// Krylov space span (the inverse damps the others). That residual is relative to K - shift M, so
// the scales take |lambda - shift| ||M x|| where it exceeds |lambda| ||M x|| (and |shift| ||M||
// beside |lambda| ||M||): about a shift far from the modes an eigenvalue is found to the
// tolerance of its distance from the shift, and a rigid-body mode's, zero to 1e-8 of a shift of
// -1e10, is still a pair of the problem solved. At the shifts near the modes this changes nothing. 1e4 and 1e-3 times the tolerance keep about
// three orders between either bound and the converged pairs of plates, shells, solids and
// cavities, and as many between it and the pairs of no problem; the floor stands for a tolerance
// of 0 (machine precision to eigsh), the cap for a loose one, below which a pair off by its own
// order still fails.
inline constexpr double kPairAccuracyFloor = 1e-10, kOwnMargin = 1e4, kOwnMarginCap = 1e-2,
                 kRoundingMargin = 1e-3;

// The pairs of one solve, with the free-DOF operators of K, M and (K - shift M)^-1 it made, and
// that shift.
struct Eigenpairs {
    py::object values, vectors, stiffness, mass, shift_invert, shift;
    bool accurate_inverse = true;  // its factorisation solved to rounding
    py::object mass_vectors;       // M times the vectors, once the pair check took them; or None
    // Per pair, ||K x - lambda M x||, ||K x||, ||M x|| and ||x|| (rows), while the vectors are
    // those the pair check measured; or None
    py::object measures = py::none();
    py::object moved_to = py::none();  // the shift the pairs were solved about again, or None
    size_t failed = 0;                 // pairs that failed the pair check (then said at the end)
};

struct PairVerdict {
    size_t failed = 0;
    double worst = 0.0;      // the largest relative residual among the failed pairs
    py::list passed;         // the indices of the pairs that pass
};

// Re(x^H K x) / Re(x^H M x), from the products K x and M x; `found` (the eigen-solver's value)
// where that is not a finite number (M x = 0, or products out of a float's range).
//
// ARPACK's values are sigma + 1 / theta from the Ritz values theta of the shift-inverted
// operator, each found to about the rounding of the largest: 1e-16 of 1e12 about a shift 1e-12
// off an eigenvalue, which left the values of the other modes 1e-5 to 2e-4 off while their
// vectors were right to rounding. The quotient of a vector is right to the square of its error
// and to the rounding of the products themselves, whatever the shift, so each value returned is
// its own vector's, and the residual below judges that pair as it is returned.
inline py::object rayleigh_quotient(const py::object& x, const py::object& kx,
                                    const py::object& mx, const py::object& found) {
    const py::object& numpy = np();
    py::object vdot = numpy.attr("vdot");
    double quotient = 0.0;
    core::with_context(numpy.attr("errstate")(py::arg("all") = "ignore"), [&](py::object) {
        double stiffness = py::float_(numpy.attr("real")(vdot(x, kx))).cast<double>();
        double mass = py::float_(numpy.attr("real")(vdot(x, mx))).cast<double>();
        quotient = mass > 0.0 ? stiffness / mass : NAN;
        return py::none();
    });
    return std::isfinite(quotient) ? py::object(py::float_(quotient)) : found;
}

class PairCheck {
public:
    PairCheck(const py::object& stiffness_mat, const py::object& mass_mat,
              const py::object& tolerance)
        : stiffness_norm_(helpers::values_norm(stiffness_mat)),
          mass_norm_(helpers::values_norm(mass_mat)) {
        accuracy_ = std::max(py::float_(tolerance).cast<double>(), kPairAccuracyFloor);
        own_margin_ = std::min(kOwnMargin * accuracy_, kOwnMarginCap);
        rounding_margin_ = kRoundingMargin * accuracy_;
    }

    double accuracy() const { return accuracy_; }
    double own_margin() const { return own_margin_; }
    double stiffness_norm() const { return stiffness_norm_; }
    double mass_norm() const { return mass_norm_; }

    // The pairs against the scale of the solve that found them: their own, |lambda|, or their
    // distance from the shift where that is larger (a shift far from them), and the matrices'
    // with |lambda| + |shift|. Keeps the products by M in pairs.mass_vectors, for the projections
    // that follow. A shift inside the spectrum leaves each pair its own scale, as the answer's
    // check has it: with |lambda| + |shift| there, a pair 1 beside a shift of 2 (1e-12 off a
    // double eigenvalue, whose theta of 1e12 leaves the others' vectors 1e-4 off) passed here
    // and failed there, where the solve about a shift moved off the spectrum was not made.
    PairVerdict operator()(Eigenpairs& pairs) const {
        measure(pairs);
        double shift = py::float_(pairs.shift).cast<double>();
        return judge(
            pairs,
            [shift](double lambda) {
                return std::max(std::fabs(lambda), std::fabs(lambda - shift));
            },
            [shift](double lambda) { return std::fabs(lambda) + std::fabs(shift); });
    }

    // The pairs against their own scale, max(|lambda|, low) with `low` the lowest non-zero
    // eigenvalue found: what the answer must meet whatever the shift it was found about.
    PairVerdict own_scale(Eigenpairs& pairs, double low) const {
        if (pairs.measures.is_none()) measure(pairs);
        auto weight = [low](double lambda) { return std::max(std::fabs(lambda), low); };
        return judge(pairs, weight, weight);
    }

private:
    // Each pair's value made its vector's Rayleigh quotient, and its residual with it.
    void measure(Eigenpairs& pairs) const {
        const py::object& numpy = np();
        py::list mass_products, rows, quotients;
        py::object all_rows = py::slice(py::none(), py::none(), py::none());
        size_t count = py::len(pairs.values);
        for (size_t i = 0; i < count; ++i) {
            py::object x = pairs.vectors[py::make_tuple(all_rows, py::int_(i))];
            py::object kx = pairs.stiffness.attr("matvec")(x);
            py::object mx = pairs.mass.attr("matvec")(x);
            py::object lambda = rayleigh_quotient(x, kx, mx, pairs.values[py::int_(i)]);
            quotients.append(lambda);
            mass_products.append(mx);
            rows.append(py::make_tuple(helpers::scaled_norm(kx - mx * lambda),
                                       helpers::scaled_norm(kx), helpers::scaled_norm(mx),
                                       helpers::scaled_norm(x)));
        }
        pairs.values = numpy.attr("array")(quotients, py::arg("dtype") = pairs.values.attr("dtype"));
        pairs.mass_vectors = py::none();
        if (count > 0) pairs.mass_vectors = numpy.attr("column_stack")(mass_products);
        pairs.measures = np().attr("array")(rows, py::arg("dtype") = core::builtin("float"))
                             .attr("reshape")(count, 4);
    }

    // Each pair's residual against `own_weight` for its own scale and `matrices_weight` for the
    // matrices' rounding.
    template <typename OwnWeight, typename MatricesWeight>
    PairVerdict judge(const Eigenpairs& pairs, OwnWeight own_weight,
                      MatricesWeight matrices_weight) const {
        PairVerdict verdict;
        size_t count = py::len(pairs.values);
        py::list measures = pairs.measures.attr("tolist")();
        py::list values = np().attr("real")(pairs.values).attr("tolist")();
        for (size_t i = 0; i < count; ++i) {
            auto [residual, kx, mx, x] = py::cast<std::array<double, 4>>(measures[i]);
            double lambda = values[i].cast<double>();
            double own = kx + own_weight(lambda) * mx;
            double matrices = (stiffness_norm_ + matrices_weight(lambda) * mass_norm_) * x;
            // Written so that a NaN fails.
            if (residual <= own_margin_ * own + rounding_margin_ * matrices) {
                verdict.passed.append(i);
                continue;
            }
            ++verdict.failed;
            double relative = own > 0.0 ? residual / own : INFINITY;
            if (!(relative <= verdict.worst)) verdict.worst = relative;
        }
        return verdict;
    }

    double stiffness_norm_, mass_norm_, accuracy_ = 0.0, own_margin_ = 0.0,
                                        rounding_margin_ = 0.0;
};

}  // namespace vantle::services::mode_finder
