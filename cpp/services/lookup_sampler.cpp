// Evaluation of tabulated complex properties: real and imaginary samples interpolated linearly
// and separately, with the table's own rule outside the tabulated range.
#include "core/interop.hpp"

#include <optional>

namespace py = pybind11;
namespace core = vantle::core;

namespace {

struct State {
    py::object numpy;
};
State& state() {
    return core::module_state<State>();
}

// A one-sample table is a constant: linear interpolation needs two points, and interp1d would
// otherwise give NaN or refuse every query but the sample's own abscissa. Its range is that one
// abscissa, so under "error" every other query is refused as interp1d refuses one outside its
// range.
void check_in_range(py::handle query, double abscissa) {
    auto& np = state().numpy;
    py::object values =
        np.attr("asarray")(query, py::arg("dtype") = np.attr("float64")).attr("ravel")();
    py::object outside = np.attr("logical_or")(values.attr("__lt__")(abscissa),
                                               values.attr("__gt__")(abscissa));
    if (!core::truthy(outside.attr("any")())) return;
    py::object first = values[np.attr("argmax")(outside)];
    bool below = first.cast<double>() < abscissa;
    throw py::value_error(py::str("A value ({}) in x_new is {} the interpolation range's {} value "
                                  "({}).")
                              .format(first, below ? "below" : "above",
                                      below ? "minimum" : "maximum", abscissa)
                              .cast<std::string>());
}

py::object constant_interpolant(py::object value, std::optional<double> only_at) {
    py::object sample = core::builtin("float")(value);
    return py::cpp_function(
        [sample, only_at](py::object query) {
            auto& np = state().numpy;
            if (only_at) check_in_range(query, *only_at);
            return np.attr("full")(np.attr("shape")(query), sample,
                                   py::arg("dtype") = np.attr("float64"));
        },
        py::name("constant"), py::arg("x_new"));
}

py::object build_interpolant(py::object x, py::object y, py::object extrapolation) {
    bool refuse_outside = core::py_equal(extrapolation, py::str("error"));
    if (py::len(x) == 1 && py::len(y) == 1) {
        std::optional<double> only_at;
        if (refuse_outside) only_at = x[py::int_(0)].cast<double>();
        return constant_interpolant(y[py::int_(0)], only_at);
    }
    py::object interp1d = core::global("interp1d");
    if (refuse_outside)
        return interp1d(x, y, py::arg("kind") = "linear", py::arg("bounds_error") = true);
    if (core::py_equal(extrapolation, py::str("linear")))
        return interp1d(x, y, py::arg("kind") = "linear", py::arg("bounds_error") = false,
                        py::arg("fill_value") = "extrapolate");
    py::object first = y[py::int_(0)];
    py::object last = y[py::int_(-1)];
    return interp1d(x, y, py::arg("kind") = "linear", py::arg("bounds_error") = false,
                    py::arg("fill_value") = py::make_tuple(first, last));
}

// Interpolation sorts the abscissae while clamping reads the stored ends, and NaN or infinite
// entries spread silently into the values: such a table has no meaningful value anywhere.
void check_table(py::handle x, py::handle y_real, py::handle y_imag) {
    auto& np = state().numpy;
    bool finite = core::truthy(np.attr("all")(np.attr("isfinite")(x)));
    bool increasing = py::len(x) < 2 || core::truthy(np.attr("all")(np.attr("diff")(x).attr("__gt__")(0)));
    if (!finite || !increasing)
        throw py::value_error("Lookup table abscissae must be finite and strictly increasing, got " +
                              py::repr(x.attr("tolist")()).cast<std::string>());
    for (py::handle y : {y_real, y_imag}) {
        if (!core::truthy(np.attr("all")(np.attr("isfinite")(y))))
            throw py::value_error("Lookup table samples must be finite numbers, got " +
                                  py::repr(y.attr("tolist")()).cast<std::string>());
    }
}

py::list evaluate_many(py::object table, py::object x_query) {
    auto& s = state();
    py::object mode = table.attr("extrapolation");
    py::object modes = core::global("EXTRAPOLATION_MODES");
    if (!core::contains(modes, mode)) {
        throw py::value_error("Unknown extrapolation mode " + py::repr(mode).cast<std::string>() +
                              ", expected one of " + py::str(modes).cast<std::string>());
    }
    py::object float64 = s.numpy.attr("float64");
    py::object x = s.numpy.attr("asarray")(table.attr("x"), py::arg("dtype") = float64);
    py::object y_real = s.numpy.attr("asarray")(table.attr("y_real"), py::arg("dtype") = float64);
    py::object y_imag = s.numpy.attr("asarray")(table.attr("y_imag"), py::arg("dtype") = float64);
    check_table(x, y_real, y_imag);
    py::object query = s.numpy.attr("asarray")(x_query, py::arg("dtype") = float64);
    py::object build = core::global("_build_interpolant");
    py::object real = build(x, y_real, mode)(query);
    py::object imag = build(x, y_imag, mode)(query);
    // Filled part by part: re + 1j*im would turn an infinite imaginary part into a NaN real one.
    py::object values = s.numpy.attr("empty")(s.numpy.attr("shape")(real),
                                              py::arg("dtype") = s.numpy.attr("complex128"));
    values.attr("real") = real;
    values.attr("imag") = imag;
    return values.attr("tolist")();
}

// SciPy's interpolation is costly to import in a fresh process (its cost is measured in
// docs/performance.md), and only a table needs it: `interp1d` is bound on the module at its
// first reading (a module `__getattr__`, as a Python module may have), and from then on it is an
// ordinary module global that a host or a test may replace.
py::object lazy_global(py::module_ module, py::str name) {
    if (!name.equal(py::str("interp1d")))
        core::raise(PyExc_AttributeError,
                    py::str("module {!r} has no attribute {!r}").format(module.attr("__name__"), name));
    py::object interp1d = core::import_attr("scipy.interpolate", "interp1d");
    module.attr("interp1d") = interp1d;
    return interp1d;
}

py::object evaluate(py::object table, py::object x_query) {
    py::list query;
    query.append(x_query);
    py::object values = core::global("LookupSampler").attr("evaluate_many")(table, query);
    return values[py::int_(0)];
}

}  // namespace

VANTLE_MODULE(lookup_sampler, m) {
    m.doc() = "Linear interpolation of tabulated complex properties (LookupQuantity).";
    auto& s = state();
    py::object lookup_quantity = py::module_::import("vantle.models.lookup_quantity");
    s.numpy = py::module_::import("numpy");
    m.attr("LookupQuantity") = lookup_quantity.attr("LookupQuantity");
    m.attr("EXTRAPOLATION_MODES") = lookup_quantity.attr("EXTRAPOLATION_MODES");
    m.attr("logger") = core::get_logger("vantle.services.lookup_sampler");

    m.def(
        "__getattr__", [m](py::str name) { return lazy_global(m, name); }, py::arg("name"),
        "Binds interp1d (scipy.interpolate's) on the module at its first reading.");
    m.def("_build_interpolant", &build_interpolant, py::arg("x"), py::arg("y"),
          py::arg("extrapolation"),
          "Linear interpolant of the samples y at the abscissae x under an extrapolation mode.");

    core::Class(m, "LookupSampler",
                    "Evaluates a LookupQuantity at query points (stateless; nothing is cached).")
            .staticmethod("evaluate", &evaluate, py::arg("table"), py::arg("x_query"),
                          py::doc("The table's complex value at one point."))
            .staticmethod("evaluate_many", &evaluate_many, py::arg("table"), py::arg("x_query"),
                          py::doc("The table's complex values at a sequence of points, in query "
                                  "order."))
            .build();
}
