// Weak forms of the frequency-domain Helmholtz equation
//     -div(grad(u)) - (omega/wave_speed)**2 * u = source
// with its Neumann and Robin boundary terms. omega belongs to the study: the static forms are
// those of omega = 0, the sweep forms keep every omega dependence in the coefficients of their
// terms, and the mass form carries 1/wave_speed**2 so that modal eigenvalues are omega**2.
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
    return core::global("FrequencySweepForms")(py::arg("constant_bilinear_form") = a,
                                               py::arg("terms") = terms,
                                               py::arg("linear_form") = f);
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
    m.attr("EdgeLawDeskProtocol") =
        core::import_attr("vantle.services.edge_law_desk", "EdgeLawDeskProtocol");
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
          "tabulated Robin terms; source, Neumann and Robin loads.");
    m.def("build_sweep_forms", &build_sweep_forms, py::arg("model"), py::arg("fes"),
          py::arg("bc_service"),
          "build_sweep_forms(model: SimDeck, fes: FESpace, bc_service: EdgeLawDeskProtocol) -> "
          "FrequencySweepForms\n\nThe constant form, the mass term weighted by "
          "-(omega/wave_speed)**2 and the frequency-dependent Robin terms, and the load.");
    m.def("build_mass_form", &build_mass_form, py::arg("model"), py::arg("fes"),
          "build_mass_form(model: SimDeck, fes: FESpace) -> BilinearForm\n\nThe mass form "
          "scaled by 1/wave_speed**2, so that modal eigenvalues are omega**2.");

    m.attr("BUILD_SPEC") =
        m.attr("FormulationBuildSpec")(py::arg("build") = m.attr("build_forms"),
                             py::arg("build_sweep") = m.attr("build_sweep_forms"),
                             py::arg("build_mass") = m.attr("build_mass_form"));
}
