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
// modes solved again. `solve` reaches `_mass_form` and both paths through the instance, so a
// subclass replaces them; the names bound at load (eigsh, csr_matrix, the registry, the parallel
// section, the statistics stages, the result record, the logger) are looked up on this module at
// call time, as a module's globals would be. Only the operator's base class stays the one it was
// created with.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/ngs.hpp"
#include "core/numbers.hpp"
#include "core/python_init.hpp"
#include "core/turn.hpp"
#include "services/solve_helpers.hpp"
#include "services/value_guard.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;
namespace helpers = vantle::solve;

namespace {

struct State {
    py::object LinearOperator;
};
State& state() {
    return core::module_state<State>();
}

const py::object& np() { return helpers::numpy(); }

py::object timed(const char* stage, const py::dict& info) {
    return core::global("timed")(stage, **info);
}

py::object free_mask_of(py::handle fes) { return np().attr("array")(fes.attr("FreeDofs")()); }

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
// Krylov space span (the inverse damps the others). 1e4 and 1e-3 times the tolerance keep about
// three orders between either bound and the converged pairs of plates, shells, solids and
// cavities, and as many between it and the pairs of no problem; the floor stands for a tolerance
// of 0 (machine precision to eigsh), the cap for a loose one, below which a pair off by its own
// order still fails.
constexpr double kPairAccuracyFloor = 1e-10, kOwnMargin = 1e4, kOwnMarginCap = 1e-2,
                 kRoundingMargin = 1e-3;

// The pairs of one solve, with the free-DOF operators of K and M it made.
struct Eigenpairs {
    py::object values, vectors, stiffness, mass;
    bool accurate_inverse = true;  // its factorisation solved to rounding
};

struct PairVerdict {
    size_t failed = 0;
    double worst = 0.0;  // the largest relative residual among the failed pairs
};

class PairCheck {
public:
    PairCheck(const py::object& stiffness_mat, const py::object& mass_mat,
              const py::object& tolerance)
        : stiffness_norm_(helpers::values_norm(stiffness_mat)),
          mass_norm_(helpers::values_norm(mass_mat)) {
        double accuracy = std::max(py::float_(tolerance).cast<double>(), kPairAccuracyFloor);
        own_margin_ = std::min(kOwnMargin * accuracy, kOwnMarginCap);
        rounding_margin_ = kRoundingMargin * accuracy;
    }

    double own_margin() const { return own_margin_; }
    double stiffness_norm() const { return stiffness_norm_; }
    double mass_norm() const { return mass_norm_; }

    PairVerdict operator()(const Eigenpairs& pairs) const {
        PairVerdict verdict;
        py::object all_rows = py::slice(py::none(), py::none(), py::none());
        size_t count = py::len(pairs.values);
        for (size_t i = 0; i < count; ++i) {
            py::object x = pairs.vectors[py::make_tuple(all_rows, py::int_(i))];
            py::object lambda = pairs.values[py::int_(i)];
            py::object kx = pairs.stiffness.attr("matvec")(x);
            py::object mx = pairs.mass.attr("matvec")(x);
            double eigenvalue = std::fabs(py::float_(lambda).cast<double>());
            double residual = helpers::scaled_norm(kx - mx * lambda);
            double own = helpers::scaled_norm(kx) + eigenvalue * helpers::scaled_norm(mx);
            double matrices =
                (stiffness_norm_ + eigenvalue * mass_norm_) * helpers::scaled_norm(x);
            // Written so that a NaN fails.
            if (residual <= own_margin_ * own + rounding_margin_ * matrices) continue;
            ++verdict.failed;
            double relative = own > 0.0 ? residual / own : INFINITY;
            if (!(relative <= verdict.worst)) verdict.worst = relative;
        }
        return verdict;
    }

private:
    double stiffness_norm_, mass_norm_, own_margin_ = 0.0, rounding_margin_ = 0.0;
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
// refused first; a count out of range is eigsh's own to refuse.
struct EigenRequest {
    py::object num_modes, tolerance;
};

EigenRequest eigen_request(py::handle params) {
    py::object num_modes = params.attr("num_modes");
    if (!core::is_integer(num_modes))
        core::raise(PyExc_ValueError,
                    py::str("num_modes must be an integer, got ") + core::shown(num_modes));
    py::object tolerance = params.attr("tolerance");
    if (!core::is_finite_real(tolerance))
        core::raise(PyExc_ValueError, py::str("tolerance must be a finite real number, got ") +
                                          core::shown(tolerance));
    return {num_modes, tolerance};
}

py::tuple solve_scipy(py::object stiffness_mat, py::object mass_mat, py::object fes,
                      py::object params) {
    EigenRequest request = eigen_request(params);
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
    return ordered_modes(pair[0], pair[1], fes, np().attr("flatnonzero")(free_mask));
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
    return {pair[0], pair[1], stiffness, mass, inverse.accurate};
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
// solve about the shift moved off the spectrum; a WARNING when those fail too. Pairs that fail
// after a factorisation solving to rounding tell a K - shift M singular to rounding: the shift
// sits on the spectrum. After a factorisation that does not, its WARNING has said that the modes
// may be inaccurate, and a shift that sits on no eigenvalue is not moved. Pairs with values that
// are not finite are check_finite's to refuse.
Eigenpairs checked_pairs(const ModalProblem& problem, Eigenpairs pairs,
                         const py::object& shift) {
    if (!pairs.accurate_inverse || !helpers::all_finite(pairs.values)) return pairs;
    PairCheck check(problem.stiffness_mat, problem.mass_mat, problem.request.tolerance);
    PairVerdict verdict = check(pairs);
    if (verdict.failed == 0) return pairs;
    // A pencil that is not Hermitian has no pairs of this kind for eigsh to find; solve says so.
    if (!is_hermitian(problem.stiffness_mat, problem.free) ||
        !is_hermitian(problem.mass_mat, problem.free))
        return pairs;
    py::object logger = core::global("logger");
    py::object moved = moved_shift(problem, shift, check);
    py::str again("");
    if (!moved.is_none()) {
        logger.attr("debug")(
            "%d of the %d eigenpairs found about the shift %r do not satisfy K x = lambda M x: "
            "the shift sits on the spectrum; solving again about %r",
            verdict.failed, py::len(pairs.values), shift, moved);
        pairs = eigsh_about(problem, shifted_matrix(problem, moved), moved);
        if (!pairs.accurate_inverse || !helpers::all_finite(pairs.values)) return pairs;
        verdict = check(pairs);
        if (verdict.failed == 0) return pairs;
        again = py::str(", and again about {!r},").format(moved);
    }
    logger.attr("warning")(
        "%d of the %d eigenpairs found about the shift %r%s do not satisfy K x = lambda M x: "
        "the largest relative residual ||K x - lambda M x|| / (||K x|| + |lambda| ||M x||) is "
        "%.3g, above %.3g; the modes may be inaccurate",
        verdict.failed, py::len(pairs.values), shift, again, verdict.worst, check.own_margin());
    return pairs;
}

py::tuple solve_ngsolve(py::object stiffness_mat, py::object mass_mat, py::object fes,
                        py::object params) {
    EigenRequest request = eigen_request(params);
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
        pairs = checked_pairs(problem, eigsh_about(problem, shifted, shift), shift);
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

py::object solve_modes(py::object self, py::object model, py::object fes, py::object forms,
                       py::object params) {
    return core::guarded(
        [&]() -> py::object {
            py::object m = self.attr("_mass_form")(model, fes);
            if (m.is_none()) return m;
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
