// ShellDesk: a linear Naghdi shell model from material, thickness, order, a normal pressure, a
// uniform surface traction or the shell's own weight, line and point forces, fixes of global axes
// and named supports. It only fills records; edges without a support are free.
#include <array>
#include <string>
#include <utility>

#include "core/exit.hpp"
#include "core/python_init.hpp"
#include "facades/desk.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace desk = vantle::facades;

namespace {

// Constructor body, installed as __init__ further down. Without a grid_spec the order is checked
// and the GridSpec is curved one order higher, so order 3 gives curvature_order 4. A given
// grid_spec skips that branch entirely, so this function passes order unchanged to init_structure.
void init(py::object self, py::object name, py::object E, py::object nu, py::object thickness,
          py::object density, py::object order, py::object grid_spec) {
    // The mesh carries the shell's curvature, so it is curved one order above the fields (an
    // order is checked before it is added to).
    if (grid_spec.is_none()) {
        // The checked value replaces order, so the addition below and init_structure both use it
        // rather than the raw argument.
        order = desk::whole_number_at_least(order, core::global("SHELL_MIN_ORDER"), "order");
        grid_spec = core::global("GridSpec")(py::arg("curvature_order") = order + py::int_(1));
    }
    // The base part (name, SHELL dimension, meshing settings) is set up before the structural
    // inputs.
    desk::init_base(self, name, core::global("FemDimension").attr("SHELL"), grid_spec);
    // Starting values for the two load fields, handed to init_structure with the material: no
    // pressure and a zero traction of exactly three items.
    py::dict zero_loads;
    zero_loads["pressure"] = py::float_(0.0);
    zero_loads["surface_force"] = py::make_tuple(0.0, 0.0, 0.0);
    desk::init_structure(self, E, nu, order, thickness, density, zero_loads);
}

py::object set_order(py::object self, py::object order) {
    // Only the field order changes; a GridSpec made by the constructor keeps the curvature it was
    // given then.
    return desk::set_order_at_least(self, order, core::global("SHELL_MIN_ORDER"));
}

// A force or traction in global axes: three finite numbers.
py::tuple vector3(py::handle items, const char* what) {
    // The length is always 3, whatever the model, since shell loads act in global x, y and z.
    return desk::vector_of(items, 3, core::global("FemDimension").attr("SHELL"), what);
}

py::object set_surface_force(py::object self, py::object force) {
    // Stored under "surface_force", replacing any earlier traction, including one set by
    // set_self_weight.
    return desk::store(self, "surface_force", vector3(force, "surface_force"));
}

// The weight per area, density * thickness * g, read now: later changes of either leave it.
py::object set_self_weight(py::object self, py::object gravity) {
    // Read at call time and multiplied as Python objects. For example, density 7850 and thickness
    // 0.01 give 78.5, and the default gravity (0, 0, -9.81) then gives a traction of about (0, 0,
    // -770.085).
    py::object mass_per_area = self.attr("density") * self.attr("thickness");
    py::list traction;
    for (py::handle g : vector3(gravity, "gravity")) traction.append(mass_per_area * g);
    // Runs before anything is stored, so a refused product leaves the earlier traction in place.
    desk::require_finite_product(traction, gravity, "gravity",
                                 "the weight per area density*thickness*gravity");
    // Dispatched through the attribute rather than the C++ function, so an override on a subclass
    // applies and the traction passes vector3 again.
    return self.attr("set_surface_force")(py::tuple(traction));
}

// Shared by line and point forces. Each builds a NEUMANN EdgeLaw from the resolved region, the
// given region_kind and a three-item force, then appends it to edge_laws. `what` names the
// location argument in messages.
py::object add_force(py::object self, py::object region, py::object region_kind,
                     py::object force, const char* what) {
    py::object at = desk::region(region, region_kind, what);
    py::object law =
        core::global("EdgeLaw")(py::arg("bc_type") = core::global("EdgeLawType").attr("NEUMANN"),
                                py::arg("region") = at, py::arg("region_kind") = region_kind,
                                py::arg("vector_value") = vector3(force, "force"));
    // Laws are only appended, never replaced, so two forces on one edge give two laws.
    self.attr("edge_laws").attr("append")(law);
    return self;
}

py::object add_line_force(py::object self, py::object region, py::object force) {
    // A region_kind of None marks an edge; only point forces pass a kind.
    return add_force(self, region, py::none(), force, "region");
}

py::object add_point_force(py::object self, py::object point, py::object force) {
    // POINT makes desk::region read `point` as a geometry point, an index or a name.
    return add_force(self, point, core::global("RegionKind").attr("POINT"), force, "point");
}

// Every support, named or built by fix, ends here. The Support's own condition(at, kind) makes the
// law that is appended.
py::object support(py::object self, py::object region, py::object support,
                   py::object region_kind) {
    // A Support (or anything with its `condition`): a text or a number would fail on the lookup.
    if (!py::hasattr(support, "condition"))
        core::raise(PyExc_TypeError,
                    py::str("support must be a Support, got ") + core::shown(support));
    // Normalised first, because desk::region below needs the kind to check the region.
    py::object kind = desk::region_kind(region_kind);
    py::object at = desk::region(region, kind, "region");
    // The condition receives the checked region and kind, not the raw arguments.
    self.attr("edge_laws").attr("append")(support.attr("condition")(at, kind));
    return self;
}

py::object clamp(py::object self, py::object region) {
    // All four named supports call self.support with the default region_kind, so they apply to
    // edges only.
    return self.attr("support")(region, core::global("SHELL_CLAMPED"));
}

py::object pin(py::object self, py::object region) {
    return self.attr("support")(region, core::global("SHELL_PINNED"));
}

py::object symmetry_plane(py::object self, py::object region, py::object normal_axis) {
    // shell_symmetry_plane turns the axis ('x', 'y', 'z' or 0 to 2) into a Support before the
    // region is looked at.
    return self.attr("support")(region, core::global("shell_symmetry_plane")(normal_axis));
}

py::object rigid_diaphragm(py::object self, py::object region, py::object axis) {
    // As with symmetry_plane, the axis is handled by shell_rigid_diaphragm, not here.
    return self.attr("support")(region, core::global("shell_rigid_diaphragm")(axis));
}

// Each of the six flags goes through desk::flag. Those that test true add their global component
// constant in the order ux, uy, uz, rx, ry, rz. For example, fix(r, uz=True, rx=True) gives the
// Support "Fixed" with (SHELL_UZ, SHELL_RX).
py::object fix(py::object self, py::object region, py::object ux, py::object uy, py::object uz,
               py::object rx, py::object ry, py::object rz, py::object region_kind) {
    struct Flag {
        const char *component, *name;
        py::object value;
    };
    // This order decides the order of the components in the Support's tuple.
    const std::array<Flag, 6> flags{{{"SHELL_UX", "ux", ux},
                                     {"SHELL_UY", "uy", uy},
                                     {"SHELL_UZ", "uz", uz},
                                     {"SHELL_RX", "rx", rx},
                                     {"SHELL_RY", "ry", ry},
                                     {"SHELL_RZ", "rz", rz}}};
    py::list fixed;
    for (const Flag& flag : flags)
        if (desk::flag(flag.value, flag.name)) fixed.append(core::global(flag.component));
    // Raised before self.support is called, so a call with no true flag adds no law.
    if (fixed.empty()) throw py::value_error("fix() needs at least one fixed axis");
    // region_kind is passed on, so unlike the named supports fix can also hold a point.
    return self.attr("support")(region, core::global("Support")("Fixed", py::tuple(fixed)),
                                region_kind);
}

py::object function_space(py::object self) {
    // The order is read when the hook runs, so the latest set_order call counts.
    return core::global("shell_function_space")(self.attr("order"));
}

py::object formulation(py::object self) {
    // Exactly three items are expected; the constructor's zero traction and set_surface_force both
    // supply three.
    auto force = core::unpack(self.attr("surface_force"), 3);
    py::object fx = force[0], fy = force[1], fz = force[2];
    py::dict params;
    // Copied by attribute name at call time, so the latest set_ values reach the parameters.
    for (const char* field : {"E", "nu", "thickness", "density", "pressure"})
        params[field] = self.attr(field);
    // The traction is passed as three separate keyword arguments rather than as one tuple.
    params["surface_force_x"] = fx;
    params["surface_force_y"] = fy;
    params["surface_force_z"] = fz;
    return core::global("PhysicsRecipe")(
        py::arg("formulation_type") = core::global("SHELL").attr("id"),
        py::arg("parameters") = core::global("ShellParameters")(**params));
}

}  // namespace

VANTLE_MODULE(shell_desk, m) {
    m.doc() = "ShellDesk: linear Naghdi shell models from structural inputs.";
    // The names imported here are the ones the functions above fetch with core::global, so each
    // must be imported before any desk method runs.
    core::from_import(m, "vantle.enums", {"FemDimension", "EdgeLawType", "RegionKind"});
    core::from_import(m, "vantle.models.edge_law", {"EdgeLaw"});
    core::from_import(m, "vantle.models.physics_recipe", {"PhysicsRecipe"});
    core::from_import(m, "vantle.models.recipe_settings",
                      {"ShellParameters", "SHELL_MIN_ORDER", "SHELL_UX", "SHELL_UY", "SHELL_UZ",
                       "SHELL_RX", "SHELL_RY", "SHELL_RZ"});
    core::from_import(m, "vantle.models.basis_spec", {"BasisSpec"});
    core::from_import(m, "vantle.models.grid_spec", {"GridSpec"});
    core::from_import(m, "vantle.physics", {"SHELL"});
    core::from_import(m, "vantle.physics.shell", {"shell_function_space"});
    core::from_import(m, "vantle.facades.base", {"PhysicsModelBuilder"});
    core::from_import(m, "vantle.facades.supports",
                      {"Support", "SHELL_CLAMPED", "SHELL_PINNED", "shell_symmetry_plane",
                       "shell_rigid_diaphragm"});

    // Region (int or str) and Vector3 (three floats) are typing aliases set as module attributes;
    // the code here never reads them.
    py::object typing = py::module_::import("typing");
    py::object float_t = core::builtin("float");
    m.attr("Region") =
        typing.attr("Union")[py::make_tuple(core::builtin("int"), core::builtin("str"))];
    m.attr("Vector3") = typing.attr("Tuple")[py::make_tuple(float_t, float_t, float_t)];

    py::object none = py::none();
    desk::desk_formulation() = "shell";
    // __init__ is declared as None so the class exists first; the real constructor is installed by
    // set_python_init once the class is built.
    desk::desk_class() =
        core::Class(m, "ShellDesk",
                    "Builds a SHELL (linear Naghdi) model on a structure's mid-surface: the "
                    "displacement (ux, uy, uz) and the rotation (rx, ry, rz) in global axes, "
                    "components 0 to 5. Every operation returns the desk, so calls chain; edges "
                    "without a support are free.")
            .attr("__init__", py::none())  // declared first, set below
            .base(m.attr("PhysicsModelBuilder"))
            .method("set_thickness", &desk::set_thickness, py::arg("thickness"),
                    py::doc("Shell thickness, > 0."))
            .method("set_density", &desk::set_density, py::arg("density"),
                    py::doc("Mass density, > 0."))
            .method("set_order", &set_order, py::arg("order"),
                    py::doc("Polynomial order of all six fields, at least SHELL_MIN_ORDER; the "
                            "mesh's curvature order is left to the caller."))
            .method("set_pressure", &desk::set_pressure, py::arg("pressure"),
                    py::doc("A force per area along the surface normal: a finite number."))
            .method("set_surface_force", &set_surface_force, py::arg("force"),
                    py::doc("A uniform traction (force per area in global axes): exactly three "
                            "items, stored as floats."))
            .method("set_self_weight", &set_self_weight,
                    py::arg("gravity") = py::make_tuple(0.0, 0.0, -9.81),
                    py::doc("The surface traction of the shell's weight, density * thickness * "
                            "gravity, with the density and thickness of this call."))
            .method("add_line_force", &add_line_force, py::arg("region"), py::arg("force"),
                    py::doc("A force per length in global axes along an edge."))
            .method("add_point_force", &add_point_force, py::arg("point"), py::arg("force"),
                    py::doc("A concentrated force in global axes at a geometry point (index or "
                            "name)."))
            .method("support", &support, py::arg("region"), py::arg("support"),
                    py::arg("region_kind") = none,
                    py::doc("Applies any Support to a region (a point with RegionKind.POINT); "
                            "every other support operation goes through this one."))
            .method("clamp", &clamp, py::arg("region"),
                    py::doc("Clamps an edge: all six components fixed."))
            .method("pin", &pin, py::arg("region"),
                    py::doc("Pins an edge: the displacement fixed, the rotations free."))
            .method("symmetry_plane", &symmetry_plane, py::arg("region"), py::arg("normal_axis"),
                    py::doc("An edge on a symmetry plane normal to 'x', 'y' or 'z' (or 0, 1, 2)."))
            .method("rigid_diaphragm", &rigid_diaphragm, py::arg("region"), py::arg("axis"),
                    py::doc("An edge on a diaphragm rigid in its plane, normal to 'x', 'y' or "
                            "'z' (or 0, 1, 2)."))
            .method("fix", &fix, py::arg("region"), py::arg("ux") = false,
                    py::arg("uy") = false, py::arg("uz") = false, py::arg("rx") = false,
                    py::arg("ry") = false, py::arg("rz") = false, py::arg("region_kind") = none,
                    py::doc("Fixes the chosen global displacement and rotation components (at "
                            "least one; a flag that tests true must be True or 1) as the "
                            "support \"Fixed\"."))
            .method("_function_space", &function_space,
                    py::doc("shell_function_space(order): six real H1 fields of the order."))
            .method("_formulation", &formulation,
                    py::doc("The SHELL formulation with the desk's material, thickness, density, "
                            "pressure and surface traction."))
            .method("build", &desk::build, core::counted(), py::doc(desk::kBuildDoc))
            .build();
    // The defaults here (order 3, no grid_spec) give a mesh of curvature order 4 through init.
    core::set_python_init(
        desk::desk_class(),
        py::cpp_function(
            &init, py::name("ShellDesk"), py::arg("self"), py::arg("name") = "Shell Model",
            py::arg("E") = 2.1e11, py::arg("nu") = 0.3, py::arg("thickness") = 0.01,
            py::arg("density") = 7850.0, py::arg("order") = 3, py::arg("grid_spec") = none),
        "A shell model named `name` (dimension SHELL) of Young's modulus E, Poisson's ratio nu, "
        "thickness, density and field order. Without `grid_spec` the mesh is curved to "
        "order + 1; a given GridSpec is used as it is.");
}
