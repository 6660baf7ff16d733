// Result records of the three study types, returned by the solve services to their caller and
// read by the result storage. They hold NGSolve grid functions and plain numbers; nothing checks
// them here: the services fill them and the result file writer checks what it stores.
#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

VANTLE_MODULE(run_outcome, m) {
    m.doc() = "Result records of static, modal and frequency-sweep studies.";

    core::Record(m, "StaticResult",
                 "The solution of a static study: gridfunction (on the model's function space) "
                 "and residual_norm, the Euclidean norm of the free rows of f - K u (a float).")
        .kw_only()
        .field_required("gridfunction")
        .field_required("residual_norm")
        .build();

    core::Record(m, "ModalResult",
                 "The modes of a modal study: eigenvalues (ascending, the squared angular "
                 "frequencies), eigenvectors (one GridFunction per eigenvalue, zero on the fixed "
                 "DOFs) and num_converged, the number of converged eigenpairs.")
        .kw_only()
        .field_required("eigenvalues")
        .field_required("eigenvectors")
        .field_required("num_converged")
        .build();

    core::Record(m, "FrequencySweepResult",
                 "The solutions of a frequency sweep: frequencies in hertz in the order solved, "
                 "and results, one StaticResult per frequency.")
        .kw_only()
        .field_required("frequencies")
        .field_required("results")
        .build();
}
