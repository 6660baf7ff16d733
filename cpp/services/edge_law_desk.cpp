// Boundary conditions (EdgeLaw records) turned into NGSolve objects: effective values, the mesh
// region of a condition, the Dirichlet lift and the Neumann, pressure and Robin boundary terms.
//
// The desk is stateless and every operation is static or class-level. Class-level operations
// reach the others through the class they were called on, so a subclass that replaces
// `resolve_expression` or `region_selector` changes what the lift and the term builders do.
#include <string>
#include <utility>
#include <vector>

#include "core/ngs.hpp"
#include "core/numbers.hpp"
#include "core/regions.hpp"
#include "facades/desk.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;
namespace desk = vantle::facades;

namespace {

bool has_type(py::handle bc, const char* member) {
    return core::py_equal(bc.attr("bc_type"), core::global("EdgeLawType").attr(member));
}

// ---------------------------------------------------------------------------------------------
// Arguments
//
// The desk's operations are called by the form builders and by scripts alike. What they are handed
// is checked where it is read and refused in the words of the desks, naming the argument (and the
// condition's field): the host's own text ("'float' object is not iterable") names neither.

[[noreturn]] void refuse_argument(const std::string& what, const char* takes, py::handle value) {
    core::raise(PyExc_TypeError, py::str(what + " must be " + takes + ", got ") + core::shown(value));
}

void require_instance(py::handle value, py::handle cls, const std::string& what,
                      const char* takes) {
    if (!core::is_instance(value, cls)) refuse_argument(what, takes, value);
}

void require_mesh(py::handle mesh) {
    require_instance(mesh, ngs::attr("Mesh"), "mesh", "an NGSolve Mesh");
}

void require_space(py::handle fes) {
    require_instance(fes, ngs::attr("FESpace"), "fes", "an NGSolve finite element space");
}

// A trial or test function, or any coefficient function a term may multiply.
void require_function(py::handle function, const char* what) {
    require_instance(function, ngs::attr("CoefficientFunction"), what,
                     "a trial or test function (a CoefficientFunction)");
}

// A condition: an EdgeLaw whose type can be compared with the types (its members are texts).
void require_law(py::handle bc, const std::string& what) {
    require_instance(bc, core::global("EdgeLaw"), what, "an EdgeLaw");
    py::object type = bc.attr("bc_type");
    if (!PyUnicode_Check(type.ptr())) refuse_argument(what + ".bc_type", "an EdgeLawType", type);
}

// The conditions of a list operation as a list, each an EdgeLaw ("bcs[2] must be an EdgeLaw").
py::list laws_of(py::handle bcs) {
    if (desk::reads_as_characters(bcs) || PyDict_Check(bcs.ptr()) ||
        !py::isinstance<py::iterable>(bcs))
        refuse_argument("bcs", "a sequence of EdgeLaw records", bcs);
    py::list laws;
    try {
        for (py::handle bc : bcs) laws.append(bc);
    } catch (py::error_already_set& err) {
        // Iterable by its __getitem__ alone (an NGSolve mesh), which refuses the indices.
        if (!err.matches(PyExc_TypeError) || !laws.empty()) throw;
        refuse_argument("bcs", "a sequence of EdgeLaw records", bcs);
    }
    for (size_t index = 0; index < laws.size(); ++index)
        require_law(laws[index], "bcs[" + std::to_string(index) + "]");
    return laws;
}

// The region and region kind of a condition, which name its mesh regions: a kind is a RegionKind
// or None, the region as a desk's region argument.
void require_regions(py::handle bc, const std::string& what) {
    const py::object& RegionKind = VANTLE_CACHED(core::import_attr("vantle.enums", "RegionKind"));
    py::object kind = bc.attr("region_kind");
    if (!kind.is_none())
        require_instance(kind, RegionKind, what + ".region_kind", "a RegionKind or None");
    desk::region(bc.attr("region"), kind, (what + ".region").c_str());
}

// Whether a condition has an expression, which is then a text or a number: none and the empty
// text count as absent, as does zero. Anything else (bytes, an array) is refused before its
// truth is asked, which an array has none of.
bool has_expression(py::handle bc, const std::string& what) {
    py::object expression = bc.attr("expression");
    if (!expression.is_none() && !PyUnicode_Check(expression.ptr()) && !core::is_number(expression))
        refuse_argument(what + ".expression", "None, a text or a number", expression);
    return core::truthy(expression);
}

// A condition's vector value where one is read: None or a collection of numbers (its entries
// are factors, checked as such).
void require_vector_value(py::handle bc, const std::string& what) {
    py::object vector_value = bc.attr("vector_value");
    if (vector_value.is_none()) return;
    if (desk::reads_as_characters(vector_value) || !py::isinstance<py::iterable>(vector_value))
        desk::refuse_vector(vector_value, (what + ".vector_value").c_str());
}

// A condition's components where a lift reads them: None or a collection of integer indices.
void require_components(py::handle components, const std::string& what) {
    auto refuse = [&] {
        refuse_argument(what + ".components", "None or a tuple of component indices", components);
    };
    if (desk::reads_as_characters(components) || !py::isinstance<py::iterable>(components))
        refuse();
    for (py::handle index : components)
        if (!core::is_integer(index)) refuse();
}

// ---------------------------------------------------------------------------------------------
// Values and regions

// A bad expression must not stop a build: it is logged and the caller falls back to `value`.
py::object resolve_expression(py::object expression) {
    return core::guarded(
        [&] {
            return core::global("safe_eval")(expression, core::global("_EXPRESSION_NAMESPACE"));
        },
        [&](const py::error_already_set& err) {
            core::log_exception(core::global("logger"), "Error resolving expression %r: %s", err,
                                py::make_tuple(expression, err.value()));
        });
}

// NGSolve multiplies whatever it is handed and some of it kills the process (None becomes a null
// coefficient): a factor of a term or a lift must be a coefficient function or a finite number
// (TypeError for anything else, a truth value included; ValueError for NaN or an infinity, which
// would make every value of the solution NaN). A NumPy scalar goes on as the host's number.
py::object factor(py::object value, const char* what) {
    if (core::is_instance(value, ngs::attr("CoefficientFunction"))) return value;
    switch (core::number_fault(value, true)) {
        case core::NumberFault::none:
            return core::host_number(value);
        case core::NumberFault::not_a_number:
            core::raise(PyExc_TypeError,
                        py::str("{} must be a number or a coefficient function, got {}")
                            .format(what, core::shown(value)));
        default:
            core::raise(PyExc_ValueError, py::str(what) + core::number_problem(value, true));
    }
}

py::object bc_value(py::object cls, py::object bc) {
    require_law(bc, "bc");
    if (has_expression(bc, "bc")) {
        py::object resolved = cls.attr("resolve_expression")(bc.attr("expression"));
        if (!resolved.is_none()) return resolved;
    }
    return bc.attr("value");
}

// NGSolve gives an empty region for a pattern that matches none of its names, and a term or a lift
// on it is silently zero, as it silently leaves out one misspelt name among several: a condition
// with a region the mesh lacks is refused instead, naming the missing regions and the regions of
// that kind the mesh has.
py::object region_selector(py::object mesh, py::object bc) {
    require_mesh(mesh);
    require_law(bc, "bc");
    require_regions(bc, "bc");
    py::object dimension = core::global("mesh_dimension")(mesh);
    py::object name = bc.attr("region_name")(dimension);
    py::object kind = bc.attr("resolved_kind")(dimension);
    py::object codim = core::global("region_codim")(kind, dimension);
    const char* query = core::py_equal(codim, py::int_(2))   ? "BBoundaries"
                        : core::py_equal(codim, py::int_(3)) ? "BBBoundaries"
                                                             : "Boundaries";
    py::object region = mesh.attr(query)(name);
    py::set names(mesh.attr((std::string("Get") + query).c_str())());
    py::list missing;
    for (py::handle wanted : bc.attr("region_names")(dimension))
        if (!names.contains(wanted)) missing.append(wanted);
    if (missing.empty() && region.attr("Mask")().attr("NumSet")().cast<long>() != 0) return region;
    if (missing.empty()) missing = core::builtin("list")(bc.attr("region_names")(dimension));
    py::str k = py::str(kind.attr("value"));
    py::str shown = py::repr(py::str("|").attr("join")(missing));
    py::str opening = py::str("Boundary condition region {} (kind={}) matches no region of the "
                              "mesh; ").format(shown, k);
    if (core::py_equal(kind, core::import_attr("vantle.enums", "RegionKind").attr("POINT")))
        core::raise(PyExc_ValueError,
                    opening + core::missing_point_hint(names, py::str("|").attr("join")(missing)));
    core::raise(PyExc_ValueError,
                opening + py::str("available {} regions: {}")
                              .format(k, py::repr(core::builtin("sorted")(names))));
}

py::object vector_cf(py::handle components) {
    py::list entries;
    for (py::handle entry : components)
        entries.append(factor(py::reinterpret_borrow<py::object>(entry), "A vector_value entry"));
    return ngs::CF(py::tuple(entries));
}

py::object scalar_value(py::handle cls, py::handle bc) {
    return factor(cls.attr("_bc_value")(bc), "A boundary value");
}

// The set bits of a DOF bit array as a Boolean NumPy mask. NGSolve's projector zeroes the unset
// entries of a vector of ones in one pass; NumPy would convert the bit array itself with one
// Python call per DOF.
py::object dof_mask(py::handle bits) {
    py::object ones = ngs::call("BaseVector", py::len(bits));
    py::object entries = ones.attr("FV")().attr("NumPy")();
    entries.attr("fill")(1.0);
    ngs::call("Projector", bits, true).attr("Project")(ones);
    return entries.attr("astype")(core::builtin("bool"));
}

// The DOFs of the vector components a law fixes, as a Boolean mask, or None when it fixes every
// component. Only a law with `components` on a vector H1 space (whose DOFs are numbered
// component by component) is restricted: the lift must not write a value into a component that
// the law leaves free, nor over another law's value there. Other spaces keep the region's DOFs.
py::object component_mask(py::handle bc, py::handle fes, const std::string& what) {
    py::object components = bc.attr("components");
    if (components.is_none() || !core::is_instance(fes, ngs::attr("VectorH1"))) return py::none();
    require_components(components, what);
    py::object mask = core::import_attr("numpy", "zeros")(fes.attr("ndof"),
                                                          py::arg("dtype") = core::builtin("bool"));
    py::int_ count(py::len(fes.attr("components")));
    for (py::handle entry : components) {
        py::object index = py::reinterpret_borrow<py::object>(entry);
        // A component the space lacks fixes nothing here (the model check reports it).
        if (!(index < count) || index < py::int_(0)) continue;
        py::object range = fes.attr("Range")(index);
        mask.attr("__setitem__")(core::builtin("slice")(range.attr("start"), range.attr("stop")),
                                 true);
    }
    return mask;
}

// ---------------------------------------------------------------------------------------------
// Dirichlet lift

py::object dirichlet_lift(py::object cls, py::object bcs, py::object fes) {
    py::list laws = laws_of(bcs);
    // Each DIRICHLET law with the name it has among the caller's conditions.
    std::vector<std::pair<py::object, std::string>> dirichlet;
    for (size_t index = 0; index < laws.size(); ++index) {
        if (!has_type(laws[index], "DIRICHLET")) continue;
        std::string what = "bcs[" + std::to_string(index) + "]";
        require_vector_value(laws[index], what);
        // A value that is read is a factor: checked before the homogeneity test compares it.
        bool expression = has_expression(laws[index], what);
        if (laws[index].attr("vector_value").is_none() && !expression)
            factor(laws[index].attr("value"), "A boundary value");
        dirichlet.emplace_back(laws[index], what);
    }
    bool homogeneous = true;
    for (auto& [bc, what] : dirichlet) {
        if (!core::truthy(bc.attr("is_homogeneous")())) {
            homogeneous = false;
            break;
        }
    }
    if (homogeneous) return py::none();
    require_space(fes);

    py::object mesh = fes.attr("mesh");
    py::object fixed = ~fes.attr("FreeDofs")();
    py::object lift = ngs::GridFunction(fes);
    py::object lift_values = lift.attr("vec").attr("FV")().attr("NumPy")();
    // One scratch function for every law: each law reads back only its own region's DOFs.
    py::object region_values = ngs::GridFunction(fes);
    py::object scratch_values = region_values.attr("vec").attr("FV")().attr("NumPy")();

    for (auto& [bc, what] : dirichlet) {
        require_regions(bc, what);
        py::object region = cls.attr("region_selector")(mesh, bc);
        py::object dofs = dof_mask(fes.attr("GetDofs")(region) & fixed);
        py::object components = component_mask(bc, fes, what);
        if (!components.is_none()) dofs = dofs & components;
        if (core::truthy(bc.attr("is_homogeneous")())) {
            lift_values.attr("__setitem__")(dofs, 0);
            continue;
        }
        py::object vector_value = bc.attr("vector_value");
        py::object value =
            vector_value.is_none() ? ngs::CF(scalar_value(cls, bc)) : vector_cf(vector_value);
        region_values.attr("Set")(value, py::arg("VOL_or_BND") = region.attr("VB")(),
                                  py::arg("definedon") = region);
        lift_values.attr("__setitem__")(dofs, scratch_values[dofs]);
    }
    return lift;
}

// ---------------------------------------------------------------------------------------------
// Neumann and Robin terms

// Builds the terms of each condition of `type` among `bcs`, one condition at a time; a failure is
// logged and leaves that condition out, so that one bad condition does not stop the others.
// `body(bc, what)` builds them, `what` naming the condition ("bcs[2]") in its refusals.
template <class Body>
void guarded_terms(py::handle bcs, const char* type, const char* message, Body&& body) {
    py::list laws = laws_of(bcs);
    for (size_t index = 0; index < laws.size(); ++index) {
        py::handle bc = laws[index];
        if (!has_type(bc, type)) continue;
        std::string what = "bcs[" + std::to_string(index) + "]";
        core::guarded(
            [&] {
                require_regions(bc, what);
                has_expression(bc, what);
                body(bc, what);
                return py::none();
            },
            [&](const py::error_already_set& err) {
                core::log_exception(core::global("logger"), message, err,
                                    py::make_tuple(bc.attr("region"), err.value()));
            });
    }
}

py::object boundary_of(py::handle cls, py::handle mesh, py::handle bc) {
    return ngs::ds(py::arg("definedon") = cls.attr("region_selector")(mesh, bc));
}

py::list build_neumann_terms(py::object cls, py::object bcs, py::object mesh, py::object v) {
    require_mesh(mesh);
    require_function(v, "v");
    py::list terms;
    guarded_terms(bcs, "NEUMANN", "Error building Neumann term for region %r: %s",
                  [&](py::handle bc, const std::string& what) {
                      require_vector_value(bc, what);
                      py::object boundary = boundary_of(cls, mesh, bc);
                      py::object vector_value = bc.attr("vector_value");
                      if (!vector_value.is_none()) {
                          terms.append(ngs::InnerProduct(vector_cf(vector_value), v) * boundary);
                      } else {
                          terms.append((scalar_value(cls, bc) * v) * boundary);
                      }
                  });
    return terms;
}

// A pressure p pushes against the outward normal: the traction -p n.
//
// A boundary element's own normal (specialcf.normal on `ds`) follows the orientation its
// geometry gave it, which is not always outward: the edges of a hole in a 2D face point into
// the body. The normal that each volume element sees on its own boundary is outward, so a solid's
// pressure is integrated over the element boundaries, weighted by an indicator that is one on
// the condition's facets and zero elsewhere. A shell has no volume: its pressure acts on the
// surface elements themselves, along their normal, the one its uniform pressure uses.
py::object pressure_measure(py::handle cls, py::handle mesh, py::handle bc, py::object& normal) {
    py::object region = cls.attr("region_selector")(mesh, bc);
    normal = ngs::specialcf("normal", mesh.attr("dim"));
    py::object shell = core::global("FemDimension").attr("SHELL");
    if (core::py_equal(core::global("mesh_dimension")(mesh), shell))
        return ngs::ds(py::arg("definedon") = region);
    py::object facets = ngs::GridFunction(ngs::call("FacetFESpace", mesh, py::arg("order") = 0));
    facets.attr("Set")(1.0, py::arg("definedon") = region);
    normal = facets * normal;
    return ngs::dx(py::arg("element_boundary") = true);
}

py::list build_pressure_terms(py::object cls, py::object bcs, py::object mesh, py::object v) {
    require_mesh(mesh);
    require_function(v, "v");
    py::list terms;
    guarded_terms(bcs, "PRESSURE", "Error building pressure term for region %r: %s",
                  [&](py::handle bc, const std::string&) {
                      py::object normal;
                      py::object measure = pressure_measure(cls, mesh, bc, normal);
                      py::object pressure = scalar_value(cls, bc);
                      terms.append((py::int_(-1) * pressure * ngs::InnerProduct(normal, v)) *
                                   measure);
                  });
    return terms;
}

py::tuple build_robin_terms(py::object cls, py::object bcs, py::object mesh, py::object u,
                            py::object v) {
    require_mesh(mesh);
    require_function(u, "u");
    require_function(v, "v");
    py::list bilinear_terms, linear_terms;
    guarded_terms(bcs, "ROBIN", "Error building Robin term for region %r: %s",
                  [&](py::handle bc, const std::string&) {
                      py::object boundary = boundary_of(cls, mesh, bc);
                      py::object coefficient = bc.attr("robin_coefficient");
                      if (!coefficient.is_none())
                          bilinear_terms.append(
                              ((factor(coefficient, "A robin_coefficient") * u) * v) * boundary);
                      linear_terms.append((scalar_value(cls, bc) * v) * boundary);
                  });
    return py::make_tuple(bilinear_terms, linear_terms);
}

}  // namespace

VANTLE_MODULE(edge_law_desk, m) {
    m.doc() =
        "Boundary conditions as NGSolve coefficient functions, boundary terms and the "
        "Dirichlet lift.";
    py::module_::import("numpy");
    core::from_import(m, "vantle.enums", {"EdgeLawType", "FemDimension", "region_codim"});
    m.attr("EdgeLaw") = core::import_attr("vantle.models.edge_law", "EdgeLaw");
    m.attr("safe_eval") = core::import_attr("vantle.services.formula_reader", "safe_eval");
    m.attr("mesh_dimension") = core::import_attr("vantle.services.grid_factory", "mesh_dimension");
    m.attr("logger") = core::get_logger("vantle.services.edge_law_desk");

    // The only names an expression may use: coordinates and a few elementary functions.
    py::dict names;
    for (const char* name : {"x", "y", "z", "sin", "cos", "exp", "sqrt"})
        names[name] = ngs::attr(name);
    m.attr("_EXPRESSION_NAMESPACE") = names;

    core::make_protocol(m, "EdgeLawDeskProtocol",
                        {"resolve_expression(expression)", "build_neumann_terms(bcs, mesh, v)",
                         "build_robin_terms(bcs, mesh, u, v)"},
                        "What the weak-form builders need of a boundary-condition service.");

    core::Class(m, "EdgeLawDesk",
                "Service that turns boundary-condition data into NGSolve symbolic terms.")
        .staticmethod(
            "resolve_expression", &resolve_expression, py::arg("expression"),
            py::doc("The expression's value over the coordinates x, y, z and sin, cos, exp, sqrt; "
                    "None (and an ERROR line) when it cannot be evaluated."))
        .classmethod("_bc_value", &bc_value, py::arg("bc"),
                     py::doc("The condition's resolved expression, else its value."))
        .staticmethod("region_selector", &region_selector, py::arg("mesh"), py::arg("bc"),
                      py::doc("The mesh region of the condition at its codimension."))
        .classmethod(
            "dirichlet_lift", &dirichlet_lift, py::arg("bcs"), py::arg("fes"),
            py::doc("A grid function holding the DIRICHLET values on the space's fixed DOFs (later "
                    "laws win on shared DOFs), or None when every DIRICHLET law is homogeneous."))
        .classmethod(
            "build_neumann_terms", &build_neumann_terms, py::arg("bcs"), py::arg("mesh"),
            py::arg("v"),
            py::doc(
                "Linear-form terms of the NEUMANN conditions; a failing condition is logged and "
                "left out."))
        .classmethod(
            "build_pressure_terms", &build_pressure_terms, py::arg("bcs"), py::arg("mesh"),
            py::arg("v"),
            py::doc("Linear-form terms of the PRESSURE conditions: the traction -p n on each "
                    "condition's surface, p its value or expression (force per area, positive "
                    "pushing into the body) and n the outward normal of the curved mesh (on a "
                    "shell: the surface normal, along which its uniform pressure acts); a "
                    "failing condition is logged and left out."))
        .classmethod(
            "build_robin_terms", &build_robin_terms, py::arg("bcs"), py::arg("mesh"), py::arg("u"),
            py::arg("v"),
            py::doc(
                "(bilinear terms, linear terms) of the ROBIN conditions; a failing condition is "
                "logged and its remaining terms left out."))
        .build();
}
