// Result-field extractors: the named fields of a solution, without solving again.
//
// The fields come from the formulation's `build_stress` and `build_fields`, found through the
// formulation registry once per factory call; the extractors run the builders at every call. An
// extractor takes a grid function or anything with a `gridfunction` (a static result).
#include "core/interop.hpp"
#include "core/turn.hpp"

#include <functional>
#include <string>

namespace py = pybind11;
namespace core = vantle::core;

namespace {

py::object spec_of(py::handle model, py::object* type = nullptr) {
    py::object formulation_type = model.attr("formulation").attr("formulation_type");
    if (type) *type = formulation_type;
    return core::global("build_spec_for")(formulation_type);
}

py::object builder(const py::object& spec, const char* name) {
    return spec.is_none() ? py::none() : py::object(spec.attr(name));
}

// Only a missing attribute makes the object itself the grid function.
py::object gridfunction_of(py::handle solution) {
    try {
        return solution.attr("gridfunction");
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_AttributeError)) throw;
        return py::reinterpret_borrow<py::object>(solution);
    }
}

// The builders assemble and solve (a plate's shear is a projection): they run in the turn.
py::object extractor(std::function<py::object(py::object)> fields) {
    auto body = [fields = std::move(fields)](py::object solution) {
        return core::in_turn([&] { return fields(solution); });
    };
    // Made after load, outside the module's own options: its docstring is the text alone.
    py::options options;
    options.disable_function_signatures();
    py::object extract =
        py::cpp_function(std::move(body), py::name("extract"), py::arg("solution"),
                         py::doc("The named fields of a solution (a GridFunction or a result "
                                 "with a gridfunction), in display order."));
    core::sign(extract);
    core::count_calls(extract);  // made at call time, out of reach of the module's count
    return extract;
}

py::object stress_fields(py::object model) {
    py::object type;
    py::object build_stress = builder(spec_of(model, &type), "build_stress");
    if (build_stress.is_none())
        throw py::value_error(py::str(type).cast<std::string>() +
                              " has no stress; stress_fields() supports structural formulations");
    return extractor([model, build_stress](py::object solution) {
        return build_stress(model, gridfunction_of(solution));
    });
}

py::object solution_fields(py::object model) {
    py::object build_fields = builder(spec_of(model), "build_fields");
    if (build_fields.is_none()) return py::none();
    return extractor([build_fields](py::object solution) -> py::object {
        return core::builtin("dict")(build_fields(gridfunction_of(solution)));
    });
}

py::object result_fields(py::object model) {
    py::object fields = core::global("solution_fields")(model);
    if (fields.is_none()) return py::none();
    py::object stress = py::none();
    if (!builder(spec_of(model), "build_stress").is_none())
        stress = core::global("stress_fields")(model);
    return extractor([fields, stress](py::object solution) -> py::object {
        py::object entries = fields(solution);
        if (stress.is_none()) return entries;
        // A copy in order; a repeated key keeps its first position.
        py::object merged = core::builtin("dict")(entries);
        merged.attr("update")(stress(solution));
        return merged;
    });
}

}  // namespace

VANTLE_MODULE(output_quantities, m) {
    m.doc() = "Result-field extractors: named fields of a solution, in display order.";
    py::object typing = py::module_::import("typing");
    m.attr("SimDeck") = core::import_attr("vantle.models.sim_deck", "SimDeck");
    m.attr("build_spec_for") = core::import_attr("vantle.services.formulations", "build_spec_for");
    py::object any = typing.attr("Any");
    py::list argument_types;
    argument_types.append(any);
    m.attr("FieldExtractor") = typing.attr("Callable")[py::make_tuple(
        argument_types, core::builtin("dict")[py::make_tuple(core::builtin("str"), any)])];

    m.def("stress_fields", &stress_fields, core::counted(), py::arg("model"),
          "An extractor (FieldExtractor) of the stress entries (stresses and stress resultants) "
          "of a structural formulation; ValueError for a formulation without stress.");
    m.def("solution_fields", &solution_fields, core::counted(), py::arg("model"),
          "An extractor (FieldExtractor) of the solution's own named fields, or None when the "
          "formulation has no fields builder.");
    m.def("result_fields", &result_fields, core::counted(), py::arg("model"),
          "An extractor (FieldExtractor) of the solution's fields followed by the stress entries "
          "(a stress key equal to a field key replaces its value in place), or None when the "
          "formulation has no fields builder.");
}
