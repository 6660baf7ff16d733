// The two eigen-solver paths: SciPy's copies factorised by SuperLU, or NGSolve's matrices with
// its own factorisation of K - shift M.
#pragma once

#include "services/mode_finder/answer.hpp"

namespace vantle::services::mode_finder {

// What both paths do with the pairs of their first search: vectors that repeat others replaced,
// every mode nearest the shift, made by Rayleigh-Ritz on their span (values that are their
// vectors' own, M-orthonormal modes), and checked against its own scale; a WARNING where fewer
// independent modes than asked are left.
inline Eigenpairs completed(const ModalProblem& problem, Eigenpairs pairs,
                            const PairCheck& check) {
    long asked = py::len(pairs.values);
    pairs = independent_pairs(problem, std::move(pairs), check);
    pairs = agreeing_modes(every_nearest(problem, std::move(pairs), check));
    say_inaccurate_pairs(problem, pairs, check);
    long left = py::len(pairs.values);
    if (left < asked)
        core::global("logger").attr("warning")(
            "Only %d independent modes of the %d asked for were found about the shift %r: the "
            "eigen-solver returned vectors that repeat others, and a search with the rest "
            "projected out did not make up for them",
            left, asked, problem.shift);
    return pairs;
}

// The solve of SuperLU's factorisation of `shifted` (K - shift M on the free DOFs, CSC) in its
// symmetric mode: diagonal pivots and an ordering of A + A^T keep the inverse of a Hermitian
// matrix Hermitian to rounding, as a Cholesky factorisation does. The partial pivoting of its
// default mode does not, and about a shift on the spectrum (0, for a model free to move) the
// rounding of that inverse moved the eigenvalues eigsh finds far from the shift by up to 6e-6,
// whatever the tolerance (a free shell, 60 starts at 1e-13; 3e-10 in symmetric mode, with a third
// of the fill). Where diagonal pivots fail (a matrix that needs others) or leave a backward error
// above the limit on a random right-hand side, the factorisation eigsh would make: SuperLU's
// default mode, or UMFPACK where scikit-umfpack is installed.
inline py::object superlu_solve(const ModalProblem& problem, const py::object& shifted) {
    const py::object& numpy = np();
    py::object norm = numpy.attr("linalg").attr("norm");
    try {
        py::dict options;
        options["SymmetricMode"] = true;
        py::object solve = core::global("splu")(shifted, py::arg("permc_spec") = "MMD_AT_PLUS_A",
                                                py::arg("diag_pivot_thresh") = 0.0,
                                                py::arg("options") = options)
                               .attr("solve");
        py::object b = random_values(problem, shifted.attr("shape")[py::int_(0)], 0);
        py::object x = solve(b);
        double error = helpers::backward_error(
            py::float_(norm(b - shifted.attr("dot")(x))).cast<double>(),
            py::float_(norm(shifted.attr("data"))).cast<double>(),
            py::float_(norm(x)).cast<double>(), py::float_(norm(b)).cast<double>());
        if (error <= helpers::BACKWARD_ERROR_LIMIT) return solve;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_RuntimeError)) throw;  // a zero pivot on the diagonal
    }
    return core::global("factorized")(shifted);
}

// The "scipy" path's shift-inverted operator: SciPy's factorisation of its copies.
inline InverseAbout scipy_inverse_about(const py::object& stiffness, const py::object& mass) {
    return [stiffness, mass](const ModalProblem& problem, const py::object& shift) {
        py::object shifted = stiffness;
        if (shift.not_equal(py::float_(0.0))) shifted = (stiffness - mass * shift).attr("tocsc")();
        py::object solve = superlu_solve(problem, shifted);
        py::object n = py::int_(py::len(problem.free_indices));
        return core::global("LinearOperator")(py::arg("shape") = py::make_tuple(n, n),
                                              py::arg("matvec") = solve,
                                              py::arg("dtype") = np().attr("dtype")(problem.dtype));
    };
}

inline py::tuple solve_scipy(py::object stiffness_mat, py::object mass_mat, py::object fes,
                             py::object params) {
    EigenRequest request = eigen_request(params, fes, false);
    py::object free_mask, stiffness, mass;
    core::with_context(timed("to_scipy", py::dict()), [&](py::object) {
        free_mask = free_mask_of(fes);
        stiffness = core::global("_free_dof_csr")(stiffness_mat, free_mask).attr("tocsc")();
        mass = core::global("_free_dof_csr")(mass_mat, free_mask).attr("tocsc")();
        return py::none();
    });
    // shift-invert about 0: the lowest modes; the settings' shift belongs to the other path
    py::object about = py::float_(0.0);
    ModalProblem problem{stiffness_mat, mass_mat, fes.attr("FreeDofs")(),
                         np().attr("flatnonzero")(free_mask), element_type(fes), params, request,
                         about, scipy_inverse_about(stiffness, mass)};
    py::dict info;
    info["num_modes"] = request.num_modes;
    info["eigensolver"] = "scipy";
    Eigenpairs pairs;
    core::with_context(timed("eigensolve", info), [&](py::object) {
        py::object shift_invert = problem.inverse_about(problem, about);
        auto [values, vectors] = pencil_eigsh(problem, stiffness, mass, about, shift_invert,
                                              py::int_(request.num_modes));
        py::object as_operator = core::global("aslinearoperator");
        pairs = Eigenpairs{values, vectors, as_operator(stiffness), as_operator(mass),
                           shift_invert, about, true, py::none()};
        PairCheck check(stiffness_mat, mass_mat, request.tolerance);
        pairs.failed = check(pairs).failed;
        pairs = completed(problem, std::move(pairs), check);
        return py::none();
    });
    return ordered_modes(pairs.values, pairs.vectors, fes, problem.free_indices);
}

inline py::tuple solve_ngsolve(py::object stiffness_mat, py::object mass_mat, py::object fes,
                               py::object params) {
    EigenRequest request = eigen_request(params, fes, true);
    py::object free = fes.attr("FreeDofs")();
    ModalProblem problem{stiffness_mat,
                         mass_mat,
                         free,
                         np().attr("flatnonzero")(np().attr("array")(free)),
                         element_type(fes),
                         params,
                         request,
                         plain_number(params.attr("shift")),
                         ngsolve_inverse_about};
    // K and M on two patterns are refused before any solve.
    shifted_matrix(problem, problem.shift);

    py::dict info;
    info["num_modes"] = request.num_modes;
    info["eigensolver"] = "ngsolve";
    Eigenpairs pairs;
    core::with_context(timed("eigensolve", info), [&](py::object) {
        PairCheck check(stiffness_mat, mass_mat, request.tolerance);
        pairs = checked_pairs(problem, eigsh_about(problem, problem.shift), check);
        pairs = completed(problem, std::move(pairs), check);
        return py::none();
    });
    return ordered_modes(pairs.values, pairs.vectors, fes, problem.free_indices);
}

}  // namespace vantle::services::mode_finder
