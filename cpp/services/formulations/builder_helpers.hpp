// What the weak-form modules share: the parameter check, the boundary-condition terms of the
// edge-law desk and the build spec of a module that gives every builder.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/interop.hpp"

namespace vantle::formulations {

namespace py = pybind11;
namespace core = vantle::core;

// The host's `x ** n` (integer exponent), `x ** 2` and `-x`.
inline py::object checked(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
inline py::object power(py::handle x, int n) {
    return checked(PyNumber_Power(x.ptr(), py::int_(n).ptr(), Py_None));
}
inline py::object squared(py::handle x) {
    return power(x, 2);
}
inline py::object negated(py::handle x) { return checked(PyNumber_Negative(x.ptr())); }

// The model's parameters when they are a `cls` (or a subclass); a TypeError names the
// formulation and the parameters' class otherwise.
inline py::object parameters_of(py::handle model, py::handle cls, const std::string& formulation) {
    py::object params = model.attr("formulation").attr("parameters");
    if (!core::is_instance(params, cls))
        throw py::type_error(formulation + " formulation requires " +
                             cls.attr("__name__").cast<std::string>() + ", got " +
                             py::type::of(params).attr("__name__").cast<std::string>());
    return params;
}

// The weight of a structural mass term in a frequency sweep: the inertia enters the harmonic
// operator as -omega**2 times the mass form.
inline py::object mass_coefficient() {
    // Made after load, outside the module's own options: its docstring is the text alone.
    py::options options;
    options.disable_function_signatures();
    py::object fn = py::cpp_function(
        [](py::object omega) { return negated(squared(omega)); },
        py::name("mass_coefficient"), py::arg("omega"),
        py::doc("-(omega**2): the mass weight at angular frequency omega (rad/s)."));
    core::sign(fn);
    return fn;
}

// The NEUMANN loads of the model's conditions, added to the linear form `f`.
inline void add_neumann_terms(py::handle model, py::handle fes, py::handle v, py::object& f,
                              py::handle bc_service) {
    py::object terms =
        bc_service.attr("build_neumann_terms")(model.attr("edge_laws"), fes.attr("mesh"), v);
    for (py::handle term : terms) f += py::reinterpret_borrow<py::object>(term);
}

// The PRESSURE loads of the model's conditions (traction -p n), added to the linear form `f`.
// An injected desk that predates pressures (the protocol asks only for Neumann and Robin terms)
// is not asked: the module's own EdgeLawDesk builds them. A model without PRESSURE conditions
// asks nobody, so such a desk serves every model it served before.
inline void add_pressure_terms(py::handle model, py::handle fes, py::handle v, py::object& f,
                               py::handle bc_service) {
    py::object laws = model.attr("edge_laws");
    py::object pressure = core::global("EdgeLawType").attr("PRESSURE");
    bool any = false;
    for (py::handle law : laws) any = any || core::py_equal(law.attr("bc_type"), pressure);
    if (!any) return;
    py::object service = py::hasattr(bc_service, "build_pressure_terms")
                             ? py::reinterpret_borrow<py::object>(bc_service)
                             : core::global("EdgeLawDesk");
    for (py::handle term : service.attr("build_pressure_terms")(laws, fes.attr("mesh"), v))
        f += py::reinterpret_borrow<py::object>(term);
}

// The fixed ROBIN coefficients into `a`, the ROBIN right-hand sides into `f`. The desk's
// right-hand side is the law's scalar value times v; on a vector-valued space that is a vector,
// which no linear form takes, so a law that prescribes zero (a plain elastic foundation) adds no
// right-hand side there. The laws go to the desk one at a time to tell which term is whose.
inline void add_robin_terms(py::handle model, py::handle fes, py::handle u, py::handle v,
                            py::object& a, py::object& f, py::handle bc_service,
                            py::handle robin_type, bool vector_valued) {
    py::object mesh = fes.attr("mesh");
    for (py::handle law : model.attr("edge_laws")) {
        if (!core::py_equal(law.attr("bc_type"), robin_type)) continue;
        py::list one;
        one.append(law);
        auto terms = core::unpack(bc_service.attr("build_robin_terms")(one, mesh, u, v), 2);
        for (py::handle term : terms[0]) a += py::reinterpret_borrow<py::object>(term);
        if (vector_valued && core::truthy(law.attr("is_homogeneous")())) continue;
        for (py::handle term : terms[1]) f += py::reinterpret_borrow<py::object>(term);
    }
}

// BUILD_SPEC of a formulation module that gives every builder: its own build_forms,
// build_sweep_forms, build_mass_form, build_stress and build_fields.
inline void set_full_build_spec(py::module_& m) {
    m.attr("BUILD_SPEC") =
        m.attr("FormulationBuildSpec")(py::arg("build") = m.attr("build_forms"),
                                       py::arg("build_sweep") = m.attr("build_sweep_forms"),
                                       py::arg("build_mass") = m.attr("build_mass_form"),
                                       py::arg("build_stress") = m.attr("build_stress"),
                                       py::arg("build_fields") = m.attr("build_fields"));
}

}  // namespace vantle::formulations
