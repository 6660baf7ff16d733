// The mesh service: Netgen meshes of OCC shapes and 2D spline geometries, driven by a model's
// GridSpec, and the two mesh queries the rest of the package asks of a built NGSolve mesh.
//
// The service keeps no state. Geometry belongs to the host: settings that Netgen reads from the
// geometry itself (per-region sizes) are applied only for the duration of a build, or on a copy.
#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <vector>

#include "core/ngs.hpp"
#include "core/turn.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;

namespace {

// An edge counts as parallel to an axis when the RMS distance of its points from their mean
// across that axis is below this fraction of the edge's length plus its distance from the origin.
constexpr double kAxisTolerance = 1e-8;

struct State {
    py::object ngs_mesh, netgen_mesh, region, bit_array;
    py::object occ_shape, occ_list, occ_geometry, glue, spline_geometry, csg2d, deepcopy;
    py::object listdir, refuse_if_occ_pool_absent, occ_pool_started;
};
State& state() {
    return core::module_state<State>();
}

// ---------------------------------------------------------------------------------------------
// Mesh queries

py::object mesh_dimension(py::object mesh) {
    py::object FemDimension = core::global("FemDimension");
    int dim = mesh.attr("dim").cast<int>();
    if (dim == 2) return FemDimension.attr("DIM_2D");
    if (dim != 3) throw py::value_error("not a 2D or 3D mesh: dim=" + std::to_string(dim));
    // A surface mesh in space has only boundary elements: its faces are NGSolve boundaries.
    return FemDimension.attr(mesh.attr("ne").cast<long>() > 0 ? "DIM_3D" : "SHELL");
}

bool is_planar(py::handle mesh) {
    return core::py_equal(core::global("mesh_dimension")(mesh),
                          core::global("FemDimension").attr("DIM_2D"));
}

// The edges of a plane mesh are its boundaries; those of a volume or surface mesh in space are
// its BBoundaries.
py::object edge_level(py::handle mesh) {
    return ngs::attr(is_planar(mesh) ? "BND" : "BBND");
}

// The region of exactly the edges named `name`: names are matched literally, not as patterns.
py::object named_edges(py::handle mesh, py::handle level, const std::string& name) {
    auto& s = state();
    py::tuple names(mesh.attr(is_planar(mesh) ? "GetBoundaries" : "GetBBoundaries")());
    py::object mask = s.bit_array(py::len(names));
    mask.attr("Clear")();
    bool any = false;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].cast<std::string>() == name) {
            mask.attr("Set")(i);
            any = true;
        }
    }
    return any ? s.region(mesh, level, mask) : py::object(py::none());
}

// "x" or "y" for a straight edge parallel to that axis, else None. The edge's points are judged
// by their spread about their mean, integrated over the (possibly curved) mesh edges, so a
// curved or slanted edge never passes however its vertices lie.
py::object boundary_axis(py::object mesh, std::string edge_name) {
    py::object level = edge_level(mesh);
    py::object region = named_edges(mesh, level, edge_name);
    if (region.is_none()) return py::none();
    auto integrate = [&](py::object cf) {
        return ngs::call("Integrate", cf, mesh, level, py::arg("definedon") = region)
            .cast<std::vector<double>>();
    };
    py::object x = ngs::x(), y = ngs::y(), z = ngs::z();
    auto first = integrate(ngs::CF(py::make_tuple(1.0, x, y, z)));
    double length = first[0];
    if (!(length > 0.0)) return py::none();
    double cx = first[1] / length, cy = first[2] / length, cz = first[3] / length;
    auto square = [](py::object d) { return d * d; };
    auto second = integrate(ngs::CF(py::make_tuple(
        square(x - py::float_(cx)), square(y - py::float_(cy)), square(z - py::float_(cz)))));
    double spread[3];
    for (int i = 0; i < 3; ++i) spread[i] = std::sqrt(std::max(second[i], 0.0) / length);
    double tol = kAxisTolerance * (length + std::sqrt(cx * cx + cy * cy + cz * cz));
    if (spread[1] <= tol && spread[2] <= tol) return py::str("x");
    if (spread[0] <= tol && spread[2] <= tol) return py::str("y");
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Meshing

// Netgen crashes, hangs or allocates without bound on settings it was never meant to see (NaN
// sizes, gradings above 1, negative or huge step counts), so every setting is checked here, the
// last stop before Netgen, and refused with the setting's name and value.
constexpr int kMaxOptimizationSteps = 20;
constexpr int kMaxCurvatureOrder = 10;
// Below this fraction of the geometry's extent Netgen cannot divide the edges and meshes nothing.
constexpr double kMinRelativeSize = 1e-6;

[[noreturn]] void bad_setting(const std::string& name, py::handle value, const std::string& rule) {
    throw py::value_error("GridSpec." + name + " must be " + rule + ", got " +
                          py::repr(value).cast<std::string>());
}

// A real number (not a text or a complex value) as a double; None when it is none.
std::optional<double> real_value(py::handle value) {
    if (PyBool_Check(value.ptr()) || !PyNumber_Check(value.ptr()) || PyComplex_Check(value.ptr()))
        return std::nullopt;
    try {
        return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    } catch (py::error_already_set&) {
        return std::nullopt;  // a number type float() cannot convert (complex-like, huge)
    }
}

void check_size(const std::string& name, py::handle value, double extent) {
    auto size = real_value(value);
    if (!size || !std::isfinite(*size) || *size <= 0.0)
        bad_setting(name, value, "a finite positive size");
    if (extent > 0.0 && *size < kMinRelativeSize * extent) {
        std::ostringstream rule;
        rule << "at least " << kMinRelativeSize << " of the geometry's extent " << extent;
        bad_setting(name, value, rule.str());
    }
}

int check_count(const char* name, py::handle value, int low, int high) {
    std::ostringstream rule;
    rule << "an integer from " << low << " to " << high;
    if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) bad_setting(name, value, rule.str());
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow || n < low || n > high) bad_setting(name, value, rule.str());
    return static_cast<int>(n);
}

void check_grid_spec(py::handle grid_spec, double extent) {
    check_size("maxh", grid_spec.attr("maxh"), extent);
    py::dict sizes = py::dict(core::builtin("dict")(grid_spec.attr("region_maxh")));
    for (auto [region, size] : sizes)
        check_size("region_maxh[" + py::repr(region).cast<std::string>() + "]", size, extent);
    py::object grading = grid_spec.attr("grading");
    auto g = real_value(grading);
    if (!g || !(*g > 0.0 && *g <= 1.0)) bad_setting("grading", grading, "a number in (0, 1]");
    check_count("optimization_steps", grid_spec.attr("optimization_steps"), 0,
                kMaxOptimizationSteps);
    check_count("curvature_order", grid_spec.attr("curvature_order"), 1, kMaxCurvatureOrder);
}

// The diagonal of a bounding box given by its two corners.
double diagonal(const std::vector<double>& low, const std::vector<double>& high) {
    double sum = 0.0;
    for (size_t i = 0; i < low.size() && i < high.size(); ++i)
        sum += (high[i] - low[i]) * (high[i] - low[i]);
    return std::sqrt(sum);
}

double occ_extent(py::handle shape) {
    py::tuple box(shape.attr("bounding_box"));
    return diagonal(py::tuple(box[0]).cast<std::vector<double>>(),
                    py::tuple(box[1]).cast<std::vector<double>>());
}

// A spline's control points span a box that holds the curve.
double spline_extent(py::handle geometry) {
    py::tuple data(geometry.attr("PointData")());
    auto xs = data[0].cast<std::vector<double>>(), ys = data[1].cast<std::vector<double>>();
    if (xs.empty() || ys.empty()) return 0.0;
    auto [x0, x1] = std::minmax_element(xs.begin(), xs.end());
    auto [y0, y1] = std::minmax_element(ys.begin(), ys.end());
    return diagonal({*x0, *y0}, {*x1, *y1});
}

// Netgen's parameters of a checked GridSpec.
py::dict meshing_parameters(py::handle grid_spec, double extent) {
    check_grid_spec(grid_spec, extent);
    py::object steps = grid_spec.attr("optimization_steps");
    py::dict params;
    params["maxh"] = py::float_(grid_spec.attr("maxh"));
    params["grading"] = py::float_(grid_spec.attr("grading"));
    params["optsteps2d"] = steps;
    params["optsteps3d"] = steps;
    params["quad_dominated"] = core::truthy(grid_spec.attr("quad_dominated"));
    return params;
}

// The region sizes as a new dict, so a mapping given as any Mapping (or pairs) reads the same.
py::dict region_sizes(py::handle grid_spec) {
    return py::dict(core::builtin("dict")(grid_spec.attr("region_maxh")));
}

// An OCC shape from a shape, an OCCGeometry or a collection of shapes (the faces of a shape for
// a shell model); None when `geo` is none of these. A collection is glued, so faces that touch
// share their edges and the mesh is conforming across them.
py::object as_occ_shape(py::handle geo) {
    auto& s = state();
    if (core::is_instance(geo, s.occ_shape)) return py::reinterpret_borrow<py::object>(geo);
    if (core::is_instance(geo, s.occ_geometry)) return geo.attr("shape");
    if (!core::is_instance(geo, s.occ_list) && !py::isinstance<py::list>(geo) &&
        !py::isinstance<py::tuple>(geo))
        return py::none();
    py::list shapes = core::builtin("list")(geo);
    if (shapes.empty()) throw py::value_error("no shapes to mesh: the collection is empty");
    for (auto item : shapes) {
        if (!core::is_instance(item, s.occ_shape))
            throw py::type_error("cannot mesh a collection holding " +
                                 py::repr(py::type::of(item)).cast<std::string>());
    }
    return s.glue(shapes);
}

// A size whose name matches nothing would otherwise be dropped without a word, and a misspelt
// region name is then an unrefined mesh.
void warn_unmatched(py::dict sizes, py::handle matched, const char* kinds) {
    for (auto [name, size] : sizes) {
        if (core::contains(matched, name)) continue;
        core::global("logger").attr("warning")(
            "GridSpec.region_maxh names %r, which matches no %s of the geometry; its size is not "
            "applied",
            name, kinds);
    }
}

// Netgen reads an entity's maxh when the OCCGeometry is built, so the named entities get their
// sizes just for that moment and the host's shape is given its own sizes back afterwards (in
// reverse, since a shape lists an entity once per orientation). Netgen's vertices carry a maxh
// too: a named point refines the mesh around it.
py::object occ_geometry(py::handle shape, int dim, py::dict sizes) {
    auto& s = state();
    std::vector<std::pair<py::object, py::object>> saved;
    auto restore = [&] {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
            py::setattr(it->first, "maxh", it->second);
    };
    try {
        if (!sizes.empty()) {
            py::set matched;
            for (const char* kind : {"solids", "faces", "edges", "vertices"}) {
                for (auto entity : shape.attr(kind)) {
                    py::object name = entity.attr("name");
                    if (name.is_none() || !sizes.contains(name)) continue;
                    matched.add(name);
                    saved.emplace_back(py::reinterpret_borrow<py::object>(entity),
                                       entity.attr("maxh"));
                    py::setattr(entity, "maxh", sizes[name]);
                }
            }
            warn_unmatched(sizes, matched, "solid, face, edge or point");
        }
        py::object geometry = s.occ_geometry(shape, py::arg("dim") = dim);
        restore();
        return geometry;
    } catch (...) {
        restore();
        throw;
    }
}

// The threads of this process where the system lists them (Linux), else None.
py::object process_threads() {
    try {
        return py::set(state().listdir("/proc/self/task"));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
        return py::none();
    }
}

// The Netgen mesh of an OCC shape. Meshing shares its work out on OpenCascade's thread pool,
// whose threads start when first needed (not for a shape of one edge and one face) and which a
// forked child has without them: a child forked after vantle's meshing started them is refused
// instead of waiting for ever. A thread that appears during the meshing is taken for one of the
// pool's (another host thread's, at worst, which refuses a child that could have meshed); where
// threads cannot be listed, every meshing counts.
py::object occ_mesh(py::handle shape, int dim, py::handle grid_spec, py::dict params) {
    state().refuse_if_occ_pool_absent();
    py::object geometry = occ_geometry(shape, dim, region_sizes(grid_spec));
    py::object before = process_threads();
    auto note_new_threads = [&] {
        py::object after = process_threads();
        if (before.is_none() || after.is_none() || core::truthy(after - before))
            state().occ_pool_started();
    };
    py::object mesh;
    try {
        mesh = geometry.attr("GenerateMesh")(**params);
    } catch (...) {
        note_new_threads();
        throw;
    }
    note_new_threads();
    return mesh;
}

// A spline geometry knows its domains only by number; their names come from a coarse mesh of it.
py::list spline_domain_names(py::handle geometry) {
    py::object coarse = geometry.attr("GenerateMesh")(py::arg("maxh") = 1e10);
    py::list names;
    int n = geometry.attr("GetNDomains")().cast<int>();
    for (int i = 1; i <= n; ++i) names.append(coarse.attr("GetMaterial")(i));
    return names;
}

// A 2D spline geometry meshed with per-domain sizes, set on a copy unless the geometry is our own
// (the spline geometry of a CSG2d).
py::object spline_mesh(py::object geometry, bool own, py::dict params, py::dict sizes) {
    auto& s = state();
    if (!sizes.empty()) {
        if (!own) geometry = s.deepcopy(geometry);
        py::list names = spline_domain_names(geometry);
        for (size_t i = 0; i < names.size(); ++i) {
            if (sizes.contains(names[i])) geometry.attr("SetDomainMaxH")(i + 1, sizes[names[i]]);
        }
        warn_unmatched(sizes, names, "domain");
    }
    return geometry.attr("GenerateMesh")(**params);
}

// The NGSolve mesh of a Netgen mesh, curved to the GridSpec's order; None when nothing was meshed:
// no areas in the plane (a wire gives boundary segments only), neither volumes nor faces in space.
py::object finish(py::object netgen_mesh, py::handle grid_spec) {
    py::object mesh = state().ngs_mesh(netgen_mesh);
    long elements = mesh.attr("GetNE")(ngs::attr("VOL")).cast<long>();
    if (mesh.attr("dim").cast<int>() == 3)
        elements += mesh.attr("GetNE")(ngs::attr("BND")).cast<long>();
    if (elements == 0) return py::none();
    int order = py::int_(grid_spec.attr("curvature_order")).cast<int>();
    if (order > 1) mesh.attr("Curve")(order);
    return mesh;
}

[[noreturn]] void unsupported(py::handle geo, const char* what) {
    throw py::type_error(std::string("cannot mesh ") +
                         py::repr(py::type::of(geo)).cast<std::string>() + " as " + what);
}

// Netgen's plane mesher drops z: a shape that leaves its plane z = const would be meshed as its
// shadow on the xy plane (a box as overlapping squares, a tilted face shrunk, a face in the yz
// plane as elements of no area), a wrong model with no error. Every vertex, and the centre of
// every edge and face (which a curve or surface bulging out of the plane moves), must lie at
// one height.
constexpr double kPlaneTolerance = 1e-6;

void require_xy_plane(py::handle shape, double extent) {
    double low = INFINITY, high = -INFINITY;
    auto reach = [&](py::handle point) {
        double z = point.attr("z").cast<double>();
        low = std::min(low, z);
        high = std::max(high, z);
    };
    for (auto vertex : shape.attr("vertices")) reach(vertex.attr("p"));
    for (const char* kind : {"edges", "faces"})
        for (auto entity : shape.attr(kind)) reach(entity.attr("center"));
    if (!(high - low > kPlaneTolerance * extent)) return;
    std::ostringstream why;
    why << "cannot mesh a shape that spans z from " << low << " to " << high
        << " as a 2D geometry: a 2D model lies in a plane z = const; mesh a body or a surface in "
           "space as a 3D or shell model";
    throw py::value_error(why.str());
}

py::object build_mesh_from_geo2d(py::object geo, py::object grid_spec) {
    auto& s = state();
    py::object shape = as_occ_shape(geo);
    if (!shape.is_none()) {
        double extent = occ_extent(shape);
        require_xy_plane(shape, extent);
        py::dict params = meshing_parameters(grid_spec, extent);
        return finish(occ_mesh(shape, 2, grid_spec, params), grid_spec);
    }
    bool own = core::is_instance(geo, s.csg2d);
    py::object spline = own ? geo.attr("GenerateSplineGeometry")() : geo;
    if (core::is_instance(spline, s.spline_geometry)) {
        py::dict params = meshing_parameters(grid_spec, spline_extent(spline));
        return finish(spline_mesh(spline, own, params, region_sizes(grid_spec)), grid_spec);
    }
    unsupported(geo, "a 2D geometry (an OCC shape in the plane or a 2D spline geometry)");
}

// A shape with solids gives a volume mesh; faces alone give a surface mesh in space. Quad
// dominance is a surface-mesh setting: Netgen's volume mesher needs a triangulated surface, so a
// solid is meshed with triangles on its boundary whatever the flag says.
py::object build_mesh_from_geo3d(py::object geo, py::object grid_spec) {
    py::object shape = as_occ_shape(geo);
    if (shape.is_none()) unsupported(geo, "a 3D geometry (an OCC shape or its faces)");
    py::dict params = meshing_parameters(grid_spec, occ_extent(shape));
    if (py::len(shape.attr("solids")) > 0) params["quad_dominated"] = false;
    return finish(occ_mesh(shape, 3, grid_spec, params), grid_spec);
}

py::object wrap_prebuilt_mesh(py::object prebuilt_mesh) {
    auto& s = state();
    if (core::is_instance(prebuilt_mesh, s.ngs_mesh)) return prebuilt_mesh;
    if (core::is_instance(prebuilt_mesh, s.netgen_mesh)) return s.ngs_mesh(prebuilt_mesh);
    throw py::type_error("prebuilt_mesh must be an NGSolve or a Netgen mesh, got " +
                         py::repr(py::type::of(prebuilt_mesh)).cast<std::string>());
}

}  // namespace

VANTLE_MODULE(grid_factory, m) {
    m.doc() =
        "Mesh service: Netgen meshes of OCC shapes and 2D spline geometries from a GridSpec, "
        "and the dimension and edge-axis queries of a built mesh.";
    auto& s = state();
    m.attr("FemDimension") = core::import_attr("vantle.enums", "FemDimension");
    m.attr("logger") = core::get_logger("vantle.services.grid_factory");
    s.ngs_mesh = ngs::attr("Mesh");
    s.region = core::import_attr("ngsolve.comp", "Region");
    s.bit_array = ngs::attr("BitArray");
    s.netgen_mesh = core::import_attr("netgen.meshing", "Mesh");
    py::object occ = py::module_::import("netgen.occ");
    s.occ_shape = occ.attr("TopoDS_Shape");
    s.occ_list = occ.attr("ListOfShapes");
    s.occ_geometry = occ.attr("OCCGeometry");
    s.glue = occ.attr("Glue");
    py::object geom2d = py::module_::import("netgen.geom2d");
    s.spline_geometry = geom2d.attr("SplineGeometry");
    s.csg2d = geom2d.attr("CSG2d");
    s.deepcopy = core::import_attr("copy", "deepcopy");
    s.listdir = core::import_attr("os", "listdir");
    s.refuse_if_occ_pool_absent = core::import_attr("vantle.parallel", "_refuse_if_occ_pool_absent");
    s.occ_pool_started = core::import_attr("vantle.parallel", "_occ_pool_started");

    m.def("mesh_dimension", &mesh_dimension, py::arg("mesh"),
          "DIM_3D for a volume mesh, DIM_2D for a plane mesh, SHELL for a surface mesh in space.");
    m.def("boundary_axis", &boundary_axis, py::arg("mesh"), py::arg("edge_name"),
          "'x' or 'y' when the mesh edge of that name is straight and parallel to that axis, "
          "else None.");

    core::make_protocol(m, "GridFactoryProtocol",
                        {"wrap_prebuilt_mesh(prebuilt_mesh)", "build_mesh_from_geo2d(geo, grid_spec)",
                         "build_mesh_from_geo3d(geo, grid_spec)"},
                        "What the model manager needs of a mesh service.");

    core::Class(m, "GridFactory",
                "Builds NGSolve meshes from geometry with a GridSpec, or takes a ready mesh.")
        .staticmethod("wrap_prebuilt_mesh", core::in_turn_of<&wrap_prebuilt_mesh>, py::arg("prebuilt_mesh"),
                      py::doc("An NGSolve mesh as it is, a Netgen mesh as an NGSolve mesh."))
        .staticmethod(
            "build_mesh_from_geo2d", core::in_turn_of<&build_mesh_from_geo2d>, py::arg("geo"), py::arg("grid_spec"),
            py::doc("The plane mesh of an OCC shape (or OCCGeometry, or list of faces) in the xy "
                    "plane or of a 2D spline geometry; None when nothing was meshed."))
        .staticmethod(
            "build_mesh_from_geo3d", core::in_turn_of<&build_mesh_from_geo3d>, py::arg("geo"), py::arg("grid_spec"),
            py::doc("The volume mesh of an OCC solid, or the surface mesh in space of OCC faces "
                    "(a shell model); None when nothing was meshed."))
        .build();
}
