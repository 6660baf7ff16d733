#include "core/interop.hpp"

#include <pybind11/detail/exception_translation.h>

namespace vantle::core {

namespace {

const py::object& dataclasses() {
    return VANTLE_CACHED(py::object(py::module_::import("dataclasses")));
}

const py::object& builtins_module() {
    return VANTLE_CACHED(py::object(py::module_::import("builtins")));
}

}  // namespace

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

py::object builtin(const char* name) {
    return builtins_module().attr(name);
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
    if (annotation.is_none()) return import_attr("typing", "Any");
    return annotation;
}
}  // namespace

Record& Record::kw_only(bool on) {
    kw_only_ = on;
    return *this;
}

Record& Record::field(std::string name, py::object default_value, py::object annotation) {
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
    fields_.append(py::make_tuple(name, annotation_or_any(std::move(annotation)),
                                  dataclasses().attr("field")()));
    return *this;
}

Record& Record::attr(std::string name, py::object value) {
    attrs_[py::str(name)] = std::move(value);
    return *this;
}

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
    for (auto item : attrs_) ns[item.first] = item.second;

    py::tuple bases = bases_.empty() ? py::tuple() : py::tuple(bases_);
    py::object cls = builtin("type")(py::str(name_), bases, ns);
    for (auto& p : pending_) py::setattr(cls, p.name.c_str(), p.make(cls));
    if (!dataclass_) {
        module_.attr(name_.c_str()) = cls;
        return cls;
    }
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
    py::object cls = import_attr("enum", "Enum")(py::str(name), items, **kwargs);
    if (doc) py::setattr(cls, "__doc__", py::str(doc));
    module.attr(name) = cls;
    return cls;
}

py::object make_protocol(py::module_ module, const char* name,
                         const std::vector<std::string>& methods, const char* doc) {
    py::object module_name = module.attr("__name__");
    std::string protocol_name(name);
    auto body = py::cpp_function([methods, module_name, doc, protocol_name](py::dict ns) {
        ns["__module__"] = module_name;
        ns["__qualname__"] = py::str(protocol_name);
        if (doc) ns["__doc__"] = py::str(doc);
        for (const auto& m : methods) {
            // Members are declarations: like an empty body, a stub returns None.
            ns[py::str(m)] = py::cpp_function(
                [](py::args, py::kwargs) -> py::object { return py::none(); }, py::name(m.c_str()));
        }
    });
    py::object cls = import_attr("types", "new_class")(
        py::str(name), py::make_tuple(import_attr("typing", "Protocol")), py::dict(), body);
    cls = import_attr("typing", "runtime_checkable")(cls);
    module.attr(name) = cls;
    return cls;
}

// ---------------------------------------------------------------------------------------------
// Logging and errors

py::object get_logger(const char* name) {
    return import_attr("logging", "getLogger")(name);
}

void raise(py::handle exc_type, py::handle message) {
    PyErr_SetObject(exc_type.ptr(), message.ptr());
    throw py::error_already_set();
}

py::error_already_set current_python_error() {
    py::detail::try_translate_exceptions();
    return py::error_already_set();
}

bool is_exception(const py::error_already_set& err) {
    return err.matches(PyExc_Exception);
}

void log_exception(py::handle logger, const char* message, const py::error_already_set& err,
                   py::tuple args) {
    logger.attr("error")(py::str(message), *args, py::arg("exc_info") = err.value());
}

}  // namespace vantle::core
