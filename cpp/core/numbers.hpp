// What counts as a number where a value is multiplied into a form or handed to a solver.
//
// NGSolve multiplies whatever it is given: `None * v` crashes inside it, a list becomes a vector
// coefficient and a NaN a NaN solution. Values are therefore tested before they reach it. A
// number is any registered host number (int, float, complex, NumPy's scalars, fractions), never a
// truth value: `True` as a Young's modulus is a slip, not a 1.
#pragma once

#include <cmath>
#include <optional>
#include <string>

#include "core/interop.hpp"
#include "core/pause.hpp"

namespace vantle::core {

namespace py = pybind11;

enum class NumberFault {
    none,          // a finite number of the kind asked for
    not_a_number,  // None, a text, a list, a truth value ...
    not_finite,    // NaN, an infinity, or an integer beyond the float range
    not_real,      // a non-zero imaginary part where only real numbers are taken
};

inline bool is_truth_value(py::handle value) {
    if (PyBool_Check(value.ptr())) return true;
    const py::object& bool_ = VANTLE_CACHED(import_attr("numpy", "bool_"));
    return is_instance(value, bool_);
}

inline bool is_number(py::handle value) {
    const py::object& number = VANTLE_CACHED(import_attr("numbers", "Number"));
    return !is_truth_value(value) && is_instance(value, number);
}

// An integer count: an int or NumPy integer, not a truth value and not a float with no fraction.
inline bool is_integer(py::handle value) {
    const py::object& integral = VANTLE_CACHED(import_attr("numbers", "Integral"));
    return !is_truth_value(value) && is_instance(value, integral);
}

// The polynomial orders a function space is built for. NGSolve casts an order to a C int and
// allocates polynomial tables by it: an order beyond these is no space it builds in reasonable
// time, or at all.
inline constexpr long kMaxSpaceOrder = 20;

// An order the function-space builder takes: an integer (a NumPy one included, never a truth
// value or a float) from 0 to kMaxSpaceOrder.
inline bool is_space_order(py::handle order) {
    if (PyBool_Check(order.ptr()) || PyFloat_Check(order.ptr()) || !PyIndex_Check(order.ptr()))
        return false;
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(order.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    long n = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
    return !overflow && n >= 0 && n <= kMaxSpaceOrder;
}

// A value as a message shows it: its repr, cut after 200 characters; an integer too long for the
// host to write out (4300 digits by default) or a failing repr is named by its type instead.
inline py::str shown(py::handle value) {
    constexpr size_t kLength = 200;
    try {
        py::str text = py::repr(value);
        if (py::len(text) <= kLength) return text;
        return py::str(text[py::slice(0, kLength, 1)]) + py::str("...");
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        return py::str("<{} object>").format(py::type::of(value).attr("__name__"));
    }
}

// Whether `value` is a finite number that a form can multiply, real unless `complex_ok`. A
// complex number with a zero imaginary part is real here: NGSolve takes it on a real space.
inline NumberFault number_fault(py::handle value, bool complex_ok) {
    if (!is_number(value)) return NumberFault::not_a_number;
    Py_complex c = PyComplex_AsCComplex(value.ptr());
    if (PyErr_Occurred()) {
        // An integer too large for a float overflows; anything else cannot be a number here.
        bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
        clear_error();
        return overflow ? NumberFault::not_finite : NumberFault::not_a_number;
    }
    if (!std::isfinite(c.real) || !std::isfinite(c.imag)) return NumberFault::not_finite;
    if (!complex_ok && c.imag != 0.0) return NumberFault::not_real;
    return NumberFault::none;
}

// The end of a message about a value that number_fault refuses (" must be a finite number, got
// None"), or None when it passes; the caller puts the value's name in front.
inline py::object number_problem(py::handle value, bool complex_ok) {
    switch (number_fault(value, complex_ok)) {
        case NumberFault::none:
            return py::none();
        case NumberFault::not_real:
            return py::str(" must be a finite real number (the function space is real), got ") +
                   shown(value);
        default:
            return py::str(" must be a finite number, got ") + shown(value);
    }
}

// A real number: an int, a float, NumPy's real scalars, a fraction; never a truth value, a
// complex number (even with a zero imaginary part: the host does not order it), a text or None.
inline bool is_real(py::handle value) {
    const py::object& real = VANTLE_CACHED(import_attr("numbers", "Real"));
    return !is_truth_value(value) && is_instance(value, real);
}

// A real number (as is_real) that is finite: what the host can order and a float can hold.
inline bool is_finite_real(py::handle value) {
    return is_real(value) && number_fault(value, false) == NumberFault::none;
}

// A frequency in hertz: a finite real number >= 0; zero is the static response.
inline bool is_hertz(py::handle value) { return is_finite_real(value) && !(value < py::int_(0)); }

// `value <op> bound` as the host compares them (a NaN fails every test), or nothing when the host
// cannot order them: the caller reports the value instead of raising the comparison's TypeError.
inline std::optional<bool> compared(py::handle value, int op, py::handle bound) {
    int holds = PyObject_RichCompareBool(value.ptr(), bound.ptr(), op);
    if (holds < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return holds != 0;
}

// TypeError "<what> must be a real number, got <value>" for anything but a real number: a
// truth value, a complex number or a text given for a size is a slip, not a value to compare.
inline void require_real(py::handle value, const char* what) {
    if (!is_real(value))
        raise(PyExc_TypeError, py::str(std::string(what) + " must be a real number, got ") +
                                   shown(value));
}

// "<what> must hold real numbers, got <item>" as an exception of `type`.
[[noreturn]] inline void refuse_item(py::handle type, py::handle item, const char* what) {
    raise(type, py::str(std::string(what) + " must hold real numbers, got ") + shown(item));
}

// An item of a vector argument that is a truth value is a slip, not a 0 or a 1: TypeError.
inline void refuse_truth_value(py::handle item, const char* what) {
    if (is_truth_value(item)) refuse_item(PyExc_TypeError, item, what);
}

// A number a float cannot hold (an int beyond its range) is refused naming the argument: a form
// multiplies it as a float, and the host's own OverflowError names nothing. Anything complex()
// takes passes, NaN included (validation reports it).
inline void require_float_range(py::handle value, const char* what) {
    try {
        builtin("complex")(value);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OverflowError)) throw;
        raise(PyExc_ValueError,
              py::str(std::string(what) + " must be a number a float can hold, got ") +
                  shown(value));
    }
}

// One item of a vector argument by the standard float conversion (a numeric text is parsed). A
// truth value or a complex number (NumPy's would lose its imaginary part with a mere warning) is
// refused, and a failed conversion keeps its error type (TypeError, ValueError) but names the
// argument; an int beyond a float's range is a ValueError naming it.
inline py::object float_item(py::handle item, const char* what) {
    auto refuse = [&](py::handle type) { refuse_item(type, item, what); };
    refuse_truth_value(item, what);
    const py::object& complex = VANTLE_CACHED(import_attr("numbers", "Complex"));
    if (is_instance(item, complex) && !is_real(item))
        refuse(PyExc_TypeError);
    try {
        return builtin("float")(item);
    } catch (py::error_already_set& err) {
        if (err.matches(PyExc_TypeError)) refuse(PyExc_TypeError);
        if (err.matches(PyExc_ValueError)) refuse(PyExc_ValueError);
        if (err.matches(PyExc_OverflowError))
            raise(PyExc_ValueError,
                  py::str(std::string(what) + " must hold numbers a float can hold, got ") +
                      shown(item));
        throw;
    }
}

// Poisson's ratio of an isotropic material lies in (-1, 0.5): TypeError for anything but a real
// number, ValueError "nu must be in (-1, 0.5), got <value>" outside (a NaN included). A material
// law divides by 1 - 2 nu; formulas that hold at the incompressible limit take `upto_half`, and
// then the range (-1, 0.5].
inline void require_poisson_ratio(py::handle nu, bool upto_half = false) {
    require_real(nu, "nu");
    bool below_half = upto_half ? nu <= py::float_(0.5) : nu < py::float_(0.5);
    if (!(nu > py::int_(-1) && below_half))
        raise(PyExc_ValueError, py::str(upto_half ? "nu must be in (-1, 0.5], got "
                                                  : "nu must be in (-1, 0.5), got ") +
                                    py::str(nu));
}

// A NumPy scalar as the host's own number (np.int64 as int, np.float32 as float, np.complex128
// as complex), anything else as it is. NGSolve takes the host's numbers wherever it takes a
// number, NumPy's not everywhere: its flags refuse an np.int64 order. A NumPy truth value stays
// one.
inline py::object host_number(py::handle value) {
    const py::object& integer = VANTLE_CACHED(import_attr("numpy", "integer"));
    const py::object& floating = VANTLE_CACHED(import_attr("numpy", "floating"));
    const py::object& complex = VANTLE_CACHED(import_attr("numpy", "complexfloating"));
    if (is_instance(value, integer)) return builtin("int")(value);
    if (is_instance(value, floating)) return builtin("float")(value);
    if (is_instance(value, complex)) return builtin("complex")(value);
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace vantle::core
