// Numbers and materials: lookup tables, every value a form multiplies (law values,
// expressions, formulation parameters), the quantities the builders derive from them, and
// the polynomial orders of a space.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/derived.hpp"
#include "core/numbers.hpp"
#include "services/deck_auditor/records.hpp"

namespace vantle::services::deck_auditor {

// ---------------------------------------------------------------------------------------------
// Lookup tables

inline py::list validate_lookup_quantity(py::object table, py::object label) {
    py::list errors;
    py::str l = plain(label);
    py::object x = table.attr("x"), y_real = table.attr("y_real"), y_imag = table.attr("y_imag");
    if (py::len(x) == 0) {
        errors.append(text({l, lit(" has no samples (x is empty)")}));
        return errors;
    }
    py::int_ nx(py::len(x)), nr(py::len(y_real)), ni(py::len(y_imag));
    if (!(core::py_equal(nx, nr) && core::py_equal(nr, ni))) {
        errors.append(text({l, lit(" has mismatched lengths: x="), plain(nx), lit(", y_real="),
                            plain(nr), lit(", y_imag="), plain(ni)}));
        return errors;
    }
    // Samples the host cannot order or interpolate (a complex abscissa, a text, a truth value) end
    // the check, as the lengths do: the order test would raise on them.
    for (py::handle column : {x, y_real, y_imag}) {
        for (py::handle entry : column) {
            if (core::is_real(entry)) continue;
            errors.append(text({l, lit(" requires real numbers in x, y_real and y_imag, got "),
                                core::shown(entry)}));
            return errors;
        }
    }
    // No tolerance: equal neighbours fail, and a NaN compares false and never does.
    py::object previous;
    for (py::handle current : x) {
        py::object value = py::reinterpret_borrow<py::object>(current);
        if (previous && value <= previous) {
            errors.append(text({l, lit(" requires x to be strictly increasing")}));
            break;
        }
        previous = value;
    }
    py::object modes = core::global("EXTRAPOLATION_MODES");
    py::object mode = table.attr("extrapolation");
    if (!core::contains(modes, mode))
        errors.append(text({l, lit(" has unknown extrapolation mode "), quoted(mode),
                            lit(", expected one of "), plain(modes)}));
    return errors;
}

// ---------------------------------------------------------------------------------------------
// Values multiplied into forms
//
// NGSolve multiplies whatever it is handed: `None * v` crashes the process inside it, a list
// becomes a vector coefficient of another problem and a NaN gives a NaN solution. So every value
// that a form multiplies is tested here, and a model that holds a bad one is never built. Each
// test returns the end of a message (" must be a finite number, got None"), or None when the
// value passes; the caller puts its subject in front.

inline py::object number_problem(py::handle value, bool complex_ok) {
    return core::number_problem(value, complex_ok);
}

// An expression is evaluated as the edge-law desk evaluates it: it must be a text that the
// evaluator accepts and that gives a finite number or a scalar coefficient function.
inline py::object expression_problem(py::handle expression, bool complex_ok) {
    if (!is_text(expression)) return lit(" must be a text, got ") + core::shown(expression);
    py::object value;
    try {
        value = core::global("safe_eval")(expression, core::global("_EXPRESSION_NAMESPACE"));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        // The first line says what is wrong; NGSolve goes on to list its overloads.
        py::object reason = py::str(err.value()).attr("split")("\n")[py::int_(0)];
        return text({lit(" "), core::shown(expression),
                     lit(" is not an expression the evaluator accepts: "), reason});
    }
    py::object coefficient = core::global("ngsolve").attr("CoefficientFunction");
    if (core::is_instance(value, coefficient)) {
        if (core::py_equal(value.attr("dim"), py::int_(1))) return py::none();
        return text({lit(" "), core::shown(expression),
                     lit(" must give a scalar, got a coefficient function of dimension "),
                     plain(value.attr("dim"))});
    }
    py::object problem = number_problem(value, complex_ok);
    if (problem.is_none()) return problem;
    return text({lit(" "), core::shown(expression), lit(" gives "), core::shown(value), lit(";"),
                 lit(" it must give a finite number")});
}

// Whether the form builders read a law's expression: a pressure's and a source's always, as a
// Robin law's; a Dirichlet or Neumann law's only when no vector_value replaces it.
inline bool reads_expression(py::handle bc) {
    if (is_type(bc, "ROBIN") || is_type(bc, "PRESSURE") || is_type(bc, "VELOCITY") ||
        is_type(bc, "POINT_SOURCE"))
        return true;
    return bc.attr("vector_value").is_none() &&
           (is_type(bc, "DIRICHLET") || is_type(bc, "NEUMANN"));
}

// `<opening>: expression<problem>` for an expression the builders read and the evaluator cannot
// evaluate: the edge-law desk would log it and build the term with the law's value instead.
// Pressures and sources are real.
inline void law_expression_errors(py::list& errors, py::handle bc, py::handle space,
                                  py::handle opening) {
    py::object expression = bc.attr("expression");
    if (!core::truthy(expression) || !reads_expression(bc)) return;
    bool real = is_type(bc, "PRESSURE") || is_type(bc, "VELOCITY") || is_type(bc, "POINT_SOURCE");
    py::object problem =
        expression_problem(expression, !real && core::truthy(space.attr("is_complex")));
    if (!problem.is_none()) errors.append(text({opening, lit(": expression"), problem}));
}

// `<opening>: <field><problem>` for every field of a law that a form multiplies and that does not
// pass. Only the fields the form builders read: the expression when they read it, the value when
// no expression replaces it and, except in a Robin term, no vector_value either; a vector_value
// must be a sequence at all. A pressure's and a source's value have checks of their own.
inline void law_value_errors(py::list& errors, py::handle bc, py::handle space,
                             py::handle mesh_dim) {
    bool complex_ok = core::truthy(space.attr("is_complex"));
    py::str subject = on_region(bc, mesh_dim);
    py::str opening = text({subject, lit(": ")});
    auto report = [&](const char* field, py::handle problem) {
        if (!problem.is_none()) errors.append(text({opening, lit(field), problem}));
    };
    law_expression_errors(errors, bc, space, subject);
    py::object vector_value = bc.attr("vector_value");
    if (!vector_value.is_none() && !is_vector(vector_value))
        report("vector_value", lit(" must be a tuple of finite numbers, got ") +
                                   core::shown(vector_value));
    bool scalar = is_type(bc, "ROBIN") || (vector_value.is_none() && (is_type(bc, "DIRICHLET") ||
                                                                      is_type(bc, "NEUMANN")));
    if (scalar && !core::truthy(bc.attr("expression")))
        report("value", number_problem(bc.attr("value"), complex_ok));
    if (!vector_value.is_none() && is_vector(vector_value)) {
        long index = 0;
        for (py::handle entry : vector_value) {
            std::string field = "vector_value[" + std::to_string(index++) + "]";
            report(field.c_str(), number_problem(entry, complex_ok));
        }
    }
    // A complex coefficient on a real space has its own message.
    for (const char* field : {"robin_coefficient", "robin_coefficient_per_omega"}) {
        py::object coefficient = bc.attr(field);
        if (!coefficient.is_none()) report(field, number_problem(coefficient, true));
    }
}

// Messages for the numeric fields (those declared float) of the formulation's parameters, and
// whether each of them is at least a real number that a physics' own check can compare.
inline bool parameter_errors(py::list& errors, py::handle parameters, py::handle formulation_type,
                             py::handle space) {
    py::object dataclasses = core::global("dataclasses");
    if (!core::truthy(dataclasses.attr("is_dataclass")(parameters))) return true;
    bool complex_ok = core::truthy(space.attr("is_complex"));
    py::object float_type = core::builtin("float");
    bool comparable = true;
    for (py::handle field : dataclasses.attr("fields")(parameters)) {
        py::object type = field.attr("type");  // a text under postponed annotations
        if (!type.is(float_type) && !core::py_equal(type, py::str("float"))) continue;
        py::object name = field.attr("name");
        py::object value = py::getattr(parameters, name);
        core::NumberFault fault = core::number_fault(value, complex_ok);
        if (fault == core::NumberFault::none) continue;
        errors.append(text({lit("Formulation "), quoted(formulation_type), lit(" parameter "),
                            plain(name), core::number_problem(value, complex_ok)}));
        if (fault != core::NumberFault::not_finite) comparable = false;
    }
    return comparable;
}

// The quantities the form builders derive from the parameters (core/derived.hpp), for values each
// of which passed: one that no float holds fails the build with an errno or arithmetic text that
// names nothing, so it is named here. A plane body's plane stress law is its own.
inline void derived_errors(py::list& errors, py::handle model, py::handle parameters,
                           py::handle formulation_type) {
    if (!PyUnicode_Check(formulation_type.ptr())) return;
    const py::object& PlaneMode = VANTLE_CACHED(core::import_attr("vantle.enums", "PlaneMode"));
    bool plane_stress =
        core::py_equal(model.attr("dimension"), member("FemDimension", "DIM_2D")) &&
        core::py_equal(py::getattr(parameters, "plane_mode", py::none()),
                       PlaneMode.attr("PLANE_STRESS"));
    auto lookup = [&](const char* name) {
        return core::finite_float(py::getattr(parameters, name, py::none()));
    };
    auto every = [](const core::DerivedQuantity&) { return true; };
    std::string formulation = py::str(formulation_type).cast<std::string>();
    const core::DerivedQuantity* fault =
        core::derived_fault(formulation, plane_stress, lookup, every);
    if (!fault) return;
    std::vector<std::pair<py::str, py::str>> values;
    for (const char* input : fault->inputs)
        values.emplace_back(py::str(input), core::shown(py::getattr(parameters, input)));
    errors.append(text({lit("Formulation "), quoted(formulation_type), lit(" parameters "),
                        core::derived_problem(*fault, values)}));
}

// A complex parameter is taken on a complex space where the forms multiply it (a load), but the
// physics' own check compares its material parameters with their bounds, which the host cannot do
// for a complex number (even one with a zero imaginary part). Which parameters it compares is the
// physics' to say: its check is run with each complex parameter alone left complex (the others
// put to their real parts), and a parameter that makes it raise the comparison's TypeError is
// reported. The probed parameter is the host's own complex number: NumPy's complex scalars order
// themselves (by real part first), so the physics would pass them unnoticed. Whether the physics
// check may then run.
inline bool compared_parameter_errors(py::list& errors, py::handle model, py::handle physics) {
    py::object dataclasses = core::global("dataclasses");
    py::object formulation = model.attr("formulation");
    py::object parameters = formulation.attr("parameters");
    if (!core::truthy(dataclasses.attr("is_dataclass")(parameters))) return true;
    py::dict complex_fields;
    for (py::handle field : dataclasses.attr("fields")(parameters)) {
        py::object value = py::getattr(parameters, field.attr("name"));
        if (core::is_number(value) && !core::is_real(value))
            complex_fields[field.attr("name")] = value;
    }
    bool comparable = true;
    for (auto [name, value] : complex_fields) {
        py::dict changes;
        for (auto [other, other_value] : complex_fields)
            changes[other] = other.equal(name) ? core::builtin("complex")(other_value)
                                               : py::object(other_value.attr("real"));
        py::object replace = dataclasses.attr("replace");
        py::object probe = replace(
            model, py::arg("formulation") = replace(
                       formulation, py::arg("parameters") = replace(parameters, **changes)));
        try {
            physics.attr("validate")(probe);
            continue;
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_TypeError)) throw;
        }
        comparable = false;
        errors.append(text({lit("Formulation "), quoted(formulation.attr("formulation_type")),
                            lit(" parameter "), plain(name),
                            lit(" must be a finite real number, got "), core::shown(value)}));
    }
    return comparable;
}

// The polynomial orders of a function space and of its components, which the physics' own check
// compares with its minimum: real numbers, or a message. Whether they all are. An order the
// builder takes no space of (2.0, 10**6) is reported too: the build would fail on it without a
// word to the model. A PRODUCT space's own order is not used, only its components' are.
inline bool order_errors(py::list& errors, py::handle space) {
    bool comparable = true;
    auto check = [&](py::handle of, py::str subject, bool used) {
        py::object order = of.attr("order");
        if (core::is_real(order)) {
            if (used && !core::is_space_order(order))
                errors.append(text({subject, lit(" order must be an integer from 0 to "),
                                    plain(py::int_(core::kMaxSpaceOrder)), lit(", got "),
                                    core::shown(order)}));
            return;
        }
        comparable = false;
        errors.append(text({subject, lit(" order must be a real number, got "),
                            core::shown(order)}));
    };
    bool product = is_product(space);
    check(space, lit("Function space"), !product);
    long index = 0;
    py::object components = space.attr("components");
    if (!is_vector(components)) return comparable;
    for (py::handle component : components)
        check(component, text({lit("Function space component "), plain(py::int_(index++))}),
              product);
    return comparable;
}

}  // namespace vantle::services::deck_auditor
