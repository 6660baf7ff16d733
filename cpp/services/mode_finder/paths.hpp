// The two eigen-solver paths: SciPy's copies factorised by SuperLU, or NGSolve's matrices with
// its own factorisation of K - shift M.
#pragma once

#include "services/mode_finder/answer.hpp"

namespace vantle::services::mode_finder {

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

inline py::tuple solve_ngsolve(py::object stiffness_mat, py::object mass_mat, py::object fes,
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

}  // namespace vantle::services::mode_finder
