// A constructor for the plain classes of core::Class.
//
// pybind11 treats every function named "__init__" as the constructor of one of its own classes,
// so a cpp_function cannot be a plain class's `__init__` itself. The class gets a small Python
// `__init__` that hands its arguments to the C++ one, which binds and checks them.
#pragma once

#include "core/interop.hpp"

#include <pybind11/eval.h>

namespace vantle::core {

namespace py = pybind11;

// `inspect.signature` and `help()` show the constructor with impl's parameters (after self), or
// with `signature` ("(self, name='Model', dimension=vantle.enums.FemDimension.DIM_3D)") where a
// default has no literal form; defaults named by a dotted path are looked up in `sys.modules`.
inline void set_python_init(py::handle cls, py::cpp_function impl, const char* doc,
                            const char* signature = nullptr) {
    py::dict scope;
    py::exec(R"(
def make(impl, cls, doc):
    def __init__(self, *args, **kwargs):
        impl(self, *args, **kwargs)
    __init__.__qualname__ = cls.__qualname__ + ".__init__"
    __init__.__module__ = cls.__module__
    __init__.__doc__ = doc
    return __init__
)",
             scope);
    py::object text = doc ? py::object(py::str(doc)) : py::object(py::none());
    py::object init = scope["make"](impl, cls, text);
    sign(impl, signature);
    count_calls(impl);
    if (!impl.attr("__text_signature__").is_none())
        init.attr("__signature__") = import_attr("inspect", "signature")(impl);
    py::setattr(cls, "__init__", init);
}

}  // namespace vantle::core
