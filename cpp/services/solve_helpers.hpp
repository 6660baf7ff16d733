// Helpers of the solve services.
//
// Summing two value arrays entry by entry is only a matrix sum when both matrices store their
// entries in one sparsity pattern: otherwise the sum is silently another matrix. The solvers that
// combine matrices this way check the patterns first.
#pragma once

#include <string>
#include <vector>

#include "core/interop.hpp"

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

// The guard's handler of a service: one ERROR line `message` % (the exception,), with traceback.
inline auto log_failure(py::object logger, const char* message) {
    return [logger, message](const py::error_already_set& err) {
        core::log_exception(logger, message, err, py::make_tuple(err.value()));
    };
}

}  // namespace vantle::solve
