// PlateDesk: a Reissner-Mindlin plate model from material, thickness, order, a uniform pressure,
// edge supports and transverse line and point forces. It only fills records; edges without a
// support are free.
#include "facades/desk.hpp"
#include "services/python_init.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace desk = vantle::facades;

namespace {

struct State {
    py::object cls, EdgeLawType, DIM_2D, POINT, EdgeLaw, PhysicsRecipe, PlateParameters,
        min_order, PLATE, plate_function_space, clamped, simply_supported, hard_simple_support;
};
State& state() {
    static State& s = *new State;  // never destroyed: nothing is released after finalisation
    return s;
}

void init(py::object self, py::object name, py::object E, py::object nu, py::object thickness,
          py::object density, py::object order, py::object grid_spec) {
    auto& s = state();
    desk::init_base(s.cls, self, name, s.DIM_2D, grid_spec);
    py::dict zero_loads;
    zero_loads["pressure"] = py::float_(0.0);
    desk::init_structure(self, E, nu, order, thickness, density, zero_loads);
}

py::object set_order(py::object self, py::object order) {
    return desk::set_order_at_least(self, order, state().min_order);
}

py::object append(py::object self, py::object law) {
    self.attr("edge_laws").attr("append")(law);
    return self;
}

py::object clamp(py::object self, py::object region) {
    return append(self, state().clamped.attr("condition")(region));
}

py::object simply_support(py::object self, py::object region) {
    return append(self, state().simply_supported.attr("condition")(region));
}

py::object hard_simply_support(py::object self, py::object region) {
    return append(self, state().hard_simple_support.attr("condition")(region));
}

py::object edge_law(py::object bc_type, py::object region, const char* key, py::object value) {
    py::dict kwargs;
    kwargs["bc_type"] = bc_type;
    kwargs["region"] = region;
    kwargs[key] = value;
    return state().EdgeLaw(**kwargs);
}

py::object add_elastic_support(py::object self, py::object region, py::object stiffness) {
    py::object robin = state().EdgeLawType.attr("ROBIN");
    return append(self, edge_law(robin, region, "robin_coefficient", stiffness));
}

py::object add_line_force(py::object self, py::object region, py::object force) {
    py::object neumann = state().EdgeLawType.attr("NEUMANN");
    return append(self, edge_law(neumann, region, "value", force));
}

py::object add_point_force(py::object self, py::object point, py::object force) {
    auto& s = state();
    return append(self, s.EdgeLaw(py::arg("bc_type") = s.EdgeLawType.attr("NEUMANN"),
                                  py::arg("region") = point, py::arg("region_kind") = s.POINT,
                                  py::arg("value") = force));
}

py::object function_space(py::object self) {
    return state().plate_function_space(self.attr("order"));
}

py::object formulation(py::object self) {
    auto& s = state();
    py::dict params;
    for (const char* field : {"E", "nu", "thickness", "density", "pressure"})
        params[field] = self.attr(field);
    return s.PhysicsRecipe(py::arg("formulation_type") = s.PLATE.attr("id"),
                           py::arg("parameters") = s.PlateParameters(**params));
}

}  // namespace

VANTLE_MODULE(plate_desk, m) {
    m.doc() = "PlateDesk: Reissner-Mindlin plate models from structural inputs.";
    auto& s = state();
    py::object enums = py::module_::import("vantle.enums");
    s.EdgeLawType = enums.attr("EdgeLawType");
    s.DIM_2D = enums.attr("FemDimension").attr("DIM_2D");
    s.POINT = enums.attr("RegionKind").attr("POINT");
    s.EdgeLaw = core::import_attr("vantle.models.edge_law", "EdgeLaw");
    s.PhysicsRecipe = core::import_attr("vantle.models.physics_recipe", "PhysicsRecipe");
    py::object settings = py::module_::import("vantle.models.recipe_settings");
    s.PlateParameters = settings.attr("PlateParameters");
    s.min_order = settings.attr("PLATE_MIN_ORDER");
    py::module_::import("vantle.models.basis_spec");
    py::module_::import("vantle.models.grid_spec");
    s.PLATE = core::import_attr("vantle.physics", "PLATE");
    s.plate_function_space = core::import_attr("vantle.physics.plate", "plate_function_space");
    py::object base = core::import_attr("vantle.facades.base", "PhysicsModelBuilder");
    py::object supports = py::module_::import("vantle.facades.supports");
    s.clamped = supports.attr("PLATE_CLAMPED");
    s.simply_supported = supports.attr("PLATE_SIMPLY_SUPPORTED");
    s.hard_simple_support = supports.attr("PLATE_HARD_SIMPLE_SUPPORT");

    s.cls =
        core::Class(m, "PlateDesk",
                    "Builds a PLATE (Reissner-Mindlin) model: a planar mid-surface whose solution "
                    "is the deflection w (component 0) and the rotation theta (component 1). "
                    "Every operation returns the desk, so calls chain; edges without a support "
                    "are free.")
            .base(base)
            .method("set_thickness", &desk::set_thickness, py::arg("thickness"),
                    py::doc("Plate thickness (m), > 0."))
            .method("set_density", &desk::set_density, py::arg("density"),
                    py::doc("Material density (kg/m^3), > 0."))
            .method("set_order", &set_order, py::arg("order"),
                    py::doc("Polynomial order of the deflection and the rotation, at least "
                            "PLATE_MIN_ORDER."))
            .method("set_pressure", &desk::set_pressure, py::arg("pressure"),
                    py::doc("Uniform transverse pressure (Pa) along +w."))
            .method("clamp", &clamp, py::arg("region"),
                    py::doc("Clamps an edge: zero deflection and rotation."))
            .method("simply_support", &simply_support, py::arg("region"),
                    py::doc("Soft simple support of an edge: zero deflection, free rotation."))
            .method("hard_simply_support", &hard_simply_support, py::arg("region"),
                    py::doc("Hard simple support of an edge: zero deflection and zero rotation "
                            "along the edge; the rotation across it is free."))
            .method("add_elastic_support", &add_elastic_support, py::arg("region"),
                    py::arg("stiffness"),
                    py::doc("Transverse springs of `stiffness` per length along an edge."))
            .method("add_line_force", &add_line_force, py::arg("region"), py::arg("force"),
                    py::doc("A transverse force per length along an edge."))
            .method("add_point_force", &add_point_force, py::arg("point"), py::arg("force"),
                    py::doc("A concentrated transverse force at a geometry point (index or "
                            "name)."))
            .method("_function_space", &function_space,
                    py::doc("plate_function_space(order): deflection (H1) and rotation "
                            "(VECTOR_H1)."))
            .method("_formulation", &formulation,
                    py::doc("The PLATE formulation with the desk's material, thickness, density "
                            "and pressure."))
            .build();
    vantle::services::set_python_init(
        s.cls,
        py::cpp_function(&init, py::name("PlateDesk"), py::arg("self"),
                         py::arg("name") = "Plate Model", py::arg("E") = 210e9,
                         py::arg("nu") = 0.3, py::arg("thickness") = 0.01,
                         py::arg("density") = 7850.0, py::arg("order") = 3,
                         py::arg("grid_spec") = py::none()),
        "A plate model named `name` (dimension DIM_2D) of Young's modulus E, Poisson's ratio nu, "
        "thickness, density and field order; `grid_spec` is handed to the base as it is.");
}
