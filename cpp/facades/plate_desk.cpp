// PlateDesk: a Reissner-Mindlin plate model from material, thickness, order, a uniform pressure,
// edge supports and transverse line and point forces. It only fills records; edges without a
// support are free.
#include "core/exit.hpp"
#include "core/python_init.hpp"
#include "facades/desk.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace desk = vantle::facades;

namespace {

// Sets up the desk as a two-dimensional model through init_base, then hands the material, order,
// thickness and density to init_structure with a loads dict whose only entry is a pressure of 0.0.
// init_structure takes order before thickness, unlike this function's own parameter order.
void init(py::object self, py::object name, py::object E, py::object nu, py::object thickness,
          py::object density, py::object order, py::object grid_spec) {
    desk::init_base(self, name, core::global("FemDimension").attr("DIM_2D"), grid_spec);
    py::dict zero_loads;
    zero_loads["pressure"] = py::float_(0.0);
    desk::init_structure(self, E, nu, order, thickness, density, zero_loads);
}

// The check against PLATE_MIN_ORDER is left to set_order_at_least; this only supplies the floor.
py::object set_order(py::object self, py::object order) {
    return desk::set_order_at_least(self, order, core::global("PLATE_MIN_ORDER"));
}

// Every support and force method ends here, so each returns the desk and calls can chain; laws
// accumulate in edge_laws in the order they were added.
py::object append(py::object self, py::object law) {
    self.attr("edge_laws").attr("append")(law);
    return self;
}

// An edge's region, the model's boundary kind.
py::object edge(py::handle region) {
    // No region kind is passed, unlike add_point_force, which passes RegionKind.POINT; "region" is
    // the argument name handed to desk::region.
    return desk::region(region, py::none(), "region");
}

// `preset` is looked up by name among the module's globals, so it must be one of the three support
// names imported in the module body. Its condition is built on the edge's region and appended.
py::object support(py::object self, const char* preset, py::object region) {
    return append(self, core::global(preset).attr("condition")(edge(region)));
}

// The three supports differ only in the preset they name.
py::object clamp(py::object self, py::object region) {
    return support(self, "PLATE_CLAMPED", region);
}

py::object simply_support(py::object self, py::object region) {
    return support(self, "PLATE_SIMPLY_SUPPORTED", region);
}

py::object hard_simply_support(py::object self, py::object region) {
    return support(self, "PLATE_HARD_SIMPLE_SUPPORT", region);
}

// The value goes under a caller-chosen keyword because a ROBIN law takes it as robin_coefficient
// and a NEUMANN law as value. bc_type is an attribute name of EdgeLawType, such as "ROBIN".
py::object edge_law(const char* bc_type, py::object region, const char* key, py::object value) {
    py::dict kwargs;
    kwargs["bc_type"] = core::global("EdgeLawType").attr(bc_type);
    kwargs["region"] = edge(region);
    kwargs[key] = value;
    return core::global("EdgeLaw")(**kwargs);
}

// The stiffness is checked by desk::load under the name "stiffness", then becomes the Robin
// coefficient of the edge law.
py::object add_elastic_support(py::object self, py::object region, py::object stiffness) {
    py::object k = desk::load(stiffness, "stiffness");
    return append(self, edge_law("ROBIN", region, "robin_coefficient", k));
}

// A line force is a NEUMANN law whose value is the force, checked by desk::load.
py::object add_line_force(py::object self, py::object region, py::object force) {
    return append(self, edge_law("NEUMANN", region, "value", desk::load(force, "force")));
}

// The point's kind is given twice: to desk::region to resolve the point, and to EdgeLaw as
// region_kind. Laws made by edge_law leave region_kind unset.
py::object add_point_force(py::object self, py::object point, py::object force) {
    py::object kind = core::global("RegionKind").attr("POINT");
    py::object at = desk::region(point, kind, "point");
    py::object value = desk::load(force, "force");
    py::object law = core::global("EdgeLaw")(
        py::arg("bc_type") = core::global("EdgeLawType").attr("NEUMANN"), py::arg("region") = at,
        py::arg("region_kind") = kind, py::arg("value") = value);
    return append(self, law);
}

// The order is read when this is called, so a later set_order changes the space.
py::object function_space(py::object self) {
    return core::global("plate_function_space")(self.attr("order"));
}

// Copies the five attributes by name into PlateParameters on each call, so the values reflect the
// setters called so far.
py::object formulation(py::object self) {
    py::dict params;
    for (const char* field : {"E", "nu", "thickness", "density", "pressure"})
        params[field] = self.attr(field);
    return core::global("PhysicsRecipe")(
        py::arg("formulation_type") = core::global("PLATE").attr("id"),
        py::arg("parameters") = core::global("PlateParameters")(**params));
}

}  // namespace

// The imports put these names into the module's globals, where core::global finds them by name.
// Every helper above relies on them.
VANTLE_MODULE(plate_desk, m) {
    m.doc() = "PlateDesk: Reissner-Mindlin plate models from structural inputs.";
    core::from_import(m, "vantle.enums", {"EdgeLawType", "FemDimension", "RegionKind"});
    core::from_import(m, "vantle.models.edge_law", {"EdgeLaw"});
    core::from_import(m, "vantle.models.physics_recipe", {"PhysicsRecipe"});
    core::from_import(m, "vantle.models.recipe_settings", {"PlateParameters", "PLATE_MIN_ORDER"});
    core::from_import(m, "vantle.models.basis_spec", {"BasisSpec"});
    core::from_import(m, "vantle.models.grid_spec", {"GridSpec"});
    core::from_import(m, "vantle.physics", {"PLATE"});
    core::from_import(m, "vantle.physics.plate", {"plate_function_space"});
    core::from_import(m, "vantle.facades.base", {"PhysicsModelBuilder"});
    core::from_import(m, "vantle.facades.supports",
                      {"PLATE_CLAMPED", "PLATE_SIMPLY_SUPPORTED", "PLATE_HARD_SIMPLE_SUPPORT"});

    // desk_formulation and desk_class are shared desk state, assigned here before the class is
    // registered.
    desk::desk_formulation() = "plate";
    // Each chained method returns the builder; build() yields the class stored in desk_class.
    desk::desk_class() =
        core::Class(m, "PlateDesk",
                    "Builds a PLATE (Reissner-Mindlin) model: a planar mid-surface whose solution "
                    "is the deflection w (component 0) and the rotation theta (component 1). "
                    "Every operation returns the desk, so calls chain; edges without a support "
                    "are free.")
            .attr("__init__", py::none())  // declared first, set below
            .base(m.attr("PhysicsModelBuilder"))
            .method("set_thickness", &desk::set_thickness, py::arg("thickness"),
                    py::doc("Plate thickness (m), > 0."))
            .method("set_density", &desk::set_density, py::arg("density"),
                    py::doc("Material density (kg/m^3), > 0."))
            .method("set_order", &set_order, py::arg("order"),
                    py::doc("Polynomial order of the deflection and the rotation, at least "
                            "PLATE_MIN_ORDER."))
            .method("set_pressure", &desk::set_pressure, py::arg("pressure"),
                    py::doc("Uniform transverse pressure (Pa) along +w: a finite number."))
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
            .method("build", &desk::build, core::counted(), py::doc(desk::kBuildDoc))
            .build();
    // Replaces the placeholder __init__ with init, giving keyword defaults for every argument
    // except self. With grid_spec left as None, that None reaches init_base unchanged.
    core::set_python_init(
        desk::desk_class(),
        py::cpp_function(&init, py::name("PlateDesk"), py::arg("self"),
                         py::arg("name") = "Plate Model", py::arg("E") = 210e9, py::arg("nu") = 0.3,
                         py::arg("thickness") = 0.01, py::arg("density") = 7850.0,
                         py::arg("order") = 3, py::arg("grid_spec") = py::none()),
        "A plate model named `name` (dimension DIM_2D) of Young's modulus E, Poisson's ratio nu, "
        "thickness, density and field order; `grid_spec` is handed to the base as it is.");
}
