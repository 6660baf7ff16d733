// Every mode nearest the shift: the count of the eigenvalues near it, and the searches for the
// ones missed.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "services/mode_finder/shift_inverse.hpp"

namespace vantle::services::mode_finder {

// Every mode nearest the shift
//
// ARPACK builds its Krylov space from one start vector, which holds one direction of each
// eigenspace: the further members of a repeated eigenvalue enter only through rounding, and grow
// as fast as the shift-inverted operator sets them apart from the rest. Near the shift (a free
// body's rigid-body modes at shift 0) that is fast; about a shift below them it is slow or never,
// and ARPACK returns the next modes, each a true pair, in place of the members it missed. So the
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
inline constexpr double kTie = 1e-6;      // eigenvalues this close (relative) to the reach are ties
// The nearest kept pair's distance over the farthest's, above which three steps cannot decide.
inline constexpr double kFarShift = 0.5;
// Directions below this share of the largest are rounding.
inline constexpr double kDropBelow = 1e-12;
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
                                                const py::object& mass_block) {
    const py::object& numpy = np();
    py::object gram = matmul(conj_t(block), mass_block);
    gram = (gram + conj_t(gram)) * py::float_(0.5);
    auto eigen = core::unpack(numpy.attr("linalg").attr("eigh")(gram), 2);
    double largest = py::float_(numpy.attr("max")(eigen[0])).cast<double>();
    py::object keep = numpy.attr("greater")(eigen[0], std::max(largest, 0.0) * kDropBelow);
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
    py::object result = core::global("eigsh")(
        pairs.stiffness, py::arg("k") = wanted, py::arg("M") = pairs.mass,
        py::arg("sigma") = pairs.shift, py::arg("which") = "LM",
        py::arg("OPinv") = deflated_inverse, py::arg("tol") = problem.request.tolerance,
        py::arg("v0") = start);
    auto found = core::unpack(result, 2);
    Eigenpairs more = pairs;
    more.values = found[0];
    more.vectors = found[1];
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
// square, as a single search's are. Kept as they are where the span lost a direction to rounding
// (two vectors of one mode).
inline Eigenpairs rayleigh_ritz(Eigenpairs pairs) {
    const py::object& numpy = np();
    long count = py::len(pairs.values);
    auto [basis, mass_basis] = m_orthonormal(pairs.vectors, pairs.mass_vectors);
    if (columns(basis) != count) return pairs;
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

// The eigenvalues less than `radius` from the shift: those below shift + radius less those below
// shift - radius, or only the former where that is already at most `known` (a shift below the
// spectrum, the common case, then costs one factorisation). Ends within PARDISO's rounding of an
// eigenvalue (perturbed pivots) are moved in by `step`, twice at most; nothing where PARDISO fails
// or they stay there.
inline std::optional<long> counted_within(const ModalProblem& problem, inertia::Counter& counter,
                                   double shift, double radius, double step, long known) {
    std::optional<long> within;
    py::object section = core::global("parallel_section")(problem.params.attr("num_threads"));
    core::with_context(section, [&](py::object threads) {
        int count = threads.is_none() ? 1 : threads.cast<int>();
        for (int move = 0; move < 3 && !within; ++move, radius -= step) {
            if (!(radius > 0.0)) {
                within = 0;
                break;
            }
            auto upper = counter.below(shift + radius, count);
            if (!upper) break;
            if (upper->perturbed != 0) continue;
            if (upper->below <= known) {
                within = upper->below;
                break;
            }
            auto lower = counter.below(shift - radius, count);
            if (!lower) break;
            if (lower->perturbed == 0) within = upper->below - lower->below;
        }
        return py::none();
    });
    return within;
}

// The shift-inverted operator of `pairs` made again where it was let go: the count's
// factorisation is made without eigsh's beside it, and a search needs it only when one was missed.
inline void restore_shift_invert(const ModalProblem& problem, Eigenpairs& pairs) {
    if (!pairs.shift_invert.is_none()) return;
    py::object shifted = shifted_matrix(problem, pairs.shift);
    ShiftInverse inverse;
    py::object section = core::global("parallel_section")(problem.params.attr("num_threads"));
    core::with_context(section, [&](py::object) {
        inverse = checked_shift_inverse(shifted, problem.free, pairs.shift);
        return py::none();
    });
    pairs.shift_invert =
        core::global("_FreeDofOperator")(inverse.inverse, problem.free_indices, problem.dtype);
}

// Every eigenvalue nearer the shift than the farthest pair kept is among the pairs found: proved
// by counting where MKL is there, else sampled by a short iteration. A search again with the
// found vectors projected out for the ones missed, until neither the count nor the sample shows
// one more; a WARNING where that is not reached. Pairs that failed the pair check are said to be
// inaccurate, and are no ground to count on.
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
    if (pairs.mass_vectors.is_none()) pairs.mass_vectors = pairs.mass.attr("matmat")(pairs.vectors);
    std::unique_ptr<inertia::Counter> counter;
    core::guarded([&] {  // a count that cannot be set up leaves the sample
        counter = counter_for(problem);
        return py::none();
    }, [](const py::error_already_set&) {});
    double shift = py::float_(pairs.shift).cast<double>();
    // Ties: within kResolved times the eigenvalues' accuracy of the farthest, or a million times
    // the factorisation's rounding, an eigenvalue is not told nearer.
    double scale = check.stiffness_norm() / check.mass_norm() + std::fabs(shift);
    py::object found = pairs.vectors, found_mass = pairs.mass_vectors;  // kept or not
    py::object found_distances = distances(pairs);
    bool searched = false;  // pairs of a deflated search are among the kept ones
    auto finish = [&] { return searched ? rayleigh_ritz(pairs) : pairs; };
    auto warn = [&](const py::object& reason) {
        core::global("logger").attr("warning")(
            "Could not establish that the %d modes found about the shift %r are the %d nearest "
            "it: %s; members of a repeated eigenvalue may be missing",
            count, problem.params.attr("shift"), count, reason);
        return finish();
    };
    py::object wanted = problem.request.num_modes;
    for (long round = 0;; ++round) {
        py::object reach_of = distances(pairs);
        double reach = py::float_(numpy.attr("max")(reach_of)).cast<double>();
        double near = py::float_(numpy.attr("min")(reach_of)).cast<double>();
        Deflation deflate = deflation_of(found, found_mass);
        // Kept pairs all at one distance are members of one eigenvalue, and the missed ones
        // ties: the sample decides there.
        bool far = !counter && near > kFarShift * reach && near < reach * (1.0 - kTie);
        std::optional<long> within;
        long known = 0;
        if (counter) {
            pairs.shift_invert = py::none();  // its memory for the count's factorisation
            double step =
                std::max(kResolved * check.accuracy() * reach, kShiftMove * (scale + reach));
            known = py::len(numpy.attr("flatnonzero")(
                numpy.attr("less")(found_distances, reach - step)));
            within = counted_within(problem, *counter, shift, reach - step, step, known);
            if (!within) counter.reset();  // PARDISO failed: sampled from here on
        }
        if (within) {
            if (*within <= known) return finish();
            wanted = py::int_(std::min(*within - known, count));
        } else {
            restore_shift_invert(problem, pairs);
            if (!far && largest_remaining_ritz(problem, pairs, deflate) * reach <= 1.0 + kTie)
                return finish();
        }
        if (round > count)
            return warn(within ? py::str("the inertia of K - s M counts {} eigenvalues nearer than "
                                         "the farthest mode found, and {} searches found {}")
                                     .format(*within, round + 1, known)
                               : py::str("each search found a nearer one"));
        if (n - columns(deflate.basis) <= basis)
            return warn(py::str("too few unknowns are left to search"));
        Eigenpairs more;
        try {
            restore_shift_invert(problem, pairs);
            more = search_again(problem, pairs, deflate, round, wanted);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_Exception)) throw;
            return warn(py::str("the search with the found modes projected out failed"));
        }
        py::list passed = check(more).passed;
        more = taken(more, passed);
        searched = searched || py::len(passed) > 0;
        py::object nearer = numpy.attr("less")(distances(more), reach * (1.0 - kTie));
        found = numpy.attr("hstack")(py::make_tuple(found, more.vectors));
        found_mass = numpy.attr("hstack")(py::make_tuple(found_mass, more.mass_vectors));
        found_distances =
            numpy.attr("concatenate")(py::make_tuple(found_distances, distances(more)));
        pairs = nearest_of(pairs, more, count);
        if (within || core::truthy(numpy.attr("any")(nearer))) continue;
        if (far) return finish();
        return warn(py::str(
            "a short iteration showed a nearer eigenvalue that a second search did not find"));
    }
}

// The modes made M-orthonormal (Rayleigh-Ritz on their span) where they are not: on a complex
// space eigsh hands the problem to ARPACK's non-symmetric iteration, whose vectors of a repeated

}  // namespace vantle::services::mode_finder
