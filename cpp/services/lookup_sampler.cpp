// Evaluation of tabulated complex properties: real and imaginary samples interpolated linearly
// and separately, with the table's own rule outside the tabulated range.
#include "core/interop.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace py = pybind11;
namespace core = vantle::core;

namespace {

struct State {
    py::object numpy, deepcopy;
};
State& state() {
    return core::module_state<State>();
}

// interp1d's refusal of a query outside the range under "error".
[[noreturn]] void refuse_outside(py::handle value, bool below, double bound) {
    throw py::value_error(py::str("A value ({}) in x_new is {} the interpolation range's {} value "
                                  "({}).")
                              .format(value, below ? "below" : "above",
                                      below ? "minimum" : "maximum", bound)
                              .cast<std::string>());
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
    refuse_outside(first, first.cast<double>() < abscissa, abscissa);
}

py::object constant_interpolant(py::object value, std::optional<double> only_at) {
    py::object sample = core::builtin("float")(value);
    py::object constant = py::cpp_function(
        [sample, only_at](py::object query) {
            auto& np = state().numpy;
            if (only_at) check_in_range(query, *only_at);
            return np.attr("full")(np.attr("shape")(query), sample,
                                   py::arg("dtype") = np.attr("float64"));
        },
        py::name("constant"), py::arg("x_new"));
    core::count_calls(constant);  // made at call time, out of reach of the module's count
    return constant;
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

// The table's extrapolation mode, refused unless it is one of the module's modes.
py::object checked_mode(py::handle table) {
    py::object mode = table.attr("extrapolation");
    py::object modes = core::global("EXTRAPOLATION_MODES");
    if (!core::contains(modes, mode)) {
        throw py::value_error("Unknown extrapolation mode " + py::repr(mode).cast<std::string>() +
                              ", expected one of " + py::str(modes).cast<std::string>());
    }
    return mode;
}

// The table's three columns as float64 arrays, checked.
std::array<py::object, 3> checked_columns(py::handle table) {
    auto& np = state().numpy;
    py::object float64 = np.attr("float64");
    py::object x = np.attr("asarray")(table.attr("x"), py::arg("dtype") = float64);
    py::object y_real = np.attr("asarray")(table.attr("y_real"), py::arg("dtype") = float64);
    py::object y_imag = np.attr("asarray")(table.attr("y_imag"), py::arg("dtype") = float64);
    check_table(x, y_real, y_imag);
    return {x, y_real, y_imag};
}

py::list evaluate_many(py::object table, py::object x_query) {
    auto& s = state();
    py::object mode = checked_mode(table);
    auto [x, y_real, y_imag] = checked_columns(table);
    py::object float64 = s.numpy.attr("float64");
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

// ---------------------------------------------------------------------------------------------
// A table prepared once for many single lookups (a sweep's coefficient at each frequency):
// its columns copied into plain arrays, each query found by bisection. The arithmetic is that
// of `evaluate`, step for step, so both give the same value to the last bit: NumPy's interp
// under "clamp" and "error" (interp1d hands those to it), interp1d's own weights under "linear".

enum class Rule { clamp, linear, error };

struct Prepared {
    std::vector<double> x, real, imag;
    Rule rule;
};

std::vector<double> values_of(py::handle column) {
    auto array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(column);
    if (!array) throw py::error_already_set();
    return std::vector<double>(array.data(), array.data() + array.size());
}

// NumPy's interp of one part at q inside [x0, x_last]: the sample itself at a sample, else
// slope * (q - x[j]) + y[j], from the right end when that gives NaN.
double interpolated(const std::vector<double>& x, const std::vector<double>& y, double q) {
    size_t j = std::upper_bound(x.begin(), x.end(), q) - x.begin() - 1;
    if (j == x.size() - 1 || x[j] == q) return y[j];
    double slope = (y[j + 1] - y[j]) / (x[j + 1] - x[j]);
    double value = slope * (q - x[j]) + y[j];
    if (std::isnan(value)) {
        value = slope * (q - x[j + 1]) + y[j + 1];
        if (std::isnan(value) && y[j] == y[j + 1]) value = y[j];
    }
    return value;
}

// interp1d's extrapolating linear rule: the piece of the first sample >= q (NumPy's
// searchsorted), kept within the table, weighed as de Boor's formula weighs it.
double extrapolated(const std::vector<double>& x, const std::vector<double>& y, double q) {
    size_t hi = std::lower_bound(x.begin(), x.end(), q) - x.begin();
    if (std::isnan(q)) hi = x.size();  // NaN sorts last
    hi = std::clamp<size_t>(hi, 1, x.size() - 1);
    size_t lo = hi - 1;
    double width = x[hi] - x[lo];
    double upper = (q - x[lo]) / width * y[hi];
    double lower = (x[hi] - q) / width * y[lo];
    return upper + lower;
}

py::object look_up(const Prepared& table, double q) {
    const auto& x = table.x;
    if (x.size() == 1) {
        if (table.rule == Rule::error && (q < x[0] || q > x[0]))
            refuse_outside(py::float_(q), q < x[0], x[0]);
        return py::reinterpret_steal<py::object>(
            PyComplex_FromDoubles(table.real[0], table.imag[0]));
    }
    if (table.rule == Rule::linear)
        return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(
            extrapolated(x, table.real, q), extrapolated(x, table.imag, q)));
    if (q < x.front() || q > x.back()) {
        bool below = q < x.front();
        if (table.rule == Rule::error)
            refuse_outside(py::float_(q), below, below ? x.front() : x.back());
        size_t end = below ? 0 : x.size() - 1;
        return py::reinterpret_steal<py::object>(
            PyComplex_FromDoubles(table.real[end], table.imag[end]));
    }
    if (std::isnan(q)) return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(q, q));
    return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(
        interpolated(x, table.real, q), interpolated(x, table.imag, q)));
}

// A column that is a list of floats, as tables are written and read back, into `values`
// directly (a few nanoseconds a value, no NumPy array on the way); false for any other column.
bool read_float_list(py::handle column, std::vector<double>& values) {
    PyObject* list = column.ptr();
    if (!PyList_CheckExact(list)) return false;
    Py_ssize_t n = PyList_GET_SIZE(list);
    values.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!PyFloat_CheckExact(item)) return false;
        values[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(item);
    }
    return true;
}

// check_table's rules on columns read directly.
bool acceptable(const Prepared& table) {
    auto finite = [](const std::vector<double>& values) {
        return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
    };
    auto increasing = std::adjacent_find(table.x.begin(), table.x.end(),
                                         [](double a, double b) { return !(b - a > 0.0); });
    return finite(table.x) && increasing == table.x.end() && finite(table.real) &&
           finite(table.imag);
}

// The table read now, or nullptr for one that `evaluate` refuses or cannot read (no samples,
// columns of different lengths): its errors are left to `evaluate`, at each query as before.
std::shared_ptr<const Prepared> read_table(py::handle table) {
    try {
        py::object mode = checked_mode(table);
        auto prepared = std::make_shared<Prepared>();
        bool direct = read_float_list(table.attr("x"), prepared->x) &&
                      read_float_list(table.attr("y_real"), prepared->real) &&
                      read_float_list(table.attr("y_imag"), prepared->imag);
        if (direct && !acceptable(*prepared)) return nullptr;
        if (!direct) {
            auto columns = checked_columns(table);
            prepared->x = values_of(columns[0]);
            prepared->real = values_of(columns[1]);
            prepared->imag = values_of(columns[2]);
        }
        size_t n = prepared->x.size();
        if (n == 0 || prepared->real.size() != n || prepared->imag.size() != n) return nullptr;
        prepared->rule = core::py_equal(mode, py::str("linear"))  ? Rule::linear
                         : core::py_equal(mode, py::str("error")) ? Rule::error
                                                                  : Rule::clamp;
        return prepared;
    } catch (py::builtin_exception&) {  // the sampler's own refusals
        return nullptr;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        return nullptr;
    }
}

py::object prepared(py::object table) {
    py::options options;
    options.disable_function_signatures();
    py::object fn;
    if (auto read = read_table(table)) {
        fn = py::cpp_function(
            [read](double x) { return look_up(*read, x); }, py::name("lookup"), py::arg("x"),
            py::doc("The table's complex value at x, as LookupSampler.evaluate gives it."));
    } else {
        // A copy now, so that later edits of the table change nothing, as for a table read.
        py::object copy = state().deepcopy(table);
        fn = py::cpp_function(
            [copy](py::object x) {
                return core::global("LookupSampler").attr("evaluate")(copy, x);
            },
            py::name("lookup"), py::arg("x"),
            py::doc("The table's complex value at x, as LookupSampler.evaluate gives it."));
    }
    core::sign(fn);
    core::count_calls(fn);  // made at call time, out of reach of the module's count
    return fn;
}

}  // namespace

VANTLE_MODULE(lookup_sampler, m) {
    m.doc() = "Linear interpolation of tabulated complex properties (LookupQuantity).";
    auto& s = state();
    py::object lookup_quantity = py::module_::import("vantle.models.lookup_quantity");
    s.numpy = py::module_::import("numpy");
    s.deepcopy = core::import_attr("copy", "deepcopy");
    m.attr("LookupQuantity") = lookup_quantity.attr("LookupQuantity");
    m.attr("EXTRAPOLATION_MODES") = lookup_quantity.attr("EXTRAPOLATION_MODES");
    m.attr("logger") = core::get_logger("vantle.services.lookup_sampler");

    m.def(
        "__getattr__", [m](py::str name) { return lazy_global(m, name); }, py::arg("name"),
        "Binds interp1d (scipy.interpolate's) on the module at its first reading.");
    m.def("_build_interpolant", &build_interpolant, py::arg("x"), py::arg("y"),
          py::arg("extrapolation"),
          "Linear interpolant of the samples y at the abscissae x under an extrapolation mode.");

    m.def("_prepared", &prepared, py::arg("table"),
          "A function of one abscissa giving the table's complex value there, as "
          "LookupSampler.evaluate does, in time logarithmic in the table's length; the table is "
          "read (or copied) now, so later edits of it change nothing.");

    core::Class(m, "LookupSampler",
                    "Evaluates a LookupQuantity at query points (stateless; nothing is cached).")
            .staticmethod("evaluate", &evaluate, py::arg("table"), py::arg("x_query"),
                          py::doc("The table's complex value at one point."))
            .staticmethod("evaluate_many", &evaluate_many, py::arg("table"), py::arg("x_query"),
                          py::doc("The table's complex values at a sequence of points, in query "
                                  "order."))
            .build();
}
