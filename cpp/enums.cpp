// Enumerations and region naming shared by the whole package.
//
// Every value is stored in model dictionaries and result files: never change one.
#include "core/interop.hpp"

namespace vantle::enums {

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// A FemDimension member, or the mesh dimension 2 or 3.
py::object as_dimension(py::handle mesh_dim) {
    // Accepts a FemDimension member as it is, or the plain int 2 or 3; any other value, including
    // other ints, raises ValueError, and SHELL can only come as a member because 3 maps to DIM_3D.
    py::object FemDimension = core::global("FemDimension");
    if (core::is_instance(mesh_dim, FemDimension))
        return py::reinterpret_borrow<py::object>(mesh_dim);
    // bool is a subclass of int in Python, so True and False are refused here explicitly rather
    // than read as 1 and 0.
    if (core::is_instance(mesh_dim, core::builtin("int")) &&
        !core::is_instance(mesh_dim, core::builtin("bool"))) {
        long d = mesh_dim.cast<long>();
        if (d == 2) return FemDimension.attr("DIM_2D");
        if (d == 3) return FemDimension.attr("DIM_3D");
    }
    throw py::value_error("not a model dimension: " + py::repr(mesh_dim).cast<std::string>());
}

std::string dim_value(py::handle mesh_dim) {
    return as_dimension(mesh_dim).attr("value").cast<std::string>();
}

// Only "3d" gives 3; "2d" and "shell" both give 2, since a shell's material regions are surfaces.
int topo_dim_of(const std::string& v) { return v == "3d" ? 3 : 2; }

py::object boundary_region_kind(py::handle mesh_dim) {
    // Only a "3d" model bounds its material by faces; "2d" and "shell" models both use EDGE.
    return core::global("RegionKind").attr(dim_value(mesh_dim) == "3d" ? "FACE" : "EDGE");
}

py::object material_region_kind(py::handle mesh_dim) {
    return core::global("RegionKind").attr(dim_value(mesh_dim) == "3d" ? "SOLID" : "FACE");
}

py::str region_name(py::handle kind, py::handle region) {
    // A string passes through unchanged, whatever kind is given.
    if (py::isinstance<py::str>(region)) return py::reinterpret_borrow<py::str>(region);
    // operator.index takes ints and objects with __index__ and raises TypeError for floats and
    // other values.
    py::object index = core::import_attr("operator", "index")(region);
    std::string prefix =
        core::global("RegionKind")(kind).attr("value").cast<std::string>().substr(0, 1);
    return py::str(prefix + py::str(index).cast<std::string>());
}

// A surface mesh in space counts its regions against the 3D embedding, as NGSolve does:
// faces are boundaries (1), edges BBoundaries (2), points BBBoundaries (3).
int region_codim(py::handle kind, py::handle mesh_dim) {
    std::string d = dim_value(mesh_dim);
    // A shell counts as 3 here, so for EDGE (topological dimension 1) a shell gives 3 - 1 = 2, a
    // 2D model 2 - 1 = 1, and POINT in a 3D model gives 3.
    int model_dim = d == "2d" ? 2 : 3;
    int kind_dim =
        core::global("REGION_KIND_TOPO_DIM")[core::global("RegionKind")(kind)].cast<int>();
    return model_dim - kind_dim;
}

}  // namespace
}  // namespace vantle::enums

using namespace vantle::enums;

VANTLE_MODULE(enums, m) {
    m.doc() = "Enumerations and region naming shared by vantle's models, services and files.";
    py::object str = core::builtin("str");

    py::object FemDimension = core::make_enum(
        m, "FemDimension",
        {{"DIM_2D", py::str("2d")}, {"DIM_3D", py::str("3d")}, {"SHELL", py::str("shell")}}, str,
        "Model dimension: a planar 2D model, a solid 3D model or a shell (surface in space).");
    // mesh_dim is attached to the class after make_enum creates it; only "2d" gives 2, so a
    // shell's vectors have 3 components like a solid's.
    py::setattr(FemDimension, "mesh_dim",
                core::builtin("property")(py::cpp_function(
                    [](py::object self) {
                        return self.attr("value").cast<std::string>() == "2d" ? 2 : 3;
                    },
                    py::arg("self")),
                    py::none(), py::none(), "Number of components of a vector value."));
    // Delegates to topo_dim_of, so this property and the codim logic agree: a shell reports 2 here
    // but 3 from mesh_dim.
    py::setattr(FemDimension, "topo_dim",
                core::builtin("property")(py::cpp_function(
                    [](py::object self) {
                        return topo_dim_of(self.attr("value").cast<std::string>());
                    },
                    py::arg("self")),
                    py::none(), py::none(),
                    "Topological dimension of the model's material regions."));

    core::make_enum(m, "FunctionSpaceType",
                    {{"H1", py::str("h1")}, {"VECTOR_H1", py::str("vector_h1")},
                     {"PRODUCT", py::str("product")}},
                    str, "Kind of finite-element space.");
    core::make_enum(m, "EdgeLawType",
                    {{"DIRICHLET", py::str("dirichlet")}, {"NEUMANN", py::str("neumann")},
                     {"ROBIN", py::str("robin")}, {"PERIODIC", py::str("periodic")},
                     // A pressure along the normal of a solid or shell.
                     {"PRESSURE", py::str("pressure")},
                     // Acoustic sources: a vibrating surface and a point source.
                     {"VELOCITY", py::str("velocity")},
                     {"POINT_SOURCE", py::str("point_source")}},
                    str, "Kind of boundary condition.");
    // RegionKind is kept in a variable because the topological-dimension table below is keyed by
    // its members.
    py::object RegionKind = core::make_enum(m, "RegionKind",
                                   {{"SOLID", py::str("solid")}, {"FACE", py::str("face")},
                                    {"EDGE", py::str("edge")}, {"POINT", py::str("point")}},
                                   str, "Kind of geometric region an index refers to.");
    core::make_enum(m, "StudyType",
                    {{"STATIC", py::str("static")}, {"MODAL", py::str("modal")},
                     {"FREQUENCY_SWEEP", py::str("frequency_sweep")}},
                    str, "Kind of analysis.");
    core::make_enum(m, "PlaneMode",
                    {{"PLANE_STRAIN", py::str("plane_strain")},
                     {"PLANE_STRESS", py::str("plane_stress")}},
                    str, "Plane assumption of a 2D elastic body.");

    // Each RegionKind member maps to its topological dimension, from SOLID at 3 down to POINT at
    // 0; region_codim subtracts these values from the model dimension.
    py::dict topo;
    topo[RegionKind.attr("SOLID")] = 3;
    topo[RegionKind.attr("FACE")] = 2;
    topo[RegionKind.attr("EDGE")] = 1;
    topo[RegionKind.attr("POINT")] = 0;
    // Wrapped in MappingProxyType, so Python callers can read the table but not modify it.
    m.attr("REGION_KIND_TOPO_DIM") = core::import_attr("types", "MappingProxyType")(topo);
    // H1 is the only member of this set; VECTOR_H1 and PRODUCT are not scalar spaces.
    m.attr("SCALAR_SPACE_TYPES") =
        py::frozenset(py::make_tuple(m.attr("FunctionSpaceType").attr("H1")));
    // The inputs as_dimension accepts: a FemDimension member or an int.
    m.attr("DimensionLike") =
        core::import_attr("typing", "Union")[py::make_tuple(FemDimension, core::builtin("int"))];

    m.def("boundary_region_kind", &boundary_region_kind, py::arg("mesh_dim"),
          "FACE in a 3D model, EDGE in a 2D or shell model.");
    m.def("material_region_kind", &material_region_kind, py::arg("mesh_dim"),
          "SOLID in a 3D model, FACE in a 2D or shell model.");
    m.def("region_name", &region_name, py::arg("kind"), py::arg("region"),
          "A region name unchanged; an index as the kind's prefix and the index ('s2', 'f3').");
    m.def("region_codim", &region_codim, py::arg("kind"), py::arg("mesh_dim"),
          "Codimension of a region kind in a model (a shell counts against its 3D embedding).");
}
