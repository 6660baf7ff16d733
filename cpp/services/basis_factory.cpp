// The function-space service: the NGSolve space of a model's BasisSpec on a built mesh.
//
// Region lists are counted against the mesh as NGSolve counts them: a shell's surface mesh lives
// in 3D, so its faces are boundaries, its edges BBoundaries and its points BBBoundaries, and a
// shell's material regions (faces) are selected among the boundaries.
#include "core/ngs.hpp"
#include "core/numbers.hpp"
#include "core/regions.hpp"
#include "core/turn.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;

namespace {

struct State {
    py::object FemDimension, FunctionSpaceType, mesh_dimension, boundary_axis, logger;
};
State& state() {
    return core::module_state<State>();
}

// What every component of one space shares.
struct Context {
    py::object mesh;
    py::object dimension;
    bool is_complex;
    py::object definedon;  // None: the whole mesh
};

bool planar(const Context& c) {
    return core::py_equal(c.dimension, state().FemDimension.attr("DIM_2D"));
}

// Sets `flag` to the NGSolve region pattern of exactly these names; an empty list sets nothing,
// and a flag set before (a tangential edge and a component support both fix a vector space's
// x component) selects the regions of both.
void set_pattern(py::dict& flags, const char* flag, py::handle names) {
    py::list list = core::builtin("list")(names);
    if (list.empty()) return;
    py::object pattern = core::region_pattern(list);
    if (flags.contains(flag)) pattern = py::str(flags[flag]) + py::str("|") + pattern;
    flags[flag] = pattern;
}

// A tangential edge parallel to x fixes the x component there (and likewise y): on such an edge
// that component is the one along the edge. Other edges are left to the formulation (the plate
// imposes them weakly).
void set_tangential(py::dict& flags, const Context& c, py::handle names) {
    auto& s = state();
    py::list along_x, along_y;
    for (auto name : names) {
        py::object axis = s.boundary_axis(c.mesh, name);
        if (axis.is_none()) continue;
        (axis.cast<std::string>() == "x" ? along_x : along_y).append(name);
    }
    // Edges are boundaries of a plane mesh and BBoundaries of a mesh in space.
    const char* suffix = planar(c) ? "" : "_bbnd";
    set_pattern(flags, ("dirichletx" + std::string(suffix)).c_str(), along_x);
    set_pattern(flags, ("dirichlety" + std::string(suffix)).c_str(), along_y);
}

// The Dirichlet lists of a vector space's components (derived from conditions that fix single
// displacement components: symmetry planes, rollers) as NGSolve's per-axis flags.
void set_axis_regions(py::dict& flags, py::handle components) {
    const char* axes[] = {"x", "y", "z"};
    const char* lists[][2] = {{"dirichlet_boundaries", ""},
                              {"dirichlet_bboundaries", "_bbnd"},
                              {"dirichlet_bbboundaries", "_bbbnd"}};
    int axis = 0;
    for (auto component : components) {
        if (axis == 3) break;
        for (auto& [list, suffix] : lists) {
            std::string flag = std::string("dirichlet") + axes[axis] + suffix;
            set_pattern(flags, flag.c_str(), component.attr(list));
        }
        ++axis;
    }
}

py::object build_space(py::handle spec, const Context& c) {
    auto& s = state();
    py::object type = s.FunctionSpaceType(spec.attr("space_type"));
    if (core::py_equal(type, s.FunctionSpaceType.attr("PRODUCT"))) {
        py::list spaces;
        for (auto component : spec.attr("components")) {
            py::object space = build_space(component, c);
            if (space.is_none()) return space;
            spaces.append(space);
        }
        // A product of nothing is no space: the caller gets its failure signal.
        if (spaces.empty()) return py::none();
        return ngs::FESpace(spaces);
    }
    py::object order = spec.attr("order");
    if (!core::is_space_order(order)) {
        s.logger.attr("error")("Cannot build the function space: order must be an integer from 0 "
                               "to %d, got %r",
                               core::kMaxSpaceOrder, order);
        return py::none();
    }
    py::dict flags;
    // NGSolve's flags take a Python int only: a NumPy integer is refused as no registered type.
    py::object whole = py::reinterpret_steal<py::object>(PyNumber_Index(order.ptr()));
    if (!whole) throw py::error_already_set();
    flags["order"] = whole;
    flags["complex"] = c.is_complex;
    if (!c.definedon.is_none()) flags["definedon"] = c.definedon;
    set_pattern(flags, "dirichlet", spec.attr("dirichlet_boundaries"));
    set_pattern(flags, "dirichlet_bbnd", spec.attr("dirichlet_bboundaries"));
    set_pattern(flags, "dirichlet_bbbnd", spec.attr("dirichlet_bbboundaries"));
    if (core::py_equal(type, s.FunctionSpaceType.attr("VECTOR_H1"))) {
        set_tangential(flags, c, spec.attr("dirichlet_tangential"));
        set_axis_regions(flags, spec.attr("components"));
        return ngs::VectorH1(c.mesh, **flags);
    }
    return ngs::H1(c.mesh, **flags);
}

// The formulation type is part of the call so that an injected service may specialise on it;
// everything this one needs stands in the BasisSpec.
py::object build_fespace(py::object basis_spec, py::object mesh, py::object /*formulation_type*/,
                         py::object domain_name) {
    auto& s = state();
    Context c{mesh, s.mesh_dimension(mesh), core::truthy(basis_spec.attr("is_complex")),
              py::none()};
    if (!domain_name.is_none()) {
        bool shell = core::py_equal(c.dimension, s.FemDimension.attr("SHELL"));
        c.definedon = mesh.attr(shell ? "Boundaries" : "Materials")(domain_name);
    }
    return build_space(basis_spec, c);
}

}  // namespace

VANTLE_MODULE(basis_factory, m) {
    m.doc() = "Function-space service: the NGSolve space of a BasisSpec on a built mesh.";
    auto& s = state();
    py::object enums = py::module_::import("vantle.enums");
    s.FemDimension = enums.attr("FemDimension");
    s.FunctionSpaceType = enums.attr("FunctionSpaceType");
    py::object grid_factory = py::module_::import("vantle.services.grid_factory");
    s.mesh_dimension = grid_factory.attr("mesh_dimension");
    s.boundary_axis = grid_factory.attr("boundary_axis");
    s.logger = core::get_logger("vantle.services.basis_factory");

    core::make_protocol(m, "BasisFactoryProtocol",
                        {"build_fespace(basis_spec, mesh, formulation_type, domain_name=None)"},
                        "What the model manager and the result storage need of a function-space "
                        "service.");

    core::Class(m, "BasisFactory",
                "Builds the NGSolve finite-element space of a model's BasisSpec.")
        .staticmethod(
            "build_fespace", core::in_turn_of<&build_fespace>, py::arg("basis_spec"), py::arg("mesh"),
            py::arg("formulation_type"), py::arg("domain_name") = py::none(),
            py::doc("H1, VectorH1 or the product of the component spaces, complex on every "
                    "component when the BasisSpec is, with its Dirichlet regions at codimension "
                    "1, 2 and 3 and its axis-parallel tangential edges fixed component-wise; "
                    "restricted to the material regions `domain_name` (a pattern) unless it is "
                    "None. None for a product without components."))
        .build();
}
