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
// then counted by the inertia of K - s M (inertia.hpp) and the missed ones searched
// for; the answer is checked against its own scale and its modes made M-orthonormal. `solve`
// reaches `_mass_form` and both paths through the instance, so a subclass replaces them; the
// names bound at load (eigsh, csr_matrix, the registry, the parallel section, the statistics
// stages, the result record, the logger) are looked up on this module at call time, as a
// module's globals would be. Only the operator's base class stays the one it was created with.
//
// The module's units, one concern each (cpp/services/mode_finder/): common.hpp (state, globals,
// free DOFs), operators.hpp (the free-DOF operator, SciPy copies), pair_check.hpp (a Hermitian
// pencil, the pairs' residuals), request.hpp (what eigsh is asked for, the modes as grid
// functions), shift_inverse.hpp (the checked factorisation of K - shift M, one solve about a
// shift, a shift moved off the spectrum), inertia.hpp (the count by PARDISO's inertia),
// completeness.hpp (every mode nearest the shift, on both paths), answer.hpp (M-orthonormal
// modes, the answer against its own scale) and paths.hpp (the two eigen-solver paths). This file
// holds the service and binds them.
#include "core/python_init.hpp"
#include "core/turn.hpp"
#include "services/mode_finder/operators.hpp"
#include "services/mode_finder/paths.hpp"
#include "services/value_guard.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace helpers = vantle::solve;

namespace vantle::services::mode_finder {
namespace {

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
}  // namespace vantle::services::mode_finder

using namespace vantle::services::mode_finder;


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
    m.attr("factorized") = linalg.attr("factorized");
    m.attr("splu") = linalg.attr("splu");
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
        .method("solve", &solve, core::counted(), py::arg("model"), py::arg("fes"),
                py::arg("forms"), py::arg("params"),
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
