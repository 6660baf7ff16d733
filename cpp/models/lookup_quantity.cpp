// A complex-valued property tabulated at sample abscissae, with its extrapolation rule.
// The record checks nothing: the model validation and the table sampler judge its contents.
#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

constexpr const char* LISTS[] = {"x", "y_real", "y_imag"};

// The lists are always new, so a record never shares its samples with the mapping it came from.
py::object from_dict(py::object cls, py::object data) {
    py::object get = data.attr("get");
    py::object list = core::builtin("list");
    py::dict kwargs;
    for (const char* key : LISTS) kwargs[key] = list(get(key, py::list()));
    kwargs["extrapolation"] = get("extrapolation", "clamp");
    return cls(**kwargs);
}

}  // namespace

VANTLE_MODULE(lookup_quantity, m) {
    m.doc() = "Tabulated complex-valued property.";
    py::object list_of_float = core::builtin("list")[core::builtin("float")];

    m.attr("EXTRAPOLATION_MODES") = py::make_tuple("clamp", "linear", "error");

    core::Record(m, "LookupQuantity",
                 "A complex-valued property y = y_real + i*y_imag tabulated at increasing "
                 "abscissae x, with the rule for points outside [x[0], x[-1]].")
        .field_factory("x", core::builtin("list"), list_of_float)
        .field_factory("y_real", core::builtin("list"), list_of_float)
        .field_factory("y_imag", core::builtin("list"), list_of_float)
        .field("extrapolation", py::str("clamp"), core::builtin("str"))
        .method("to_dict", &core::fields_to_dict,
                py::doc("One entry per field, in field order; the lists are the record's own."))
        .classmethod("from_dict", &from_dict, py::arg("data"),
                     py::doc("A record of this class from its dictionary form, with new lists; "
                             "absent keys take the defaults, unknown keys are ignored."))
        .build();
}
