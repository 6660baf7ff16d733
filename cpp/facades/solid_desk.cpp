// SolidDesk: a linear elastic solid (3D) or plane body (2D, plane strain or plane stress) from
// material, order, meshing settings, supports (clamps, symmetry planes and rollers) and loads
// (pressures, tractions, point forces, a body force or the body's own weight). It only fills
// records; boundaries without a condition are free. Every build is checked by the model
// validation, so a model it returns is one the manager accepts.
#include <string>
#include <vector>

#include "core/exit.hpp"
#include "core/python_init.hpp"
#include "facades/desk.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace desk = vantle::facades;

namespace {

constexpr const char* kAxes[] = {"ux", "uy", "uz"};

bool planar(py::handle self) {
    return core::py_equal(self.attr("dimension"), core::global("FemDimension").attr("DIM_2D"));
}

// Whether the material law is that of plane stress (a plate-like 2D body). A desk in its
// constructor has no plane mode yet: then its law is taken to be the other.
bool plane_stress(py::handle self) {
    py::object mode = py::getattr(self, "plane_mode", py::none());
    return planar(self) && core::py_equal(mode, core::global("PlaneMode").attr("PLANE_STRESS"));
}

// Components of a displacement or force vector in this model: 2 in a plane body, 3 in a solid.
long axes(py::handle self) { return planar(self) ? 2 : 3; }

// Exactly `axes` finite numbers as a tuple of floats; `what` names the vector in the message.
py::tuple vector_of(py::handle self, py::handle items, const char* what) {
    return desk::vector_of(items, axes(self), self.attr("dimension"), what);
}

py::object edge_law(py::dict kwargs) { return core::global("EdgeLaw")(**kwargs); }

py::object append(py::object self, py::object law) {
    self.attr("edge_laws").attr("append")(law);
    return self;
}

// ---------------------------------------------------------------------------------------------
// Construction and material

void init(py::object self, py::object name, py::object dimension, py::object E, py::object nu,
          py::object density, py::object order, py::object plane_mode, py::object grid_spec) {
    py::object dim = desk::planar_or_solid(
        dimension, "SolidDesk models are 2D or 3D; use ShellDesk for a shell");
    // Curved boundaries (bores, fillets) are met at the fields' order (checked before it is
    // handed to the meshing settings).
    order = desk::whole_number_at_least(order, py::int_(1), "order");
    if (grid_spec.is_none())
        grid_spec = core::global("GridSpec")(py::arg("curvature_order") = order);
    desk::init_base(self, name, dim, grid_spec);
    // set_material keeps a value given as None; the constructor has none to keep.
    for (auto [value, what] : {std::pair{E, "E"}, {nu, "nu"}, {density, "density"}})
        if (value.is_none()) core::require_real(value, what);
    self.attr("set_material")(E, nu, density);
    self.attr("set_order")(order);
    self.attr("set_plane_mode")(plane_mode);
    py::tuple zero(axes(self));
    for (long i = 0; i < axes(self); ++i) zero[i] = py::float_(0.0);
    self.attr("body_force") = zero;
}

// Every given value is checked before any is stored: a refused call changes nothing.
py::object set_material(py::object self, py::object E, py::object nu, py::object density) {
    if (!E.is_none()) E = desk::require_positive(E, "E");
    if (!nu.is_none()) core::require_poisson_ratio(nu);
    if (!density.is_none()) density = desk::require_positive(density, "density");
    std::vector<desk::Given> given;
    if (!E.is_none()) given.push_back({"E", "E", E});
    if (!nu.is_none()) given.push_back({"nu", "nu", nu});
    desk::require_derived(self, given, plane_stress(self));
    if (!E.is_none()) self.attr("E") = E;
    if (!nu.is_none()) self.attr("nu") = core::host_number(nu);
    if (!density.is_none()) self.attr("density") = density;
    return self;
}

py::object set_order(py::object self, py::object order) {
    return desk::set_order_at_least(self, order, py::int_(1));
}

py::object set_plane_mode(py::object self, py::object plane_mode) {
    py::object PlaneMode = core::global("PlaneMode");
    py::object mode = desk::member_of(PlaneMode, plane_mode, "plane_mode");
    if (!planar(self) && core::py_equal(mode, PlaneMode.attr("PLANE_STRESS")))
        throw py::value_error("plane stress applies to 2D models only");
    return desk::store(self, "plane_mode", mode);
}

py::object set_body_force(py::object self, py::object force) {
    return desk::store(self, "body_force", vector_of(self, force, "body force"));
}

// The weight per volume, density * gravity, with the density of this call.
py::object set_self_weight(py::object self, py::object gravity) {
    if (gravity.is_none()) {
        py::list down;
        for (long i = 1; i < axes(self); ++i) down.append(0.0);
        down.append(-9.81);
        gravity = down;
    }
    py::tuple g = vector_of(self, gravity, "gravity");
    py::object density = self.attr("density");
    py::list weight;
    for (py::handle item : g) weight.append(density * py::reinterpret_borrow<py::object>(item));
    desk::require_finite_product(weight, gravity, "gravity",
                                 "the weight per volume density*gravity");
    return self.attr("set_body_force")(weight);
}

// ---------------------------------------------------------------------------------------------
// Supports

// The region and kind fields of a law, both checked.
void place(py::dict& law, py::handle region, py::handle region_kind, const char* what) {
    py::object kind = desk::region_kind(region_kind);
    law["region"] = desk::region(region, kind, what);
    law["region_kind"] = kind;
}

py::object clamp(py::object self, py::object region, py::object region_kind) {
    py::dict law;
    place(law, region, region_kind, "region");
    law["name"] = "Clamped";
    return append(self, edge_law(law));
}

// The components given a displacement are fixed to it (0 for a symmetry plane or a roller);
// None leaves a component free. A flag is refused: True would read as a displacement of 1.
py::object fix(py::object self, py::object region, py::object ux, py::object uy, py::object uz,
               py::object region_kind) {
    py::object given[] = {ux, uy, uz};
    long n = axes(self);
    if (!uz.is_none() && n == 2)
        throw py::value_error("fix(): a 2D model has no uz; fix ux and uy");
    py::list components;
    py::tuple values(n);
    bool prescribed = false;
    for (long i = 0; i < n; ++i) {
        values[i] = py::float_(0.0);
        if (given[i].is_none()) continue;
        if (PyBool_Check(given[i].ptr()))
            core::raise(PyExc_TypeError,
                        py::str("fix() takes displacements (0 for a symmetry plane), not flags: "
                                "{}={}")
                            .format(kAxes[i], given[i]));
        py::object value = desk::finite_real(given[i], kAxes[i]);
        values[i] = value;
        prescribed = prescribed || core::truthy(value);
        components.append(i);
    }
    if (components.empty()) throw py::value_error("fix() needs at least one displacement");
    py::dict law;
    place(law, region, region_kind, "region");
    law["components"] = py::tuple(components);
    if (prescribed) law["vector_value"] = values;
    law["name"] = "Fixed";
    return append(self, edge_law(law));
}

// ---------------------------------------------------------------------------------------------
// Loads

// A number is the pressure's value, a text an expression in x, y, z, which must evaluate as the
// model validation evaluates it (an empty text would be no pressure at all). What is neither is
// refused with the message of every desk's loads.
py::object add_pressure(py::object self, py::object region, py::object pressure) {
    py::dict law;
    law["bc_type"] = core::global("EdgeLawType").attr("PRESSURE");
    place(law, region, py::none(), "region");
    if (py::isinstance<py::str>(pressure)) {
        if (py::len(pressure) == 0)
            throw py::value_error("pressure must be a number or an expression in x, y, z, got ''");
        py::object problem =
            core::global("DeckAuditor").attr("_expression_problem")(pressure, false);
        if (!problem.is_none()) core::raise(PyExc_ValueError, py::str("pressure") + problem);
        law["expression"] = pressure;
    } else if (core::is_number(pressure)) {
        // Real only, as the validation of a pressure law asks, even with a zero imaginary part.
        law["value"] = desk::finite_real(pressure, "pressure");
    } else {
        law["value"] = desk::load(pressure, "pressure");  // None, a truth value: the loads' message
    }
    return append(self, edge_law(law));
}

py::object add_force(py::object self, py::object region, py::object region_kind,
                     py::object force, const char* where, const char* what) {
    py::dict law;
    law["bc_type"] = core::global("EdgeLawType").attr("NEUMANN");
    place(law, region, region_kind, where);
    law["vector_value"] = vector_of(self, force, what);
    return append(self, edge_law(law));
}

py::object add_traction(py::object self, py::object region, py::object traction) {
    return add_force(self, region, py::none(), traction, "region", "traction");
}

py::object add_point_force(py::object self, py::object point, py::object force) {
    return add_force(self, point, core::global("RegionKind").attr("POINT"), force, "point",
                     "force");
}

// ---------------------------------------------------------------------------------------------
// Hooks and build

py::object function_space(py::object self) {
    return core::global("BasisSpec")(
        py::arg("space_type") = core::global("FunctionSpaceType").attr("VECTOR_H1"),
        py::arg("order") = self.attr("order"));
}

py::object formulation(py::object self) {
    py::dict params;
    for (const char* field : {"E", "nu", "density", "plane_mode"}) params[field] = self.attr(field);
    py::tuple force = self.attr("body_force");
    const char* names[] = {"body_force_x", "body_force_y", "body_force_z"};
    for (long i = 0; i < static_cast<long>(py::len(force)) && i < 3; ++i)
        params[names[i]] = force[i];
    return core::global("PhysicsRecipe")(
        py::arg("formulation_type") = core::global("ELASTIC_SOLID").attr("id"),
        py::arg("parameters") = core::global("ElasticSolidParameters")(**params));
}

// The validated model, with its Dirichlet lists derived.
py::object build(py::object self) {
    py::object model = desk::build(self);
    core::global("DeckAuditor").attr("sync_dirichlet_boundaries")(model);
    return model;
}

}  // namespace

VANTLE_MODULE(solid_desk, m) {
    m.doc() = "SolidDesk: linear elastic solids and plane bodies from structural inputs.";
    core::from_import(m, "vantle.enums",
                      {"EdgeLawType", "FemDimension", "FunctionSpaceType", "PlaneMode",
                       "RegionKind"});
    core::from_import(m, "vantle.models.edge_law", {"EdgeLaw"});
    core::from_import(m, "vantle.models.physics_recipe", {"PhysicsRecipe"});
    core::from_import(m, "vantle.models.recipe_settings", {"ElasticSolidParameters"});
    core::from_import(m, "vantle.models.basis_spec", {"BasisSpec"});
    core::from_import(m, "vantle.models.grid_spec", {"GridSpec"});
    core::from_import(m, "vantle.physics", {"ELASTIC_SOLID"});
    core::from_import(m, "vantle.services.deck_auditor", {"DeckAuditor"});
    core::from_import(m, "vantle.facades.base", {"PhysicsModelBuilder"});

    py::object none = py::none();
    desk::desk_formulation() = "elastic_solid";
    desk::desk_class() =
        core::Class(
            m, "SolidDesk",
            "Builds an ELASTIC_SOLID model: a 3D solid, or a 2D body per unit thickness in plane "
            "strain or plane stress, whose solution is the displacement (ux, uy[, uz]) in m. SI "
            "units throughout (Pa, N, m, kg/m^3). Every operation returns the desk, so calls "
            "chain; boundaries without a condition are free. `build()` returns a model that "
            "has passed the model validation, or raises ValueError with its messages.")
            .attr("__init__", py::none())  // declared first, set below
            .base(m.attr("PhysicsModelBuilder"))
            .method("set_material", &set_material, py::arg("E") = none, py::arg("nu") = none,
                    py::arg("density") = none,
                    py::doc("Young's modulus E (Pa, > 0), Poisson's ratio nu (in (-1, 0.5)) "
                            "and density (kg/m^3, > 0); None keeps a value. All are checked "
                            "before any is stored."))
            .method("set_density", &desk::set_density, py::arg("density"),
                    py::doc("Density (kg/m^3), > 0: the mass of modal and sweep studies."))
            .method("set_order", &set_order, py::arg("order"),
                    py::doc("Polynomial order of the displacement, at least 1. The mesh's "
                            "curvature order is left as it is."))
            .method("set_plane_mode", &set_plane_mode, py::arg("plane_mode"),
                    py::doc("PlaneMode (or its value) of a 2D body: PLANE_STRAIN (a long body, "
                            "eps_zz = 0) or PLANE_STRESS (a thin plate, sigma_zz = 0); a 3D "
                            "model takes only PLANE_STRAIN, which it ignores."))
            .method("set_body_force", &set_body_force, py::arg("force"),
                    py::doc("A uniform force per volume (N/m^3) in global axes, one item per "
                            "axis; it replaces any earlier body force or self-weight."))
            .method("set_self_weight", &set_self_weight, py::arg("gravity") = none,
                    py::doc("The body force of the body's own weight, density * gravity, with "
                            "the density of this call; gravity (m/s^2, one item per axis) "
                            "defaults to 9.81 along -y in 2D and -z in 3D."))
            .method("clamp", &clamp, py::arg("region"), py::arg("region_kind") = none,
                    py::doc("Holds a region fixed: every displacement component zero (a point "
                            "with region_kind=RegionKind.POINT)."))
            .method("fix", &fix, py::arg("region"), py::arg("ux") = none, py::arg("uy") = none,
                    py::arg("uz") = none, py::arg("region_kind") = none,
                    py::doc("Fixes only the components given a displacement (m); None leaves "
                            "one free. fix(r, ux=0) is a symmetry plane normal to x or a "
                            "roller gliding along y and z; a non-zero value prescribes that "
                            "displacement."))
            .method("add_pressure", &add_pressure, py::arg("region"), py::arg("pressure"),
                    py::doc("A pressure (Pa) on a boundary, acting against its outward normal "
                            "(traction -p n, so a positive pressure pushes into the body) and "
                            "following curved boundaries: a number, or a text expression in "
                            "x, y, z."))
            .method("add_traction", &add_traction, py::arg("region"), py::arg("traction"),
                    py::doc("A force per area (Pa) in global axes on a boundary, one item per "
                            "axis."))
            .method("add_point_force", &add_point_force, py::arg("point"), py::arg("force"),
                    py::doc("A concentrated force (N; N per metre of thickness in 2D) in "
                            "global axes at a geometry point (index or name)."))
            .method("_function_space", &function_space,
                    py::doc("A real VECTOR_H1 space of the desk's order."))
            .method("_formulation", &formulation,
                    py::doc("The ELASTIC_SOLID formulation with the desk's material, plane mode "
                            "and body force."))
            .method("build", &build, core::counted(),
                    py::doc("A new SimDeck, as the base builds it, with its Dirichlet lists "
                            "derived; ValueError with every validation message (joined by "
                            "'; ') when the model is not valid."))
            .build();
    core::set_python_init(
        desk::desk_class(),
        py::cpp_function(&init, py::name("SolidDesk"), py::arg("self"),
                         py::arg("name") = "Solid Model",
                         py::arg("dimension") = core::global("FemDimension").attr("DIM_3D"),
                         py::arg("E") = 2.1e11, py::arg("nu") = 0.3, py::arg("density") = 7850.0,
                         py::arg("order") = 2,
                         py::arg("plane_mode") = core::global("PlaneMode").attr("PLANE_STRAIN"),
                         py::arg("grid_spec") = none),
        "An elastic-solid model named `name` of dimension DIM_3D or DIM_2D, Young's modulus E "
        "(Pa), Poisson's ratio nu, density (kg/m^3), displacement order and, in 2D, plane mode. "
        "Without `grid_spec` the mesh is curved to the order; a given GridSpec is used as it is.",
        "(self, name='Solid Model', dimension=vantle.enums.FemDimension.DIM_3D, E=210000000000.0, "
        "nu=0.3, density=7850.0, order=2, plane_mode=vantle.enums.PlaneMode.PLANE_STRAIN, "
        "grid_spec=None)");
}
