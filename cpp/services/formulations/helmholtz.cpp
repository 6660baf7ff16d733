// Weak forms of the frequency-domain Helmholtz equation
//     -div(grad(u)) - (omega/wave_speed)**2 * u = source
// with its Neumann and Robin boundary terms and its acoustic sources. omega belongs to the study:
// the static forms are those of omega = 0, the sweep forms keep every omega dependence in the
// coefficients of their terms, and the mass form carries 1/wave_speed**2 so that modal
// eigenvalues are omega**2.
//
// Everything imported at load (the records, the parameter class, the shared functions, the mesh
// query) is called through this module's attributes, as a module's globals would be, so that
// replacing one on the module replaces it for the builders.
#include "core/ngs.hpp"
#include "services/formulations/builder_helpers.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;
namespace forms = vantle::formulations;

namespace {

// A name of the NGSolve module this module imported.
py::object ngsolve(const char* name) {
    return core::global("ngsolve").attr(name);
}

py::object helmholtz_params(py::handle model) {
    return forms::parameters_of(model, core::global("HelmholtzParameters"), "HELMHOLTZ");
}

py::object stiffness(py::handle fes, py::handle u, py::handle v, py::handle dx) {
    py::object a = ngsolve("BilinearForm")(fes);
    py::object surface_grad = core::global("surface_grad");
    py::object grad_u = surface_grad(fes, u);
    py::object grad_v = surface_grad(fes, v);
    a += grad_u * grad_v * dx;
    return a;
}

// The source and the Neumann loads.
py::object load(py::handle model, py::handle fes, py::handle params, py::handle v, py::handle dx,
                py::handle bc_service) {
    py::object f = ngsolve("LinearForm")(fes);
    f += py::object(params.attr("source")) * v * dx;
    forms::add_neumann_terms(model, fes, v, f, bc_service);
    return f;
}

// The desk's fixed Robin coefficients go into `a`, its Robin right-hand sides into `f`.
void add_robin_terms(py::handle model, py::handle fes, py::handle u, py::handle v, py::object& a,
                     py::object& f, py::handle bc_service) {
    auto robin = core::unpack(
        bc_service.attr("build_robin_terms")(model.attr("edge_laws"), fes.attr("mesh"), u, v), 2);
    for (py::handle term : robin[0]) a += term;
    for (py::handle term : robin[1]) f += term;
}

py::object build_forms(py::object model, py::object fes, py::object bc_service) {
    py::object params = helmholtz_params(model);
    py::object dx = core::global("domain_measure")(model, fes);
    auto tnt = core::unpack(fes.attr("TnT")(), 2);
    py::object u = tnt[0], v = tnt[1];
    py::object a = stiffness(fes, u, v, dx);
    py::object f = load(model, fes, params, v, dx, bc_service);
    add_robin_terms(model, fes, u, v, a, f, bc_service);
    py::object add_static = core::global("add_static_tabular_robin_terms");
    add_static(model, fes, u, v, a, u * v);
    return core::global("AssembledForms")(py::arg("bilinear_form") = a, py::arg("linear_form") = f);
}

// -(omega**2) * scale, with `scale` bound when the sweep forms are built.
py::object mass_coefficient_fn(py::object mass_scale) {
    // Made after load, outside the module's own options: its docstring is the text alone.
    py::options options;
    options.disable_function_signatures();
    py::object fn = py::cpp_function(
        [](py::object omega, py::object scale) {
            return forms::negated(forms::squared(omega)) * scale;
        },
        py::name("mass_coefficient"), py::arg("omega"), py::arg("scale") = mass_scale,
        py::doc("-(omega**2) * scale: the mass weight at angular frequency omega (rad/s)."));
    core::sign(fn);
    return fn;
}

// ---------------------------------------------------------------------------------------------
// Acoustic sources. With e^{+i omega t}, a surface moving into the fluid at normal velocity v_n
// sets dp/dn = i omega density v_n (n the outward normal), and a point source of volume velocity
// Q adds i omega density Q delta to the right-hand side. Their laws carry density * v_n and
// density * Q, so both loads are one linear form weighted by i omega: nothing at omega = 0.

// The load of one point source: its value times v at its coordinates.
py::object point_load(py::handle mesh, py::handle law, py::handle v, py::handle value) {
    py::tuple at = core::builtin("tuple")(law.attr("vector_value"));
    auto refuse = [&](const char* why) {
        throw py::value_error(py::str("Point source at {} {}").format(at, why).cast<std::string>());
    };
    if (!core::py_equal(py::int_(at.size()), mesh.attr("dim")))
        refuse("does not have one coordinate per mesh dimension");
    // NGSolve fails the assembly of a point it cannot find (a NaN included) unreadably, or
    // crashes.
    if (py::object(mesh(*at).attr("nr")).equal(py::int_(-1))) refuse("lies outside the mesh");
    return (py::reinterpret_borrow<py::object>(value) * v)(*at);
}

// The linear form of every VELOCITY and POINT_SOURCE law, or None when the model has none. An
// enumeration put in place of the module's without those members has no such laws.
py::object source_load_form(py::handle model, py::handle fes, py::handle v) {
    py::object types = core::global("EdgeLawType");
    py::object velocity = py::getattr(types, "VELOCITY", py::none());
    py::object point_source = py::getattr(types, "POINT_SOURCE", py::none());
    py::object desk = core::global("EdgeLawDesk");
    py::object mesh = fes.attr("mesh");
    py::object form = py::none();
    for (py::handle law : model.attr("edge_laws")) {
        py::object type = law.attr("bc_type");
        bool surface = !velocity.is_none() && core::py_equal(type, velocity);
        if (!surface && (point_source.is_none() || !core::py_equal(type, point_source))) continue;
        if (form.is_none()) form = ngsolve("LinearForm")(fes);
        py::object value = desk.attr("_bc_value")(law);
        if (surface) {
            py::object region = desk.attr("region_selector")(mesh, law);
            form += value * v * ngs::ds(py::arg("definedon") = region);
        } else {
            form += point_load(mesh, law, v, value);
        }
    }
    return form;
}

// i * omega, the weight of the source loads.
py::object source_coefficient_fn() {
    py::options options;
    options.disable_function_signatures();
    py::object fn = py::cpp_function(
        [](py::object omega) { return py::object(core::builtin("complex")(0.0, 1.0)) * omega; },
        py::name("source_coefficient"), py::arg("omega"),
        py::doc("i * omega: the weight of the velocity and point-source loads at angular "
                "frequency omega (rad/s)."));
    core::sign(fn);
    return fn;
}

py::list source_load_terms(py::handle model, py::handle fes, py::handle v) {
    py::list terms;
    py::object form = source_load_form(model, fes, v);
    if (!form.is_none())
        terms.append(core::global("SweepTerm")(py::arg("form") = form,
                                               py::arg("coefficient_fn") = source_coefficient_fn()));
    return terms;
}

py::object build_sweep_forms(py::object model, py::object fes, py::object bc_service) {
    py::object params = helmholtz_params(model);
    py::object domain = core::global("domain_region")(model, fes);
    py::object dx = core::global("domain_measure")(model, fes);
    auto tnt = core::unpack(fes.attr("TnT")(), 2);
    py::object u = tnt[0], v = tnt[1];
    py::object shape = u * v;
    py::object a = stiffness(fes, u, v, dx);
    py::object mass = ngsolve("BilinearForm")(fes);
    mass += shape * dx;
    py::object f = load(model, fes, params, v, dx, bc_service);
    add_robin_terms(model, fes, u, v, a, f, bc_service);

    py::object mesh = fes.attr("mesh");
    py::list robin_regions;
    for (py::handle law : model.attr("edge_laws")) {
        if (!core::py_equal(law.attr("bc_type"), core::global("EdgeLawType").attr("ROBIN")))
            continue;
        robin_regions.append(law.attr("region_name")(core::global("mesh_dimension")(mesh)));
    }
    core::global("mirror_robin_regions")(a, mesh, shape, robin_regions);
    core::global("mirror_robin_regions")(mass, mesh, shape, robin_regions);

    py::object mass_scale = py::float_(1.0) / forms::squared(params.attr("wave_speed"));
    py::list terms;
    terms.append(core::global("SweepTerm")(
        py::arg("form") = mass, py::arg("coefficient_fn") = mass_coefficient_fn(mass_scale)));
    for (py::handle term :
         core::global("build_robin_sweep_terms")(model, fes, shape, robin_regions, domain))
        terms.append(term);
    return core::global("FrequencySweepForms")(
        py::arg("constant_bilinear_form") = a, py::arg("terms") = terms, py::arg("linear_form") = f,
        py::arg("load_terms") = source_load_terms(model, fes, v));
}

py::object build_mass_form(py::object model, py::object fes) {
    py::object params = helmholtz_params(model);
    auto tnt = core::unpack(fes.attr("TnT")(), 2);
    py::object u = tnt[0], v = tnt[1];
    py::object m = ngsolve("BilinearForm")(fes);
    py::object integrand = py::float_(1.0) / forms::squared(params.attr("wave_speed")) * u * v;
    m += integrand * core::global("domain_measure")(model, fes);
    return m;
}

}  // namespace

VANTLE_MODULE(helmholtz, m) {
    m.doc() = "Weak-form builders for the HELMHOLTZ formulation.";
    m.attr("ngsolve") = ngs::module();
    m.attr("EdgeLawType") = core::import_attr("vantle.enums", "EdgeLawType");
    m.attr("SimDeck") = core::import_attr("vantle.models.sim_deck", "SimDeck");
    m.attr("HelmholtzParameters") =
        core::import_attr("vantle.models.recipe_settings", "HelmholtzParameters");
    core::from_import(m, "vantle.services.edge_law_desk", {"EdgeLawDesk", "EdgeLawDeskProtocol"});
    core::from_import(m, "vantle.services.operator_sets",
                      {"AssembledForms", "FrequencySweepForms", "SweepTerm"});
    m.attr("mesh_dimension") = core::import_attr("vantle.services.grid_factory", "mesh_dimension");
    core::from_import(m, "vantle.services.formulations.common",
                      {"add_static_tabular_robin_terms", "build_robin_sweep_terms",
                       "domain_measure", "domain_region", "mirror_robin_regions", "surface_grad"});
    m.attr("FormulationBuildSpec") =
        core::import_attr("vantle.services.formulations.registry", "FormulationBuildSpec");

    m.def("build_forms", &build_forms, py::arg("model"), py::arg("fes"), py::arg("bc_service"),
          "build_forms(model: SimDeck, fes: FESpace, bc_service: EdgeLawDeskProtocol) -> "
          "AssembledForms\n\nThe static (omega = 0) forms: stiffness with the fixed and "
          "tabulated Robin terms; source, Neumann and Robin loads. Velocity and point-source "
          "loads scale with omega and vanish here.");
    m.def("build_sweep_forms", &build_sweep_forms, py::arg("model"), py::arg("fes"),
          py::arg("bc_service"),
          "build_sweep_forms(model: SimDeck, fes: FESpace, bc_service: EdgeLawDeskProtocol) -> "
          "FrequencySweepForms\n\nThe constant form, the mass term weighted by "
          "-(omega/wave_speed)**2 and the frequency-dependent Robin terms; the load, and the "
          "velocity and point-source loads weighted by i*omega.");
    m.def("build_mass_form", &build_mass_form, py::arg("model"), py::arg("fes"),
          "build_mass_form(model: SimDeck, fes: FESpace) -> BilinearForm\n\nThe mass form "
          "scaled by 1/wave_speed**2, so that modal eigenvalues are omega**2.");

    m.attr("BUILD_SPEC") =
        m.attr("FormulationBuildSpec")(py::arg("build") = m.attr("build_forms"),
                             py::arg("build_sweep") = m.attr("build_sweep_forms"),
                             py::arg("build_mass") = m.attr("build_mass_form"));
}
