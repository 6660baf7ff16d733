// Every mode nearest the shift: the count of the eigenvalues near it, and the searches for the
// ones missed.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "services/mode_finder/shift_inverse.hpp"

namespace vantle::services::mode_finder {

// Every mode nearest the shift
//
// ARPACK builds its Krylov space from one start vector, which holds one direction of each
// eigenspace: the further members of a repeated eigenvalue enter only through rounding, and grow
// as fast as the shift-inverted operator sets them apart from the rest. Near the shift (a free
// body's rigid-body modes at shift 0) that is fast; about a shift below them it is slow or never,
// and ARPACK returns the next modes, each a true pair, in place of the members it missed. The
// count by inertia (below) proves what is missing; where it is not to be had (no MKL), the
// found vectors are projected out (M-orthogonally) of a random vector, and a short Krylov
// iteration of the shift-inverted operator on it gives Ritz values, each at most the
// largest |1 / (lambda - shift)| left: one above 1 / reach (the farthest kept pair's distance
// from the shift) proves a nearer eigenvalue missed. eigsh then searches again on the operator
// with every found vector projected out, the nearest num_modes of all pairs found are kept, and
// the check is repeated. Where every kept pair lies beyond half the reach (a shift far from the
// modes, whose operator hardly tells them apart), a short iteration cannot decide, and the search
// is repeated until it turns up nothing nearer; unless all lie at one distance, the members of one
// eigenvalue, whose missed members would be ties. A WARNING says where neither settles it. The
// check's cost, three solves (one vector: a missed eigenspace shows in any random one), is
// within a tenth of a healthy solve's; the products by M of the found vectors are the pair
// check's.
inline constexpr long kCheckBlock = 1, kCheckSteps = 3;
// Without the count, eigenvalues this close (relative) to the reach are ties.
inline constexpr double kTie = 1e-6;
// The nearest kept pair's distance over the farthest's, above which three steps cannot decide.
inline constexpr double kFarShift = 0.5;
// Directions below this share of the largest are rounding.
inline constexpr double kDropBelow = 1e-12;
// The vectors eigsh returns for distinct modes are M-orthonormal to about its tolerance, so the
// eigenvalues of their Gram matrix lie near 1: a direction below this share of the largest is
// one that two vectors of one mode span only by their errors (a copy of one vector returned in
// place of another mode's, or a near copy), no mode of its own. Rayleigh-Ritz on such a span gave
// the copied mode twice, or a value of no mode (27 times the one displaced, from a copy 1e-5 off).
inline constexpr double kLostBelow = 1e-6;
// A search about a shift finds eigenvalues to about its tolerance times their distance from it:
// this many times that is what it resolves (ties, and values it cannot tell from zero).
inline constexpr double kResolved = 10.0;

inline py::object conj_t(const py::object& a) { return a.attr("conj")().attr("T"); }

inline py::object matmul(const py::object& a, const py::object& b) {
    return np().attr("matmul")(a, b);
}

inline long columns(const py::object& block) {
    return block.attr("shape")[py::int_(1)].cast<long>();
}

inline py::object column_slice(const py::object& index) {
    return py::make_tuple(py::slice(py::none(), py::none(), py::none()), index);
}

// `block` and M `block` (n x c) made M-orthonormal, without the directions of rounding size.
inline std::pair<py::object, py::object> m_orthonormal(const py::object& block,
                                                const py::object& mass_block,
                                                double below = kDropBelow) {
    const py::object& numpy = np();
    py::object gram = matmul(conj_t(block), mass_block);
    gram = (gram + conj_t(gram)) * py::float_(0.5);
    auto eigen = core::unpack(numpy.attr("linalg").attr("eigh")(gram), 2);
    double largest = py::float_(numpy.attr("max")(eigen[0])).cast<double>();
    py::object keep = numpy.attr("greater")(eigen[0], std::max(largest, 0.0) * below);
    if (!(largest > 0.0) || !std::isfinite(largest))
        keep = numpy.attr("zeros_like")(eigen[0], py::arg("dtype") = core::builtin("bool"));
    py::object kept_vectors = eigen[1][column_slice(keep)];
    py::object scale = kept_vectors / numpy.attr("sqrt")(eigen[0][keep]);
    return {matmul(block, scale), matmul(mass_block, scale)};
}

// x without its components along the found vectors, in the M inner product.
struct Deflation {
    py::object basis, mass_basis;  // the found vectors M-orthonormal, and M times them
    py::object operator()(const py::object& x) const {
        return x - matmul(basis, matmul(conj_t(mass_basis), x));
    }
};

inline Deflation deflation_of(const py::object& vectors, const py::object& mass_vectors) {
    auto [basis, mass_basis] = m_orthonormal(vectors, mass_vectors);
    return {basis, mass_basis};
}

inline py::object random_values(const ModalProblem& problem, const py::object& shape, long seed) {
    py::object rng = np().attr("random").attr("default_rng")(seed);
    py::object values = rng.attr("standard_normal")(shape);
    if (core::truthy(problem.stiffness_mat.attr("is_complex")))
        values = values + rng.attr("standard_normal")(shape) * core::builtin("complex")(0, 1);
    return values.attr("astype")(problem.dtype);
}

inline py::object distances(const Eigenpairs& pairs) {
    return np().attr("abs")(pairs.values - pairs.shift);
}

// The largest |Ritz value| of the shift-inverted operator on a block Krylov space of random
// vectors with the found ones projected out: at most the largest |1 / (lambda - shift)| of the
// eigenvalues not found.
inline double largest_remaining_ritz(const ModalProblem& problem, const Eigenpairs& pairs,
                              const Deflation& deflate) {
    const py::object& numpy = np();
    long n = py::len(problem.free_indices);
    py::object block = deflate(random_values(problem, py::make_tuple(n, kCheckBlock), 1));
    py::list basis, mass_basis, images;
    for (long step = 0; step < kCheckSteps; ++step) {
        py::object mass_block = pairs.mass.attr("matmat")(block);
        for (int pass = 0; pass < 2; ++pass)  // twice: once loses orthogonality to rounding
            for (size_t j = 0; j < py::len(basis); ++j) {
                py::object along = matmul(conj_t(mass_basis[j]), block);
                block = block - matmul(basis[j], along);
                mass_block = mass_block - matmul(mass_basis[j], along);
            }
        auto [v, mv] = m_orthonormal(block, mass_block);
        if (columns(v) == 0) break;
        py::object image = pairs.shift_invert.attr("matmat")(mv);
        basis.append(v);
        mass_basis.append(mv);
        images.append(image);
        block = deflate(image);
    }
    if (py::len(basis) == 0) return 0.0;
    py::object projected = matmul(conj_t(numpy.attr("hstack")(mass_basis)),
                                  numpy.attr("hstack")(images));
    projected = (projected + conj_t(projected)) * py::float_(0.5);
    py::object ritz = numpy.attr("linalg").attr("eigvalsh")(projected);
    return py::float_(numpy.attr("max")(numpy.attr("abs")(ritz))).cast<double>();
}

// eigsh about the same shift on the operator with the found vectors projected out: the nearest
// pairs of the rest.
inline Eigenpairs search_again(const ModalProblem& problem, const Eigenpairs& pairs,
                        const Deflation& deflate, long round, const py::object& wanted) {
    long n = py::len(problem.free_indices);
    py::object inverse = pairs.shift_invert;
    py::object deflated_inverse = core::global("LinearOperator")(
        py::arg("shape") = py::make_tuple(n, n),
        py::arg("matvec") = py::cpp_function(
            [inverse, deflate](py::object y) { return deflate(inverse.attr("matvec")(y)); }),
        py::arg("dtype") = np().attr("dtype")(problem.dtype));
    py::object start = deflate(random_values(problem, py::int_(n), 100 + round));
    auto [values, vectors] = pencil_eigsh(problem, pairs.stiffness, pairs.mass, pairs.shift,
                                          deflated_inverse, wanted, start);
    Eigenpairs more = pairs;
    more.values = values;
    more.vectors = vectors;
    more.mass_vectors = more.measures = py::none();
    return more;
}

// `pairs` with only those at `index` (a sequence of positions).
inline Eigenpairs taken(Eigenpairs pairs, const py::object& index) {
    py::object order = np().attr("asarray")(index, py::arg("dtype") = core::builtin("int"));
    pairs.values = pairs.values[order];
    pairs.vectors = pairs.vectors[column_slice(order)];
    if (!pairs.mass_vectors.is_none()) pairs.mass_vectors = pairs.mass_vectors[column_slice(order)];
    if (!pairs.measures.is_none()) pairs.measures = pairs.measures[order];
    return pairs;
}

// The pairs of `kept` and `more`, the `count` nearest the shift first (ties in found order).
inline Eigenpairs nearest_of(Eigenpairs kept, const Eigenpairs& more, long count) {
    const py::object& numpy = np();
    kept.values = numpy.attr("concatenate")(py::make_tuple(kept.values, more.values));
    kept.vectors = numpy.attr("hstack")(py::make_tuple(kept.vectors, more.vectors));
    kept.mass_vectors = numpy.attr("hstack")(py::make_tuple(kept.mass_vectors, more.mass_vectors));
    kept.measures = kept.measures.is_none() || more.measures.is_none()
                        ? py::none()
                        : numpy.attr("vstack")(py::make_tuple(kept.measures, more.measures));
    py::object order = numpy.attr("argsort")(distances(kept), py::arg("kind") = "stable");
    return taken(kept, order[py::slice(0, count, 1)]);
}

// The pairs made again by Rayleigh-Ritz on the span of their vectors. A search with found vectors
// projected out runs on an operator changed by their own error (the tolerance), so its eigenvalues
// are only that accurate; the Rayleigh quotients of vectors that accurate are accurate to its
// square, as a single search's are. Where the span lost a direction (two vectors of one mode),
// the pairs are those of the span left, fewer than the vectors: one mode never comes back twice.
inline Eigenpairs rayleigh_ritz(Eigenpairs pairs) {
    const py::object& numpy = np();
    auto [basis, mass_basis] = m_orthonormal(pairs.vectors, pairs.mass_vectors, kLostBelow);
    if (columns(basis) == 0) return taken(pairs, py::list());
    py::object projected = matmul(conj_t(basis), pairs.stiffness.attr("matmat")(basis));
    projected = (projected + conj_t(projected)) * py::float_(0.5);
    auto ritz = core::unpack(numpy.attr("linalg").attr("eigh")(projected), 2);
    if (!helpers::all_finite(ritz[0])) return pairs;
    Eigenpairs refined = pairs;
    refined.values = ritz[0];
    refined.vectors = matmul(basis, ritz[1]);
    refined.mass_vectors = matmul(mass_basis, ritz[1]);
    refined.measures = py::none();
    py::object order = numpy.attr("argsort")(distances(refined), py::arg("kind") = "stable");
    return taken(refined, order);
}

// The counter of eigenvalues below a value for this problem, or none: without MKL (the `pardiso`
// extra), for a pencil that is not Hermitian (its WARNING says so) or K and M on two patterns.
inline std::unique_ptr<inertia::Counter> counter_for(const ModalProblem& problem) {
    State& s = state();
    if (!s.mkl) s.mkl = inertia::load_mkl();
    if (!*s.mkl) return nullptr;
    const py::object &stiffness = problem.stiffness_mat, &mass = problem.mass_mat;
    if (!helpers::pattern_difference(stiffness, mass).empty()) return nullptr;
    if (!is_hermitian(stiffness, problem.free) || !is_hermitian(mass, problem.free))
        return nullptr;
    bool symmetric_storage =
        py::type::of(stiffness).attr("__name__").cast<std::string>().starts_with(
            "SparseMatrixSymmetric");
    return std::make_unique<inertia::Counter>(
        *s.mkl, stiffness, mass, free_mask_of_bits(problem.free), symmetric_storage,
        core::truthy(stiffness.attr("is_complex")));
}

// The count is taken at points in gaps of the spectrum found, so that it tells the eigenvalues
// found from those missed whatever their distance: each found eigenvalue is held within a bound
// of its error, set by its own residual in the shift-inverted operator T = (K - s M)^-1 M, which
// is self-adjoint in the M inner product: for theta = 1 / (lambda - s) and
// e = ||T x - theta x||_M / ||x||_M, T has an eigenvalue within e of theta, so the pencil has one
// within |lambda - s| e / (|theta| - e) of lambda. The residual of K x - lambda M x is no ground:
// a stiff support (||K|| / ||M|| ten orders above the modes) makes it large for vectors whose
// values are right to rounding, and the tolerance can exceed a gap. kBoundFactor covers the
// factorisation's own error in T, kBoundRounding the rounding of lambda and the shift.
inline constexpr double kBoundFactor = 10.0, kBoundRounding = 1e-13, kResidualBound = 100.0;
// The count itself is exact for D (K - p M) D + E, not for K - p M (inertia.hpp): it may put an
// eigenvalue with vector x on the wrong side of the point p when it lies within
// ||E|| x^H D^-2 x / x^H M x of it, the count's uncertainty there for that eigenvalue. ||E|| is
// measured at each point on one right-hand side, kCountSafety times over. A point is moved out
// of every found eigenvalue's bound and that uncertainty, twice over; where the error measured
// there is larger than the one assumed in placing it (the largest measured before, kFirstError
// at first), it is placed again. No share of the shift, the reach or ||K|| / ||M|| sets a margin:
// each is off the count's own resolution by orders (a stiff support's ||K|| / ||M|| widened the
// counted interval to 70 times the highest mode; 1e-10 of the reach was finer than the count
// resolves a near-cubic room's clusters).
inline constexpr double kCountSafety = 10.0, kFirstError = 1e-14;
// A value whose bound (without its rounding) exceeds kUnresolved times the pairs' accuracy of its
// distance from the shift is not one the search resolved (eigsh converges to the tolerance, which
// the bound takes ten times): it is no found value, and no point moves out of its bound. About a
// shift far below the modes the pair check passes such values, and their bounds pushed the points
// over hundreds of eigenvalues, whose count the WARNING then gave.
inline constexpr double kUnresolved = 100.0;
// PARDISO perturbs pivots at a point within its rounding of an eigenvalue, found or not: the
// point is then moved on (away from the shift, or towards it for the inner count) by kPointStep
// of its distance from the shift, a hundredfold more each time, kPointTries counts at most.
inline constexpr double kPointStep = 1e-10, kStepGrowth = 100.0;
inline constexpr int kPointTries = 5;
// Searches beyond the first for the count's shortfall (which asks for every missing one at once,
// at most num_modes), before the set is said unproved; and the vectors a search asks for beyond
// the missing ones, so that ARPACK's basis holds room for
// every member of the repeated eigenvalue they belong to (asked for the one missing member of a
// triple, it returned the next mode again in a third of the runs).
inline constexpr long kSearchesPastCount = 2, kSearchRoom = 2;
// A search about a shift on the spectrum (a kept eigenvalue within kOnSpectrum of the reach from
// it: a free body's or a rigid room's mode at 0) is made about the shift moved down by
// kSearchAway of the reach: there the inverse magnifies that mode's rounding above the modes
// sought, which projecting the found ones out cannot take away.
inline constexpr double kOnSpectrum = 1e-6, kSearchAway = 1e-3;

// The pairs on the span their vectors keep: where eigsh returned two vectors of one mode (a copy,
// or a near one, in place of another mode's), Rayleigh-Ritz on the span left, then one search with
// those projected out for the modes lost and kSearchRoom more, the nearest kept. The count that
// follows proves the set as for any other; a search that fails leaves fewer pairs, which the
// answer says.
inline Eigenpairs independent_pairs(const ModalProblem& problem, Eigenpairs pairs,
                                    const PairCheck& check) {
    if (!helpers::all_finite(pairs.values) || py::len(pairs.values) == 0) return pairs;
    if (pairs.mass_vectors.is_none()) pairs.mass_vectors = pairs.mass.attr("matmat")(pairs.vectors);
    long count = py::len(pairs.values), n = py::len(problem.free_indices);
    if (columns(m_orthonormal(pairs.vectors, pairs.mass_vectors, kLostBelow).first) == count)
        return pairs;
    pairs = rayleigh_ritz(std::move(pairs));
    long kept = py::len(pairs.values);
    long wanted = std::min(count - kept + kSearchRoom, (n - kept - 1) / 2);
    core::global("logger").attr("debug")(
        "%d of the %d vectors found about the shift %r repeat others; searching again", count - kept,
        count, problem.shift);
    if (kept > 0 && wanted > 0 && !pairs.shift_invert.is_none()) {
        core::guarded(
            [&] {
                Eigenpairs more = search_again(problem, pairs, deflation_of(pairs.vectors,
                                                                            pairs.mass_vectors),
                                               -1, py::int_(wanted));
                py::list passed = check(more).passed;
                more = taken(more, passed);
                pairs.measures = py::none();
                pairs = nearest_of(pairs, more, count);
                return py::none();
            },
            [](const py::error_already_set&) {});
    }
    pairs.measures = py::none();
    pairs.failed = check(pairs).failed;
    return pairs;
}

// Every eigenvalue found, kept or not, with the bound of its error and the weights of the
// count's uncertainty for it: x^H D^-2 x / x^H M x at p is stiffness + |p| mass.
struct Found {
    std::vector<double> values, bounds, stiffness_weights, mass_weights;
    py::object stiffness_rows = py::none(), mass_rows = py::none();  // D^-2's terms, or None
    double resolved = INFINITY;  // kUnresolved times the pairs' accuracy

    // The pairs' values and bounds; `pairs` has its shift-inverted operator and M x, and `every`
    // projects out every vector found, these among them. T magnifies the rounding of a vector's
    // components along modes near the shift (a free body's rigid-body modes about 0) beyond the
    // residual of a mode far from it; those modes are among the found, and out of the residual
    // projected, as Rayleigh-Ritz on the found vectors would leave it.
    void add(const Eigenpairs& pairs, double shift, const Deflation& every) {
        if (py::len(pairs.values) == 0) return;
        const py::object& numpy = np();
        py::object x = pairs.vectors, mx = pairs.mass_vectors;
        py::object theta = numpy.attr("reciprocal")(
            numpy.attr("subtract")(numpy.attr("real")(pairs.values), shift));
        py::object residual = every(pairs.shift_invert.attr("matmat")(mx) - x * theta);
        py::object m_residual = pairs.mass.attr("matmat")(residual);
        auto m_norms = [&](const py::object& v, const py::object& mv) {
            py::object squares = numpy.attr("real")(
                numpy.attr("sum")(numpy.attr("conj")(v) * mv, py::arg("axis") = 0));
            return numpy.attr("sqrt")(numpy.attr("abs")(squares)).attr("tolist")();
        };
        py::list errors = m_norms(residual, m_residual), sizes = m_norms(x, mx);
        py::list thetas = theta.attr("tolist")();
        for (size_t i = 0; i < py::len(thetas); ++i) {
            double t = thetas[i].cast<double>(), value = shift + 1.0 / t;
            double e = errors[i].cast<double>() / sizes[i].cast<double>();
            double bound = kBoundFactor * std::fabs(value - shift) * e / (std::fabs(t) - e);
            if (!(e < std::fabs(t)) || !(bound <= resolved * std::fabs(value - shift)))
                bound = INFINITY;
            bound += kBoundRounding * (std::fabs(value) + std::fabs(shift));
            values.push_back(value);
            bounds.push_back(std::isfinite(bound) ? bound : INFINITY);
        }
        weigh(x, mx);
    }

    // The pairs' values with the bounds their residuals ||K x - lambda M x|| / ||M x|| give, a
    // hundred times over (M's condition number, to its square root, between those norms and the
    // M^-1 one the bound takes), measured already by the pair check: generous for a stiff
    // support, where a count at points beyond them that misses nothing still proves the set.
    void add_by_residuals(const Eigenpairs& pairs, double shift) {
        py::list measures = pairs.measures.attr("tolist")();
        py::list found = np().attr("real")(pairs.values).attr("tolist")();
        for (size_t i = 0; i < py::len(found); ++i) {
            auto row = py::cast<std::array<double, 4>>(measures[i]);  // residual, Kx, Mx, x
            double value = found[i].cast<double>();
            double bound = kResidualBound * row[0] / row[2] +
                           kBoundRounding * (std::fabs(value) + std::fabs(shift));
            values.push_back(value);
            bounds.push_back(std::isfinite(bound) ? bound : INFINITY);
        }
        weigh(pairs.vectors, pairs.mass_vectors);
    }

    // x^H D^-2 x / x^H M x's two terms for each vector.
    void weigh(const py::object& x, const py::object& mx) {
        size_t count = values.size() - stiffness_weights.size();
        if (stiffness_rows.is_none()) {
            stiffness_weights.resize(values.size(), 0.0);
            mass_weights.resize(values.size(), 0.0);
            return;
        }
        const py::object& numpy = np();
        py::object squares = numpy.attr("square")(numpy.attr("abs")(x));
        py::object sizes = numpy.attr("abs")(numpy.attr("real")(
            numpy.attr("sum")(numpy.attr("conj")(x) * mx, py::arg("axis") = 0)));
        auto weights = [&](const py::object& rows) {
            return py::list((matmul(rows, squares) / sizes).attr("tolist")());
        };
        py::list stiffness = weights(stiffness_rows), mass = weights(mass_rows);
        for (size_t i = 0; i < count; ++i) {
            double k = stiffness[i].cast<double>(), m = mass[i].cast<double>();
            stiffness_weights.push_back(std::isfinite(k) ? k : INFINITY);
            mass_weights.push_back(std::isfinite(m) ? m : INFINITY);
        }
    }

    // The count's uncertainty at `point` for the i-th eigenvalue, with `error` its ||E|| there.
    double uncertainty(size_t i, double point, double error) const {
        return kCountSafety * error * (stiffness_weights[i] + std::fabs(point) * mass_weights[i]);
    }

    // Whether `point` lies beyond every found eigenvalue's bound and the count's uncertainty.
    bool clear_at(double point, double error) const {
        if (!std::isfinite(point)) return true;
        for (size_t i = 0; i < values.size(); ++i)
            if (std::isfinite(bounds[i]) &&
                !(std::fabs(point - values[i]) > bounds[i] + uncertainty(i, point, error)))
                return false;
        return true;
    }

    long between(double low, double high) const {
        long inside = 0;  // values without a finite bound are none found
        for (size_t i = 0; i < values.size(); ++i)
            inside += std::isfinite(bounds[i]) && low < values[i] && values[i] < high;
        return inside;
    }

    // `from` moved towards `side` (+1 up, -1 down) out of every found eigenvalue's bound and the
    // count's uncertainty at the point for it, with `error` the count's ||E||, twice over.
    double gap_point(double from, double side, double error) const {
        double point = from;
        for (size_t pass = 0; pass <= values.size(); ++pass) {
            bool moved = false;
            for (size_t i = 0; i < values.size(); ++i) {
                if (!std::isfinite(bounds[i])) continue;
                double held = 2.0 * (bounds[i] + uncertainty(i, point, error));
                if (std::fabs(point - values[i]) < held) {
                    double there = uncertainty(i, values[i] + side * held, error);
                    point = values[i] + side * 2.0 *
                                            (bounds[i] +
                                             std::max(uncertainty(i, point, error), there));
                    moved = true;
                }
            }
            if (!moved) break;
        }
        return point;
    }
};

// A point and the count there.
struct Counted {
    double at;
    inertia::Count count;
};

// The count at `from` moved towards `side` out of the found bounds and the count's uncertainty
// (the error assumed for it the largest measured so far, `assumed`, which this updates). Nothing
// where PARDISO fails, or no point tried is clear of every found eigenvalue and unperturbed.
inline std::optional<Counted> count_near(inertia::Counter& counter, const Found& found,
                                         double from, double side, double shift, int threads,
                                         double& assumed) {
    double step = kPointStep * std::fabs(from - shift);
    if (!(step > 0.0)) step = kPointStep * std::max(std::fabs(from), 1.0);
    double guess = assumed;
    for (int attempt = 0; attempt < kPointTries; ++attempt) {
        double at = found.gap_point(from, side, guess);
        if (!std::isfinite(at)) return std::nullopt;
        auto count = counter.below(at, threads);
        if (!count || !std::isfinite(count->error)) return std::nullopt;
        if (count->perturbed != 0) {  // on an eigenvalue: moved on
            from = at + side * step;
            step *= kStepGrowth;
            continue;
        }
        if (found.clear_at(at, count->error)) {
            assumed = std::max(assumed, count->error);
            return Counted{at, *count};
        }
        guess = 2.0 * count->error;  // measured above the one assumed: placed again with it
        from = at;
    }
    return std::nullopt;
}

// The eigenvalues between two points in gaps of the spectrum found, about the shift and at least
// `reach` from it, against the found ones between them, with the count's ||E|| at each point.
struct Tally {
    long counted = 0, found = 0;
    double low = 0.0, high = 0.0, low_error = 0.0, high_error = 0.0;
    long missing() const { return counted - found; }
};

// The points are shift +- reach moved out of the found bounds `outward` (+1: away from the
// shift, so that the interval holds every kept eigenvalue; -1: towards it, so that it holds those
// nearer than the farthest kept ones' bounds). Below `high` first: where that counts no more than
// the found ones below it (a shift below the spectrum, the common case), one factorisation settles
// it. Nothing where PARDISO fails or no point tried could be taken (count_near).
inline std::optional<Tally> tally_near(const ModalProblem& problem, inertia::Counter& counter,
                                       const Found& found, double shift, double reach,
                                       double outward, double& assumed) {
    std::optional<Tally> tally;
    py::object section = core::global("parallel_section")(problem.params.attr("num_threads"));
    core::with_context(section, [&](py::object threads) {
        int count = threads.is_none() ? 1 : threads.cast<int>();
        if (!(found.gap_point(shift - reach, -outward, assumed) <
              found.gap_point(shift + reach, outward, assumed))) {
            tally = Tally{0, 0, shift, shift};
            return py::none();
        }
        auto upper = count_near(counter, found, shift + reach, outward, shift, count, assumed);
        if (!upper) return py::none();
        long found_below = found.between(-INFINITY, upper->at);
        if (upper->count.below <= found_below) {
            tally = Tally{upper->count.below, found_below, -INFINITY, upper->at, 0.0,
                          upper->count.error};
            return py::none();
        }
        auto lower = count_near(counter, found, shift - reach, -outward, shift, count, assumed);
        if (!lower) return py::none();
        tally = Tally{upper->count.below - lower->count.below, found.between(lower->at, upper->at),
                      lower->at, upper->at, lower->count.error, upper->count.error};
        return py::none();
    });
    return tally;
}

// The tally of a count taken before a search, with the pairs found since: the eigenvalues it
// counted are all found where as many now lie between its points. Only while both points are
// still clear of every eigenvalue found and hold every eigenvalue within `reach` of the shift (a
// search keeps the nearest pairs, so the reach only shrinks); nothing otherwise.
inline std::optional<Tally> tally_again(const Found& found, const Tally& before, double shift,
                                        double reach) {
    bool in_gaps = found.clear_at(before.high, before.high_error) &&
                   found.clear_at(before.low, before.low_error);
    if (!in_gaps || !(before.low < shift - reach && shift + reach < before.high))
        return std::nullopt;
    Tally again = before;
    again.found = found.between(before.low, before.high);
    return again;
}

// Whether the eigenvalues the outer count misses are ties of the farthest kept ones: the inner
// count misses none, and both counts' points lie within `tie` of shift +- reach, what the
// tolerance asked resolves there (a pair of a symmetric body's modes, one member kept, the other
// as near). Values further apart than that are no ties: the search looks for them.
inline bool missing_only_ties(const ModalProblem& problem, inertia::Counter& counter,
                              const Found& found, const Tally& outer, double shift, double reach,
                              double tie, double& assumed) {
    auto inner = tally_near(problem, counter, found, shift, reach, -1.0, assumed);
    if (!inner || inner->missing() > 0) return false;
    bool upper_tie = outer.high - (shift + reach) <= tie &&
                     (shift + reach) - std::max(inner->high, shift) <= tie;
    bool lower_tie = !std::isfinite(outer.low) ||
                     ((shift - reach) - outer.low <= tie &&
                      std::min(inner->low, shift) - (shift - reach) <= tie);
    return upper_tie && lower_tie;
}

// Every eigenvalue nearer the shift than the farthest pair kept is among the pairs found, on
// either eigen-solver path: proved by counting where MKL is there, else sampled by a short
// iteration. While the count (or the sample) shows more, eigsh searches again with the found
// vectors projected out, for more vectors than are missing (ARPACK converges to the members of a
// repeated eigenvalue together only when its basis holds room for them): at most
// kSearchesPastCount searches beyond the first shortfall where counted, num_modes + 1 where
// sampled, with the searches' cost at INFO and a WARNING where that is not reached, or where the
// count could not be taken in a gap. The shift-inverted operator is let go for the count's
// factorisation and made again once, for the first search. Pairs that failed the pair check are
// said to be inaccurate, and are no ground to count on.
inline Eigenpairs every_nearest(const ModalProblem& problem, Eigenpairs pairs,
                                const PairCheck& check) {
    if (!pairs.accurate_inverse || !helpers::all_finite(pairs.values) || pairs.failed > 0)
        return pairs;
    const py::object& numpy = np();
    long n = py::len(problem.free_indices), count = py::len(pairs.values);
    // ARPACK's basis holds max(2k + 1, 20) vectors: where that is nearly the whole space it
    // misses nothing, and no deflated space would be left to search.
    long basis = std::max(2 * count + 1, 20L) + kCheckBlock * kCheckSteps;
    if (n <= basis) return pairs;
    if (pairs.measures.is_none()) check(pairs);
    std::unique_ptr<inertia::Counter> counter;
    core::guarded([&] {  // a count that cannot be set up leaves the sample
        counter = counter_for(problem);
        return py::none();
    }, [](const py::error_already_set&) {});
    bool counting = counter != nullptr;
    double shift = py::float_(pairs.shift).cast<double>();
    // Ties are values within what the tolerance asked resolves of the farthest kept ones: eigsh
    // finds 1 / (lambda - s) to it, so lambda to it times the distance (eigsh takes 0 as
    // machine precision).
    double resolved = std::max(py::float_(problem.request.tolerance).cast<double>(),
                               std::numeric_limits<double>::epsilon());
    double assumed = kFirstError;  // the count's ||E||, the largest measured so far
    py::object stiffness_rows = py::none(), mass_rows = py::none();
    if (counter) {
        auto [k_rows, m_rows] = counter->rows();
        stiffness_rows = numpy.attr("array")(py::cast(k_rows));
        mass_rows = numpy.attr("array")(py::cast(m_rows));
    }
    auto no_found = [&] {
        Found none;
        none.resolved = kUnresolved * check.accuracy();
        none.stiffness_rows = stiffness_rows;
        none.mass_rows = mass_rows;
        return none;
    };
    py::object found_vectors = pairs.vectors, found_mass = pairs.mass_vectors;
    // The bounds of the pair check's residuals first, which cost nothing more; those of T where
    // a count with them finds modes missing.
    Found found = no_found();
    found.add_by_residuals(pairs, shift);
    bool precise = false;
    long searches = 0, factorisations = 0, limit = count + 1;
    auto restore = [&] {
        if (!pairs.shift_invert.is_none()) return;
        pairs.shift_invert = problem.inverse_about(problem, pairs.shift);
        ++factorisations;
    };
    auto make_precise = [&] {
        restore();
        found = no_found();
        found.add(pairs, shift, deflation_of(found_vectors, found_mass));
        precise = true;
    };
    auto say_cost = [&](const char* outcome) {
        if (searches == 0) return;
        long made = factorisations + (counter ? counter->factorisations() : 0);
        core::global("logger").attr("info")(
            "The first search about the shift %r missed some of the %d modes nearest it: %d "
            "further eigsh call%s and %d further factorisation%s %s",
            problem.shift, count, searches, searches == 1 ? "" : "s", made,
            made == 1 ? "" : "s", outcome);
    };
    auto finish = [&] {
        if (searches == 0) return pairs;
        say_cost("found them");
        return rayleigh_ritz(pairs);
    };
    auto warn = [&](const py::object& reason) {
        say_cost("were made");
        core::global("logger").attr("warning")(
            "Could not establish that the %d modes found about the shift %r are the %d nearest "
            "it: %s; members of a repeated eigenvalue may be missing",
            count, problem.shift, count, reason);
        return searches > 0 ? rayleigh_ritz(pairs) : pairs;
    };
    py::object wanted = problem.request.num_modes;
    py::object away = py::none(), away_inverse = py::none();  // a search's shift off the spectrum
    std::optional<Tally> before;  // the count that sent the latest search
    for (;;) {
        py::object reach_of = distances(pairs);
        double reach = py::float_(numpy.attr("max")(reach_of)).cast<double>();
        double near = py::float_(numpy.attr("min")(reach_of)).cast<double>();
        Deflation deflate = deflation_of(found_vectors, found_mass);
        // Kept pairs all at one distance are members of one eigenvalue, and the missed ones
        // ties: the sample decides there.
        bool far = !counter && near > kFarShift * reach && near < reach * (1.0 - kTie);
        std::optional<Tally> tally;
        if (counter) {
            if (!precise) pairs.shift_invert = py::none();  // its memory for the count's
            if (before) tally = tally_again(found, *before, shift, reach);
            if (!tally || tally->missing() > 0)
                tally = tally_near(problem, *counter, found, shift, reach, 1.0, assumed);
            if (tally && tally->missing() > 0 && !precise) {
                make_precise();
                tally = tally_near(problem, *counter, found, shift, reach, 1.0, assumed);
            }
            if (!tally) counter.reset();  // sampled from here on
            if (tally && tally->missing() > 0 &&
                missing_only_ties(problem, *counter, found, *tally, shift, reach,
                                  resolved * reach, assumed))
                return finish();
        }
        if (tally) {
            long missing = tally->missing();
            if (missing <= 0) return finish();
            before = tally;
            if (searches == 0) limit = 1 + kSearchesPastCount;
            wanted = py::int_(std::min(missing, count) + kSearchRoom);
        } else {
            restore();
            if (!far && largest_remaining_ritz(problem, pairs, deflate) * reach <= 1.0 + kTie) {
                if (!counting) return finish();
                return warn(py::str("the inertia of K - s M could not be taken in a gap of the "
                                    "spectrum found, and a sample of it showed no mode missed"));
            }
        }
        if (searches >= limit)
            return warn(tally ? py::str("the inertia of K - s M counts {} eigenvalues between {} "
                                        "and {}, points in gaps of the spectrum found, and {} "
                                        "searches found {}")
                                    .format(tally->counted, tally->low, tally->high,
                                            searches + 1, tally->found)
                              : py::str("each search found a nearer one"));
        long left = n - columns(deflate.basis);
        if (left <= basis) return warn(py::str("too few unknowns are left to search"));
        wanted = py::int_(std::min(wanted.cast<long>(), (left - 1) / 2));
        Eigenpairs more;
        try {
            Eigenpairs about = pairs;  // the operator searched
            if (near < kOnSpectrum * reach) {
                if (away.is_none()) {
                    away = py::float_(shift - kSearchAway * reach);
                    away_inverse = problem.inverse_about(problem, away);
                    ++factorisations;
                }
                about.shift = away;
                about.shift_invert = away_inverse;
            } else {
                restore();
                about.shift_invert = pairs.shift_invert;
            }
            more = search_again(problem, about, deflate, searches, wanted);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_Exception)) throw;
            return warn(py::str("the search with the found modes projected out failed"));
        }
        ++searches;
        py::list passed = check(more).passed;
        more = taken(more, passed);
        double searched_about = py::float_(more.shift).cast<double>();
        more.shift = pairs.shift;
        // Every pair found is an estimate the count's points keep clear of, and projected out of
        // the searches that follow, those beyond the counted points too.
        found_vectors = numpy.attr("hstack")(py::make_tuple(found_vectors, more.vectors));
        found_mass = numpy.attr("hstack")(py::make_tuple(found_mass, more.mass_vectors));
        if (precise) found.add(more, searched_about, deflation_of(found_vectors, found_mass));
        if (tally) {  // those beyond the counted points are farther than every kept one
            py::object values = numpy.attr("real")(more.values);
            more = taken(more, numpy.attr("flatnonzero")(numpy.attr("logical_and")(
                                   numpy.attr("greater")(values, tally->low),
                                   numpy.attr("less")(values, tally->high))));
        }
        py::object nearer = numpy.attr("less")(distances(more), reach * (1.0 - kTie));
        more.shift_invert = pairs.shift_invert;
        pairs = nearest_of(pairs, more, count);
        if (tally || core::truthy(numpy.attr("any")(nearer))) continue;
        if (far) return finish();
        return warn(py::str(
            "a short iteration showed a nearer eigenvalue that a second search did not find"));
    }
}

}  // namespace vantle::services::mode_finder
