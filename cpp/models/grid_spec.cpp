// Meshing settings of one model. The record stores what it is given; the model validation
// judges the values and the mesh service turns them into Netgen parameters.
#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// The mapping is copied so that a dictionary form never aliases the record's sizes.
py::dict to_dict(py::object self) {
    py::dict out;
    out["maxh"] = self.attr("maxh");
    out["region_maxh"] = core::builtin("dict")(self.attr("region_maxh"));
    out["curvature_order"] = self.attr("curvature_order");
    out["grading"] = self.attr("grading");
    out["optimization_steps"] = self.attr("optimization_steps");
    out["quad_dominated"] = self.attr("quad_dominated");
    return out;
}

// Only an absent key takes the default; a stored null stays null.
py::object from_dict(py::object cls, py::object data) {
    py::object get = data.attr("get");
    py::dict kwargs;
    kwargs["maxh"] = get("maxh", 1.0);
    kwargs["region_maxh"] = core::builtin("dict")(get("region_maxh", py::dict()));
    kwargs["curvature_order"] = get("curvature_order", 1);
    kwargs["grading"] = get("grading", 0.3);
    kwargs["optimization_steps"] = get("optimization_steps", 3);
    kwargs["quad_dominated"] = get("quad_dominated", false);
    return cls(**kwargs);
}

}  // namespace

VANTLE_MODULE(grid_spec, m) {
    m.doc() = "Meshing settings of a model.";
    py::object float_t = core::builtin("float");
    py::object int_t = core::builtin("int");

    core::Record(m, "GridSpec", "Parameters controlling netgen mesh generation and curving.")
        .field("maxh", py::float_(1.0), float_t)
        .field_factory("region_maxh", core::builtin("dict"),
                       core::builtin("dict")[py::make_tuple(core::builtin("str"), float_t)])
        .field("curvature_order", py::int_(1), int_t)
        .field("grading", py::float_(0.3), float_t)
        .field("optimization_steps", py::int_(3), int_t)
        .field("quad_dominated", py::bool_(false), core::builtin("bool"))
        .method("to_dict", &to_dict,
                py::doc("The dictionary form: the six settings, region sizes as a new mapping."))
        .classmethod("from_dict", &from_dict, py::arg("data"),
                     py::doc("A record of this class from its dictionary form; absent keys take "
                             "the defaults, unknown keys are ignored."))
        .build();
}
