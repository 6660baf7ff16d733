/*
 * Utility functions and builders for extension modules that work on Python objects through the C
 * API and pybind11. Records, plain classes, enumerations and protocols are assembled as namespaces
 * and handed to Python's own factories: `type` with `dataclasses.dataclass`, the functional
 * `enum.Enum` API, and `types.new_class` with `typing.Protocol`. Each result is bound on the
 * module. `sign` writes a text-signature head into a pybind11 function's docstring, built from its
 * function record. `sign_module` applies `sign` to a module's own functions and class members. The
 * error helpers tell ordinary exceptions apart from interrupts, including an interrupt wrapped in
 * ImportErrors during module initialisation.
 */
#include "core/interop.hpp"

#include "core/pause.hpp"

#include <pybind11/detail/exception_translation.h>
#include <pybind11/detail/function_record_pyobject.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>

namespace vantle::core {

namespace {

// Imported once per extension module through VANTLE_CACHED, so repeated Record calls reuse the
// module object instead of importing it each time.
const py::object& dataclasses() {
    return VANTLE_CACHED(py::object(py::module_::import("dataclasses")));
}

const py::object& builtins_module() {
    return VANTLE_CACHED(py::object(py::module_::import("builtins")));
}

}  // namespace

void from_import(py::module_ m, const char* module, const std::vector<const char*>& names) {
    py::object source = py::module_::import(module);
    for (const char* name : names) m.attr(name) = source.attr(name);
}

// Each dot-separated segment is read as an attribute of the previous object; for "a.b" the loop
// reads `module.a`, then `.b`. On the last segment `dot` is npos, and substr clamps `dot - start`
// to the rest of the string.
py::object import_attr(const char* module, const char* attr) {
    py::object obj = py::module_::import(module);
    std::string path(attr);
    size_t start = 0;
    while (true) {
        size_t dot = path.find('.', start);
        obj = obj.attr(py::str(path.substr(start, dot - start)));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return obj;
}

bool truthy(py::handle obj) {
    // PyObject_IsTrue returns -1 with a Python error set, so negative results become a thrown
    // error_already_set rather than false.
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool py_equal(py::handle a, py::handle b) {
    return a.equal(b);
}

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool contains(py::handle items, py::handle item) {
    int r = PySequence_Contains(items.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object builtin(const char* name) {
    return builtins_module().attr(name);
}

std::vector<py::object> unpack(py::handle value, size_t count) {
    // A null return from PyObject_GetIter means iter() failed with an error set; the branch below
    // decides whether to replace that error or rethrow it.
    PyObject* raw = PyObject_GetIter(value.ptr());
    if (!raw) {
        // As the host: only a type that is neither iterable nor a sequence gets the unpacking
        // message; any other failure of iter() propagates as it is.
        PyTypeObject* type = Py_TYPE(value.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && type->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            throw py::type_error(std::string("cannot unpack non-iterable ") + type->tp_name +
                                 " object");
        }
        throw py::error_already_set();
    }
    auto iterator = py::reinterpret_steal<py::object>(raw);
    std::vector<py::object> items;
    // Exactly `count` items are kept, so reserving up front avoids regrowth; a `count` of zero
    // reads nothing in this loop and goes straight to the extra-item check.
    items.reserve(count);
    while (items.size() < count) {
        PyObject* item = PyIter_Next(iterator.ptr());
        if (!item) {
            // PyIter_Next returns null both at exhaustion and on error; only PyErr_Occurred tells
            // the two apart, so an iterator that raises keeps its own exception.
            if (PyErr_Occurred()) throw py::error_already_set();
            throw py::value_error("not enough values to unpack (expected " + std::to_string(count) +
                                  ", got " + std::to_string(items.size()) + ")");
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    // The one item past `count` is taken only to detect excess, so its new reference is released
    // before raising. For `count` 2 and a three-item list, this raises "too many values to unpack
    // (expected 2)".
    if (PyObject* extra = PyIter_Next(iterator.ptr())) {
        Py_DECREF(extra);
        throw py::value_error("too many values to unpack (expected " + std::to_string(count) + ")");
    }
    // A null from the extra PyIter_Next can also carry an error raised by the iterator, which must
    // surface instead of a normal return.
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

// ---------------------------------------------------------------------------------------------
// Records

Record::Record(py::module_ module, std::string name, std::string doc)
    : module_(std::move(module)), name_(std::move(name)), doc_(std::move(doc)) {}

Record& Record::base(py::object cls) {
    bases_.append(std::move(cls));
    return *this;
}

Record& Record::frozen(bool on) {
    frozen_ = on;
    return *this;
}

namespace {
py::object annotation_or_any(py::object annotation) {
    // A field declared without an annotation gets typing.Any, since dataclasses only treats names
    // listed in `__annotations__` as fields.
    if (annotation.is_none()) return import_attr("typing", "Any");
    return annotation;
}
}  // namespace

Record& Record::kw_only(bool on) {
    kw_only_ = on;
    return *this;
}

Record& Record::field(std::string name, py::object default_value, py::object annotation) {
    // The namespace value is a dataclasses.field(default=...) object rather than the bare default,
    // so a mutable default goes through dataclasses' own checks.
    fields_.append(py::make_tuple(name, annotation_or_any(std::move(annotation)),
                                  dataclasses().attr("field")(py::arg("default") = default_value)));
    return *this;
}

Record& Record::field_factory(std::string name, py::object factory, py::object annotation) {
    fields_.append(
        py::make_tuple(name, annotation_or_any(std::move(annotation)),
                       dataclasses().attr("field")(py::arg("default_factory") = factory)));
    return *this;
}

Record& Record::field_required(std::string name, py::object annotation) {
    // A field() with neither default nor factory makes the field required in the generated
    // `__init__`.
    fields_.append(py::make_tuple(name, annotation_or_any(std::move(annotation)),
                                  dataclasses().attr("field")()));
    return *this;
}

Record& Record::attr(std::string name, py::object value) {
    attrs_[py::str(name)] = std::move(value);
    return *this;
}

// Fields are written into the namespace in the order the builder calls were made; that order
// becomes the dataclass field order and the constructor's parameter order.
py::object Record::build() {
    py::object module_name = module_.attr("__name__");
    py::dict ns;
    ns["__module__"] = module_name;
    ns["__qualname__"] = py::str(name_);
    if (!doc_.empty()) ns["__doc__"] = py::str(doc_);
    py::dict annotations;
    for (py::handle item : fields_) {
        auto triple = item.cast<py::tuple>();
        annotations[triple[0]] = triple[1];
        ns[triple[0]] = triple[2];
    }
    ns["__annotations__"] = annotations;
    // Extra attributes are copied after the fields, so an attr with the same name as a field
    // replaces that field's default in the namespace.
    for (auto item : attrs_) ns[item.first] = item.second;

    // An empty tuple makes `type()` derive from object alone.
    py::tuple bases = bases_.empty() ? py::tuple() : py::tuple(bases_);
    py::object cls = builtin("type")(py::str(name_), bases, ns);
    // Methods and properties are created only now, because `method` passes the new class to
    // py::is_method. They are attached before dataclass() runs, so the generated methods see them.
    for (auto& p : pending_) py::setattr(cls, p.name.c_str(), p.make(cls));
    // Class clears `dataclass_`, so its result stays a plain class.
    if (!dataclass_) {
        module_.attr(name_.c_str()) = cls;
        return cls;
    }
    // eq is always true; frozen and kw_only come from the builder calls.
    cls = dataclasses().attr("dataclass")(py::arg("frozen") = frozen_, py::arg("eq") = true,
                                          py::arg("kw_only") = kw_only_)(cls);
    if (doc_.empty()) {
        // dataclass() invents a signature docstring; keep the base's documentation instead.
        py::setattr(cls, "__doc__", py::none());
    }
    module_.attr(name_.c_str()) = cls;
    return cls;
}

std::vector<std::pair<std::string, py::object>> record_items(py::handle record) {
    std::vector<std::pair<std::string, py::object>> out;
    // dataclasses.fields returns the declared fields in order and excludes ClassVar and InitVar
    // pseudo-fields, so only real fields are read back from the instance.
    for (py::handle f : dataclasses().attr("fields")(record)) {
        auto name = f.attr("name").cast<std::string>();
        out.emplace_back(name, record.attr(name.c_str()));
    }
    return out;
}

py::dict fields_to_dict(py::handle record) {
    py::dict out;
    for (auto& [name, value] : record_items(record)) out[py::str(name)] = value;
    return out;
}

// Only `data.get` is used, so any mapping-like object with a two-argument get works as input. Keys
// that are not field names are ignored.
py::object fields_from_dict(py::handle cls, py::handle data) {
    py::object missing = dataclasses().attr("MISSING");
    py::object get = data.attr("get");
    py::dict kwargs;
    for (py::handle f : dataclasses().attr("fields")(cls)) {
        py::object fallback = py::none();
        py::object dflt = f.attr("default");
        py::object factory = f.attr("default_factory");
        if (!dflt.is(missing)) {
            fallback = dflt;
        } else if (!factory.is(missing)) {
            // The factory is called for every such field, even when `data` holds the key, since
            // the fallback is computed before the lookup.
            fallback = factory();
        }
        py::object name = f.attr("name");
        kwargs[name] = get(name, fallback);
    }
    return cls(**kwargs);
}

// ---------------------------------------------------------------------------------------------
// Enumerations and protocols

py::object make_enum(py::module_ module, const char* name,
                     const std::vector<std::pair<std::string, py::object>>& members,
                     py::object mixin, const char* doc) {
    py::list items;
    for (auto& [key, value] : members) items.append(py::make_tuple(key, value));
    py::dict kwargs;
    kwargs["module"] = module.attr("__name__");
    kwargs["qualname"] = py::str(name);
    if (!mixin.is_none()) kwargs["type"] = mixin;
    // This is the functional Enum API. `module` and `qualname` are passed so the members pickle
    // and repr under this module's name, and `type` makes members instances of the mixin as well.
    py::object cls = import_attr("enum", "Enum")(py::str(name), items, **kwargs);
    if (doc) py::setattr(cls, "__doc__", py::str(doc));
    module.attr(name) = cls;
    return cls;
}

namespace {

// Only spaces and tabs are stripped. An all-blank string yields an empty string, which callers
// treat as an absent name or parameter.
std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// A protocol member: a declaration whose body returns None. With parameters, a call binds its
// arguments to them first, so a wrong call fails as it would on a Python method.
py::object protocol_member(const std::string& spec) {
    // Without a parenthesis, `open` is npos and substr takes the whole spec as the name.
    size_t open = spec.find('(');
    std::string name = trimmed(spec.substr(0, open));
    py::object bind = py::none();
    std::string signature = "(self, /, *args, **kwargs)";
    if (open != std::string::npos) {
        py::object Parameter = import_attr("inspect", "Parameter");
        py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
        py::list parameters;
        parameters.append(Parameter("self", kind));
        signature = "(self";
        // The parameter text lies between the first "(" and the last ")"; "run(a, b=None)" gives
        // "a, b=None".
        std::string inner = spec.substr(open + 1, spec.rfind(')') - open - 1);
        // The bound is `<=` so the last parameter, which has no trailing comma, is still read.
        // With "a, b=None" the passes read "a", then "b=None", and then `start` passes the size.
        // An empty "()" reads one empty piece and adds nothing, leaving "(self)".
        for (size_t start = 0; start <= inner.size();) {
            size_t comma = std::min(inner.find(',', start), inner.size());
            std::string param = trimmed(inner.substr(start, comma - start));
            if (!param.empty()) {
                // "name=default": the default is a literal, as in a text signature.
                size_t equals = param.find('=');
                std::string pname = trimmed(param.substr(0, equals));
                if (equals == std::string::npos) {
                    parameters.append(Parameter(pname, kind));
                } else {
                    // The default text is evaluated with ast.literal_eval, so only literal
                    // defaults are accepted; anything else raises from here during protocol
                    // construction.
                    py::object value = import_attr("ast", "literal_eval")(
                        trimmed(param.substr(equals + 1)));
                    parameters.append(Parameter(pname, kind, py::arg("default") = value));
                }
                signature += ", " + param;
            }
            start = comma + 1;
        }
        signature += ")";
        // Signature.bind raises TypeError on arguments that do not match, which is how a wrong
        // call to the stub fails.
        bind = import_attr("inspect", "Signature")(parameters).attr("bind");
    }
    py::object stub = py::cpp_function(
        [bind](py::args args, py::kwargs kwargs) -> py::object {
            // `args` includes the instance, because the stub is wrapped as an instance method
            // below; this is why "self" is the first bound parameter.
            if (!bind.is_none()) bind(*args, **kwargs);
            return py::none();
        },
        py::name(name.c_str()));
    sign(stub, signature.c_str());
    // PyInstanceMethod_New makes the builtin bind to the instance on attribute access, as a Python
    // function in a class body does.
    PyObject* method = PyInstanceMethod_New(stub.ptr());
    if (!method) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(method);
}

}  // namespace

py::object make_protocol(py::module_ module, const char* name,
                         const std::vector<std::string>& methods, const char* doc) {
    py::object module_name = module.attr("__name__");
    std::string protocol_name(name);
    py::dict members;
    for (const auto& spec : methods) {
        py::object member = protocol_member(spec);
        members[member.attr("__name__")] = member;
    }
    // The callable runs as new_class's exec_body and fills the namespace that typing.Protocol's
    // metaclass receives, so the protocol machinery sees the members as declared in the class
    // body.
    auto body = py::cpp_function([members, module_name, doc, protocol_name](py::dict ns) {
        ns["__module__"] = module_name;
        ns["__qualname__"] = py::str(protocol_name);
        if (doc) ns["__doc__"] = py::str(doc);
        for (auto item : members) ns[item.first] = item.second;
    });
    py::object cls = import_attr("types", "new_class")(
        py::str(name), py::make_tuple(import_attr("typing", "Protocol")), py::dict(), body);
    // runtime_checkable allows isinstance() checks against the protocol, which only test whether
    // the members exist.
    cls = import_attr("typing", "runtime_checkable")(cls);
    module.attr(name) = cls;
    return cls;
}

// ---------------------------------------------------------------------------------------------
// Signatures

namespace detail {

PyObject* pybind11_function(py::handle obj, py::detail::function_record** rec) {
    PyObject* f = obj.ptr();
    // An instance-method wrapper is unwrapped in place. Static and class methods recurse through
    // `__func__`, so one level of either wrapping is resolved.
    if (PyInstanceMethod_Check(f)) {
        f = PyInstanceMethod_GET_FUNCTION(f);
    } else if (PyObject_TypeCheck(f, &PyStaticMethod_Type) ||
               PyObject_TypeCheck(f, &PyClassMethod_Type)) {
        return pybind11_function(obj.attr("__func__"), rec);
    }
    if (!PyCFunction_Check(f)) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(f);
    // pybind11 keeps its function record as the builtin's `__self__`; any other builtin either has
    // no self or fails the record lookup below, and yields null.
    if (!self) return nullptr;
    *rec = py::detail::function_record_ptr_from_PyObject(self);
    return *rec ? f : nullptr;
}

}  // namespace detail

namespace {

// A default as the text signature writes it: its repr, when that reads back as a literal (the
// host evaluates nothing else there).
std::optional<std::string> literal(py::handle value) {
    // A repr such as "1.5" or "'x'" reads back and is kept. An object repr like "<Foo object at
    // ...>" fails literal_eval and yields nullopt, so the function is left unsigned.
    try {
        std::string text = py::repr(value).cast<std::string>();
        import_attr("ast", "literal_eval")(text);
        return text;
    } catch (py::error_already_set& err) {
        // Interrupts and exit requests are rethrown instead of being read as an unrepresentable
        // default.
        if (!is_exception(err)) throw;
        return std::nullopt;
    }
}

// "(a, b=1, *args, c, **kwargs)" from the function's record. pybind11 names every argument or
// none (self aside); unnamed ones can only be passed by position.
std::optional<std::string> text_signature(const py::detail::function_record& rec) {
    // `nargs` counts the *args and **kwargs slots as well; removing them leaves the parameters
    // that get names.
    size_t named = rec.nargs - rec.has_args - rec.has_kwargs;
    size_t positional = std::min<size_t>(rec.nargs_pos, named);
    size_t positional_only = rec.nargs_pos_only;
    bool unnamed = false;
    for (size_t i = rec.is_method ? 1 : 0; i < named; ++i)
        unnamed = unnamed || i >= rec.args.size() || !rec.args[i].name;
    // When any parameter beyond self lacks a name, every positional parameter becomes
    // positional-only. For a free function with two unnamed ints (nargs and nargs_pos both 2), the
    // result is "(arg0, arg1, /)".
    if (unnamed) positional_only = std::max(positional_only, positional);

    std::vector<std::string> params;
    for (size_t i = 0; i < named; ++i) {
        // The star marker goes before the first keyword-only parameter: "*args" when the function
        // takes them, otherwise a bare "*".
        if (i == positional) params.emplace_back(rec.has_args ? "*args" : "*");
        const py::detail::argument_record* arg = i < rec.args.size() ? &rec.args[i] : nullptr;
        std::string param;
        if (arg && arg->name)
            param = arg->name;
        else if (i == 0 && rec.is_method)
            param = "self";
        else
            param = "arg" + std::to_string(i - (rec.is_method ? 1 : 0));
        if (arg && arg->value) {
            std::optional<std::string> value = literal(arg->value);
            if (!value) return std::nullopt;
            param += "=" + *value;
        }
        params.push_back(std::move(param));
        if (i + 1 == positional_only) params.emplace_back("/");
    }
    // When no keyword-only parameter follows, the loop never reached `positional`, so *args is
    // placed after all named parameters.
    if (rec.has_args && positional >= named) params.emplace_back("*args");
    if (rec.has_kwargs) params.emplace_back("**kwargs");

    std::string out = "(";
    for (size_t i = 0; i < params.size(); ++i) out += (i ? ", " : "") + params[i];
    return out + ")";
}

}  // namespace

void sign(py::handle function, const char* signature) {
    // An overloaded function's docstring is pybind11's own composition.
    py::detail::function_record* rec = nullptr;
    auto* f = reinterpret_cast<PyCFunctionObject*>(detail::pybind11_function(function, &rec));
    // For overloaded functions, pybind11 composes the docstring from every overload, so those are
    // left alone.
    if (!f || rec->next) return;
    auto* as_object = reinterpret_cast<PyObject*>(f);
    // A function that already has a text-signature head keeps it, which also makes a second call
    // of sign a no-op.
    if (!py::reinterpret_borrow<py::object>(as_object).attr("__text_signature__").is_none())
        return;
    std::optional<std::string> text =
        signature ? std::optional<std::string>(signature) : text_signature(*rec);
    if (!text) return;
    const char* doc = f->m_ml->ml_doc;
    // The head "name(sig)\n--\n\n" is the format from which CPython derives `__text_signature__`
    // and strips it from `__doc__`.
    std::string full = std::string(f->m_ml->ml_name) + *text + "\n--\n\n" + (doc ? doc : "");
    // pybind11 owns the docstring and frees it with std::free, as it does when it sets one.
    char* fresh = PYBIND11_COMPAT_STRDUP(full.c_str());
    if (!fresh) throw std::bad_alloc();
    // The old docstring is released only after the new copy exists, so an allocation failure
    // leaves the function unchanged.
    std::free(const_cast<char*>(doc));
    f->m_ml->ml_doc = fresh;
}

namespace {

// pydoc takes a builtin whose `__self__` is not a module for a bound method and ends its entry
// with the class of `__self__` ("from pybind11_builtins.pybind11_detail_function_record_..."),
// since pybind11 keeps its function record there. The record's type is a heap type of this
// extension module: its instances report the module type as their `__class__`, as the
// `__self__` of a C module's own functions is its module, so help() lists them as it lists a
// Python class's methods and a module's functions. `type()` and pybind11 go by the real type.
void document_as_module_functions() {
    // The patch is made on pybind11's shared function-record type. The `__class__` check makes
    // repeated calls, one per module load, add it only once.
    PyTypeObject* type = py::detail::get_function_record_PyTypeObject();
    auto dict = py::reinterpret_borrow<py::dict>(type->tp_dict);
    if (dict.contains("__class__")) return;
    dict["__class__"] = builtin("property")(
        py::cpp_function([](py::handle) { return py::type::of(builtins_module()); }));
    // PyType_Modified invalidates the attribute caches for the type, so lookups of `__class__` see
    // the new property.
    PyType_Modified(type);
}

}  // namespace

void sign_module(py::module_ module) {
    document_as_module_functions();
    py::object name = module.attr("__name__");
    auto own = [&](py::handle obj) {
        // Names imported into the module report another `__module__` and are skipped; objects
        // without `__module__` compare None with the name and are skipped too.
        return py_equal(py::getattr(obj, "__module__", py::none()), name);
    };
    for (auto item : py::reinterpret_borrow<py::dict>(module.attr("__dict__"))) {
        py::handle value = item.second;
        if (!own(value)) continue;
        if (PyType_Check(value.ptr())) {
            // Only members stored directly in the class's own `__dict__` are passed on. sign
            // ignores anything that is not a pybind11 function, so properties and plain attributes
            // pass through unchanged.
            for (py::handle member : value.attr("__dict__").attr("values")()) sign(member);
        } else {
            sign(value);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Logging and errors

py::object get_logger(const char* name) {
    return import_attr("logging", "getLogger")(name);
}

void raise(py::handle exc_type, py::handle message) {
    // PyErr_SetObject instantiates `exc_type` with `message` when the class is called, and
    // error_already_set then captures that pending error.
    PyErr_SetObject(exc_type.ptr(), message.ptr());
    throw py::error_already_set();
}

py::error_already_set current_python_error() {
    // Inside a catch block this rethrows the current C++ exception through pybind11's registered
    // translators, leaving a Python error set for error_already_set to fetch.
    py::detail::try_translate_exceptions();
    return py::error_already_set();
}

PyObject* interrupt_beneath(PyObject* error) {
    // The walk stops after 32 links, at a null error, or at the first exception that is neither an
    // interrupt nor an ImportError.
    for (int depth = 0; error && depth < 32; ++depth) {
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
        if (is_interrupt_type(type)) return error;
        if (!PyErr_GivenExceptionMatches(type, PyExc_ImportError)) return nullptr;
        PyObject* cause = PyException_GetCause(error);  // new references, or nullptr
        // The explicit cause (`raise ... from`) is preferred, and the implicit context is read
        // only when there is no cause.
        PyObject* under = cause ? cause : PyException_GetContext(error);
        Py_XDECREF(under);  // the chain keeps it alive while `error` lives
        error = under;
    }
    return nullptr;
}

bool is_exception(const py::error_already_set& err) {
    // An ImportError is an Exception, but when an interrupt sits beneath it, the error is treated
    // as the interrupt and propagated instead of handled.
    return err.matches(PyExc_Exception) && !interrupt_beneath(err.value().ptr());
}

void log_exception(py::handle logger, const char* message, const py::error_already_set& err,
                   py::tuple args) {
    // logging accepts an exception instance as exc_info and takes its traceback from it; `args`
    // fill the printf-style placeholders in `message`.
    logger.attr("error")(py::str(message), *args, py::arg("exc_info") = err.value());
}

}  // namespace vantle::core
