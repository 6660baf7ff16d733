// Functions shared by the weak-form builders: the model's domain and its measure, the gradient on
// planar, solid and surface meshes, the frequency-dependent Robin terms and the projection of an
// interpolated strain of a solution.
//
// Frequency sweeps assemble every form once and sum the matrices entry by entry, which needs one
// sparsity pattern for all of them. NGSolve builds a form's pattern from the elements its
// integrators are defined on, not from their values, so every sweep form carries the same frame
// of integrators: the domain's volume elements and the elements of every ROBIN region, with a
// zero integrand where the form itself has nothing to add.
#include <numbers>

#include "core/ngs.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;

namespace {

struct State {
    py::object ROBIN, SHELL, region_codim, mesh_dimension, EdgeLawDesk, LookupSampler, SweepTerm,
        prepared_lookup;
};
State& state() {
    return core::module_state<State>();
}

// ---------------------------------------------------------------------------------------------
// Domain

struct Domain {
    py::object region;  // None for the whole mesh
    int codim;          // 0 for volume elements, 1 for the surface elements of a shell mesh
};

Domain resolve_domain(py::handle model, py::handle mesh) {
    auto& s = state();
    py::object formulation = model.attr("formulation");
    py::object dimension = s.mesh_dimension(mesh);
    int codim =
        s.region_codim(formulation.attr("resolved_domain_kind")(dimension), dimension).cast<int>();
    py::object name = formulation.attr("domain_name")(dimension);
    if (name.is_none()) return {py::none(), codim};
    return {ngs::region(mesh, codim, name), codim};
}

py::object measure_over(const Domain& domain) {
    const char* symbol = domain.codim == 0 ? "dx" : "ds";
    if (domain.region.is_none()) return ngs::call(symbol);
    return ngs::call(symbol, py::arg("definedon") = domain.region);
}

py::object domain_region(py::object model, py::object fes) {
    return resolve_domain(model, fes.attr("mesh")).region;
}

py::object domain_measure(py::object model, py::object fes) {
    return measure_over(resolve_domain(model, fes.attr("mesh")));
}

// On a surface mesh in space the H1 functions live on boundary elements, where the tangential
// part of the gradient is their trace.
py::object surface_grad(py::object fes, py::object w) {
    auto& s = state();
    py::object gradient = ngs::grad(w);
    if (core::py_equal(s.mesh_dimension(fes.attr("mesh")), s.SHELL))
        return gradient.attr("Trace")();
    return gradient;
}

// ---------------------------------------------------------------------------------------------
// Robin terms

py::list robin_laws(py::handle model) {
    py::list laws;
    for (py::handle law : model.attr("edge_laws"))
        if (core::py_equal(law.attr("bc_type"), state().ROBIN)) laws.append(law);
    return laws;
}

// The same region the edge-law desk puts the law's fixed Robin terms on.
py::object law_measure(py::handle mesh, py::handle law) {
    py::object region = state().EdgeLawDesk.attr("region_selector")(mesh, law);
    return ngs::ds(py::arg("definedon") = region);
}

// Zero integrands over the elements of every ROBIN region, at each codimension its pattern names
// (a Robin law on points or edges selects lower-dimensional elements).
py::list robin_frame(py::handle mesh, py::handle shape, py::handle robin_regions) {
    py::list pieces;
    py::object zero = py::float_(0.0) * py::reinterpret_borrow<py::object>(shape);
    int max_codim = std::min(3, mesh.attr("dim").cast<int>());
    for (py::handle pattern : robin_regions) {
        for (int codim = 1; codim <= max_codim; ++codim) {
            py::object region = ngs::region(mesh, codim, pattern);
            if (region.attr("Mask")().attr("NumSet")().cast<long>() == 0) continue;
            pieces.append(zero * ngs::ds(py::arg("definedon") = region));
        }
    }
    return pieces;
}

void add_all(py::object& form, const py::list& pieces) {
    for (py::handle piece : pieces) form += piece;
}

// A table is sampled at 0 Hz: the static problem is the zero-frequency one.
py::object add_static_tabular_robin_terms(py::object model, py::object fes, py::object /*u*/,
                                          py::object /*v*/, py::object a, py::object shape) {
    auto& s = state();
    py::object mesh = fes.attr("mesh");
    for (py::handle law : robin_laws(model)) {
        py::object table = law.attr("robin_coefficient_table");
        if (table.is_none()) continue;
        py::object coefficient = s.LookupSampler.attr("evaluate")(table, py::float_(0.0));
        a += coefficient * shape * law_measure(mesh, law);
    }
    return py::none();
}

py::object mirror_robin_regions(py::object form, py::object mesh, py::object shape,
                                py::object robin_regions) {
    add_all(form, robin_frame(mesh, shape, robin_regions));
    return py::none();
}

// The law's frequency-dependent coefficient: per_omega * omega plus the table at omega / 2pi Hz.
// Both are bound now, so later edits of the model do not change built forms. The table is read
// once here for the whole study (the sampler's prepared lookup, the values of
// LookupSampler.evaluate found by bisection), not copied and interpolated whole at each point.
py::object robin_coefficient_fn(py::object per_omega, py::object table) {
    py::object lookup = table.is_none() ? py::object(py::none()) : state().prepared_lookup(table);
    // Made after load, outside the module's own options: its docstring is the text alone.
    py::options options;
    options.disable_function_signatures();
    py::object fn = py::cpp_function(
        [per_omega, lookup](py::object omega) -> py::object {
            py::object value = py::int_(0);
            if (!per_omega.is_none()) value = per_omega * omega;
            if (!lookup.is_none()) {
                py::object hertz = omega / py::float_(2.0 * std::numbers::pi);
                value = value + lookup(hertz);
            }
            return value;
        },
        py::name("robin_coefficient"), py::arg("omega"),
        py::doc("The Robin coefficient at angular frequency omega (rad/s)."));
    core::sign(fn);
    return fn;
}

py::list build_robin_sweep_terms(py::object model, py::object fes, py::object shape,
                                 py::object robin_regions, py::object domain) {
    auto& s = state();
    py::object mesh = fes.attr("mesh");
    py::list frame = robin_frame(mesh, shape, robin_regions);
    py::object volume = measure_over({domain, resolve_domain(model, mesh).codim});
    py::list terms;
    for (py::handle law : robin_laws(model)) {
        py::object per_omega = law.attr("robin_coefficient_per_omega");
        py::object table = law.attr("robin_coefficient_table");
        if (per_omega.is_none() && table.is_none()) continue;
        py::object form = ngs::BilinearForm(fes);
        form += shape * law_measure(mesh, law);
        form += py::float_(0.0) * shape * volume;
        add_all(form, frame);
        terms.append(s.SweepTerm(
            py::arg("form") = form,
            py::arg("coefficient_fn") = robin_coefficient_fn(per_omega, table)));
    }
    return terms;
}

// ---------------------------------------------------------------------------------------------
// Interpolated fields of a solution

// `fn(trial)` is an interpolation operator into `space`, so its value for the solution lies in
// `space`: the L2 projection onto `space` recovers it exactly.
py::object project_interpolated(py::object model, py::object gridfunction, py::object fn,
                                py::object space) {
    py::object fes = gridfunction.attr("space");
    py::object measure = domain_measure(model, fes);
    py::object sigma = space.attr("TrialFunction")();
    py::object tau = space.attr("TestFunction")();
    // On a surface mesh in space the elements are boundary elements, which see the trace.
    if (core::py_equal(state().mesh_dimension(fes.attr("mesh")), state().SHELL)) {
        sigma = sigma.attr("Trace")();
        tau = tau.attr("Trace")();
    }

    // InnerProduct pairs vector and matrix strains alike (`*` of two matrices is their product).
    py::object mass = ngs::BilinearForm(space);
    mass += ngs::InnerProduct(sigma, tau) * measure;
    mass.attr("Assemble")();
    py::object mixed = ngs::BilinearForm(py::arg("trialspace") = fes, py::arg("testspace") = space);
    mixed += ngs::InnerProduct(fn(fes.attr("TrialFunction")()), tau) * measure;
    mixed.attr("Assemble")();

    py::object rhs = mass.attr("mat").attr("CreateColVector")();
    rhs.attr("data") = mixed.attr("mat") * gridfunction.attr("vec");
    py::object inverse = mass.attr("mat").attr("Inverse")(space.attr("FreeDofs")(),
                                                          py::arg("inverse") = "sparsecholesky");
    py::object result = ngs::GridFunction(space);
    result.attr("vec").attr("data") = inverse * rhs;
    return result;
}

}  // namespace

VANTLE_MODULE(common, m) {
    m.doc() = "Functions shared by the weak-form builders of the formulations.";
    auto& s = state();
    py::object enums = py::module_::import("vantle.enums");
    s.ROBIN = enums.attr("EdgeLawType").attr("ROBIN");
    s.SHELL = enums.attr("FemDimension").attr("SHELL");
    s.region_codim = enums.attr("region_codim");
    s.mesh_dimension = core::import_attr("vantle.services.grid_factory", "mesh_dimension");
    s.EdgeLawDesk = core::import_attr("vantle.services.edge_law_desk", "EdgeLawDesk");
    s.LookupSampler = core::import_attr("vantle.services.lookup_sampler", "LookupSampler");
    s.SweepTerm = core::import_attr("vantle.services.operator_sets", "SweepTerm");
    s.prepared_lookup = core::import_attr("vantle.services.lookup_sampler", "_prepared");

    m.def("domain_region", &domain_region, py::arg("model"), py::arg("fes"),
          "The region of the model's formulation domain on the space's mesh (usable as "
          "definedon), or None for the whole mesh.");
    m.def("domain_measure", &domain_measure, py::arg("model"), py::arg("fes"),
          "The integration measure of the model's domain: dx, or ds on a surface mesh in space.");
    m.def("surface_grad", &surface_grad, py::arg("fes"), py::arg("w"),
          "The gradient of a trial or test function: tangential on a surface mesh in space.");
    m.def("add_static_tabular_robin_terms", &add_static_tabular_robin_terms, py::arg("model"),
          py::arg("fes"), py::arg("u"), py::arg("v"), py::arg("a"), py::arg("shape"),
          "Adds to `a`, in place, table(0 Hz) * shape on the region of every ROBIN law whose "
          "coefficient is tabulated.");
    m.def("mirror_robin_regions", &mirror_robin_regions, py::arg("form"), py::arg("mesh"),
          py::arg("shape"), py::arg("robin_regions"),
          "Adds zero integrands over the ROBIN regions to `form`, in place, so that it shares "
          "the sparsity pattern of the Robin sweep terms.");
    m.def("build_robin_sweep_terms", &build_robin_sweep_terms, py::arg("model"), py::arg("fes"),
          py::arg("shape"), py::arg("robin_regions"), py::arg("domain"),
          "One SweepTerm per ROBIN law with a frequency-dependent coefficient, in law order: "
          "shape on the law's region, weighted by robin_coefficient_per_omega * omega plus "
          "robin_coefficient_table at omega / 2pi Hz.");
    m.def("project_interpolated", &project_interpolated, py::arg("model"), py::arg("gridfunction"),
          py::arg("fn"), py::arg("space"),
          "The field fn(trial functions) of a solution, as a GridFunction on `space`, into "
          "which fn interpolates.");
}
