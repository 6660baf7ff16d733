// Interop core shared by every vantle extension module.
//
// Records are real dataclasses, enumerations real enum.Enum classes and protocols real
// runtime-checkable typing.Protocol classes, all built at module load through the host's own
// factories, so that equality, repr, copying, pickling and introspection are exactly Python's.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantle::core {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Imports and per-module caches

// `import_attr("vantle.enums", "FemDimension")`; dotted attribute paths ("a.b") are followed.
py::object import_attr(const char* module, const char* attr);

// `from module import names` in a module's body: each name becomes an attribute of `m`.
void from_import(py::module_ m, const char* module, const std::vector<const char*>& names);

// A value computed once per extension module (each module links its own copy of this library)
// and deliberately never destroyed, so nothing is released after the interpreter is gone.
//
//     const py::object& fem_dimension() {
//         return VANTLE_CACHED(core::import_attr("vantle.enums", "FemDimension"));
//     }
#define VANTLE_CACHED(expr)                                                             \
    ([]() -> const auto& {                                                              \
        PYBIND11_CONSTINIT static ::pybind11::gil_safe_call_once_and_store<             \
            std::decay_t<decltype(expr)>>                                               \
            storage_;                                                                   \
        return storage_.call_once_and_store_result([] { return (expr); }).get_stored(); \
    }())

// The state a module keeps (imported callables, loggers): one per extension module, made on
// first use and deliberately never destroyed, so nothing is released after the interpreter is
// gone.
//
//     struct State { py::object logger; };
//     State& state() { return core::module_state<State>(); }
template <class State>
State& module_state() {
    static State& state = *new State;
    return state;
}

// ---------------------------------------------------------------------------------------------
// Module globals

namespace detail {
// The module object this extension module's entry point last initialised. Each extension module
// links its own copy of this library with hidden symbols, so every module has its own slot. The
// reference is held for good: nothing is released after the interpreter is gone.
inline PyObject*& this_module() {
    static PyObject* module = nullptr;
    return module;
}

inline void set_this_module(py::handle module) {
    PyObject* old = this_module();
    this_module() = py::reinterpret_borrow<py::object>(module).release().ptr();
    Py_XDECREF(old);
}
}  // namespace detail

// A name of the calling extension module's namespace, read at the moment of the call, as a
// Python module's global is: a name the host replaces on the module is the one used from then on.
// Its imports, constants and own functions are bound on the module in its body for this.
inline py::object global(const char* name) {
    return py::reinterpret_borrow<py::object>(detail::this_module()).attr(name);
}

// Counting (core/exit.hpp): every call of a vantle function counts its thread, so that the
// interpreter's exit waits for it. A module's initialisation counts its thread, and no call it
// makes is refused: the exit waits for an import under way to finish.
namespace detail {
void enter_initialisation();
void leave_initialisation();
struct Initialising {
    Initialising() { enter_initialisation(); }
    ~Initialising() { leave_initialisation(); }
    Initialising(const Initialising&) = delete;
    Initialising& operator=(const Initialising&) = delete;
};
}  // namespace detail

// Every pybind11 function of the module's namespace and of its own classes (nested ones, their
// methods, static and class methods and properties) counts its calls.
void count_module(py::module_ module);
// One pybind11 function of this module (bare, a method, a static or class method) counts its
// calls, whichever overload they reach.
void count_calls(py::handle function);

// A module's entry point, as PYBIND11_MODULE (multi-phase `PyInit_<name>`), with pybind11's
// generated signature lines switched off: docstrings are the documentation texts alone, as a
// Python function's would be. The module is recorded first, for `global` above.
// After the body, the module's functions and its classes' methods are given the signatures
// that `inspect.signature` and `help()` read (`sign_module` below), and count their calls.
#define VANTLE_MODULE(name, variable)                            \
    static void vantle_module_body_##name(::pybind11::module_&); \
    PYBIND11_MODULE(name, module_) {                             \
        ::vantle::core::detail::Initialising initialising_;      \
        ::pybind11::options options_;                            \
        options_.disable_function_signatures();                  \
        ::vantle::core::detail::set_this_module(module_);        \
        vantle_module_body_##name(module_);                      \
        ::vantle::core::sign_module(module_);                    \
        ::vantle::core::count_module(module_);                   \
    }                                                            \
    static void vantle_module_body_##name(::pybind11::module_& variable)

// ---------------------------------------------------------------------------------------------
// Signatures
//
// pybind11's functions are builtins, whose signature `inspect.signature` and `help()` read from a
// text signature at the head of the docstring ("name(a, b=1)\n--\n\n"). The host strips that head
// from `__doc__`, so the documentation text stays exactly as written.

// Gives a pybind11 function (bare, or as a method, static or class method) the signature of its
// py::arg names and defaults, or `signature` when given ("(stage, level=20, **info)"). A function
// that has one already, an overloaded function and one with a default that has no literal form
// are left as they are.
void sign(py::handle function, const char* signature = nullptr);

// Signs the module's own functions and the methods of its own classes.
void sign_module(py::module_ module);

namespace detail {
// The pybind11 function behind a bare function or a method, static or class method, with its
// first record (the others follow as its overloads); null for anything else.
PyObject* pybind11_function(py::handle obj, py::detail::function_record** rec);
}  // namespace detail

// Python's truth test, equality, `isinstance` and `in`.
bool truthy(py::handle obj);
bool py_equal(py::handle a, py::handle b);
bool is_instance(py::handle obj, py::handle cls);
// The host's `item in items` (pybind11's `contains` calls `__contains__` alone).
bool contains(py::handle items, py::handle item);
py::object builtin(const char* name);

// The host's `a, b, ... = value` for exactly `count` items, with its errors ("cannot unpack
// non-iterable int object", "not enough values to unpack (expected 2, got 1)", "too many values to
// unpack (expected 2)"). The value is iterated, not copied: one item past `count` is asked for,
// only to refuse it.
std::vector<py::object> unpack(py::handle value, size_t count);

// ---------------------------------------------------------------------------------------------
// Records (dataclasses)

// Builds a dataclass: fields in declaration order, then methods written in C++, then
// `dataclasses.dataclass` applied to the class. `build()` also binds the class on the module.
//
//     auto cls = core::Record(m, "GridSpec", "Parameters controlling ...")
//         .field("maxh", py::float_(1.0))
//         .field_factory("region_maxh", core::builtin("dict"))
//         .method("to_dict", &to_dict)
//         .classmethod("from_dict", &from_dict, py::arg("data"))
//         .build();
class Record {
public:
    Record(py::module_ module, std::string name, std::string doc = {});

    Record& base(py::object cls);
    Record& frozen(bool on = true);
    // Every field keyword-only in the constructor.
    Record& kw_only(bool on = true);

    Record& field(std::string name, py::object default_value, py::object annotation = py::none());
    Record& field_factory(std::string name, py::object factory, py::object annotation = py::none());
    Record& field_required(std::string name, py::object annotation = py::none());
    // A class attribute that is not a field (a constant, a nested helper).
    Record& attr(std::string name, py::object value);

    // Instance method: `f(py::object self, args...)`; extras are pybind11 attributes for the
    // arguments after self (py::arg, py::doc).
    template <class F, class... Extra>
    Record& method(const char* name, F&& f, const Extra&... extra) {
        pending_.push_back({name, [name, f = std::forward<F>(f), extra...](py::handle cls) {
                                return py::object(py::cpp_function(f, py::name(name),
                                                                   py::is_method(cls), extra...));
                            }});
        return *this;
    }

    // Class method: `f(py::object cls, args...)`; the first extra names `cls` for you.
    template <class F, class... Extra>
    Record& classmethod(const char* name, F&& f, const Extra&... extra) {
        pending_.push_back({name, [name, f = std::forward<F>(f), extra...](py::handle) {
                                return builtin("classmethod")(
                                    py::cpp_function(f, py::name(name), py::arg("cls"), extra...));
                            }});
        return *this;
    }

    template <class F, class... Extra>
    Record& staticmethod(const char* name, F&& f, const Extra&... extra) {
        pending_.push_back({name, [name, f = std::forward<F>(f), extra...](py::handle) {
                                return builtin("staticmethod")(
                                    py::cpp_function(f, py::name(name), extra...));
                            }});
        return *this;
    }

    // Read-only property: `getter(py::object self)`.
    template <class F>
    Record& property(const char* name, F&& getter, const char* doc = nullptr) {
        pending_.push_back({name, [name, g = std::forward<F>(getter), doc](py::handle) {
                                return builtin("property")(
                                    py::cpp_function(g, py::name(name), py::arg("self")),
                                    py::none(), py::none(),
                                    doc ? py::object(py::str(doc)) : py::object(py::none()));
                            }});
        return *this;
    }

    // Creates the class, binds it on the module under its name and returns it.
    py::object build();

protected:
    bool dataclass_ = true;

private:
    struct Pending {
        std::string name;
        std::function<py::object(py::handle)> make;
    };
    py::module_ module_;
    std::string name_;
    std::string doc_;
    py::list bases_;
    bool frozen_ = false;
    bool kw_only_ = false;
    py::list fields_;  // (name, annotation, dataclasses.field(...)) triples
    py::dict attrs_;
    std::vector<Pending> pending_;
};

// A plain class built the same way, without the dataclass machinery: the stateless services,
// whose operations are static and class methods.
//
//     core::Class(m, "GridFactory", "Builds NGSolve meshes ...")
//         .staticmethod("wrap_prebuilt_mesh", &wrap, py::arg("prebuilt_mesh"), py::doc("..."))
//         .build();
class Class : public Record {
public:
    Class(py::module_ module, std::string name, std::string doc = {})
        : Record(std::move(module), std::move(name), std::move(doc)) {
        dataclass_ = false;
    }
};

// The values of a dataclass instance's declared fields, in field order, as (name, value) pairs.
std::vector<std::pair<std::string, py::object>> record_items(py::handle record);

// The generic field codec: every declared field of the record's class, unconverted.
py::dict fields_to_dict(py::handle record);
// Builds `cls(**kwargs)` from `data.get(field, fallback)` for every declared field of `cls`;
// a field's fallback is its default, else a fresh value of its factory, else None.
py::object fields_from_dict(py::handle cls, py::handle data);

// ---------------------------------------------------------------------------------------------
// Enumerations and protocols

// A real `enum.Enum` named `name` on `module`; `mixin` is `str` (or another type) or None.
py::object make_enum(py::module_ module, const char* name,
                     const std::vector<std::pair<std::string, py::object>>& members,
                     py::object mixin = py::none(), const char* doc = nullptr);

// A runtime-checkable `typing.Protocol` whose members are the given methods, each a declaration
// whose body returns None. A member given as "name(a, b=None)" takes those parameters after
// `self` (defaults are literals) and shows them to `inspect.signature`; a bare "name" accepts
// any arguments.
py::object make_protocol(py::module_ module, const char* name,
                         const std::vector<std::string>& methods, const char* doc = nullptr);

// ---------------------------------------------------------------------------------------------
// Logging and errors

py::object get_logger(const char* name);

// Raises `exc_type(message)` (any Python exception class, e.g. one created at module load).
[[noreturn]] void raise(py::handle exc_type, py::handle message);

// Inside a catch block: the exception in flight as a Python error (C++ exceptions are
// translated the way pybind11 would translate them at the module boundary).
py::error_already_set current_python_error();

// The interrupt (KeyboardInterrupt, SystemExit) beneath the exception `error` (borrowed, as the
// result is): `error` itself, or the cause of the ImportError that an interrupt raised while a
// module initialised becomes (pybind11's "initialization failed", Python's own), through any
// chain of ImportErrors; or nullptr.
PyObject* interrupt_beneath(PyObject* error);

// True when the error is an instance of Exception (interrupts and exit requests are not, nor an
// import that an interrupt failed).
bool is_exception(const py::error_already_set& err);

// A body's result must own its object: an attribute or item accessor returned from a lambda
// can refer to a temporary of the lambda that is gone by the time the result is read.
template <class T> struct is_accessor : std::false_type {};
template <class Policy> struct is_accessor<py::detail::accessor<Policy>> : std::true_type {};
template <class Body, class... Args>
constexpr void check_body_result() {
    static_assert(!is_accessor<std::decay_t<std::invoke_result_t<Body&, Args...>>>::value,
                  "return py::object from the body (write `-> py::object` on the lambda)");
}

// A thread the interpreter ends while it waits for the GIL (a daemon thread at exit) is unwound
// by the C library, without the GIL: a handler must let that unwinding pass untouched, calling
// no Python (as pybind11's own dispatcher does).
#ifdef __GLIBCXX__
#define VANTLE_PASS_THREAD_EXIT                                                              \
    catch (abi::__forced_unwind&) {                                                          \
        throw;                                                                               \
    }
#else
#define VANTLE_PASS_THREAD_EXIT
#endif

// Runs `body`; an Exception it raises is handed to `on_error(err)` and None is returned.
// BaseExceptions that are not Exceptions propagate unchanged.
template <class Body, class OnError>
py::object guarded(Body&& body, OnError&& on_error) {
    check_body_result<Body>();
    try {
        return py::object(body());
    } catch (py::error_already_set& err) {
        if (!is_exception(err)) throw;
        on_error(err);
    }
    VANTLE_PASS_THREAD_EXIT
    catch (...) {
        auto err = current_python_error();
        if (!is_exception(err)) throw err;
        on_error(err);
    }
    return py::none();
}

// Logs `message` (printf-style, with `args`) at ERROR with the error's traceback attached.
void log_exception(py::handle logger, const char* message, const py::error_already_set& err,
                   py::tuple args = py::tuple());

// ---------------------------------------------------------------------------------------------
// Context managers

// `with cm as value: return body(value)`. When the body throws, `__exit__` gets the exception's
// type, value and traceback; unless it suppresses it, the same exception is rethrown (a
// suppressed exception makes the result None).
template <class Body>
py::object with_context(py::handle cm, Body&& body) {
    py::object type = py::type::of(cm);
    py::object exit = type.attr("__exit__");
    py::object value = type.attr("__enter__")(cm);
    check_body_result<Body, py::object&>();
    py::object result;
    try {
        result = py::object(body(value));
    }
    VANTLE_PASS_THREAD_EXIT
    catch (...) {
        auto err = current_python_error();
        // An error raised in C++ has no traceback yet: __exit__ gets None, as Python passes it.
        py::object trace = err.trace() ? py::reinterpret_borrow<py::object>(err.trace())
                                       : py::object(py::none());
        if (!truthy(exit(cm, err.type(), err.value(), trace))) throw err;
        return py::none();
    }
    exit(cm, py::none(), py::none(), py::none());
    return result;
}

}  // namespace vantle::core
