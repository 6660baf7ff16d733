// Settings of one analysis run, one record per study type. Settings are what the caller passes:
// nothing is read from files or the environment, and no value is checked here (the solve
// services meet out-of-range settings).
#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

VANTLE_MODULE(study_settings, m) {
    m.doc() = "Analysis-run settings of the study types.";
    py::object StudyType = core::import_attr("vantle.enums", "StudyType");
    m.attr("StudyType") = StudyType;
    py::object str_t = core::builtin("str");
    py::object float_t = core::builtin("float");
    py::object int_t = core::builtin("int");
    py::object optional_int = core::import_attr("typing", "Optional")[int_t];
    py::str sparsecholesky("sparsecholesky");

    m.attr("EIGENSOLVERS") = py::make_tuple("ngsolve", "scipy");

    py::object base =
        core::Record(m, "StudySettings", "Base class for per-study-type analysis-run parameters.")
            .method("to_dict", &core::fields_to_dict,
                    py::doc("One entry per field, in field order, values as they stand."))
            .classmethod("from_dict", &core::fields_from_dict, py::arg("data"),
                         py::doc("A record of this class from a mapping of field values; absent "
                                 "keys take the defaults, unknown keys are ignored."))
            .build();

    py::object static_cls =
        core::Record(m, "StaticStudySettings", "One steady-state linear solve.")
            .base(base)
            .field("inverse", sparsecholesky, str_t)
            .field("num_threads", py::none(), optional_int)
            .build();

    py::object modal_cls =
        core::Record(m, "ModalStudySettings",
                     "The eigenproblem K*phi = omega^2*M*phi: the num_modes modes nearest shift.")
            .base(base)
            .field("num_modes", py::int_(6), int_t)
            .field("shift", py::float_(0.0), float_t)
            .field("tolerance", py::float_(1e-8), float_t)
            .field("eigensolver", py::str("ngsolve"), str_t)
            .field("num_threads", py::none(), optional_int)
            .build();

    py::object sweep_cls =
        core::Record(m, "FrequencySweepStudySettings",
                     "A harmonic response (K - omega**2*M)u = f at each frequency in hertz.")
            .base(base)
            .field_factory("frequencies", core::builtin("list"), core::builtin("list")[float_t])
            .field("inverse", sparsecholesky, str_t)
            .field("num_threads", py::none(), optional_int)
            .build();

    // Mutable on purpose: callers may register the settings class of a further study type.
    py::dict classes;
    classes[StudyType.attr("STATIC")] = static_cls;
    classes[StudyType.attr("MODAL")] = modal_cls;
    classes[StudyType.attr("FREQUENCY_SWEEP")] = sweep_cls;
    m.attr("_STUDY_SETTINGS_CLASS") = classes;

    // The table is the module's global at the time of the call, as a Python function would see it.
    m.def(
        "parameters_class_for",
        [](py::object study_type) -> py::object {
            return core::global("_STUDY_SETTINGS_CLASS")
                .attr("get")(study_type, core::global("StudySettings"));
        },
        py::arg("study_type"),
        "The settings record class of a study type; StudySettings for a type without one.");
}
