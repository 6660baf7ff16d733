// Engineering quantities of results: natural frequencies in Hz, the von Mises stress, the maximum
// of a field and where it lies, the value at a point, the response at a point over a sweep and the
// sound pressure level.
//
// Plain functions on result records, grid functions and coefficient functions. The module loads
// neither a desk nor a solver, so scripts, the export and the plots share it. Points are located
// once and fields evaluated through NGSolve's own point and element maps, so a curved or
// high-order field is read exactly where it is asked for.
#include <pybind11/numpy.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "core/ngs.hpp"
#include "core/numbers.hpp"
#include "core/regions.hpp"
#include "core/turn.hpp"
#include "spaces.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;

namespace {

constexpr double kReferencePressure = 20e-6;  // Pa, the reference of sound pressure levels

const py::object& np() { return VANTLE_CACHED(py::object(py::module_::import("numpy"))); }

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// ---------------------------------------------------------------------------------------------
// Natural frequencies

// f = sqrt(lambda) / (2 pi). A negative eigenvalue (a rigid-body mode's round-off, or an unstable
// model) keeps its sign, so it is not mistaken for a real frequency.
py::list natural_frequencies_hz(py::object result) {
    py::object eigenvalues =
        py::hasattr(result, "eigenvalues") ? py::object(result.attr("eigenvalues")) : result;
    py::list frequencies;
    for (py::handle value : eigenvalues) {
        double lambda = core::builtin("float")(value).cast<double>();
        frequencies.append(std::copysign(std::sqrt(std::abs(lambda)), lambda) /
                           (2.0 * std::numbers::pi));
    }
    return frequencies;
}

// ---------------------------------------------------------------------------------------------
// Von Mises stress

bool is_coefficient_function(py::handle value) {
    return core::is_instance(value, ngs::attr("CoefficientFunction"));
}

// The out-of-plane normal stress of a plane stress state: 0 in plane stress, nu (sxx + syy) in
// plane strain. `in_plane_sum` is sxx + syy as a number or a coefficient function.
py::object out_of_plane_stress(py::handle plane_mode, py::handle nu, py::object in_plane_sum) {
    if (plane_mode.is_none())
        throw py::value_error(
            "a 2 x 2 stress needs plane_mode: PlaneMode.PLANE_STRESS or PlaneMode.PLANE_STRAIN");
    py::object PlaneMode = core::global("PlaneMode");
    py::object mode = PlaneMode(plane_mode);
    if (core::py_equal(mode, PlaneMode.attr("PLANE_STRESS"))) return py::float_(0.0);
    if (nu.is_none()) throw py::value_error("a plane strain stress needs Poisson's ratio nu");
    // A numeric text is read as before; any other text, a truth value or a ratio outside
    // (-1, 0.5] is refused naming nu: szz = nu (sxx + syy) holds at the incompressible limit.
    py::object ratio = py::reinterpret_borrow<py::object>(nu);
    if (PyUnicode_Check(nu.ptr())) {
        try {
            ratio = core::builtin("float")(nu);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_ValueError)) throw;
        }
    }
    core::require_poisson_ratio(ratio, true);
    return core::builtin("float")(ratio) * in_plane_sum;
}

void refuse_complex_stress() {
    throw py::type_error(
        "the von Mises stress of a complex (harmonic) stress is not defined; pass its real part, "
        "or the stress of a mode or a static result");
}

py::object von_mises_field(py::object stress, py::handle plane_mode, py::handle nu) {
    if (core::truthy(stress.attr("is_complex"))) refuse_complex_stress();
    py::tuple dims = core::builtin("tuple")(stress.attr("dims"));
    auto entry = [&](int i, int j) { return py::object(stress[py::make_tuple(i, j)]); };
    py::object tensor;
    if (dims.equal(py::make_tuple(3, 3))) {
        tensor = stress;
    } else if (dims.equal(py::make_tuple(2, 2))) {
        py::object zz = out_of_plane_stress(plane_mode, nu, entry(0, 0) + entry(1, 1));
        py::object zero = py::float_(0.0);
        tensor = ngs::CF(py::make_tuple(entry(0, 0), entry(0, 1), zero, entry(1, 0), entry(1, 1),
                                        zero, zero, zero, zz),
                         py::arg("dims") = py::make_tuple(3, 3));
    } else {
        throw py::value_error("von_mises needs a 3 x 3 or 2 x 2 stress tensor, got dims " +
                              text(dims));
    }
    py::object sym = py::float_(0.5) * (tensor + tensor.attr("trans"));
    py::object deviator = sym - (ngs::call("Trace", sym) / py::float_(3.0)) * ngs::Id(3);
    return ngs::sqrt(py::float_(1.5) * ngs::InnerProduct(deviator, deviator));
}

// sqrt(((sxx - syy)^2 + (syy - szz)^2 + (szz - sxx)^2) / 2 + 3 (sxy^2 + syz^2 + szx^2)) of the
// symmetric part of a row-major 3 x 3 tensor.
double von_mises_of(const double* t) {
    auto sym = [t](int i, int j) { return 0.5 * (t[3 * i + j] + t[3 * j + i]); };
    double xx = t[0], yy = t[4], zz = t[8];
    double shear = sym(0, 1) * sym(0, 1) + sym(1, 2) * sym(1, 2) + sym(2, 0) * sym(2, 0);
    return std::sqrt(0.5 * ((xx - yy) * (xx - yy) + (yy - zz) * (yy - zz) + (zz - xx) * (zz - xx)) +
                     3.0 * shear);
}

// Arrays of shape (..., 3, 3), (..., 2, 2), (..., 9) or (..., 4), as a point evaluation of a
// tensor field gives them (flat, row by row).
py::object von_mises_values(py::object stress, py::handle plane_mode, py::handle nu) {
    const py::object& numpy = np();
    py::object values = numpy.attr("asarray")(stress);
    if (core::truthy(numpy.attr("iscomplexobj")(values))) refuse_complex_stress();
    py::tuple shape = values.attr("shape");
    size_t ndim = shape.size();
    auto last = [&](size_t k) { return ndim >= k ? shape[ndim - k].cast<long>() : -1L; };
    int size = 0;
    size_t lead = 0;
    if (last(2) == 3 && last(1) == 3) size = 3, lead = ndim - 2;
    else if (last(2) == 2 && last(1) == 2) size = 2, lead = ndim - 2;
    else if (last(1) == 9) size = 3, lead = ndim - 1;
    else if (last(1) == 4) size = 2, lead = ndim - 1;
    else
        throw py::value_error("von_mises needs stresses of shape (..., 3, 3) or (..., 2, 2), got " +
                              text(shape));
    py::tuple leading(lead);
    for (size_t i = 0; i < lead; ++i) leading[i] = shape[i];

    using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
    auto flat = Doubles::ensure(values.attr("reshape")(-1, size * size));
    if (!flat) throw py::error_already_set();
    long count = flat.shape(0);
    Doubles result(count);
    auto in = flat.unchecked<2>();
    auto out = result.mutable_unchecked<1>();
    for (long k = 0; k < count; ++k) {
        std::array<double, 9> t{};
        if (size == 3) {
            for (int i = 0; i < 9; ++i) t[i] = in(k, i);
        } else {
            t = {in(k, 0), in(k, 1), 0.0, in(k, 2), in(k, 3), 0.0, 0.0, 0.0, 0.0};
            t[8] = out_of_plane_stress(plane_mode, nu, py::float_(in(k, 0) + in(k, 3))).cast<double>();
        }
        out(k) = von_mises_of(t.data());
    }
    if (lead == 0) return py::float_(out(0));
    return result.attr("reshape")(leading);
}

py::object von_mises(py::object stress, py::object plane_mode, py::object nu) {
    if (is_coefficient_function(stress)) return von_mises_field(stress, plane_mode, nu);
    return von_mises_values(stress, plane_mode, nu);
}

// ---------------------------------------------------------------------------------------------
// Fields, meshes and points

struct Target {
    py::object field;
    py::object mesh;
    long order = -1;  // the grid function's space order; -1 for another coefficient function
};

// The field of a solution: a component of a product space's solution, which has no value of its
// own as a whole (NGSolve evaluates it to 0).
py::object chosen(py::object gf, py::handle component) {
    py::object components = vantle::results::components_of(gf);
    if (!component.is_none()) {
        if (components.is_none())
            throw py::value_error("component= picks a component of a product space's solution; "
                                  "this solution has none");
        // A truth value is a slip, not component 0 or 1.
        if (!core::is_integer(component))
            core::raise(PyExc_TypeError,
                        py::str("component must be an integer, got ") + core::shown(component));
        return components[component];
    }
    if (!components.is_none())
        throw py::value_error("the solution of a product space has " +
                              std::to_string(py::len(components)) +
                              " components: pass component= to pick one");
    return gf;
}

// A result with a `gridfunction` (a static result, a sweep point) stands for its grid function;
// the mesh of a grid function is its space's.
Target target_of(py::object field, py::object mesh, py::handle component, const char* who) {
    if (py::hasattr(field, "gridfunction")) field = field.attr("gridfunction");
    bool is_gridfunction = core::is_instance(field, ngs::attr("GridFunction"));
    Target target{field, mesh};
    if (is_gridfunction) {
        target.field = chosen(field, component);
        target.order = vantle::results::space_order(target.field.attr("space"));
    } else if (!component.is_none()) {
        throw py::value_error("component= picks a component of a grid function");
    }
    if (mesh.is_none()) {
        if (!is_gridfunction)
            throw py::type_error(std::string(who) +
                                 " needs the mesh of a coefficient function: pass mesh=");
        target.mesh = field.attr("space").attr("mesh");
    }
    return target;
}

// A surface mesh in space has only boundary elements: they are what is sampled and searched.
bool on_surface(py::handle mesh) {
    return core::py_equal(core::global("mesh_dimension")(mesh),
                          core::global("FemDimension").attr("SHELL"));
}

py::object element_level(py::handle mesh) { return ngs::attr(on_surface(mesh) ? "BND" : "VOL"); }

// The mesh point at `point`; ValueError when it lies outside the mesh.
py::object locate(py::handle mesh, py::handle point) {
    std::vector<double> coords;
    for (py::handle c : point) coords.push_back(core::float_item(c, "point").cast<double>());
    int dim = mesh.attr("dim").cast<int>();
    bool fits = coords.size() == static_cast<size_t>(dim) ||
                (dim == 2 && coords.size() == 3 && coords[2] == 0.0);
    if (!fits)
        throw py::value_error("a point of a " + std::to_string(dim) + "D mesh has " +
                              std::to_string(dim) + " coordinates, got " + text(py::repr(point)));
    for (double c : coords)
        if (!std::isfinite(c))
            throw py::value_error("point coordinates must be finite, got " + text(py::repr(point)));
    py::object mip = dim == 2 ? mesh(coords[0], coords[1])
                              : (on_surface(mesh) ? mesh(coords[0], coords[1], coords[2],
                                                         ngs::attr("BND"))
                                                  : mesh(coords[0], coords[1], coords[2]));
    if (mip.attr("nr").cast<long>() < 0)
        throw py::value_error("point " + text(py::repr(point)) + " is outside the mesh");
    return mip;
}

py::object value_at(py::object field, py::object point, py::object mesh, py::object component) {
    Target target = target_of(field, mesh, component, "value_at");
    return target.field(locate(target.mesh, point));
}

// One value per sweep point, from the point located once.
py::object response_at(py::object sweep, py::object point, py::object mesh, py::object component) {
    py::list results = core::builtin("list")(sweep.attr("results"));
    const py::object& numpy = np();
    if (results.empty()) return numpy.attr("zeros")(0, py::arg("dtype") = "complex128");
    py::object first = results[0].attr("gridfunction");
    if (mesh.is_none()) mesh = first.attr("space").attr("mesh");
    py::object mip = locate(mesh, point);
    py::list values;
    for (py::handle result : results)
        values.append(chosen(result.attr("gridfunction"), component)(mip));
    return numpy.attr("array")(values, py::arg("dtype") = "complex128");
}

// ---------------------------------------------------------------------------------------------
// Maximum of a field

// Where a search looks: the mesh's elements, or a region given by name(s) or as an NGSolve
// region.
py::object search_domain(py::handle mesh, py::handle region) {
    if (region.is_none()) return element_level(mesh);
    if (core::is_instance(region, ngs::attr("Region"))) return py::reinterpret_borrow<py::object>(region);
    py::object names = core::region_tuple(region);
    py::object selected = ngs::region(mesh, on_surface(mesh) ? 1 : 0, core::region_pattern(names));
    if (selected.attr("Mask")().attr("NumSet")().cast<long>() == 0)
        throw py::value_error("field_maximum: no element in region " + text(py::repr(region)));
    return selected;
}

// NaN (a field undefined at a point) never wins a comparison.
py::object finite_or_lowest(py::handle values) {
    const py::object& numpy = np();
    return numpy.attr("where")(numpy.attr("isnan")(values),
                               -std::numeric_limits<double>::infinity(), values);
}

using Point = std::array<double, 3>;

// Whether a reference point lies in NGSolve's reference element of the given type.
bool inside(const std::string& type, const Point& p) {
    constexpr double tol = 1e-12;
    auto unit = [](double v) { return v >= -tol && v <= 1.0 + tol; };
    const auto [x, y, z] = p;
    if (type == "TRIG") return x >= -tol && y >= -tol && x + y <= 1.0 + tol;
    if (type == "QUAD") return unit(x) && unit(y);
    if (type == "TET") return x >= -tol && y >= -tol && z >= -tol && x + y + z <= 1.0 + tol;
    if (type == "HEX") return unit(x) && unit(y) && unit(z);
    if (type == "PRISM") return x >= -tol && y >= -tol && x + y <= 1.0 + tol && unit(z);
    if (type == "PYRAMID")
        return unit(z) && x >= -tol && y >= -tol && x <= 1.0 - z + tol && y <= 1.0 - z + tol;
    return false;
}

// The lattice with `n` divisions of each edge of a reference element, as an integration rule.
py::object lattice_rule(const std::string& type, int dim, int n) {
    py::list points, weights;
    int nz = dim == 3 ? n : 0;
    for (int k = 0; k <= nz; ++k)
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i) {
                Point p{double(i) / n, double(j) / n, dim == 3 ? double(k) / n : 0.0};
                if (!inside(type, p)) continue;
                if (dim == 3) points.append(py::make_tuple(p[0], p[1], p[2]));
                else points.append(py::make_tuple(p[0], p[1]));
                weights.append(0.0);
            }
    return ngs::call("IntegrationRule", points, weights);
}

py::dict lattice_rules(int dim, int n) {
    py::dict rules;
    py::object ET = ngs::attr("ET");
    auto types = dim == 2 ? std::vector<const char*>{"TRIG", "QUAD"}
                          : std::vector<const char*>{"TET", "HEX", "PRISM", "PYRAMID"};
    for (const char* type : types) rules[ET.attr(type)] = lattice_rule(type, dim, n);
    return rules;
}

// Lattice divisions per element edge: enough for the field's polynomial order to show its
// interior peaks to the refinement that follows, and no more than about two million points.
int lattice_divisions(py::handle samples, long order, int dim, long elements) {
    if (!samples.is_none()) {
        if (!core::is_integer(samples))
            throw py::type_error("samples must be an integer, got " + text(py::repr(samples)));
        if (samples < py::int_(1) || samples > py::int_(64))
            throw py::value_error("samples must be from 1 to 64, got " +
                                  text(core::shown(samples)));
        return samples.cast<int>();
    }
    long p = order < 0 ? 3 : order;
    long n = dim == 2 ? std::max(6L, 2 * p + 2) : std::max(3L, p + 1);
    auto per_element = [dim](long k) { return dim == 2 ? (k + 1) * (k + 1) : (k + 1) * (k + 1) * (k + 1); };
    while (n > 2 && per_element(n) * elements > 2'000'000) --n;
    return int(n);
}

struct Best {
    double value = -std::numeric_limits<double>::infinity();
    py::object row;  // one-entry mesh-point array
};

// Zooms into a candidate in reference coordinates: a 9-point grid per direction around the best
// point so far, each round a quarter of the last one's spacing, kept inside the element. Twelve
// rounds end near 1e-8 of the lattice spacing, where a smooth peak's value is exact to round-off.
constexpr int kRounds = 12;

Best refine(py::handle field, py::handle mesh, py::object row, double value, int dim, int n) {
    const py::object& numpy = np();
    py::object vb = element_level(mesh);
    long nr = row["nr"][py::int_(0)].cast<long>();
    std::string type =
        mesh[ngs::call("ElementId", vb, nr)].attr("type").attr("name").cast<std::string>();
    Best best{value, row};
    Point centre{row["x"][py::int_(0)].cast<double>(), row["y"][py::int_(0)].cast<double>(),
                 row["z"][py::int_(0)].cast<double>()};
    double step = 1.0 / (4.0 * n);
    for (int round = 0; round < kRounds; ++round, step /= 4.0) {
        std::array<py::list, 3> coords;
        int kz = dim == 3 ? 4 : 0;
        for (int k = -kz; k <= kz; ++k)
            for (int j = -4; j <= 4; ++j)
                for (int i = -4; i <= 4; ++i) {
                    Point p{centre[0] + i * step, centre[1] + j * step, centre[2] + k * step};
                    if (!inside(type, p)) continue;
                    for (int c = 0; c < 3; ++c) coords[c].append(p[c]);
                }
        if (coords[0].empty()) break;
        py::object rows = numpy.attr("repeat")(best.row, py::len(coords[0]));
        rows["x"] = coords[0];
        rows["y"] = coords[1];
        rows["z"] = coords[2];
        py::object values = finite_or_lowest(numpy.attr("ravel")(field(rows)));
        long at = numpy.attr("argmax")(values).cast<long>();
        double v = values[py::int_(at)].cast<double>();
        if (v > best.value) {
            best.value = v;
            best.row = rows[py::slice(at, at + 1, 1)];
            for (int c = 0; c < 3; ++c) centre[c] = coords[c][at].cast<double>();
        }
    }
    return best;
}

py::tuple field_maximum(py::object field, py::object mesh, py::object region, py::object samples,
                        py::object component) {
    Target target = target_of(field, mesh, component, "field_maximum");
    py::object f = target.field;
    if (core::truthy(f.attr("is_complex")) || f.attr("dim").cast<long>() != 1)
        throw py::type_error(
            "field_maximum needs a real scalar field; pass a component, a norm or the magnitude");
    bool surface = on_surface(target.mesh);
    int dim = surface ? 2 : target.mesh.attr("dim").cast<int>();
    py::object domain = search_domain(target.mesh, region);
    long elements = target.mesh.attr("GetNE")(element_level(target.mesh)).cast<long>();
    int n = lattice_divisions(samples, target.order, dim, elements);

    const py::object& numpy = np();
    py::object mips = target.mesh.attr("MapToAllElements")(lattice_rules(dim, n), domain);
    if (py::len(mips) == 0) throw py::value_error("field_maximum: no element to search");
    py::object values = numpy.attr("ravel")(f(mips));
    if (core::truthy(numpy.attr("all")(numpy.attr("isnan")(values))))
        throw py::value_error("field_maximum: the field is NaN everywhere");

    // The best lattice points of a few different elements: a peak on an element boundary or
    // between two elements' lattices is reached from either side.
    py::object order = numpy.attr("argsort")(-finite_or_lowest(values));
    constexpr int kCandidates = 6;
    std::vector<long> seen;
    Best best;
    long total = py::len(order);
    for (long k = 0; k < total && seen.size() < kCandidates && k < 64 * kCandidates; ++k) {
        long at = order[py::int_(k)].cast<long>();
        py::object row = mips[py::slice(at, at + 1, 1)];
        long nr = row["nr"][py::int_(0)].cast<long>();
        if (std::find(seen.begin(), seen.end(), nr) != seen.end()) continue;
        seen.push_back(nr);
        Best candidate = refine(f, target.mesh, row, values[py::int_(at)].cast<double>(), dim, n);
        if (candidate.value > best.value || !best.row) best = candidate;
    }
    py::object xyz = ngs::CF(py::make_tuple(ngs::x(), ngs::y(), ngs::z()))(best.row);
    py::list where;
    int coordinates = target.mesh.attr("dim").cast<int>();
    for (int c = 0; c < coordinates; ++c) where.append(py::float_(xyz[py::make_tuple(0, c)].cast<double>()));
    return py::make_tuple(py::float_(best.value), core::builtin("tuple")(where));
}

// ---------------------------------------------------------------------------------------------
// Sound pressure level

// Lp = 20 log10(p_rms / 20 uPa); a peak amplitude is divided by sqrt(2) first.
py::object sound_pressure_level(py::object pressure, bool peak) {
    double scale = peak ? std::numbers::sqrt2 * kReferencePressure : kReferencePressure;
    if (is_coefficient_function(pressure))
        return py::float_(20.0 / std::numbers::ln10) *
               ngs::call("log", ngs::Norm(pressure) / py::float_(scale));
    const py::object& numpy = np();
    // Numbers only: NumPy would take a truth value as 1 Pa and fail on a text with its own words.
    py::object values = numpy.attr("asarray")(pressure);
    if (!py::str("iufc").contains(values.attr("dtype").attr("kind")))
        throw py::type_error("pressure must be a number, numbers or a coefficient function, got " +
                             text(core::shown(pressure)));
    py::object magnitude = numpy.attr("abs")(values);
    py::dict ignore;
    ignore["divide"] = "ignore";
    py::object level = core::with_context(numpy.attr("errstate")(**ignore), [&](py::object) {
        return py::object(py::float_(20.0) *
                          numpy.attr("log10")(magnitude / py::float_(scale)));
    });
    if (level.attr("ndim").cast<int>() == 0) return core::builtin("float")(level);
    return level;
}

}  // namespace

VANTLE_MODULE(quantities, m) {
    m.doc() =
        "Engineering quantities of results: natural frequencies in Hz, von Mises stress, the "
        "maximum of a field and where it is, values and sweep responses at a point, sound "
        "pressure levels.";
    core::from_import(m, "vantle.enums", {"FemDimension", "PlaneMode"});
    core::from_import(m, "vantle.services.grid_factory", {"mesh_dimension"});
    m.attr("REFERENCE_PRESSURE") = py::float_(kReferencePressure);

    m.def("natural_frequencies_hz", &natural_frequencies_hz, py::arg("result"),
          "The natural frequencies in Hz, sqrt(eigenvalue) / (2 pi), of a modal result (or of a "
          "sequence of eigenvalues), in its order. A negative eigenvalue gives a negative "
          "frequency of the same magnitude.");
    m.def("von_mises", core::in_turn_of<&von_mises>, py::arg("stress"), py::arg("plane_mode") = py::none(),
          py::arg("nu") = py::none(),
          "The von Mises stress sqrt(3/2 s:s), s the deviator of the stress. `stress` is a 3 x 3 "
          "or 2 x 2 tensor coefficient function (the result is a coefficient function) or an "
          "array of shape (..., 3, 3), (..., 2, 2), (..., 9) or (..., 4) (the result is a float "
          "or an array). A 2 x 2 stress needs plane_mode: PLANE_STRESS (szz = 0) or "
          "PLANE_STRAIN with nu (szz = nu (sxx + syy)).");
    m.def("field_maximum", core::in_turn_of<&field_maximum>, py::arg("field"), py::arg("mesh") = py::none(),
          py::arg("region") = py::none(), py::arg("samples") = py::none(),
          py::arg("component") = py::none(),
          "(value, point): the maximum of a real scalar field (a grid function, a static result, "
          "or a coefficient function with mesh=) over the mesh or a region (a name, names or an "
          "NGSolve region) and where it lies. Each element is sampled on a lattice of `samples` "
          "divisions per edge (by default enough for the space's order), and the best points of "
          "several elements are refined in the element to about 1e-8 of the lattice spacing. "
          "For a minimum, pass the negated field; `component` picks a component of a product "
          "space's solution (the deflection of a plate is component 0).");
    m.def("value_at", core::in_turn_of<&value_at>, py::arg("field"), py::arg("point"), py::arg("mesh") = py::none(),
          py::arg("component") = py::none(),
          "The value of a field (a grid function, a static result, or a coefficient function "
          "with mesh=) at a point: a float or complex number, or a tuple for a vector or tensor. "
          "`component` picks a component of a product space's solution. ValueError for a point "
          "outside the mesh.");
    m.def("response_at", core::in_turn_of<&response_at>, py::arg("sweep"), py::arg("point"),
          py::arg("mesh") = py::none(), py::arg("component") = py::none(),
          "The response at a point over a frequency sweep: a complex array with one value per "
          "frequency (one row per frequency for a vector field). `component` picks a component "
          "of a product space's solution (the deflection of a plate is component 0).");
    m.def("sound_pressure_level", core::in_turn_of<&sound_pressure_level>, py::arg("pressure"),
          py::arg("peak") = false,
          "The sound pressure level in dB re 20 uPa, 20 log10(|p| / 20e-6), of a pressure in Pa "
          "taken as an rms value (peak=True: a peak amplitude, divided by sqrt(2) first; a "
          "sweep's complex pressure is an amplitude, as the response curves and the export "
          "read it). A number or array gives a float or array (-inf where p = 0); a "
          "coefficient function gives a coefficient function.");
}
