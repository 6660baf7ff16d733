// Helpers of the solve services.
//
// A direct solve is checked by its backward error ||f - K u|| / (||K|| ||u|| + ||f||) on the free
// rows: a stable factorisation keeps it near rounding however ill-conditioned K is, while an LDL^T
// without pivoting (NGSolve's sparsecholesky) can leave it far above on an indefinite matrix, when
// a pivot comes out near zero. ||K|| is the Frobenius norm of the stored values, at most a small
// factor above the 2-norm's scale and cheap to take once per matrix.
//
// Summing two value arrays entry by entry is only a matrix sum when both matrices store their
// entries in one sparsity pattern: otherwise the sum is silently another matrix. The solvers that
// combine matrices this way check the patterns first.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/interop.hpp"

#include <pybind11/numpy.h>

namespace vantle::solve {

namespace py = pybind11;

inline const py::object& numpy() {
    return VANTLE_CACHED(py::object(py::module_::import("numpy")));
}

// The first difference between the sparsity patterns of two sparse matrices, or "" when they
// agree. Sizes and entry counts come first; the row starts and column indices are compared as
// NumPy views of the matrices' own arrays, without copies.
inline std::string pattern_difference(py::handle reference, py::handle other) {
    for (const char* size : {"height", "width", "nze"}) {
        py::object a = reference.attr(size), b = other.attr(size);
        if (!a.equal(b))
            return std::string(size) + " " + py::str(b).cast<std::string>() + " instead of " +
                   py::str(a).cast<std::string>();
    }
    py::tuple ref_csr = reference.attr("CSR")(), other_csr = other.attr("CSR")();
    const py::object& np = numpy();
    py::object equal = np.attr("array_equal");
    if (!core::truthy(equal(np.attr("asarray")(ref_csr[2]), np.attr("asarray")(other_csr[2]))))
        return "other row lengths";
    if (!core::truthy(equal(np.attr("asarray")(ref_csr[1]), np.attr("asarray")(other_csr[1]))))
        return "other column indices";
    return {};
}

// The weight of a term summed into a real or complex matrix or vector: a real one takes real
// weights only, since NGSolve would drop the imaginary part of a complex weight without a word (or
// worse, for a vector) and the sum would be another problem. `what` names the term in the error.
inline py::object weight_for(py::handle coefficient, bool complex_target, const std::string& what) {
    py::object value = core::builtin("complex")(coefficient);
    if (complex_target) return value;
    py::object imag = value.attr("imag");
    if (!imag.equal(py::float_(0.0)))
        throw py::value_error(what + " has the complex coefficient " +
                              py::repr(coefficient).cast<std::string>() +
                              " but the function space is real; the space must be complex "
                              "(is_complex=True) for complex coefficients");
    return value.attr("real");
}

// Raises ValueError when `other` (described by `what`) does not share the pattern of `reference`.
inline void require_same_pattern(py::handle reference, py::handle other, const std::string& what,
                                 const std::string& reference_name) {
    std::string difference = pattern_difference(reference, other);
    if (difference.empty()) return;
    throw py::value_error(what + " does not have the sparsity pattern of " + reference_name + " (" +
                          difference + "); matrices summed entry by entry must share one pattern");
}

// The sparse direct inverses NGSolve offers, "" (or None) being its default. A name it does not
// offer is refused here: NGSolve would keep it as the matrix's inverse type even though it fails.
// So is anything but a name (text or bytes): NGSolve calls it to make the inverse, and the matrix
// keeps it, so that a later inverse of it ends the process.
inline void require_offered_inverse(py::handle name) {
    if (name.is_none()) return;
    bool text = py::isinstance<py::str>(name) || py::isinstance<py::bytes>(name);
    if (text && name.cast<std::string>().empty()) return;
    // Sorted: NGSolve gives them in no fixed order.
    py::list offered = core::builtin("sorted")(
        py::module_::import("ngsolve").attr("la").attr("GetAvailableSolvers")());
    if (text)
        for (py::handle offer : offered)
            if (offer.cast<std::string>() == name.cast<std::string>()) return;
    throw py::value_error("the inverse " + py::repr(name).cast<std::string>() +
                          " is not one NGSolve offers; offered: " +
                          py::str(", ").attr("join")(offered).cast<std::string>() +
                          " (or \"\" for NGSolve's default)");
}

// The inverse of `mat` on `freedofs` by the inverse `name`. NGSolve's Inverse also sets the
// matrix's inverse type, which later inverses of it without a name (the host's among them) would
// use: the matrix keeps the type it had, whether the factorisation succeeds or fails.
inline py::object inverse_keeping_type(py::handle mat, py::handle freedofs, py::handle name) {
    require_offered_inverse(name);
    if (!py::hasattr(mat, "GetInverseType"))
        return mat.attr("Inverse")(freedofs, py::arg("inverse") = name);
    py::object previous = mat.attr("GetInverseType")();
    py::object inverse;
    try {
        inverse = mat.attr("Inverse")(freedofs, py::arg("inverse") = name);
    } catch (...) {
        mat.attr("SetInverseType")(previous);
        throw;
    }
    mat.attr("SetInverseType")(previous);
    return inverse;
}

// Above this backward error a solve has not solved its system to rounding, and is refined or
// solved again by a pivoting factorisation (docs/performance.md has the measurements).
constexpr double BACKWARD_ERROR_LIMIT = 1e-12;

// A NumPy view of a sparse matrix's stored values.
inline py::object matrix_values(py::handle mat) {
    return mat.attr("AsVector")().attr("FV")().attr("NumPy")();
}

// The 2-norm of an array's values (a NumPy view of a vector or of a matrix's values, real or
// complex), scaled by the largest magnitude as LAPACK's nrm2 is: values whose squares no float
// holds (above about 1e154, below 1e-154: a modulus of 1e300 gives both) keep a norm a float
// holds, where a plain sum of squares gives inf or 0 and the host's overflow warning. NaN for
// an array holding NaN, inf for one holding an infinity.
inline double scaled_norm(py::handle values) {
    py::object array = numpy().attr("ascontiguousarray")(values);
    if (core::truthy(numpy().attr("iscomplexobj")(array)))
        array = array.attr("astype")("complex128", py::arg("copy") = false).attr("view")("float64");
    auto real = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
    if (!real) throw py::error_already_set();
    const double* x = real.data();
    const py::ssize_t n = real.size();
    double largest = 0.0;
    for (py::ssize_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) return NAN;
        largest = std::max(largest, std::fabs(x[i]));
    }
    if (largest == 0.0 || std::isinf(largest)) return largest;
    double sum = 0.0;
    for (py::ssize_t i = 0; i < n; ++i) {
        double t = x[i] / largest;
        sum += t * t;
    }
    return largest * std::sqrt(sum);
}

// The 2-norm of an NGSolve vector, scaled (scaled_norm).
inline double vector_norm(py::handle vec) {
    return scaled_norm(vec.attr("FV")().attr("NumPy")());
}

// The Frobenius norm of a sparse matrix's stored values, scaled (scaled_norm).
inline double values_norm(py::handle mat) { return scaled_norm(matrix_values(mat)); }

// Whether every value of an array (a NumPy view of a vector or a matrix's values) is finite.
inline bool all_finite(py::handle values) {
    return core::truthy(numpy().attr("all")(numpy().attr("isfinite")(values)));
}

// Whether a matrix holds values with a non-zero imaginary part: a lossy model's (an impedance, a
// damping), which is not singular at its natural frequencies as an undamped one is.
inline bool has_imaginary_values(py::handle mat) {
    if (!core::truthy(mat.attr("is_complex"))) return false;
    py::object values = numpy().attr("asarray")(matrix_values(mat));
    return core::truthy(numpy().attr("any")(values.attr("imag")));
}

// The backward error of a solution from its residual norm, ||K||, ||u|| and ||f||; 0 for the
// zero system, infinite when the residual is not finite.
inline double backward_error(double residual, double matrix, double solution, double load) {
    if (!std::isfinite(residual)) return INFINITY;
    double scale = matrix * solution + load;
    return scale > 0.0 ? residual / scale : (residual > 0.0 ? INFINITY : 0.0);
}

// The pivoting factorisation to solve with again when `used` left a large backward error:
// umfpack (an LU with partial pivoting), else pardiso, whichever NGSolve offers and `used` is
// not; None when there is none.
inline py::object pivoting_inverse(py::handle used) {
    py::object offered = py::module_::import("ngsolve").attr("la").attr("GetAvailableSolvers")();
    for (const char* name : {"umfpack", "pardiso"}) {
        py::str candidate(name);
        if (candidate.equal(used)) continue;
        if (offered.contains(candidate)) return candidate;
    }
    return py::none();
}

// The guard's handler of a service: one ERROR line `message` % (the exception,), with traceback.
inline auto log_failure(py::object logger, const char* message) {
    return [logger, message](const py::error_already_set& err) {
        core::log_exception(logger, message, err, py::make_tuple(err.value()));
    };
}

}  // namespace vantle::solve
