// Restricted expression evaluator: the host's parser builds the syntax tree and this module walks
// it node by node against a caller's namespace. The text itself is never executed.
#include "core/interop.hpp"
#include "core/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace vantle::services::formula_reader {

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// Integer arithmetic is exact and unbounded in the host, so "9**9**9**9" or a long product of
// large powers would compute for ages and exhaust memory; no coefficient needs an integer
// anywhere near this size. Every integer result is bounded before it is computed.
constexpr double MAX_POWER_BITS = 100000;
constexpr long long MAX_INTEGER_BITS = 100000;

struct State {
    py::object own_eval_node, ast, parse, modules;
    py::object Constant, Name, BinOp, UnaryOp, Call, Mult, Add, Sub;
    py::object log2;
};
State& state() {
    return core::module_state<State>();
}

py::object eval_node(py::handle node, py::handle ns);

// While `_eval_node` is this module's own, the walk recurses in C++ (one recursion count per
// level, so the depth limit and its message stay those of the walk); a replacement is called.
py::object eval_child(py::handle node, py::handle ns) {
    py::object current = core::global("_eval_node");
    if (current.is(state().own_eval_node)) return eval_node(node, ns);
    return current(node, ns);
}

[[noreturn]] void refuse(const py::object& message) { core::raise(PyExc_ValueError, message); }
[[noreturn]] void refuse(const char* message) { refuse(py::str(message)); }

std::string class_name(py::handle obj) {
    return py::type::of(obj).attr("__name__").cast<std::string>();
}

bool is_plain_number(py::handle value) {
    if (PyBool_Check(value.ptr())) return false;
    return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
}

// Refuses an integer power whose result would exceed MAX_POWER_BITS, before computing it.
// A negative exponent gives a float and bases 0, 1 and -1 never grow, so those pass.
void check_integer_power(py::handle base, py::handle exponent) {
    if (!PyLong_Check(base.ptr()) || !PyLong_Check(exponent.ptr())) return;
    py::int_ limit(static_cast<long long>(MAX_POWER_BITS));
    py::object magnitude = core::builtin("abs")(base);
    if (!core::truthy(magnitude.attr("__gt__")(py::int_(1)))) return;
    if (!core::truthy(exponent.attr("__gt__")(py::int_(0)))) return;
    bool too_large = core::truthy(exponent.attr("__gt__")(limit));  // |base| >= 2: bits >= exponent
    if (!too_large) {
        double bits = exponent.cast<double>() * state().log2(magnitude).cast<double>();
        too_large = !(bits <= MAX_POWER_BITS);
    }
    if (too_large) {
        refuse(py::str("Integer power too large: the result would exceed {} bits")
                   .format(static_cast<long long>(MAX_POWER_BITS)));
    }
}

long long bit_length(py::handle value) {
    return value.attr("bit_length")().cast<long long>();
}

[[noreturn]] void refuse_integer_size() {
    refuse(py::str("Integer result too large: the result would exceed {} bits")
               .format(MAX_INTEGER_BITS));
}

// Refuses a product, sum or difference of two integers whose result could exceed
// MAX_INTEGER_BITS, before computing it.
void check_integer_operation(py::handle kind, py::handle left, py::handle right) {
    auto& s = state();
    if (!PyLong_Check(left.ptr()) || !PyLong_Check(right.ptr())) return;
    long long a = bit_length(left), b = bit_length(right);
    long long bound = 0;
    if (kind.is(s.Mult))
        bound = a + b;
    else if (kind.is(s.Add) || kind.is(s.Sub))
        bound = std::max(a, b) + 1;
    if (bound > MAX_INTEGER_BITS) refuse_integer_size();
}

// A coefficient function can be called on a mesh point, which is not what a call in an
// expression means: only the namespace's functions are callable. Without NGSolve loaded no
// coefficient function can be in the namespace.
bool is_coefficient_function(py::handle value) {
    py::object fem = state().modules.attr("get")("ngsolve.fem");
    if (fem.is_none()) return false;
    return core::is_instance(value, fem.attr("CoefficientFunction"));
}

bool is_complex_value(py::handle value) {
    if (PyComplex_Check(value.ptr())) return true;
    if (is_coefficient_function(value)) return core::truthy(value.attr("is_complex"));
    py::object numpy = state().modules.attr("get")("numpy");
    return !numpy.is_none() && core::is_instance(value, numpy.attr("complexfloating"));
}

// Every level of the walk counts against the host's recursion limit, so a deeply nested text
// ends in RecursionError instead of overflowing the stack.
struct DepthGuard {
    DepthGuard() {
        if (Py_EnterRecursiveCall(" while evaluating an expression")) throw py::error_already_set();
    }
    ~DepthGuard() { Py_LeaveRecursiveCall(); }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

py::object eval_name(py::handle node, py::handle ns) {
    py::object id = node.attr("id");
    int found = PySequence_Contains(ns.ptr(), id.ptr());
    if (found < 0) throw py::error_already_set();
    if (!found) refuse(py::str("Unknown identifier: ") + py::repr(id));
    return ns[id];
}

// The operator is looked up by its exact class before any operand is evaluated.
py::object operator_for(const char* table_name, py::handle op, const char* refusal) {
    py::object table = core::global(table_name);
    py::handle kind = py::type::of(op);
    if (!core::contains(table, kind)) refuse(py::str(std::string(refusal) + class_name(op)));
    return table[kind];
}

py::object eval_call(py::handle node, py::handle ns) {
    auto& s = state();
    py::object func = node.attr("func");
    if (!core::is_instance(func, s.Name))
        refuse("Only direct calls to whitelisted names are allowed");
    if (core::truthy(node.attr("keywords"))) refuse("Keyword arguments are not allowed");
    py::object callee = eval_child(func, ns);
    if (!PyCallable_Check(callee.ptr()) || is_coefficient_function(callee))
        refuse(py::repr(func.attr("id")) + py::str(" is not callable"));
    py::list args;
    for (py::handle arg : node.attr("args")) args.append(eval_child(arg, ns));
    return callee(*args);
}

py::object eval_node(py::handle node, py::handle ns) {
    DepthGuard depth;
    auto& s = state();
    if (core::is_instance(node, s.Constant)) {
        py::object value = node.attr("value");
        if (!is_plain_number(value)) refuse(py::str("Unsupported constant: ") + py::repr(value));
        return value;
    }
    if (core::is_instance(node, s.Name)) return eval_name(node, ns);
    if (core::is_instance(node, s.BinOp)) {
        py::object op = node.attr("op");
        py::object apply = operator_for("_BINARY_OPERATORS", op, "Unsupported operator: ");
        py::object left = eval_child(node.attr("left"), ns);
        py::object right = eval_child(node.attr("right"), ns);
        py::handle kind = py::type::of(op);
        if (kind.is(s.ast.attr("Pow")))
            check_integer_power(left, right);
        else
            check_integer_operation(kind, left, right);
        return apply(left, right);
    }
    if (core::is_instance(node, s.UnaryOp)) {
        py::object apply =
            operator_for("_UNARY_OPERATORS", node.attr("op"), "Unsupported unary operator: ");
        py::object operand = eval_child(node.attr("operand"), ns);
        if (PyLong_Check(operand.ptr()) && bit_length(operand) > MAX_INTEGER_BITS)
            refuse_integer_size();
        return apply(operand);
    }
    if (core::is_instance(node, s.Call)) return eval_call(node, ns);
    refuse(py::str("Unsupported expression element: " + class_name(node)));
}

// A complex value would be cut to its real part on a real space.
py::object check_value(py::object value) {
    if (is_complex_value(value)) refuse(py::str("Complex values are not allowed: ") + py::repr(value));
    return value;
}

// A number is its own value: the desks take a load as a number or a text, NumPy's scalars among
// the numbers, and hand on the host's number. Anything else is refused before the host's parser
// sees it: the parser takes any buffer's bytes as source, so that a byte array, a memoryview or
// an array of bytes became an expression, and a NumPy float's bytes a message about null bytes.
py::object safe_eval(py::object expression, py::object ns) {
    if (core::is_number(expression))
        return check_value(core::host_number(expression));
    if (!PyUnicode_Check(expression.ptr()))
        core::raise(PyExc_TypeError, py::str("expression must be a text or a number, got ") +
                                         core::shown(expression));
    py::object tree = state().parse(expression, py::arg("mode") = "eval");
    return check_value(eval_child(tree.attr("body"), ns));
}

}  // namespace

}  // namespace vantle::services::formula_reader

VANTLE_MODULE(formula_reader, m) {
    using namespace vantle::services::formula_reader;
    m.doc() = "Restricted evaluation of expression strings: numeric literals, + - * / **, unary "
              "+ and -, names of a namespace and positional calls of its entries.";
    auto& s = state();
    s.ast = py::module_::import("ast");
    s.parse = s.ast.attr("parse");
    s.Constant = s.ast.attr("Constant");
    s.Name = s.ast.attr("Name");
    s.BinOp = s.ast.attr("BinOp");
    s.UnaryOp = s.ast.attr("UnaryOp");
    s.Call = s.ast.attr("Call");
    s.Mult = s.ast.attr("Mult");
    s.Add = s.ast.attr("Add");
    s.Sub = s.ast.attr("Sub");
    s.modules = core::import_attr("sys", "modules");
    s.log2 = core::import_attr("math", "log2");

    py::object op = py::module_::import("operator");
    py::dict binary_operators, unary_operators;
    for (auto [kind, fn] : {std::pair{"Add", "add"}, {"Sub", "sub"}, {"Mult", "mul"},
                            {"Div", "truediv"}, {"Pow", "pow"}})
        binary_operators[s.ast.attr(kind)] = op.attr(fn);
    for (auto [kind, fn] : {std::pair{"UAdd", "pos"}, {"USub", "neg"}})
        unary_operators[s.ast.attr(kind)] = op.attr(fn);
    m.attr("_BINARY_OPERATORS") = binary_operators;
    m.attr("_UNARY_OPERATORS") = unary_operators;

    m.def("safe_eval", &safe_eval, py::arg("expression"), py::arg("namespace"),
          "Value of one expression over the names of namespace; refused constructs raise "
          "ValueError, a text that does not parse SyntaxError.");
    m.def("_eval_node", &eval_node, py::arg("node"), py::arg("namespace"),
          "Value of one syntax-tree node over the names of namespace.");
    s.own_eval_node = m.attr("_eval_node");
}
