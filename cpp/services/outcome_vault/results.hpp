// Result records and what they are stored as.
#pragma once

#include <cmath>
#include <limits>

#include "services/outcome_vault/common.hpp"

namespace vantle::services::outcome_vault {

enum class Kind { Static, Modal, Sweep };

// What a result is stored as: a static result, a modal one, or else a sweep (whose class
// `_result_type` has vouched for).
inline Kind result_kind(py::handle result) {
    if (core::is_instance(result, core::global("StaticResult"))) return Kind::Static;
    if (core::is_instance(result, core::global("ModalResult"))) return Kind::Modal;
    return Kind::Sweep;
}

// What a stored "result_type" is read as: compared with STATIC, then MODAL, else a sweep.
inline Kind stored_kind(py::handle type) {
    py::object StudyType = core::global("StudyType");
    if (type.equal(StudyType.attr("STATIC"))) return Kind::Static;
    if (type.equal(StudyType.attr("MODAL"))) return Kind::Modal;
    return Kind::Sweep;
}

inline py::object result_type(py::object result) {
    static const char* members[] = {"STATIC", "MODAL", "FREQUENCY_SWEEP"};
    Kind kind = result_kind(result);
    if (kind == Kind::Sweep && !core::is_instance(result, core::global("FrequencySweepResult")))
        fail(PyExc_TypeError,
             format("Unsupported result type {}", py::type::of(result).attr("__name__")));
    return core::global("StudyType").attr(members[int(kind)]);
}

inline py::list gridfunctions(py::object result) {
    if (core::is_instance(result, core::global("StaticResult")))
        return py::list(py::make_tuple(result.attr("gridfunction")));
    if (core::is_instance(result, core::global("ModalResult")))
        return core::builtin("list")(result.attr("eigenvectors"));
    py::list out;
    for (py::handle point : result.attr("results")) out.append(point.attr("gridfunction"));
    return out;
}

// A plain float, also of a NumPy scalar (which `py::float_` would keep as it is).
inline py::float_ real(py::handle value) {
    return py::float_(py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>());
}

inline py::float_ norm_or_nan(py::object value) {
    if (value.is_none()) return py::float_(std::numeric_limits<double>::quiet_NaN());
    return real(value);
}

inline py::object nan_to_none(py::object value) {
    py::float_ number = real(value);
    if (std::isnan(number.cast<double>())) return py::none();
    return number;
}

}  // namespace vantle::services::outcome_vault
