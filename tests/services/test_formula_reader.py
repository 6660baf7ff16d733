import ast
import math
import operator
import re
import types

import numpy as np
import pytest

from vantle.services.formula_reader import _BINARY_OPERATORS, _UNARY_OPERATORS, _eval_node, safe_eval

POWER_REFUSAL = "Integer power too large: the result would exceed 100000 bits"
TOO_DEEP = "maximum recursion depth exceeded while evaluating an expression"


class Spy:
    """A callable namespace entry that records every call it gets."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return 1


@pytest.fixture
def spy():
    return Spy()


def numbers(spy):
    return {
        "x": 3.0,
        "n": 10**6,
        "sin": math.sin,
        "hypot": math.hypot,
        "spy": spy,
        "m": types.SimpleNamespace(x=1.0, sin=math.sin),
        "args": (1, 2),
        "kw": {"a": 1},
    }


@pytest.mark.parametrize(
    "expression, error, message",
    [
        # constants
        ("True", ValueError, "Unsupported constant: True"),
        ("None", ValueError, "Unsupported constant: None"),
        ("1j", ValueError, "Unsupported constant: 1j"),
        ("'word'", ValueError, "Unsupported constant: 'word'"),
        ("b'x'", ValueError, "Unsupported constant: b'x'"),
        ("...", ValueError, "Unsupported constant: Ellipsis"),
        # names
        ("q + 1", ValueError, "Unknown identifier: 'q'"),
        ("u + w", ValueError, "Unknown identifier: 'u'"),
        ("foo(1)", ValueError, "Unknown identifier: 'foo'"),
        ("__import__('os')", ValueError, "Unknown identifier: '__import__'"),
        ("open('/etc/passwd')", ValueError, "Unknown identifier: 'open'"),
        # operators, checked before their operands
        ("a % b", ValueError, "Unsupported operator: Mod"),
        ("spy(1) // 2", ValueError, "Unsupported operator: FloorDiv"),
        ("x @ x", ValueError, "Unsupported operator: MatMult"),
        ("1 << 2", ValueError, "Unsupported operator: LShift"),
        ("1 ^ 2", ValueError, "Unsupported operator: BitXor"),
        ("not spy(1)", ValueError, "Unsupported unary operator: Not"),
        ("~spy(1)", ValueError, "Unsupported unary operator: Invert"),
        # calls
        ("sin(x=1)", ValueError, "Keyword arguments are not allowed"),
        ("nothere(x=1)", ValueError, "Keyword arguments are not allowed"),
        ("spy(**kw)", ValueError, "Keyword arguments are not allowed"),
        ("spy(*args)", ValueError, "Unsupported expression element: Starred"),
        ("x(1)", ValueError, "'x' is not callable"),
        ("m.sin(x)", ValueError, "Only direct calls to whitelisted names are allowed"),
        ("spy(1)(2)", ValueError, "Only direct calls to whitelisted names are allowed"),
        ("(lambda: 1)()", ValueError, "Only direct calls to whitelisted names are allowed"),
        ("__import__('os').system('true')", ValueError,
         "Only direct calls to whitelisted names are allowed"),
        ("().__class__.__bases__[0].__subclasses__()", ValueError,
         "Only direct calls to whitelisted names are allowed"),
        # other expression elements
        ("m.x", ValueError, "Unsupported expression element: Attribute"),
        ("().__class__", ValueError, "Unsupported expression element: Attribute"),
        ("args[0]", ValueError, "Unsupported expression element: Subscript"),
        ("a < b", ValueError, "Unsupported expression element: Compare"),
        ("x and spy(1)", ValueError, "Unsupported expression element: BoolOp"),
        ("1 if x else 2", ValueError, "Unsupported expression element: IfExp"),
        ("lambda: 1", ValueError, "Unsupported expression element: Lambda"),
        ("[1, 2]", ValueError, "Unsupported expression element: List"),
        ("(1, 2)", ValueError, "Unsupported expression element: Tuple"),
        ("{1: 2}", ValueError, "Unsupported expression element: Dict"),
        ("[i for i in args]", ValueError, "Unsupported expression element: ListComp"),
        ("(y := 1)", ValueError, "Unsupported expression element: NamedExpr"),
        ("f'{x}'", ValueError, "Unsupported expression element: JoinedStr"),
        # integer powers too large to compute
        ("9**9**9**9", ValueError, POWER_REFUSAL),
        ("2**100001", ValueError, POWER_REFUSAL),
        ("(-3)**70000", ValueError, POWER_REFUSAL),
        ("(2**100000)**2", ValueError, POWER_REFUSAL),
        ("n**n", ValueError, POWER_REFUSAL),
        ("10**10**10 + spy(1)", ValueError, POWER_REFUSAL),
        # deep nesting
        pytest.param("-" * 2000 + "1", RecursionError, TOO_DEEP, id="2000 negations"),
        pytest.param("1+" * 2500 + "1", RecursionError, TOO_DEEP, id="2500 additions"),
        # errors of the parser and of the operators pass unchanged
        ("1 +", SyntaxError, "invalid syntax (<unknown>, line 1)"),
        ("", SyntaxError, "invalid syntax (<unknown>, line 0)"),
        ("x = 1", SyntaxError, "invalid syntax (<unknown>, line 1)"),
        ("1/0", ZeroDivisionError, "division by zero"),
        ("2.0**100001", OverflowError, "(34, 'Numerical result out of range')"),
        ("sin()", TypeError, "math.sin() takes exactly one argument (0 given)"),
    ],
)
def test_errors(spy, expression, error, message):
    with pytest.raises(error) as raised:
        safe_eval(expression, numbers(spy))
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert spy.calls == []


@pytest.mark.parametrize(
    "expression, value",
    [
        ("2", 2),
        ("2.5", 2.5),
        ("7/2", 3.5),
        ("2**3", 8),
        ("2**3**2", 512),
        ("-2**2", -4),
        ("2**-1", 0.5),
        ("2**-100001", 0.0),
        ("(-2)**3", -8),
        ("1 + 2*3", 7),
        ("(1 + 2)*3", 9),
        ("1 - 2 - 3", -4),
        ("+x", 3.0),
        ("-x", -3.0),
        ("--x", 3.0),
        ("x**2 / 2", 4.5),
        ("10**20", 10**20),
        ("1**(10**100)", 1),
        ("(-1)**(10**100)", 1),
        ("0**(10**100)", 0),
        pytest.param("2**100000", 1 << 100000, id="2**100000"),
        ("2**0.5", math.sqrt(2)),
        ("9.0**9.0**0.5", 729.0),
        ("sin(x)", math.sin(3.0)),
        ("hypot(3, 4)", 5.0),
        ("hypot(sin(0), 2*x)", 6.0),
        pytest.param("-" * 200 + "1", 1, id="200 negations"),
        pytest.param("1" + "+1" * 500, 501, id="500 additions"),
    ],
)
def test_numbers(spy, expression, value):
    result = safe_eval(expression, numbers(spy))
    assert result == value and type(result) is type(value)


# --- what an expression may be ------------------------------------------------------------------
# The parser reads any buffer's bytes as source: an array of bytes, a bytearray or a memoryview
# became an expression, and a NumPy float's bytes a message about null bytes.


@pytest.mark.parametrize(
    "given",
    [
        pytest.param(np.frombuffer(b"x*y", np.uint8), id="uint8 array"),
        pytest.param(bytearray(b"x*y"), id="bytearray"),
        pytest.param(memoryview(b"x*y"), id="memoryview"),
        pytest.param(b"x*y", id="bytes"),
        pytest.param(np.array(2.0), id="0-d array"),
        pytest.param(None, id="None"),
        pytest.param(True, id="truth value"),
        pytest.param(np.True_, id="numpy truth value"),
        pytest.param(["x"], id="list"),
        pytest.param(ast.parse("x", mode="eval"), id="syntax tree"),
    ],
)
def test_only_texts_and_numbers_are_expressions(spy, given):
    with pytest.raises(TypeError) as raised:
        safe_eval(given, numbers(spy))
    assert str(raised.value) == f"expression must be a text or a number, got {given!r}"
    assert spy.calls == []


@pytest.mark.parametrize(
    "given, value",
    [
        (np.float64(2.0), 2.0),
        (np.float32(0.5), 0.5),
        (np.int64(3), 3),
        (7, 7),
        (2.5, 2.5),
        (math.nan, math.nan),
    ],
    ids=["float64", "float32", "int64", "int", "float", "nan"],
)
def test_a_number_is_its_own_value_as_the_hosts(given, value):
    result = safe_eval(given, {})
    assert type(result) is type(value)
    assert result == value or (math.isnan(result) and math.isnan(value))


@pytest.mark.parametrize("given", [1j, np.complex128(1 + 2j), complex(2, 0)],
                         ids=["complex", "numpy complex", "zero imaginary part"])
def test_a_complex_number_is_refused_as_a_complex_result(given):
    with pytest.raises(ValueError, match=r"^Complex values are not allowed: "):
        safe_eval(given, {})


def test_names_are_the_namespace_entries_and_mapping_is_only_read():
    entry = object()
    ns = types.MappingProxyType({"e": entry, "f": lambda a: a})
    assert safe_eval("e", ns) is entry
    assert safe_eval(expression="f(e)", namespace=ns) is entry


def test_arguments_are_evaluated_left_to_right(spy):
    safe_eval("spy(spy(1), spy(2, 3)) + spy(4)", {"spy": spy})
    assert spy.calls == [(1,), (2, 3), (1, 1), (4,)]


def test_eval_node_walks_a_parsed_tree():
    node = ast.parse("x*2 + 1", mode="eval").body
    assert _eval_node(node, {"x": 4}) == 9
    with pytest.raises(ValueError, match="^Unsupported expression element: Expression$"):
        _eval_node(ast.parse("1", mode="eval"), {})


def test_operator_tables():
    assert _BINARY_OPERATORS == {
        ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul,
        ast.Div: operator.truediv, ast.Pow: operator.pow,
    }
    assert _UNARY_OPERATORS == {ast.UAdd: operator.pos, ast.USub: operator.neg}


@pytest.mark.parametrize(
    "call",
    [lambda: safe_eval("1"), lambda: safe_eval("1", {}, {}), lambda: _eval_node(None)],
)
def test_argument_count(call):
    with pytest.raises(TypeError):
        call()


# --- coefficient functions ---------------------------------------------------------------------


@pytest.fixture
def cf_namespace():
    import ngsolve

    return {
        "x": ngsolve.x, "y": ngsolve.y, "sin": ngsolve.sin, "cos": ngsolve.cos,
        "exp": ngsolve.exp, "sqrt": ngsolve.sqrt, "pi": math.pi,
    }


@pytest.mark.parametrize(
    "expression, exact",
    [
        ("sin(x)*y + 1", lambda x, y: math.sin(x) * y + 1),
        ("x**2 + y**2", lambda x, y: x**2 + y**2),
        ("2**x", lambda x, y: 2**x),
        ("x**0.5 - y/4", lambda x, y: x**0.5 - y / 4),
        ("exp(-x)*cos(pi*y)", lambda x, y: math.exp(-x) * math.cos(math.pi * y)),
        ("-sqrt(x*x + y*y)", lambda x, y: -math.sqrt(x * x + y * y)),
        ("y**100001", lambda x, y: y**100001),
        ("-x - -y", lambda x, y: y - x),
    ],
)
@pytest.mark.parametrize("point", [(0.3, 0.4), (0.0, 1.0), (0.8, 0.1)])
def test_coefficient_functions(unit_square_mesh, cf_namespace, expression, exact, point):
    import ngsolve

    cf = safe_eval(expression, cf_namespace)
    assert isinstance(cf, ngsolve.CoefficientFunction)
    assert cf(unit_square_mesh(*point)) == pytest.approx(exact(*point), rel=1e-12, abs=1e-14)


# --- hostile inputs ----------------------------------------------------------------------------

INTEGER_REFUSAL = "Integer result too large: the result would exceed 100000 bits"
BIG = "2**100000"


@pytest.mark.parametrize(
    "expression",
    [
        "*".join([BIG] * 900),
        f"({BIG})*({BIG})",
        f"{BIG} * 2",
        f"{BIG} + {BIG}*1",
        "(" + "*".join([BIG] * 4) + ")*(" + "*".join([BIG] * 4) + ")",
    ],
)
def test_every_integer_result_is_bounded(expression):
    with pytest.raises(ValueError, match=re.escape(INTEGER_REFUSAL)):
        safe_eval(expression, {})


@pytest.mark.parametrize(
    "ns, expression",
    [
        ({"big": 1 << 100001}, "-big"),
        ({"big": 1 << 100000}, "big + big"),
        ({"big": 1 << 100000}, "big - -big"),
    ],
)
def test_integer_bound_covers_namespace_values(ns, expression):
    with pytest.raises(ValueError, match=re.escape(INTEGER_REFUSAL)):
        safe_eval(expression, ns)


def test_integers_below_the_bound_are_exact():
    assert safe_eval("2**99990 * 2**8 - 2**99998", {}) == 0
    assert safe_eval("2**50000 + 2**50000", {}) == 2**50001


def test_a_coefficient_function_is_not_callable(cf_namespace):
    with pytest.raises(ValueError, match=r"^'x' is not callable$"):
        safe_eval("x(1)", cf_namespace)


@pytest.mark.parametrize("expression", ["(-1)**0.5", "(-8)**(1/3)*0 + 1"])
def test_complex_results_are_refused(expression):
    with pytest.raises(ValueError, match=r"^Complex values are not allowed: "):
        safe_eval(expression, {})


def test_complex_coefficient_function_is_refused(cf_namespace):
    import ngsolve

    with pytest.raises(ValueError, match=r"^Complex values are not allowed: "):
        safe_eval("x*j", dict(cf_namespace, j=ngsolve.CoefficientFunction(1j)))


def test_fuzzed_expressions_give_a_number_a_coefficient_function_or_a_known_error():
    """Generated texts over the edge-law desk's names: a hang or another outcome is the fault."""
    import signal

    import ngsolve
    from hypothesis import HealthCheck, given, settings
    from hypothesis import strategies as st

    ns = {"x": ngsolve.x, "y": ngsolve.y, "z": ngsolve.z, "sin": ngsolve.sin,
          "cos": ngsolve.cos, "exp": ngsolve.exp, "sqrt": ngsolve.sqrt}
    atoms = st.one_of(
        st.sampled_from(["x", "y", "z", "0", "1", "-1", "2", "0.5", "1e308", "9", "99999",
                         "2**100000", "1j", "True", "q", "()", "x.y", "lambda: 1"]),
        st.integers(-10**6, 10**6).map(str),
    )

    def combine(children):
        binary = st.tuples(children, st.sampled_from(["+", "-", "*", "/", "**", "%", "<"]),
                           children).map(lambda t: f"({t[0]}{t[1]}{t[2]})")
        unary = st.tuples(st.sampled_from(["-", "+", "not "]), children).map("".join)
        call = st.tuples(st.sampled_from(["sin", "cos", "exp", "sqrt", "x", "nope"]),
                         st.lists(children, max_size=2)).map(lambda t: f"{t[0]}({', '.join(t[1])})")
        return st.one_of(binary, unary, call)

    texts = st.recursive(atoms, combine, max_leaves=12)

    def alarm(*_):
        raise TimeoutError("expression took too long")

    previous = signal.signal(signal.SIGALRM, alarm)

    @settings(max_examples=2500, deadline=None, derandomize=True,
              suppress_health_check=list(HealthCheck))
    @given(texts)
    def check(text):
        signal.alarm(5)
        try:
            value = safe_eval(text, ns)
        except (ValueError, SyntaxError, ZeroDivisionError, OverflowError, TypeError):
            return
        finally:
            signal.alarm(0)
        if isinstance(value, ngsolve.CoefficientFunction):
            assert not value.is_complex
        else:
            assert isinstance(value, (int, float)) and not isinstance(value, bool), (text, value)

    try:
        check()
    finally:
        signal.signal(signal.SIGALRM, previous)
