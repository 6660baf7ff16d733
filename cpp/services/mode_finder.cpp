// Modal solve service: the lowest (or nearest a shift) modes of K phi = omega^2 M phi on the free
// DOFs, with SciPy's eigsh in shift-invert mode.
//
// Two paths: the default one factorises K - shift M with NGSolve's sparse Cholesky and hands eigsh
// linear operators over NGSolve's own matrices (`_FreeDofOperator`), so neither matrix is copied;
// the "scipy" path copies the free-DOF blocks into SciPy matrices and lets eigsh factorise them
// with SuperLU. The factorisation of K - shift M, an LDL^T without pivoting, is checked once on
// a random right-hand side before eigsh applies it, and made again with pivoting when its backward
// error is far above rounding (an indefinite K - shift M whose elimination meets a pivot near
// zero). Every pair eigsh returns on that path is checked against K x = lambda M x, and a shift
// that sits on the spectrum, which the factorisation check cannot see, is moved off it and the
// modes solved again. The number of eigenvalues nearer the shift than the farthest mode found is
// then counted by the inertia of K - s M (services/mode_count.hpp) and the missed ones searched
// for; the answer is checked against its own scale and its modes made M-orthonormal. `solve`
// reaches `_mass_form` and both paths through the instance, so a subclass replaces them; the
// names bound at load (eigsh, csr_matrix, the registry, the parallel section, the statistics
// stages, the result record, the logger) are looked up on this module at call time, as a
// module's globals would be. Only the operator's base class stays the one it was created with.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <cmath>
#include <string>

#include "core/ngs.hpp"
#include "core/numbers.hpp"
#include "core/python_init.hpp"
#include "core/turn.hpp"
#include "services/mode_count.hpp"
#include "services/solve_helpers.hpp"
#include "services/value_guard.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;
namespace helpers = vantle::solve;
namespace mode_count = vantle::services::mode_count;

namespace {

struct State {
    py::object LinearOperator;
    std::optional<vantle::services::mode_count::Mkl> mkl;  // looked up at the first count
};
State& state() {
    return core::module_state<State>();
}

const py::object& np() { return helpers::numpy(); }

py::object timed(const char* stage, const py::dict& info) {
    return core::global("timed")(stage, **info);
}

py::object free_mask_of_bits(py::handle free) { return np().attr("array")(free); }

py::object free_mask_of(py::handle fes) { return free_mask_of_bits(fes.attr("FreeDofs")()); }

py::object element_type(py::handle fes) {
    return core::builtin(core::truthy(fes.attr("is_complex")) ? "complex" : "float");
}

// ---------------------------------------------------------------------------------------------
// Free-DOF operator

py::object operator_init(py::object self, py::object mat, py::object free_indices,
                         py::object dtype) {
    py::object n = py::int_(py::len(free_indices));
    state().LinearOperator.attr("__init__")(self, np().attr("dtype")(dtype), py::make_tuple(n, n));
    self.attr("_mat") = mat;
    self.attr("_free_indices") = free_indices;
    self.attr("_in") = mat.attr("CreateColVector")();
    self.attr("_out") = mat.attr("CreateColVector")();
    return py::none();
}

// The free-DOF vector x extended by zeros, multiplied, and restricted to the free DOFs again.
// eigsh calls it outside the study's sections, so each product takes its turn: it is NGSolve
// work, and the step at which a study stops when the interpreter ends.
py::object operator_matvec(py::object self, py::object x) {
    return core::in_turn([&] {
        py::object in = self.attr("_in"), out = self.attr("_out");
        py::object indices = self.attr("_free_indices");
        py::object in_values = in.attr("FV")().attr("NumPy")();
        in_values.attr("fill")(0);
        in_values[indices] = np().attr("ravel")(x);
        out.attr("data") = py::object(self.attr("_mat")) * in;
        return np().attr("array")(out.attr("FV")().attr("NumPy")()[indices]);
    });
}

// ---------------------------------------------------------------------------------------------
// SciPy copies

py::object free_dof_csr(py::object mat, py::object free_mask) {
    // The CSR export of a symmetrically stored matrix holds one triangle: another matrix.
    if (py::type::of(mat).attr("__name__").cast<std::string>().starts_with("SparseMatrixSymmetric"))
        throw py::value_error(
            "the matrix is stored symmetrically (one triangle only), so its CSR export is not the "
            "matrix; build the form without symmetric storage for the 'scipy' eigensolver");
    auto parts = core::unpack(mat.attr("CSR")(), 3);
    const py::object& numpy = np();
    py::object full = core::global("csr_matrix")(
        py::make_tuple(numpy.attr("array")(parts[0]), numpy.attr("array")(parts[1]),
                       numpy.attr("array")(parts[2])),
        py::arg("shape") = mat.attr("shape"));
    py::object rows = full[free_mask];
    return rows[py::make_tuple(py::slice(py::none(), py::none(), py::none()), free_mask)];
}

// ---------------------------------------------------------------------------------------------
// Checks of the problem and the answer

// eigsh assumes K and M Hermitian. A matrix that is not (complex Robin coefficients make K complex
// symmetric) gives modes of another problem; two products with random vectors on the free DOFs
// tell, since x^H A y = conj(y^H A x) for every x, y only when A is Hermitian.
bool is_hermitian(py::handle mat, py::handle free) {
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

void warn_unless_hermitian(py::handle mat, py::handle fes, const char* name) {
    if (!is_hermitian(mat, fes.attr("FreeDofs")()))
        core::global("logger").attr("warning")(
            "The %s matrix of the modal problem is not Hermitian (complex Robin coefficients make "
            "it complex symmetric): the eigen-solver assumes a Hermitian problem, so its modes "
            "are not those of this one",
            name);
}

void check_finite(py::handle eigenvalues) {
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
// the scales take |shift| ||M x|| (and |shift| ||M||) beside |lambda| ||M x||: about a shift far
// from the modes an eigenvalue is found to the tolerance of its distance from the shift, and a
// rigid-body mode's, zero to 1e-8 of a shift of -1e10, is still a pair of the problem solved.
// At the shifts near the modes this changes nothing. 1e4 and 1e-3 times the tolerance keep about
// three orders between either bound and the converged pairs of plates, shells, solids and
// cavities, and as many between it and the pairs of no problem; the floor stands for a tolerance
// of 0 (machine precision to eigsh), the cap for a loose one, below which a pair off by its own
// order still fails.
constexpr double kPairAccuracyFloor = 1e-10, kOwnMargin = 1e4, kOwnMarginCap = 1e-2,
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

    // The pairs against the scale of the solve that found them, |lambda| + |shift|. Keeps the
    // products by M in pairs.mass_vectors, for the projections that follow.
    PairVerdict operator()(Eigenpairs& pairs) const {
        measure(pairs);
        double shift = std::fabs(py::float_(pairs.shift).cast<double>());
        return judge(pairs, [shift](double lambda) { return std::fabs(lambda) + shift; });
    }

    // The pairs against their own scale, max(|lambda|, low) with `low` the lowest non-zero
    // eigenvalue found: what the answer must meet whatever the shift it was found about.
    PairVerdict own_scale(Eigenpairs& pairs, double low) const {
        if (pairs.measures.is_none()) measure(pairs);
        return judge(pairs, [low](double lambda) { return std::max(std::fabs(lambda), low); });
    }

private:
    void measure(Eigenpairs& pairs) const {
        py::list mass_products, rows;
        py::object all_rows = py::slice(py::none(), py::none(), py::none());
        size_t count = py::len(pairs.values);
        for (size_t i = 0; i < count; ++i) {
            py::object x = pairs.vectors[py::make_tuple(all_rows, py::int_(i))];
            py::object lambda = pairs.values[py::int_(i)];
            py::object kx = pairs.stiffness.attr("matvec")(x);
            py::object mx = pairs.mass.attr("matvec")(x);
            mass_products.append(mx);
            rows.append(py::make_tuple(helpers::scaled_norm(kx - mx * lambda),
                                       helpers::scaled_norm(kx), helpers::scaled_norm(mx),
                                       helpers::scaled_norm(x)));
        }
        pairs.mass_vectors = py::none();
        if (count > 0) pairs.mass_vectors = np().attr("column_stack")(mass_products);
        pairs.measures = np().attr("array")(rows, py::arg("dtype") = core::builtin("float"))
                             .attr("reshape")(count, 4);
    }

    template <typename Weight>
    PairVerdict judge(const Eigenpairs& pairs, Weight weight_of) const {
        PairVerdict verdict;
        size_t count = py::len(pairs.values);
        py::list measures = pairs.measures.attr("tolist")();
        py::list values = np().attr("real")(pairs.values).attr("tolist")();
        for (size_t i = 0; i < count; ++i) {
            auto [residual, kx, mx, x] = py::cast<std::array<double, 4>>(measures[i]);
            double weight = weight_of(values[i].cast<double>());
            double own = kx + weight * mx;
            double matrices = (stiffness_norm_ + weight * mass_norm_) * x;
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

// ---------------------------------------------------------------------------------------------
// Eigen paths

// Ascending eigenvalues, and one grid function per eigenvalue, zero on the fixed DOFs.
py::tuple ordered_modes(py::object eigenvalues, py::object eigenvectors, py::object fes,
                        py::object free_indices) {
    const py::object& numpy = np();
    py::object order = numpy.attr("argsort")(eigenvalues);
    eigenvalues = eigenvalues[order];
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    eigenvectors = eigenvectors[py::make_tuple(all_rows, order)];
    py::list gridfunctions;
    size_t count = py::len(eigenvalues);
    for (size_t i = 0; i < count; ++i) {
        py::object gfu = ngs::GridFunction(fes);
        py::object values = gfu.attr("vec").attr("FV")().attr("NumPy")();
        values.attr("fill")(0);
        values[free_indices] = eigenvectors[py::make_tuple(all_rows, py::int_(i))];
        gridfunctions.append(gfu);
    }
    return py::make_tuple(eigenvalues, gridfunctions);
}

// What eigsh is asked for. It passes both values to ARPACK as they are, and a count that is not an
// integer (2.5, even 2.0) or a tolerance that is not a number kills the process there, so both are
// refused first. So are a count the eigen-solver cannot meet on this space (ARPACK needs a basis
// larger than the count: one unknown more on a real space, two on a complex one) and, where the
// path searches about it, a shift that is no finite real number, which ARPACK and LAPACK would
// refuse in their own words after the factorisation (the "scipy" path searches about 0 and takes
// the shift as it always did).
struct EigenRequest {
    py::object num_modes, tolerance;
};

EigenRequest eigen_request(py::handle params, py::handle fes, bool about_shift) {
    py::object num_modes = params.attr("num_modes");
    if (!core::is_integer(num_modes))
        core::raise(PyExc_ValueError,
                    py::str("num_modes must be an integer, got ") + core::shown(num_modes));
    py::object tolerance = params.attr("tolerance");
    if (!core::is_finite_real(tolerance))
        core::raise(PyExc_ValueError, py::str("tolerance must be a finite real number, got ") +
                                          core::shown(tolerance));
    py::object shift = params.attr("shift");
    if (about_shift && !core::is_finite_real(shift))
        core::raise(PyExc_ValueError,
                    py::str("shift must be a finite real number, got ") + core::shown(shift));
    bool complex_space = core::truthy(fes.attr("is_complex"));
    long free = py::len(np().attr("flatnonzero")(free_mask_of(fes)));
    long most = free - (complex_space ? 2 : 1);
    const char* kind = complex_space ? "two less than the free unknowns of a complex space"
                                     : "one less than the free unknowns";
    if (most < 1)
        core::raise(PyExc_ValueError,
                    py::str("num_modes cannot be met: the model has {} free unknowns, and a modal "
                            "solve needs {} or more")
                        .format(free, complex_space ? 3 : 2));
    if (num_modes < py::int_(1) || num_modes > py::int_(most))
        core::raise(PyExc_ValueError,
                    py::str("num_modes must be from 1 to {} ({}, {}), got {}")
                        .format(most, kind, free, core::shown(num_modes)));
    return {num_modes, tolerance};
}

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
// tried. Only a pivoting factorisation that ran and still missed (or refused the matrix as
// singular) points at the shift or the supports: without one, the unpivoted factorisation's
// error says nothing about either.
struct ShiftInverse {
    py::object inverse;
    bool accurate;  // solves to rounding; else the WARNING was given
};

ShiftInverse checked_shift_inverse(const py::object& shifted, py::handle free, py::handle shift) {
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
py::object shifted_matrix(const ModalProblem& problem, py::handle shift) {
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
Eigenpairs eigsh_about(const ModalProblem& problem, const py::object& shifted, py::handle shift) {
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
constexpr double kShiftMove = 1e-10;

// The shift moved off the spectrum, or None where no solve about another shift can be made: a
// shift that is no finite real number, a mass matrix without a scale, or K and M on two patterns
// (K - shift M is their entry-by-entry sum).
py::object moved_shift(const ModalProblem& problem, const py::object& shift,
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
Eigenpairs checked_pairs(const ModalProblem& problem, Eigenpairs pairs, const py::object& shift,
                         const PairCheck& check) {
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

// ---------------------------------------------------------------------------------------------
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
constexpr long kCheckBlock = 1, kCheckSteps = 3;
constexpr double kTie = 1e-6;      // eigenvalues this close (relative) to the reach are ties
// The nearest kept pair's distance over the farthest's, above which three steps cannot decide.
constexpr double kFarShift = 0.5;
constexpr double kDropBelow = 1e-12;  // directions below this share of the largest are rounding
// A search about a shift finds eigenvalues to about its tolerance times their distance from it:
// this many times that is what it resolves (ties, and values it cannot tell from zero).
constexpr double kResolved = 10.0;

py::object conj_t(const py::object& a) { return a.attr("conj")().attr("T"); }

py::object matmul(const py::object& a, const py::object& b) { return np().attr("matmul")(a, b); }

long columns(const py::object& block) { return block.attr("shape")[py::int_(1)].cast<long>(); }

py::object column_slice(const py::object& index) {
    return py::make_tuple(py::slice(py::none(), py::none(), py::none()), index);
}

// `block` and M `block` (n x c) made M-orthonormal, without the directions of rounding size.
std::pair<py::object, py::object> m_orthonormal(const py::object& block,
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

Deflation deflation_of(const py::object& vectors, const py::object& mass_vectors) {
    auto [basis, mass_basis] = m_orthonormal(vectors, mass_vectors);
    return {basis, mass_basis};
}

py::object random_values(const ModalProblem& problem, const py::object& shape, long seed) {
    py::object rng = np().attr("random").attr("default_rng")(seed);
    py::object values = rng.attr("standard_normal")(shape);
    if (core::truthy(problem.stiffness_mat.attr("is_complex")))
        values = values + rng.attr("standard_normal")(shape) * core::builtin("complex")(0, 1);
    return values.attr("astype")(problem.dtype);
}

py::object distances(const Eigenpairs& pairs) {
    return np().attr("abs")(pairs.values - pairs.shift);
}

// The largest |Ritz value| of the shift-inverted operator on a block Krylov space of random
// vectors with the found ones projected out: at most the largest |1 / (lambda - shift)| of the
// eigenvalues not found.
double largest_remaining_ritz(const ModalProblem& problem, const Eigenpairs& pairs,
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
Eigenpairs search_again(const ModalProblem& problem, const Eigenpairs& pairs,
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
Eigenpairs taken(Eigenpairs pairs, const py::object& index) {
    py::object order = np().attr("asarray")(index, py::arg("dtype") = core::builtin("int"));
    pairs.values = pairs.values[order];
    pairs.vectors = pairs.vectors[column_slice(order)];
    if (!pairs.mass_vectors.is_none()) pairs.mass_vectors = pairs.mass_vectors[column_slice(order)];
    if (!pairs.measures.is_none()) pairs.measures = pairs.measures[order];
    return pairs;
}

// The pairs of `kept` and `more`, the `count` nearest the shift first (ties in found order).
Eigenpairs nearest_of(Eigenpairs kept, const Eigenpairs& more, long count) {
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
Eigenpairs rayleigh_ritz(Eigenpairs pairs) {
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
std::unique_ptr<mode_count::Counter> counter_for(const ModalProblem& problem) {
    State& s = state();
    if (!s.mkl) s.mkl = mode_count::load_mkl();
    if (!*s.mkl) return nullptr;
    const py::object &stiffness = problem.stiffness_mat, &mass = problem.mass_mat;
    if (!helpers::pattern_difference(stiffness, mass).empty()) return nullptr;
    if (!is_hermitian(stiffness, problem.free) || !is_hermitian(mass, problem.free))
        return nullptr;
    bool symmetric_storage =
        py::type::of(stiffness).attr("__name__").cast<std::string>().starts_with(
            "SparseMatrixSymmetric");
    return std::make_unique<mode_count::Counter>(
        *s.mkl, stiffness, mass, free_mask_of_bits(problem.free), symmetric_storage,
        core::truthy(stiffness.attr("is_complex")));
}

// The eigenvalues less than `radius` from the shift: those below shift + radius less those below
// shift - radius, or only the former where that is already at most `known` (a shift below the
// spectrum, the common case, then costs one factorisation). Ends within PARDISO's rounding of an
// eigenvalue (perturbed pivots) are moved in by `step`, twice at most; nothing where PARDISO fails
// or they stay there.
std::optional<long> counted_within(const ModalProblem& problem, mode_count::Counter& counter,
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
void restore_shift_invert(const ModalProblem& problem, Eigenpairs& pairs) {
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
Eigenpairs every_nearest(const ModalProblem& problem, Eigenpairs pairs, const PairCheck& check) {
    if (!pairs.accurate_inverse || !helpers::all_finite(pairs.values) || pairs.failed > 0)
        return pairs;
    const py::object& numpy = np();
    long n = py::len(problem.free_indices), count = py::len(pairs.values);
    // ARPACK's basis holds max(2k + 1, 20) vectors: where that is nearly the whole space it
    // misses nothing, and no deflated space would be left to search.
    long basis = std::max(2 * count + 1, 20L) + kCheckBlock * kCheckSteps;
    if (n <= basis) return pairs;
    if (pairs.mass_vectors.is_none()) pairs.mass_vectors = pairs.mass.attr("matmat")(pairs.vectors);
    std::unique_ptr<mode_count::Counter> counter;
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
// eigenvalue are any basis of its eigenspace.
constexpr double kOrthonormal = 1e-12;
constexpr double kZeroOfScale = 1e-6;

Eigenpairs m_orthonormal_modes(Eigenpairs pairs) {
    if (!helpers::all_finite(pairs.values) || py::len(pairs.values) == 0) return pairs;
    const py::object& numpy = np();
    if (pairs.mass_vectors.is_none()) pairs.mass_vectors = pairs.mass.attr("matmat")(pairs.vectors);
    py::object gram = matmul(conj_t(pairs.vectors), pairs.mass_vectors);
    py::object identity = numpy.attr("eye")(py::len(pairs.values));
    double off = py::float_(numpy.attr("max")(numpy.attr("abs")(gram - identity))).cast<double>();
    if (off <= kOrthonormal) return pairs;
    return rayleigh_ritz(pairs);
}

// The answer against its own scale, whatever the shift: a WARNING naming the pairs that fail.
// Each pair's scale is max(|lambda|, the lowest non-zero eigenvalue found). A value is zero
// (a rigid-body mode) when the search cannot tell it from zero (kResolved times its accuracy of
// the farthest distance) and it is far below the spectrum's scale ||K|| / ||M||: its scale is the
// lowest non-zero one, and there is none to judge by where every value found is such a zero.
// After a factorisation that did not solve to rounding, its WARNING has said that the modes may
// be inaccurate, and a pencil that is not Hermitian has its own.
void say_inaccurate_pairs(const ModalProblem& problem, Eigenpairs& pairs, const PairCheck& check) {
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
        verdict.failed, py::len(pairs.values), problem.params.attr("shift"), again, low, low,
        verdict.worst, check.own_margin());
}

py::tuple solve_scipy(py::object stiffness_mat, py::object mass_mat, py::object fes,
                      py::object params) {
    EigenRequest request = eigen_request(params, fes, false);
    py::object free_mask, stiffness, mass;
    core::with_context(timed("to_scipy", py::dict()), [&](py::object) {
        free_mask = free_mask_of(fes);
        stiffness = core::global("_free_dof_csr")(stiffness_mat, free_mask).attr("tocsc")();
        mass = core::global("_free_dof_csr")(mass_mat, free_mask).attr("tocsc")();
        return py::none();
    });
    py::dict info;
    info["num_modes"] = request.num_modes;
    info["eigensolver"] = "scipy";
    py::object result = core::with_context(timed("eigensolve", info), [&](py::object) {
        // shift-invert about 0: the lowest modes; the settings' shift belongs to the other path
        return core::global("eigsh")(stiffness, py::arg("k") = request.num_modes,
                                     py::arg("M") = mass, py::arg("sigma") = 0.0,
                                     py::arg("which") = "LM", py::arg("tol") = request.tolerance);
    });
    auto pair = core::unpack(result, 2);
    py::object as_operator = core::global("aslinearoperator");
    Eigenpairs pairs{pair[0], pair[1], as_operator(stiffness), as_operator(mass), py::none(),
                     py::float_(0.0), true, py::none()};
    pairs = m_orthonormal_modes(pairs);
    return ordered_modes(pairs.values, pairs.vectors, fes, np().attr("flatnonzero")(free_mask));
}

py::tuple solve_ngsolve(py::object stiffness_mat, py::object mass_mat, py::object fes,
                        py::object params) {
    EigenRequest request = eigen_request(params, fes, true);
    py::object free = fes.attr("FreeDofs")();
    ModalProblem problem{stiffness_mat, mass_mat, free,
                         np().attr("flatnonzero")(np().attr("array")(free)), element_type(fes),
                         params, request};
    py::object shift = params.attr("shift");
    py::object shifted = shifted_matrix(problem, shift);

    py::dict info;
    info["num_modes"] = request.num_modes;
    info["eigensolver"] = "ngsolve";
    Eigenpairs pairs;
    core::with_context(timed("eigensolve", info), [&](py::object) {
        PairCheck check(stiffness_mat, mass_mat, request.tolerance);
        pairs = checked_pairs(problem, eigsh_about(problem, shifted, shift), shift, check);
        pairs = m_orthonormal_modes(every_nearest(problem, std::move(pairs), check));
        say_inaccurate_pairs(problem, pairs, check);
        return py::none();
    });
    return ordered_modes(pairs.values, pairs.vectors, fes, problem.free_indices);
}

// ---------------------------------------------------------------------------------------------
// Service

py::object mass_form(py::object model, py::object fes) {
    py::object type = model.attr("formulation").attr("formulation_type");
    py::object spec = core::global("build_spec_for")(type);
    if (spec.is_none() || spec.attr("build_mass").is_none()) {
        core::global("logger").attr("error")(
            "The %r formulation has no mass form for a MODAL study", type);
        return py::none();
    }
    vantle::services::refuse_unmultipliable_values(model);
    return spec.attr("build_mass")(model, fes);
}

// The modal problem is the undamped one at omega = 0. A ROBIN law whose coefficient follows the
// frequency (an impedance wall's i omega density / Z, or a table over frequency) enters it with
// its value at 0 Hz, zero for an impedance: such walls are rigid in the modes, which one INFO line
// names, so that a room with absorbing walls does not get its rigid modes without a word.
void note_frequency_dependent_walls(py::handle model) {
    py::list regions;
    for (py::handle law : py::getattr(model, "edge_laws", py::list())) {
        py::object per_omega = py::getattr(law, "robin_coefficient_per_omega", py::none());
        py::object table = py::getattr(law, "robin_coefficient_table", py::none());
        bool follows = !table.is_none() ||
                       (!per_omega.is_none() && per_omega.not_equal(py::int_(0)));
        if (!follows || !core::py_equal(law.attr("bc_type"), core::global("ROBIN"))) continue;
        for (py::handle region : law.attr("regions")()) regions.append(region);
    }
    if (py::len(regions) == 0) return;
    core::global("logger").attr("info")(
        "The modal problem is the one at omega = 0: the walls with a frequency-dependent Robin "
        "coefficient (an impedance) on %s take its value at 0 Hz, zero for an impedance, and are "
        "rigid in the modes",
        py::str(", ").attr("join")(core::builtin("map")(core::builtin("repr"), regions)));
}

py::object solve_modes(py::object self, py::object model, py::object fes, py::object forms,
                       py::object params) {
    return core::guarded(
        [&]() -> py::object {
            py::object m = self.attr("_mass_form")(model, fes);
            if (m.is_none()) return m;
            note_frequency_dependent_walls(model);
            py::object a = forms.attr("bilinear_form");
            py::object section = core::global("parallel_section")(params.attr("num_threads"));
            core::with_context(section, [&](py::object threads) {
                py::dict info(core::global("space_info")(fes));
                info["threads"] = threads;
                core::with_context(timed("assemble", info), [&](py::object stats) {
                    a.attr("Assemble")();
                    stats.attr("update")(core::global("matrix_info")(a.attr("mat")));
                    return py::none();
                });
                py::dict mass_info;
                mass_info["threads"] = threads;
                core::with_context(timed("assemble_mass", mass_info), [&](py::object stats) {
                    m.attr("Assemble")();
                    stats.attr("update")(core::global("matrix_info")(m.attr("mat")));
                    return py::none();
                });
                return py::none();
            });
            py::object stiffness_mat = a.attr("mat"), mass_mat = m.attr("mat");
            warn_unless_hermitian(stiffness_mat, fes, "stiffness");
            warn_unless_hermitian(mass_mat, fes, "mass");

            bool scipy = core::py_equal(params.attr("eigensolver"), py::str("scipy"));
            py::object path = self.attr(scipy ? "_solve_scipy" : "_solve_ngsolve");
            auto pair = core::unpack(path(stiffness_mat, mass_mat, fes, params), 2);
            check_finite(pair[0]);
            py::list eigenvalues;
            for (py::handle value : pair[0]) eigenvalues.append(core::builtin("float")(value));
            return core::global("ModalResult")(py::arg("eigenvalues") = eigenvalues,
                                               py::arg("eigenvectors") = pair[1],
                                               py::arg("num_converged") = py::len(eigenvalues));
        },
        helpers::log_failure(core::global("logger"), "Error solving eigenproblem: %s"));
}

// The whole study counts as one: eigsh iterates in Python between its products.
py::object solve(py::object self, py::object model, py::object fes, py::object forms,
                 py::object params) {
    return core::in_study([&] { return solve_modes(self, model, fes, forms, params); });
}

}  // namespace

VANTLE_MODULE(mode_finder, m) {
    m.doc() = "Modal solve service: the modes of a model nearest a shift, on the free DOFs.";
    auto& s = state();

    m.attr("ngs") = py::module_::import("ngsolve");
    m.attr("np") = py::module_::import("numpy");
    m.attr("csr_matrix") = core::import_attr("scipy.sparse", "csr_matrix");
    py::object linalg = py::module_::import("scipy.sparse.linalg");
    s.LinearOperator = linalg.attr("LinearOperator");
    m.attr("LinearOperator") = s.LinearOperator;
    m.attr("eigsh") = linalg.attr("eigsh");
    m.attr("aslinearoperator") = linalg.attr("aslinearoperator");
    m.attr("SimDeck") = core::import_attr("vantle.models.sim_deck", "SimDeck");
    m.attr("ModalStudySettings") =
        core::import_attr("vantle.models.study_settings", "ModalStudySettings");
    m.attr("ModalResult") = core::import_attr("vantle.models.run_outcome", "ModalResult");
    m.attr("parallel_section") = core::import_attr("vantle.parallel", "parallel_section");
    core::from_import(m, "vantle.run_ledger", {"matrix_info", "space_info", "timed"});
    m.attr("AssembledForms") =
        core::import_attr("vantle.services.equation_builder", "AssembledForms");
    m.attr("build_spec_for") = core::import_attr("vantle.services.formulations", "build_spec_for");
    m.attr("DeckAuditor") = core::import_attr("vantle.services.deck_auditor", "DeckAuditor");
    m.attr("ROBIN") = core::import_attr("vantle.enums", "EdgeLawType").attr("ROBIN");

    m.attr("logger") = core::get_logger("vantle.services.mode_finder");

    m.def("_free_dof_csr", &free_dof_csr, py::arg("mat"), py::arg("free_mask"),
          "The free-DOF block of an assembled NGSolve sparse matrix as a SciPy csr_matrix; "
          "ValueError for a symmetrically stored matrix.");

    py::object free_dof_operator =
        core::Class(m, "_FreeDofOperator",
                    "A SciPy linear operator applying an NGSolve matrix or inverse to vectors of "
                    "the free DOFs (zero on the others).")
            .base(s.LinearOperator)
            .method("_matvec", &operator_matvec, py::arg("x"))
            .build();
    core::set_python_init(
        free_dof_operator,
        py::cpp_function(&operator_init, py::name("_FreeDofOperator"), py::arg("self"),
                         py::arg("mat"), py::arg("free_indices"), py::arg("dtype")),
        "An n x n operator over mat, n being the number of free_indices, with the element type "
        "numpy.dtype(dtype).");

    core::make_protocol(m, "ModeFinderProtocol", {"solve(model, fes, forms, params)"},
                        "Structural interface of a modal solve service: solve(model, fes, forms, "
                        "params) -> ModalResult | None.");

    core::Class(m, "ModeFinder",
                "Finds the modes of a model's forms. Stateless; failures are logged and give "
                "None.")
        .method("solve", &solve, core::counted(), py::arg("model"), py::arg("fes"), py::arg("forms"),
                py::arg("params"),
                py::doc("The params.num_modes eigenpairs of K phi = omega^2 M phi nearest the "
                        "shift (\"scipy\" path: nearest 0) as a ModalResult, eigenvalues "
                        "ascending, modes zero on the fixed DOFs; None when the solve fails "
                        "(logged)."))
        .staticmethod("_mass_form", &mass_form, py::arg("model"), py::arg("fes"),
                      py::doc("The formulation's unassembled mass form, or None (logged); "
                              "ValueError for a model holding a value NGSolve cannot multiply."))
        .staticmethod("_solve_scipy", &solve_scipy, py::arg("stiffness_mat"), py::arg("mass_mat"),
                      py::arg("fes"), py::arg("params"),
                      py::doc("eigsh on SciPy copies of the free-DOF blocks, factorised by "
                              "SuperLU, about 0: (eigenvalues, gridfunctions)."))
        .staticmethod("_solve_ngsolve", &solve_ngsolve, py::arg("stiffness_mat"),
                      py::arg("mass_mat"), py::arg("fes"), py::arg("params"),
                      py::doc("eigsh over NGSolve's matrices and its sparse Cholesky of "
                              "K - shift M on the free DOFs: (eigenvalues, gridfunctions)."))
        .build();
}
