// Weak forms of the linear elastic solid on a vector H1 space: the small-strain energy
// sigma(u) : eps(v) with sigma = lambda tr(eps) I + 2 mu eps, in 3D and, per unit thickness, in
// plane strain or plane stress; body force, Neumann tractions, normal pressures and Robin
// springs; mass rho u.v;
// and the Cauchy stress of a solution.
//
// Plane stress is the 2D law with the reduced lambda* = 2 mu lambda / (lambda + 2 mu), which is
// E nu / (1 - nu**2); plane strain keeps lambda and carries sigma_zz = nu (sigma_xx + sigma_yy).
//
// The shared functions are looked up on this module at every call, as a module's globals would
// be, so that rebinding one on the module changes what the builders call.
#include <string>

#include "core/ngs.hpp"
#include "services/formulations/builder_helpers.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;
namespace forms = vantle::formulations;

namespace {

py::object solid_params(py::handle model) {
    return forms::parameters_of(model, core::global("ElasticSolidParameters"), "ELASTIC_SOLID");
}

// ---------------------------------------------------------------------------------------------
// Material law

struct Law {
    int dim;           // 2 for a plane body, 3 for a solid
    // True only for a 2D mesh whose plane_mode equals PLANE_STRESS; a 3D mesh ignores plane_mode.
    bool plane_stress;
    // Kept as Python objects, so the arithmetic below follows Python's operators on whatever types
    // the parameters hold.
    py::object nu, mu, lambda;
};

// Derives the Lamé parameters from E and nu, once per build. Example with E = 200 and nu = 0.25:
// mu = 200 / 2.5 = 80. In 3D or plane strain, lambda = 50 / (1.25 * 0.5) = 80. In plane stress,
// lambda = 50 / 0.9375 ≈ 53.33, which matches 2 * 80 * 80 / (80 + 160).
Law material_law(py::handle params, py::handle mesh) {
    Law law;
    law.dim = mesh.attr("dim").cast<int>();
    law.plane_stress =
        law.dim == 2 &&
        core::py_equal(params.attr("plane_mode"), core::global("PlaneMode").attr("PLANE_STRESS"));
    py::object E = params.attr("E");
    law.nu = params.attr("nu");
    // Python integer constants keep every product and quotient in Python arithmetic. With float
    // parameters, nu = 0.5 zeroes the 3D denominator and nu = -1 zeroes the mu denominator, so the
    // division raises.
    py::object one = py::int_(1);
    law.mu = E / (py::int_(2) * (one + law.nu));
    if (law.plane_stress)
        law.lambda = E * law.nu / (one - law.nu * law.nu);
    else
        law.lambda = E * law.nu / ((one + law.nu) * (one - py::int_(2) * law.nu));
    return law;
}

// The symmetric gradient (grad w + grad w^T) / 2. It is used alike for the trial function, the
// test function and a solved grid function.
py::object strain(py::handle w) {
    return ngs::call("Sym", ngs::grad(w));
}

// Applies sigma = 2 mu eps + lambda tr(eps) I, with an identity of size dim. In plane stress the
// reduced lambda makes this the in-plane stress law.
py::object stress_of(const Law& law, py::handle strain_tensor) {
    // Wraps the handle in an owning object so that the Python operator overloads apply to it.
    py::object eps = py::reinterpret_borrow<py::object>(strain_tensor);
    return py::int_(2) * law.mu * eps + law.lambda * ngs::call("Trace", eps) * ngs::Id(law.dim);
}

// ---------------------------------------------------------------------------------------------
// Forms

struct Fields {
    py::object u, v;
};
Fields trial_and_test(py::handle fes) {
    // Splits the space's TnT pair into the trial function u and the test function v.
    auto tnt = core::unpack(fes.attr("TnT")(), 2);
    py::object u = tnt[0], v = tnt[1];
    return {u, v};
}

py::object stiffness(py::handle fes, const Law& law, const Fields& f, py::handle dx) {
    py::object a = ngs::BilinearForm(fes);
    // The integrand expands to 2 mu eps(u):eps(v) + lambda tr eps(u) tr eps(v), which is symmetric
    // in u and v.
    a += ngs::InnerProduct(stress_of(law, strain(f.u)), strain(f.v)) * dx;
    return a;
}

py::object mass_form(py::handle fes, py::handle params, const Fields& f, py::handle dx) {
    py::object m = ngs::BilinearForm(fes);
    // Density rho weights u.v over the same domain measure as the stiffness.
    m += py::object(params.attr("density")) * ngs::InnerProduct(f.u, f.v) * dx;
    return m;
}

// The body force (its in-plane components in 2D), the Neumann tractions and the pressures.
py::object load(py::handle model, py::handle fes, py::handle params, const Law& law,
                const Fields& f, py::handle dx, py::handle bc_service) {
    py::tuple all = py::make_tuple(params.attr("body_force_x"), params.attr("body_force_y"),
                                   params.attr("body_force_z"));
    py::tuple force(law.dim);
    // Keeps the first dim components. Example: dim = 2 gives (body_force_x, body_force_y), and
    // body_force_z is dropped.
    for (int i = 0; i < law.dim; ++i) force[i] = all[i];
    py::object lf = ngs::LinearForm(fes);
    // The force vector has as many components as v, so the inner product is well formed.
    lf += ngs::InnerProduct(ngs::CF(force), f.v) * dx;
    forms::add_neumann_terms(model, fes, f.v, lf, bc_service);
    forms::add_pressure_terms(model, fes, f.v, lf, bc_service);
    return lf;
}

void add_robin_terms(py::handle model, py::handle fes, const Fields& f, py::object& a,
                     py::object& lf, py::handle bc_service) {
    // The ROBIN member is resolved through the module at every call, like the other shared names.
    forms::add_robin_terms(model, fes, f.u, f.v, a, lf, bc_service,
                           core::global("EdgeLawType").attr("ROBIN"), true);
}

// Stiffness and load are built first, because the Robin step adds to both a and lf. The tabulated
// Robin terms then go into a, with u.v as their shape.
py::object build_forms(py::object model, py::object fes, py::object bc_service) {
    py::object params = solid_params(model);
    Law law = material_law(params, fes.attr("mesh"));
    Fields f = trial_and_test(fes);
    py::object dx = core::global("domain_measure")(model, fes);
    py::object a = stiffness(fes, law, f, dx);
    py::object lf = load(model, fes, params, law, f, dx, bc_service);
    add_robin_terms(model, fes, f, a, lf, bc_service);
    core::global("add_static_tabular_robin_terms")(model, fes, f.u, f.v, a,
                                                   ngs::InnerProduct(f.u, f.v));
    return core::global("AssembledForms")(py::arg("bilinear_form") = a,
                                          py::arg("linear_form") = lf);
}

py::object build_mass_form(py::object model, py::object fes) {
    py::object params = solid_params(model);
    return mass_form(fes, params, trial_and_test(fes), core::global("domain_measure")(model, fes));
}

// Keeps the stiffness and mass as separate forms, so that frequency enters only through each
// term's coefficient function. The loads and the fixed Robin springs sit in the constant form and
// lf.
py::object build_sweep_forms(py::object model, py::object fes, py::object bc_service) {
    py::object params = solid_params(model);
    py::object mesh = fes.attr("mesh");
    Law law = material_law(params, mesh);
    Fields f = trial_and_test(fes);
    py::object domain = core::global("domain_region")(model, fes);
    py::object dx = core::global("domain_measure")(model, fes);
    py::object shape = ngs::InnerProduct(f.u, f.v);
    py::object a = stiffness(fes, law, f, dx);
    py::object mass = mass_form(fes, params, f, dx);
    py::object lf = load(model, fes, params, law, f, dx, bc_service);
    add_robin_terms(model, fes, f, a, lf, bc_service);

    py::object dimension = core::global("mesh_dimension")(mesh);
    py::object robin = core::global("EdgeLawType").attr("ROBIN");
    py::list robin_regions;
    // Collects one region per ROBIN law, named for the mesh dimension, in law order; duplicates
    // are kept.
    for (py::handle bc : model.attr("edge_laws"))
        if (core::py_equal(bc.attr("bc_type"), robin))
            robin_regions.append(bc.attr("region_name")(dimension));
    // The stiffness and the mass receive the same region list and shape, so both forms are treated
    // alike.
    core::global("mirror_robin_regions")(a, mesh, shape, robin_regions);
    core::global("mirror_robin_regions")(mass, mesh, shape, robin_regions);

    py::list terms;
    // The mass term comes first, weighted by the shared mass coefficient. The Robin sweep terms
    // follow in the order they are returned.
    terms.append(core::global("SweepTerm")(py::arg("form") = mass,
                                           py::arg("coefficient_fn") = forms::mass_coefficient()));
    for (py::handle term :
         core::global("build_robin_sweep_terms")(model, fes, shape, robin_regions, domain))
        terms.append(term);
    return core::global("FrequencySweepForms")(py::arg("constant_bilinear_form") = a,
                                               py::arg("terms") = terms,
                                               py::arg("linear_form") = lf);
}

// ---------------------------------------------------------------------------------------------
// Result fields

py::dict build_stress(py::object model, py::object gridfunction) {
    py::object params = solid_params(model);
    Law law = material_law(params, gridfunction.attr("space").attr("mesh"));
    // The stress of the solved displacement, computed with the same law as the stiffness.
    py::object sigma = stress_of(law, strain(gridfunction));
    // A 2D stress is 2 x 2, so it is widened to 3 x 3 with zero out-of-plane shear. Example in
    // plane strain with sigma_xx = 10, sigma_yy = 20 and nu = 0.3: sigma_zz = 0.3 * 30 = 9.
    if (law.dim == 2) {
        auto at = [&](int i, int j) { return sigma[py::make_tuple(i, j)]; };
        py::object zz = law.plane_stress ? py::object(py::float_(0.0))
                                         : law.nu * (at(0, 0) + at(1, 1));
        // Row-major entries: row 0 is (xx, xy, 0), row 1 is (yx, yy, 0), row 2 is (0, 0, zz).
        py::tuple entries = py::make_tuple(at(0, 0), at(0, 1), 0.0, at(1, 0), at(1, 1), 0.0, 0.0,
                                           0.0, zz);
        sigma = ngs::CF(entries, py::arg("dims") = py::make_tuple(3, 3));
    }
    py::dict fields;
    // STRESS is inserted before DISPLACEMENT, and the dict keeps that insertion order.
    fields[core::global("STRESS")] = sigma;
    fields[core::global("DISPLACEMENT")] = gridfunction;
    return fields;
}

// Needs no parameters: the displacement is the only field.
py::dict build_fields(py::object gridfunction) {
    py::dict fields;
    fields[core::global("DISPLACEMENT")] = gridfunction;
    return fields;
}

}  // namespace

VANTLE_MODULE(elastic_solid, m) {
    m.doc() =
        "Weak forms of the linear elastic solid (ELASTIC_SOLID formulation): 3D solids and "
        "plane strain or plane stress bodies per unit thickness, on a vector H1 space.";
    // The NGSolve module is stored on the module so that core::global and the helpers can reach it
    // by name.
    m.attr("ngsolve") = ngs::module();
    // Each imported name becomes a module attribute that the builders look up at call time, so
    // rebinding it on the module changes what they call.
    core::from_import(m, "vantle.enums", {"EdgeLawType", "PlaneMode"});
    core::from_import(m, "vantle.models.sim_deck", {"SimDeck"});
    core::from_import(m, "vantle.models.recipe_settings", {"ElasticSolidParameters"});
    core::from_import(m, "vantle.services.edge_law_desk", {"EdgeLawDesk", "EdgeLawDeskProtocol"});
    core::from_import(m, "vantle.services.grid_factory", {"mesh_dimension"});
    core::from_import(m, "vantle.services.operator_sets",
                      {"AssembledForms", "FrequencySweepForms", "SweepTerm"});
    core::from_import(m, "vantle.services.formulations.common",
                      {"add_static_tabular_robin_terms", "build_robin_sweep_terms",
                       "domain_measure", "domain_region", "mirror_robin_regions"});
    core::from_import(m, "vantle.services.formulations.registry",
                      {"DISPLACEMENT", "STRESS", "FormulationBuildSpec"});

    // Registers the builders as Python functions of the module, with keyword names matching the
    // C++ parameters.
    m.def("build_forms", &build_forms, py::arg("model"), py::arg("fes"), py::arg("bc_service"),
          "Static forms: the strain energy with the fixed and tabulated Robin springs; the body "
          "force, Neumann tractions, pressures (-p n) and Robin loads.");
    m.def("build_sweep_forms", &build_sweep_forms, py::arg("model"), py::arg("fes"),
          py::arg("bc_service"),
          "Frequency-sweep forms: the constant stiffness, the mass term weighted by -omega**2 and "
          "the Robin sweep terms, and the load.");
    m.def("build_mass_form", &build_mass_form, py::arg("model"), py::arg("fes"),
          "The mass form rho u.v, so that modal eigenvalues are omega**2.");
    m.def("build_stress", &build_stress, py::arg("model"), py::arg("gridfunction"),
          "The Cauchy stress of a solution as a 3 x 3 tensor (sigma_zz = 0 in plane stress, "
          "nu (sigma_xx + sigma_yy) in plane strain), then the displacement.");
    m.def("build_fields", &build_fields, py::arg("gridfunction"),
          "A solution's displacement.");

    // Runs after every builder is defined on m.
    forms::set_full_build_spec(m);
}
