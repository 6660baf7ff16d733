// Weak forms of the Reissner-Mindlin plate: stiffness with locking-free shear, Nitsche tangential
// supports on edges the space cannot fix exactly, mass and load, and the result fields.
//
// Collaborators imported at load (domain_region, boundary_axis, the shared Robin functions,
// PLATE_ROTATION, NITSCHE_PENALTY ...) and the module's own operations are bound on the module
// and looked up there at every call, as a Python module's globals would be, so a rebinding of
// the module attribute is seen.
#include <string>

#include "core/interop.hpp"
#include "core/ngs.hpp"
#include "core/regions.hpp"
#include "services/formulations/builder_helpers.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;
namespace forms = vantle::formulations;

namespace {

// Base factor of the Nitsche penalty. It is published on the module as NITSCHE_PENALTY and read
// back from there in add_weak_tangential_supports, so rebinding that attribute changes the
// penalty.
constexpr double kNitschePenalty = 10.0;

// Trial pair (w, theta) and test pair (v, eta). Every consumer assumes the deflection is component
// 0 and the rotation is component 1 of the product space.
struct Fields {
    py::object w, theta, v, eta;
};
// ((w, theta), (v, eta)) of the product space, by position.
Fields split_tnt(py::handle fes) {
    // TnT yields (trial, test), and each is unpacked into its two component proxies by position,
    // not by the PLATE_DEFLECTION or PLATE_ROTATION keys.
    auto tnt = core::unpack(fes.attr("TnT")(), 2);
    auto trial = core::unpack(tnt[0], 2);
    auto test = core::unpack(tnt[1], 2);
    return {trial[0], trial[1], test[0], test[1]};
}

// A parameter value as a plain object, ready for the host's arithmetic.
py::object param(py::handle params, const char* name) {
    return params.attr(name);
}

// G = E / (2 (1 + nu)).
py::object shear_modulus_of(py::handle params, py::handle nu) {
    // Arithmetic goes through Python operators, so the result takes whatever type E's division
    // yields; for example, E = 200 and nu = 0.25 give 200 / 2.5 = 80.
    return param(params, "E") / (py::int_(2) * (py::int_(1) + nu));
}

py::object volume(py::handle domain) {
    // Volume integration measure, restricted to the region that domain_region returned.
    return ngs::dx(py::arg("definedon") = domain);
}

py::object sym_grad(py::handle rotation) {
    // Symmetric part of the rotation's gradient: the plate curvature kappa used by the bending
    // energy, the Nitsche moment and the stress output.
    return ngs::call("Sym", ngs::grad(rotation));
}

int rotation_order(py::handle fes) {
    // Order k of the rotation component, looked up through the module's PLATE_ROTATION key. It
    // sets both the shear space order k - 1 and the k^2 factor of the Nitsche penalty.
    return fes.attr("components")[core::global("PLATE_ROTATION")].attr("globalorder").cast<int>();
}

// ---------------------------------------------------------------------------------------------
// Material law and stiffness

py::object bending_stiffness(py::object params) {
    // D = E t^3 / (12 (1 - nu^2)); for example, E = 200, t = 0.1 and nu = 0.3 give 0.2 / 10.92 =
    // 0.0183.
    py::object stiff = param(params, "E") * forms::power(params.attr("thickness"), 3);
    return stiff / (py::int_(12) * (py::int_(1) - forms::power(params.attr("nu"), 2)));
}

py::object plate_params(py::object model) {
    py::object params = model.attr("formulation").attr("parameters");
    // Every builder gets its parameters through _plate_params, so a model carrying another
    // parameter class fails here with a TypeError that names that class.
    if (!core::is_instance(params, core::global("PlateParameters"))) {
        std::string cls = py::type::of(params).attr("__name__").cast<std::string>();
        throw py::type_error("PLATE formulation requires PlateParameters, got " + cls);
    }
    return params;
}

py::object shear_space(py::object model, py::object fes) {
    py::dict kwargs;
    // The shear strain space is one order below the rotation; k = 2 gives order 1.
    kwargs["order"] = py::int_(rotation_order(fes) - 1);
    // The shear space follows the plate space's complex flag, so interpolating a complex solution
    // stays complex.
    kwargs["complex"] = fes.attr("is_complex");
    py::object domain = core::global("domain_region")(model, fes);
    // definedon is passed only when a domain region exists; otherwise the keyword is omitted and
    // the space covers the mesh.
    if (!domain.is_none()) kwargs["definedon"] = domain;
    return ngs::HCurl(fes.attr("mesh"), **kwargs);
}

py::list weak_tangential_regions(py::object model, py::object mesh) {
    py::object rotation =
        model.attr("function_space").attr("components")[core::global("PLATE_ROTATION")];
    py::list regions;
    // Keeps the rotation's tangential Dirichlet regions for which boundary_axis returns None.
    // Regions that it gives an axis for are not returned, so no Nitsche terms are added on them.
    for (py::handle region : rotation.attr("dirichlet_tangential")) {
        if (core::global("boundary_axis")(mesh, region).is_none()) regions.append(region);
    }
    return regions;
}

void add_weak_tangential_supports(py::object model, py::object fes, py::object params,
                                  py::object a) {
    py::object regions = core::global("weak_tangential_regions")(model, fes.attr("mesh"));
    // With no such regions the form is left untouched, and the remaining setup is skipped.
    if (!core::truthy(regions)) return;
    Fields f = split_tnt(fes);
    py::object d = core::global("bending_stiffness")(params);
    py::object nu = params.attr("nu");
    // The unit normal in 2D; the tangent is that normal turned a quarter turn counterclockwise,
    // (-n_y, n_x), so n = (1, 0) gives t = (0, 1).
    py::object n = ngs::specialcf("normal", py::int_(2));
    py::object tangent = ngs::CF(py::make_tuple(forms::negated(n[py::int_(1)]), n[py::int_(0)]));
    auto twisting_moment = [&](py::handle rotation) {
        py::object moment =
            d * ((py::int_(1) - nu) * sym_grad(rotation) + nu * ngs::div(rotation) * ngs::Id(2));
        return ngs::InnerProduct(moment * n, tangent);
    };
    int order = rotation_order(fes);
    // The penalty NITSCHE_PENALTY k^2 D / h scales with the rotation order and the local mesh
    // size. For example, k = 2, D = 0.0183 and h = 0.05 give 10 * 4 * 0.0183 / 0.05 ≈ 14.6.
    py::object penalty = core::global("NITSCHE_PENALTY") * py::int_(order * order) * d /
                         ngs::attr("specialcf").attr("mesh_size");
    py::object theta_t = ngs::InnerProduct(f.theta, tangent);
    py::object eta_t = ngs::InnerProduct(f.eta, tangent);
    py::object pattern = core::region_pattern(regions);
    // Skeleton boundary integral over only the mesh boundaries that match the pattern built from
    // the weak tangential regions.
    py::object edges = ngs::ds(py::arg("skeleton") = true,
                               py::arg("definedon") = fes.attr("mesh").attr("Boundaries")(pattern));
    // Symmetric Nitsche: the consistency term -(M(theta)n.t)(eta.t), its mirror
    // -(M(eta)n.t)(theta.t) and the penalty term. Keeping both moment terms makes the added block
    // symmetric, like the rest of the stiffness.
    a += (forms::negated(twisting_moment(f.theta)) * eta_t - twisting_moment(f.eta) * theta_t +
          penalty * theta_t * eta_t) *
         edges;
}

py::object stiffness(py::object model, py::object fes, py::object params) {
    py::object domain = core::global("domain_region")(model, fes);
    Fields f = split_tnt(fes);
    py::object nu = params.attr("nu");
    py::object shear_modulus = shear_modulus_of(params, nu);
    // Looked up through the module, so the same space serves both here and the stress recovery in
    // build_stress.
    py::object space = core::global("_shear_space")(model, fes);
    // The shear strain acts only through its H(curl) interpolant of one order less, which
    // cannot hold grad(w) - theta exactly: this is what keeps thin plates free of locking.
    py::object shear_u = ngs::call("Interpolate", ngs::grad(f.w) - f.theta, space);
    // The test strain is interpolated into the same space as the trial strain, so the shear energy
    // stays symmetric.
    py::object shear_v = ngs::call("Interpolate", ngs::grad(f.v) - f.eta, space);
    py::object a = ngs::BilinearForm(fes);
    // Bending integrand (1 - nu) kappa(theta):kappa(eta) + nu div(theta) div(eta), without D,
    // which multiplies it on the next line.
    py::object bending =
        (py::int_(1) - nu) * ngs::InnerProduct(sym_grad(f.theta), sym_grad(f.eta)) +
        nu * ngs::div(f.theta) * ngs::div(f.eta);
    a += core::global("bending_stiffness")(params) * bending * volume(domain);
    // kappa_s G t; for example, 5/6 * 80 * 0.1 ≈ 6.67.
    py::object shear_factor =
        param(params, "shear_correction") * shear_modulus * param(params, "thickness");
    a += shear_factor * shear_u * shear_v * volume(domain);
    // The weak supports are added last, onto the form that already holds bending and shear, and
    // that same form is returned.
    core::global("_add_weak_tangential_supports")(model, fes, params, a);
    return a;
}

// ---------------------------------------------------------------------------------------------
// Mass and load

py::object mass_integrand(py::object fes, py::object params) {
    Fields f = split_tnt(fes);
    py::object t = params.attr("thickness");
    py::object rho = params.attr("density");
    py::object translational = t * f.w * f.v;
    // The rotary factor t^3 / 12 is small beside the translational t for thin plates; t = 0.1
    // gives 8.3e-5 against 0.1.
    py::object rotary_factor = forms::power(t, 3) / py::int_(12);
    return rho * (translational + ngs::InnerProduct(f.theta, f.eta) * rotary_factor);
}

py::object load(py::object model, py::object fes, py::object params, py::object bc_service) {
    auto tnt = core::unpack(fes.attr("TnT")(), 2);
    // Only the deflection test function v is loaded: the pressure and the Neumann edge terms act
    // on w and leave the rotation unloaded.
    py::object v = core::unpack(tnt[1], 2)[0];
    py::object f = ngs::LinearForm(fes);
    f += (param(params, "pressure") * v) * volume(core::global("domain_region")(model, fes));
    py::object terms =
        bc_service.attr("build_neumann_terms")(model.attr("edge_laws"), fes.attr("mesh"), v);
    // Each Neumann term is added to the linear form as an integral expression.
    for (py::handle term : terms) f += py::reinterpret_borrow<py::object>(term);
    return f;
}

// ---------------------------------------------------------------------------------------------
// Result fields

py::object displacement_of(py::handle w) {
    // The plate moves only out of plane: zero in-plane displacement, with w along z.
    return ngs::CF(py::make_tuple(0, 0, w));
}

py::dict build_stress(py::object model, py::object gridfunction) {
    py::object params = core::global("_plate_params")(model);
    py::object fes = gridfunction.attr("space");
    py::object components = gridfunction.attr("components");
    py::object w = components[core::global("PLATE_DEFLECTION")];
    py::object theta = components[core::global("PLATE_ROTATION")];
    py::object t = params.attr("thickness");
    py::object nu = params.attr("nu");
    py::object curvature = ngs::call("Sym", ngs::call("Grad", theta));
    py::object minus_d = forms::negated(core::global("bending_stiffness")(params));
    // Negative D here, M = -D((1 - nu) kappa + nu tr(kappa) I), whereas the Nitsche moment uses
    // +D.
    py::object moment = minus_d * ((py::int_(1) - nu) * curvature +
                                   (nu * ngs::call("Trace", curvature)) * ngs::Id(2));
    py::object space = core::global("_shear_space")(model, fes);
    // Maps a trial pair (w, theta) to its interpolated shear strain in the weak form's space.
    // project_interpolated receives this map with the solution, so Q uses the same gamma the
    // stiffness saw.
    py::object strain = py::cpp_function(
        [space](py::object trial) {
            return ngs::call("Interpolate", ngs::grad(trial[py::int_(0)]) - trial[py::int_(1)],
                             space);
        },
        py::arg("trial"));
    py::object shear = core::global("project_interpolated")(model, gridfunction, strain, space);
    py::object shear_modulus = shear_modulus_of(params, nu);

    py::dict fields;
    // Top face +6M/t^2 and bottom face -6M/t^2; t = 0.1 gives a factor of 600.
    fields[core::global("STRESS_TOP")] = (py::int_(6) / forms::power(t, 2)) * moment;
    fields[core::global("STRESS_BOTTOM")] = (py::int_(-6) / forms::power(t, 2)) * moment;
    fields[core::global("MOMENT")] = moment;
    // Q = kappa_s G t gamma, with gamma the projected interpolated strain.
    fields[core::global("SHEAR_FORCE")] =
        ((param(params, "shear_correction") * shear_modulus) * t) * shear;
    fields[core::global("DISPLACEMENT")] = displacement_of(w);
    fields[core::global("ROTATION")] = theta;
    return fields;
}

py::dict build_fields(py::object gridfunction) {
    // Unlike build_stress, this needs no parameters, only the solution's components.
    py::object w = gridfunction.attr("components")[core::global("PLATE_DEFLECTION")];
    py::dict fields;
    fields[core::global("DEFLECTION")] = w;
    fields[core::global("DISPLACEMENT")] = displacement_of(w);
    fields[core::global("ROTATION")] =
        gridfunction.attr("components")[core::global("PLATE_ROTATION")];
    return fields;
}

// ---------------------------------------------------------------------------------------------
// Form builders

// (robin_bf, robin_lf) of the desk, added to a and f in order.
void add_robin_terms(py::object model, py::object fes, const Fields& f, py::object bc_service,
                     py::object& a, py::object& lf) {
    // build_robin_terms gets only w and v, so Robin laws act on the deflection. It returns
    // (bilinear terms, linear terms), added to a and lf respectively.
    auto robin = core::unpack(
        bc_service.attr("build_robin_terms")(model.attr("edge_laws"), fes.attr("mesh"), f.w, f.v),
        2);
    for (py::handle term : robin[0]) a += py::reinterpret_borrow<py::object>(term);
    for (py::handle term : robin[1]) lf += py::reinterpret_borrow<py::object>(term);
}

py::object build_mass_form(py::object model, py::object fes) {
    py::object params = core::global("_plate_params")(model);
    py::object m = ngs::BilinearForm(fes);
    // Same integrand and domain as the mass term of build_sweep_forms.
    m += core::global("_mass_integrand")(fes, params) *
         volume(core::global("domain_region")(model, fes));
    return m;
}

py::object build_forms(py::object model, py::object fes, py::object bc_service) {
    py::object params = core::global("_plate_params")(model);
    Fields f = split_tnt(fes);
    // The stiffness already includes the Nitsche supports when the Robin terms are added after it.
    py::object a = core::global("_stiffness")(model, fes, params);
    py::object lf = core::global("_load")(model, fes, params, bc_service);
    add_robin_terms(model, fes, f, bc_service, a, lf);
    // The static tabular Robin terms receive the stiffness form and the shape w*v but not the load
    // form.
    core::global("add_static_tabular_robin_terms")(model, fes, f.w, f.v, a, f.w * f.v);
    return core::global("AssembledForms")(py::arg("bilinear_form") = a,
                                          py::arg("linear_form") = lf);
}

py::object build_sweep_forms(py::object model, py::object fes, py::object bc_service) {
    py::object params = core::global("_plate_params")(model);
    py::object domain = core::global("domain_region")(model, fes);
    Fields f = split_tnt(fes);
    // Deflection-only pairing w*v, shared by the Robin mirroring and the Robin sweep terms.
    py::object shape = f.w * f.v;
    py::object a = core::global("_stiffness")(model, fes, params);
    py::object mass = ngs::BilinearForm(fes);
    mass += core::global("_mass_integrand")(fes, params) * volume(domain);
    py::object lf = core::global("_load")(model, fes, params, bc_service);
    // Robin terms go into the constant stiffness and the load before the Robin regions are
    // mirrored.
    add_robin_terms(model, fes, f, bc_service, a, lf);

    py::object mesh = fes.attr("mesh");
    py::object mesh_dim = mesh.attr("dim");
    py::object robin = core::global("EdgeLawType").attr("ROBIN");
    py::list robin_regions;
    for (py::handle bc : model.attr("edge_laws")) {
        // The region name of each edge law whose type equals ROBIN, resolved for the mesh's
        // dimension.
        if (core::py_equal(bc.attr("bc_type"), robin))
            robin_regions.append(bc.attr("region_name")(mesh_dim));
    }
    // Stiffness and mass are both mirrored with the same shape and regions.
    core::global("mirror_robin_regions")(a, mesh, shape, robin_regions);
    core::global("mirror_robin_regions")(mass, mesh, shape, robin_regions);

    py::object SweepTerm = core::global("SweepTerm");
    py::list terms;
    // The mass term comes first, weighted by mass_coefficient; the Robin sweep terms follow in the
    // order they are returned.
    terms.append(
        SweepTerm(py::arg("form") = mass, py::arg("coefficient_fn") = forms::mass_coefficient()));
    for (py::handle term :
         core::global("build_robin_sweep_terms")(model, fes, shape, robin_regions, domain))
        terms.append(term);
    return core::global("FrequencySweepForms")(py::arg("constant_bilinear_form") = a,
                                               py::arg("terms") = terms,
                                               py::arg("linear_form") = lf);
}

}  // namespace

VANTLE_MODULE(plate, m) {
    m.doc() =
        "Weak forms of the Reissner-Mindlin plate (PLATE formulation).\n\n"
        "The space is the product of the deflection w (H1) and the rotation vector theta "
        "(vector H1), both of one order k >= 2. The transverse shear strain grad(w) - theta is "
        "interpolated into H(curl) of order k - 1 before it enters the shear energy, which keeps "
        "thin plates free of shear locking. Hard simple supports on edges that are not straight "
        "and parallel to x or y fix theta.t = 0 weakly by Nitsche's method, with the penalty "
        "NITSCHE_PENALTY * k^2 * D / h.";

    // The collaborators below are bound as module attributes, where core::global looks them up at
    // each call.
    m.attr("ngsolve") = ngs::module();
    core::from_import(m, "vantle.enums", {"EdgeLawType"});
    core::from_import(m, "vantle.models.sim_deck", {"SimDeck"});
    core::from_import(m, "vantle.models.recipe_settings",
                      {"PlateParameters", "PLATE_DEFLECTION", "PLATE_ROTATION"});
    core::from_import(m, "vantle.services.edge_law_desk", {"EdgeLawDeskProtocol"});
    core::from_import(m, "vantle.services.grid_factory", {"boundary_axis"});
    core::from_import(m, "vantle.services.operator_sets",
                      {"AssembledForms", "FrequencySweepForms", "SweepTerm"});
    core::from_import(m, "vantle.services.formulations.common",
                      {"add_static_tabular_robin_terms", "build_robin_sweep_terms", "domain_region",
                       "mirror_robin_regions", "project_interpolated"});
    core::from_import(m, "vantle.services.formulations.registry",
                      {"DEFLECTION", "DISPLACEMENT", "MOMENT", "ROTATION", "SHEAR_FORCE",
                       "STRESS_BOTTOM", "STRESS_TOP", "FormulationBuildSpec"});

    // Exposed so that both callers and add_weak_tangential_supports read the penalty factor from
    // the module.
    m.attr("NITSCHE_PENALTY") = py::float_(kNitschePenalty);

    m.def("bending_stiffness", &bending_stiffness, py::arg("params"),
          "Flexural rigidity D = E*t**3 / (12*(1 - nu**2)).");
    // Builders call the underscored names through the module, so these registered names must match
    // those lookups.
    m.def("_plate_params", &plate_params, py::arg("model"));
    m.def("_stiffness", &stiffness, py::arg("model"), py::arg("fes"), py::arg("params"),
          "Bending plus (locking-free) transverse shear stiffness.");
    m.def("_shear_space", &shear_space, py::arg("model"), py::arg("fes"),
          "H(curl) of order k - 1, the transverse shear strain is interpolated into.");
    m.def("weak_tangential_regions", &weak_tangential_regions, py::arg("model"), py::arg("mesh"),
          "The rotation's tangential Dirichlet edges that the function space\n"
          "cannot fix exactly (not straight and parallel to x or y).");
    m.def("_add_weak_tangential_supports", &add_weak_tangential_supports, py::arg("model"),
          py::arg("fes"), py::arg("params"), py::arg("a"),
          "Nitsche terms imposing theta.t = 0 on the weak tangential edges:\n"
          "-(M(theta)n.t)(eta.t) - (M(eta)n.t)(theta.t) + penalty (theta.t)(eta.t).");
    m.def("_mass_integrand", &mass_integrand, py::arg("fes"), py::arg("params"),
          "Translational plus rotary inertia per unit area: rho*(t*w*v + t**3/12*theta.eta).");
    m.def("_load", &load, py::arg("model"), py::arg("fes"), py::arg("params"),
          py::arg("bc_service"),
          "Load form: the uniform pressure on the deflection plus the Neumann edge terms.");
    m.def("build_stress", &build_stress, py::arg("model"), py::arg("gridfunction"),
          "Face stresses, moments and shear forces of a plate solution (z along +w): "
          "M = -D((1 - nu) kappa + nu tr(kappa) I) with kappa = sym(grad theta), so "
          "sigma(z) = 12 M z / t**3 and the face at z = +t/2 carries 6M/t**2; "
          "Q = kappa_s G t gamma with the same H(curl)-interpolated shear strain "
          "gamma = grad(w) - theta as the weak form.");
    m.def("build_mass_form", &build_mass_form, py::arg("model"), py::arg("fes"),
          "The plate's mass form for modal studies.");
    m.def("build_forms", &build_forms, py::arg("model"), py::arg("fes"), py::arg("bc_service"),
          "Static forms: stiffness with its weak supports, load, Robin terms.");
    m.def("build_sweep_forms", &build_sweep_forms, py::arg("model"), py::arg("fes"),
          py::arg("bc_service"),
          "Frequency-sweep forms: the constant stiffness, the mass term weighted by -omega**2 and "
          "the Robin sweep terms, and the load.");
    m.def("build_fields", &build_fields, py::arg("gridfunction"),
          "A plate solution's deflection w, the displacement (0, 0, w) it describes, and its "
          "rotation theta.");

    // Runs after every m.def above, so any builder it reads from m is already bound.
    forms::set_full_build_spec(m);
}
