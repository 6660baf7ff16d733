// Form records handed from the weak-form builders to the equation builder and the solve services.
//
// They hold unassembled NGSolve forms; the solve services assemble them. The Dirichlet lift is set
// afterwards by the equation builder, through a copy with that one field replaced
// (`dataclasses.replace`).
#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

VANTLE_MODULE(operator_sets, m) {
    m.doc() = "Unassembled form records of static and frequency-sweep problems.";

    core::Record(m, "AssembledForms",
                 "The forms of a static problem: bilinear_form and linear_form (unassembled), and "
                 "the Dirichlet lift, a GridFunction holding the prescribed values on the fixed "
                 "DOFs, or None.")
        .kw_only()
        .field_required("bilinear_form")
        .field_required("linear_form")
        .field("dirichlet_lift", py::none())
        .build();

    core::Record(m, "FrequencySweepForms",
                 "The forms of a harmonic problem. At angular frequency omega the operator is "
                 "constant_bilinear_form plus, for each SweepTerm of terms, its form times "
                 "coefficient_fn(omega); every form assembles to the sparsity pattern of the "
                 "constant form. The load is linear_form plus, for each SweepTerm of "
                 "load_terms (a LinearForm with its weight), its vector times coefficient_fn(omega); "
                 "dirichlet_lift as for AssembledForms.")
        .kw_only()
        .field_required("constant_bilinear_form")
        .field_required("terms")
        .field_required("linear_form")
        .field("dirichlet_lift", py::none())
        // Frequency-weighted loads (a vibrating surface, a point source); empty for the loads
        // that do not depend on the frequency.
        .field_factory("load_terms", core::builtin("list"))
        .build();

    core::Record(m, "SweepTerm",
                 "One frequency-weighted part of a harmonic operator or load: a "
                 "frequency-independent BilinearForm (or LinearForm, in load_terms) and "
                 "coefficient_fn(omega), its scalar weight at the angular frequency omega in "
                 "rad/s.")
        .kw_only()
        .field_required("form")
        .field_required("coefficient_fn")
        .build();
}
