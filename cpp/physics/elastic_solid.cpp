// The linear elastic solid: its physics record and its model check. A 3D model is a solid, a 2D
// model a plane-strain or plane-stress body per unit thickness.
#include "core/interop.hpp"
#include "physics/periodic.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// Only ElasticSolidParameters are judged; a model carrying another parameter type gets no
// messages. Every failed rule appends its message and the checks carry on, so one call reports all
// problems at once.
py::list check(py::object model) {
    py::list messages;
    py::object params = model.attr("formulation").attr("parameters");
    if (!core::is_instance(params, core::global("ElasticSolidParameters"))) return messages;

    if (py::object(params.attr("E")) <= py::int_(0))
        messages.append("Linear elasticity requires Young's modulus E > 0");
    py::object nu = params.attr("nu");
    // Both bounds are open. nu = 0.3 passes, while nu = 0.5 and nu = -1.0 are each refused.
    if (!(py::float_(-1.0) < nu && nu < py::float_(0.5)))
        messages.append("Linear elasticity requires Poisson's ratio nu in (-1, 0.5)");
    // Static studies need no mass, but a model is checked once for every study it may run.
    if (py::object(params.attr("density")) <= py::int_(0))
        messages.append("Linear elasticity requires density > 0");

    // Plane mode matters only in 2D. A 3D model asking for plane stress is refused, while plane
    // strain on a 3D model passes this check.
    py::object dimension = model.attr("dimension");
    py::object FemDimension = core::global("FemDimension");
    if (core::py_equal(dimension, FemDimension.attr("DIM_3D")) &&
        core::py_equal(params.attr("plane_mode"), core::global("PlaneMode").attr("PLANE_STRESS")))
        messages.append("Plane stress applies to 2D models only");
    if (core::py_equal(dimension, FemDimension.attr("DIM_2D")) &&
        !core::py_equal(params.attr("body_force_z"), py::int_(0)))
        messages.append("A 2D model has no z direction: body_force_z must be 0");
    // At most one message is added, however many PERIODIC edge laws the model has.
    vantle::physics::refuse_periodic(
        messages, model, "The ELASTIC_SOLID formulation does not support PERIODIC conditions");
    return messages;
}

}  // namespace

VANTLE_MODULE(elastic_solid, m) {
    m.doc() = "Linear elasticity: small-strain solids (3D) and plane strain/stress bodies (2D).";
    core::from_import(m, "typing", {"TYPE_CHECKING", "List"});
    core::from_import(m, "vantle.enums",
                      {"EdgeLawType", "FemDimension", "FunctionSpaceType", "PlaneMode",
                       "StudyType"});
    m.attr("ElasticSolidParameters") =
        core::import_attr("vantle.models.recipe_settings", "ElasticSolidParameters");
    core::from_import(m, "vantle.physics.base", {"Physics", "register_physics"});

    m.def("_check", &check, py::arg("model"),
          "Material, plane-mode and body-force checks of an elastic-solid model.");

    py::object StudyType = m.attr("StudyType");
    // No dimensions argument is passed, so the record keeps the default set of 2D and 3D. Unlike
    // the default, it is vector valued and structural and allows modal and frequency-sweep
    // studies.
    py::object physics = m.attr("Physics")(
        py::arg("id") = "elastic_solid",
        py::arg("parameters_class") = m.attr("ElasticSolidParameters"),
        py::arg("default_function_space") = m.attr("FunctionSpaceType").attr("VECTOR_H1"),
        py::arg("is_vector_valued") = true, py::arg("structural") = true,
        py::arg("studies") = py::frozenset(py::make_tuple(
            StudyType.attr("STATIC"), StudyType.attr("MODAL"), StudyType.attr("FREQUENCY_SWEEP"))),
        py::arg("check") = m.attr("_check"),
        py::arg("forms") = "vantle.services.formulations.elastic_solid");
    m.attr("ELASTIC_SOLID") = m.attr("register_physics")(physics);
}
