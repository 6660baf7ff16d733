// The free-DOF blocks of NGSolve's matrices as SciPy sees them: a linear operator over NGSolve's
// own matrices (the default path), or copies (the "scipy" path).
#pragma once

#include <string>

#include "core/turn.hpp"
#include "services/mode_finder/common.hpp"

namespace vantle::services::mode_finder {

// Free-DOF operator

inline py::object operator_init(py::object self, py::object mat, py::object free_indices,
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
inline py::object operator_matvec(py::object self, py::object x) {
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

inline py::object free_dof_csr(py::object mat, py::object free_mask) {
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

}  // namespace vantle::services::mode_finder
