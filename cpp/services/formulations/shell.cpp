// Weak forms of the linear Naghdi shell on a surface mesh in space: six scalar fields in global
// axes, the displacement u = (ux, uy, uz) and the rotation vector theta = (rx, ry, rz).
//
// The fibre through a point of the mid-surface moves by u + z (theta x n), n the unit normal of
// the (curved) surface mesh and z the distance along it. With the surface gradient
// G(.) = grad(.) P, P = I - n n^T, and the Weingarten map W = grad(n) of the curved elements, the
// strains are
//   membrane  eps   = P sym(G(u)) P
//   bending   kappa = P sym(G(theta x n) - G(u) W) P
//   shear     gamma = P (G(u)^T n + theta x n)
//   drilling  theta.n - 1/2 n.curl(u)
// A pure displacement shell locks on thin curved structures. The membrane strain is therefore
// interpolated into discontinuous Regge elements (H(curl curl)) and the shear strain into
// H(curl) elements, both one order below the fields, before they enter the energy: the
// interpolants cannot hold the constraints exactly, which is what keeps thin shells free of
// membrane and shear locking.
//
// Collaborators imported at load are bound on the module and looked up there at every call, as a
// Python module's globals would be, so a rebinding of the module attribute is seen.
#include "core/interop.hpp"
#include "core/ngs.hpp"
#include "services/formulations/builder_helpers.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;
namespace forms = vantle::formulations;

namespace {

// A parameter as a plain object, ready for the host's arithmetic.
py::object value_of(py::handle params, const char* name) {
    return params.attr(name);
}

py::object cube(py::handle value) {
    return ngs::pow(value, py::int_(3));
}

py::object matrix(const py::tuple& entries) {
    return ngs::CF(entries, py::arg("dims") = py::make_tuple(3, 3));
}

// [a]x, the matrix of the cross product a x (.).
py::object cross_matrix(py::handle a) {
    py::object c = py::reinterpret_borrow<py::object>(a);
    py::object x = c[py::int_(0)], y = c[py::int_(1)], z = c[py::int_(2)];
    py::int_ o(0);
    py::int_ m(-1);
    return matrix(py::make_tuple(o, m * z, y, z, o, m * x, m * y, x, o));
}

py::object normal() {
    return ngs::specialcf("normal", py::int_(3));
}

py::object projector() {
    py::object n = normal();
    return ngs::Id(3) - ngs::call("OuterProduct", n, n);
}

// ---------------------------------------------------------------------------------------------
// Kinematics

struct Kinematics {
    py::object u, theta, director, membrane, bending, shear, drilling;
    // The three terms of the bending strain, from theta, grad(theta) and grad(u) in turn.
    py::list bending_parts;
};

// The strains of six fields (trial or test functions, or a solution's components) in order.
Kinematics kinematics(py::handle fes, py::handle fields) {
    py::object surface_grad = core::global("surface_grad");
    py::object f = py::reinterpret_borrow<py::object>(fields);
    py::list rows_u, rows_t, items_u, items_t;
    for (int i = 0; i < 3; ++i) {
        py::object ui = f[py::int_(i)];
        py::object ti = f[py::int_(i + 3)];
        items_u.append(ui);
        items_t.append(ti);
        py::object gu = surface_grad(fes, ui), gt = surface_grad(fes, ti);
        for (int j = 0; j < 3; ++j) {
            rows_u.append(gu[py::int_(j)]);
            rows_t.append(gt[py::int_(j)]);
        }
    }
    py::object n = normal();
    py::object P = projector();
    py::object W = ngs::specialcf("Weingarten", py::int_(3));
    py::object grad_u = matrix(py::tuple(rows_u));
    py::object grad_t = matrix(py::tuple(rows_t));

    Kinematics k;
    k.u = ngs::CF(py::tuple(items_u));
    k.theta = ngs::CF(py::tuple(items_t));
    k.director = ngs::call("Cross", k.theta, n);
    // grad(theta x n) = [theta]x grad(n) - [n]x grad(theta)
    py::object bending_terms[] = {cross_matrix(k.theta) * W,
                                  py::int_(-1) * cross_matrix(n) * grad_t,
                                  py::int_(-1) * grad_u * W};
    for (py::object& term : bending_terms)
        k.bending_parts.append(P * ngs::call("Sym", term) * P);
    k.membrane = P * ngs::call("Sym", grad_u) * P;
    k.bending = k.bending_parts[0] + k.bending_parts[1] + k.bending_parts[2];
    k.shear = P * (py::object(grad_u.attr("trans")) * n + k.director);
    auto g = [&](int i, int j) { return grad_u[py::make_tuple(i, j)]; };
    py::object curl =
        ngs::CF(py::make_tuple(g(2, 1) - g(1, 2), g(0, 2) - g(2, 0), g(1, 0) - g(0, 1)));
    k.drilling = ngs::InnerProduct(k.theta, n) - py::float_(0.5) * ngs::InnerProduct(curl, n);
    return k;
}

// ---------------------------------------------------------------------------------------------
// Material law

py::object shell_params(py::object model) {
    return forms::parameters_of(model, core::global("ShellParameters"), "SHELL");
}

py::object shear_modulus_of(py::handle params) {
    py::object nu = value_of(params, "nu");
    return value_of(params, "E") / (py::int_(2) * (py::int_(1) + nu));
}

// E t / (1 - nu^2) and E t^3 / (12 (1 - nu^2)).
py::object membrane_stiffness(py::object params) {
    py::object nu = value_of(params, "nu");
    return value_of(params, "E") * value_of(params, "thickness") / (py::int_(1) - nu * nu);
}

py::object bending_stiffness(py::object params) {
    py::object nu = value_of(params, "nu");
    return value_of(params, "E") * cube(value_of(params, "thickness")) /
           (py::int_(12) * (py::int_(1) - nu * nu));
}

// Plane stress through the thickness: (1 - nu) a : b + nu tr(a) tr(b), and the tensor it pairs.
py::object energy_density(py::handle nu, py::handle a, py::handle b) {
    return (py::int_(1) - nu) * ngs::InnerProduct(a, b) +
           nu * ngs::call("Trace", a) * ngs::call("Trace", b);
}

py::object resultant(py::handle stiffness, py::handle nu, py::handle strain) {
    py::object law = (py::int_(1) - nu) * strain + nu * ngs::call("Trace", strain) * projector();
    return stiffness * law;
}

// ---------------------------------------------------------------------------------------------
// Locking-free strain spaces

int field_order(py::handle fes) {
    return fes.attr("components")[py::int_(0)].attr("globalorder").cast<int>();
}

// NGSolve's discontinuous H(curl) cannot interpolate on surface elements (it crashes), so the
// shear space is the conforming one; the interpolant is element-local either way.
py::object strain_space(py::object model, py::object fes, const char* kind, bool discontinuous) {
    py::dict kwargs;
    kwargs["order"] = py::int_(field_order(fes) - 1);
    kwargs["complex"] = fes.attr("is_complex");
    if (discontinuous) kwargs["discontinuous"] = true;
    py::object domain = core::global("domain_region")(model, fes);
    if (!domain.is_none()) kwargs["definedon"] = domain;
    return ngs::call(kind, fes.attr("mesh"), **kwargs);
}

py::object membrane_space(py::object model, py::object fes) {
    return strain_space(model, fes, "HCurlCurl", true);
}

py::object shear_space(py::object model, py::object fes) {
    return strain_space(model, fes, "HCurl", false);
}

py::object interpolate(py::handle strain, py::handle space) {
    return ngs::call("Interpolate", strain, space);
}

// ---------------------------------------------------------------------------------------------
// Forms

py::object trial_and_test(py::handle fes, int which) {
    return py::tuple(fes.attr("TnT")())[which];
}

py::object stiffness(py::object model, py::object fes, py::object params) {
    Kinematics ku = kinematics(fes, trial_and_test(fes, 0));
    Kinematics kv = kinematics(fes, trial_and_test(fes, 1));
    py::object nu = value_of(params, "nu");
    py::object t = value_of(params, "thickness");
    py::object shear_modulus = shear_modulus_of(params);
    py::object membrane = core::global("_membrane_space")(model, fes);
    py::object shear = core::global("_shear_space")(model, fes);

    py::object measure = core::global("domain_measure")(model, fes);
    py::object a = ngs::BilinearForm(fes);
    // One integrator per energy, and per pair of bending terms: each sees only a few of the
    // fields' values and derivatives, which NGSolve assembles faster than a single integrand of
    // all of them (docs/performance.md has the measurements).
    auto add = [&](py::object integrand) { a += integrand.attr("Compile")() * measure; };
    add(core::global("membrane_stiffness")(params) *
        energy_density(nu, interpolate(ku.membrane, membrane), interpolate(kv.membrane, membrane)));
    py::object bending = core::global("bending_stiffness")(params);
    for (py::handle part_u : ku.bending_parts)
        for (py::handle part_v : kv.bending_parts)
            add(bending * energy_density(nu, part_u, part_v));
    add(value_of(params, "shear_correction") * shear_modulus * t *
        ngs::InnerProduct(interpolate(ku.shear, shear), interpolate(kv.shear, shear)));
    add(value_of(params, "drilling") * shear_modulus * t * ku.drilling * kv.drilling);
    return a;
}

// rho t u.v plus the rotary inertia rho t^3/12 of the fibre's tilt (theta x n).(eta x n).
py::object mass_form(py::object model, py::object fes, py::object params) {
    Kinematics ku = kinematics(fes, trial_and_test(fes, 0));
    Kinematics kv = kinematics(fes, trial_and_test(fes, 1));
    py::object t = value_of(params, "thickness");
    py::object inertia = t * ngs::InnerProduct(ku.u, kv.u) +
                         cube(t) / py::int_(12) * ngs::InnerProduct(ku.director, kv.director);
    py::object m = ngs::BilinearForm(fes);
    m += value_of(params, "density") * inertia * core::global("domain_measure")(model, fes);
    return m;
}

// The uniform pressure along the normal, the surface traction, the line and point forces of the
// NEUMANN conditions and the PRESSURE conditions of single faces (-p n: a pressure on the side the
// normal points to, so opposite to the uniform pressure of the same sign) on the displacement.
py::object load(py::object model, py::object fes, py::object params, py::object bc_service) {
    py::object v = kinematics(fes, trial_and_test(fes, 1)).u;
    py::object traction = ngs::CF(py::make_tuple(value_of(params, "surface_force_x"),
                                                 value_of(params, "surface_force_y"),
                                                 value_of(params, "surface_force_z")));
    py::object force = value_of(params, "pressure") * normal() + traction;
    py::object f = ngs::LinearForm(fes);
    f += ngs::InnerProduct(force, v) * core::global("domain_measure")(model, fes);
    forms::add_neumann_terms(model, fes, v, f, bc_service);
    forms::add_pressure_terms(model, fes, v, f, bc_service);
    return f;
}

py::object build_forms(py::object model, py::object fes, py::object bc_service) {
    py::object params = core::global("_shell_params")(model);
    py::object a = core::global("_stiffness")(model, fes, params);
    py::object f = core::global("_load")(model, fes, params, bc_service);
    return core::global("AssembledForms")(py::arg("bilinear_form") = a, py::arg("linear_form") = f);
}

py::object build_mass_form(py::object model, py::object fes) {
    return mass_form(model, fes, core::global("_shell_params")(model));
}

py::object build_sweep_forms(py::object model, py::object fes, py::object bc_service) {
    py::object params = core::global("_shell_params")(model);
    py::object a = core::global("_stiffness")(model, fes, params);
    py::object mass = mass_form(model, fes, params);
    py::object f = core::global("_load")(model, fes, params, bc_service);
    py::list terms;
    terms.append(core::global("SweepTerm")(py::arg("form") = mass,
                                           py::arg("coefficient_fn") = forms::mass_coefficient()));
    return core::global("FrequencySweepForms")(py::arg("constant_bilinear_form") = a,
                                               py::arg("terms") = terms,
                                               py::arg("linear_form") = f);
}

// ---------------------------------------------------------------------------------------------
// Result fields

py::dict build_stress(py::object model, py::object gridfunction) {
    py::object params = core::global("_shell_params")(model);
    py::object fes = gridfunction.attr("space");
    Kinematics k = kinematics(fes, gridfunction.attr("components"));
    py::object nu = value_of(params, "nu");
    py::object t = value_of(params, "thickness");
    // The membrane and transverse shear strains as the weak form sees them: the raw strains of a
    // locking-free solution oscillate (in a thin bending-dominated shell by far more than the
    // forces they stand for), their Regge and H(curl) interpolants do not.
    py::object project = core::global("project_interpolated");
    auto interpolated = [&](const char* space_name, py::object Kinematics::*strain) {
        py::object space = core::global(space_name)(model, fes);
        py::object fn = py::cpp_function(
            [fes, space, strain](py::object trial) {
                return interpolate(kinematics(fes, trial).*strain, space);
            },
            py::arg("trial"));
        return project(model, gridfunction, fn, space);
    };
    py::object membrane = interpolated("_membrane_space", &Kinematics::membrane);
    py::object membrane_force = resultant(core::global("membrane_stiffness")(params), nu, membrane);
    py::object moment = resultant(core::global("bending_stiffness")(params), nu, k.bending);
    py::object shear = interpolated("_shear_space", &Kinematics::shear);
    py::object shear_stiffness =
        value_of(params, "shear_correction") * shear_modulus_of(params) * t;

    // sigma(z) = N / t + 12 M z / t^3, z along the normal.
    py::object bending_part = py::int_(6) / (t * t) * moment;
    py::object mean = membrane_force / t;
    py::dict fields;
    fields[core::global("STRESS_TOP")] = mean + bending_part;
    fields[core::global("STRESS_BOTTOM")] = mean - bending_part;
    fields[core::global("MEMBRANE_FORCE")] = membrane_force;
    fields[core::global("MOMENT")] = moment;
    fields[core::global("SHEAR_FORCE")] = shear_stiffness * shear;
    fields[core::global("DISPLACEMENT")] = k.u;
    fields[core::global("ROTATION")] = k.theta;
    return fields;
}

py::dict build_fields(py::object gridfunction) {
    py::object components = gridfunction.attr("components");
    py::list u, theta;
    for (int i = 0; i < 3; ++i) {
        u.append(components[py::int_(i)]);
        theta.append(components[py::int_(i + 3)]);
    }
    py::dict fields;
    fields[core::global("DISPLACEMENT")] = ngs::CF(py::tuple(u));
    fields[core::global("ROTATION")] = ngs::CF(py::tuple(theta));
    return fields;
}

}  // namespace

VANTLE_MODULE(shell, m) {
    m.doc() =
        "Weak forms of the linear Naghdi shell (SHELL formulation).\n\n"
        "Six H1 fields of one order k >= 2 on a surface mesh in space, in global axes: the "
        "displacement (ux, uy, uz) and the rotation vector (rx, ry, rz); the fibre tilts by "
        "theta x n. Membrane strains are interpolated into Regge elements and transverse shear "
        "strains into H(curl) elements of order k - 1, which keeps thin curved shells free of "
        "locking. The curvature comes from the curved mesh (Weingarten map), so the mesh must be "
        "curved to at least the field order. A drilling penalty drilling*G*t ties theta.n to the "
        "in-plane rotation of the displacement.";

    m.attr("ngsolve") = ngs::module();
    core::from_import(m, "vantle.enums", {"EdgeLawType"});
    core::from_import(m, "vantle.models.recipe_settings", {"ShellParameters"});
    core::from_import(m, "vantle.services.edge_law_desk", {"EdgeLawDesk"});
    core::from_import(m, "vantle.services.operator_sets",
                      {"AssembledForms", "FrequencySweepForms", "SweepTerm"});
    core::from_import(m, "vantle.services.formulations.common",
                      {"domain_measure", "domain_region", "project_interpolated", "surface_grad"});
    core::from_import(m, "vantle.services.formulations.registry",
                      {"DISPLACEMENT", "MEMBRANE_FORCE", "MOMENT", "ROTATION", "SHEAR_FORCE",
                       "STRESS_BOTTOM", "STRESS_TOP", "FormulationBuildSpec"});

    m.def("membrane_stiffness", &membrane_stiffness, py::arg("params"),
          "Membrane rigidity E*t / (1 - nu**2).");
    m.def("bending_stiffness", &bending_stiffness, py::arg("params"),
          "Flexural rigidity D = E*t**3 / (12*(1 - nu**2)).");
    m.def("_shell_params", &shell_params, py::arg("model"));
    m.def("_stiffness", &stiffness, py::arg("model"), py::arg("fes"), py::arg("params"),
          "Membrane, bending, transverse shear and drilling stiffness.");
    m.def("_membrane_space", &membrane_space, py::arg("model"), py::arg("fes"),
          "Discontinuous Regge elements of order k - 1, the membrane strain is interpolated into.");
    m.def("_shear_space", &shear_space, py::arg("model"), py::arg("fes"),
          "H(curl) elements of order k - 1, the shear strain is interpolated into.");
    m.def("_load", &load, py::arg("model"), py::arg("fes"), py::arg("params"),
          py::arg("bc_service"),
          "Load form: pressure along the normal, surface traction, NEUMANN line and point forces, "
          "and the PRESSURE conditions' -p n on their faces.");
    m.def("build_forms", &build_forms, py::arg("model"), py::arg("fes"), py::arg("bc_service"),
          "Static forms: stiffness and load.");
    m.def("build_sweep_forms", &build_sweep_forms, py::arg("model"), py::arg("fes"),
          py::arg("bc_service"),
          "Frequency-sweep forms: the constant stiffness, the mass term weighted by -omega**2, "
          "and the load.");
    m.def("build_mass_form", &build_mass_form, py::arg("model"), py::arg("fes"),
          "The shell's mass form: rho*(t*u.v + t**3/12*(theta x n).(eta x n)).");
    m.def("build_stress", &build_stress, py::arg("model"), py::arg("gridfunction"),
          "Face stresses, membrane forces, moments and shear forces of a shell solution, in "
          "global axes: N = E t/(1 - nu**2)((1 - nu) eps + nu tr(eps) P), M likewise with "
          "kappa and E t**3/12, sigma at z = +-t/2 along the normal N/t +- 6M/t**2, and "
          "Q = kappa_s G t gamma with the interpolated shear strain of the weak form.");
    m.def("build_fields", &build_fields, py::arg("gridfunction"),
          "A shell solution's displacement (ux, uy, uz) and rotation (rx, ry, rz).");

    forms::set_full_build_spec(m);
}
