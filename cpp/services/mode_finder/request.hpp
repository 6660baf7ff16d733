// What eigsh is asked for, and the modes it gives as grid functions.
#pragma once

#include "core/ngs.hpp"
#include "core/numbers.hpp"
#include "services/mode_finder/common.hpp"

namespace vantle::services::mode_finder {

// Eigen paths

// Ascending eigenvalues, and one grid function per eigenvalue, zero on the fixed DOFs.
inline py::tuple ordered_modes(py::object eigenvalues, py::object eigenvectors, py::object fes,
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

inline EigenRequest eigen_request(py::handle params, py::handle fes, bool about_shift) {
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


}  // namespace vantle::services::mode_finder
