// Equation builder: a model's unassembled weak forms, from the builders that the formulation
// registry holds for its formulation type, with the Dirichlet lift of its prescribed values.
//
// The builder knows no formulation. Its own decisions are the lift rule, the same for static and
// sweep forms, and the failure handling: a failed build is one ERROR line and None, while a
// failing registry lookup reaches the caller. A model holding a value that NGSolve cannot
// multiply (a None load, a NaN modulus) is such a failed build, refused before any builder runs.
// The names bound at load (the registry function, the desk class, the validation service, the
// enumerations, the logger) are looked up on this module at call time, as a module's globals
// would be.
#include "core/interop.hpp"
#include "core/turn.hpp"
#include "services/value_guard.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

struct State {
    py::object replace;
    // The model whose forms were last built on each function space, for the solve services to say
    // which of its expressions gives values that are not finite: id(fes) to (a weak reference to
    // fes, the model). NGSolve's spaces are no dictionary keys (they compare without a hash).
    py::dict built_on;
};
State& state() {
    return core::module_state<State>();
}

bool is_member(py::handle value, const char* enumeration, const char* member) {
    return core::py_equal(value, core::global(enumeration).attr(member));
}

py::object formulation_type(py::handle model) {
    return model.attr("formulation").attr("formulation_type");
}

// ---------------------------------------------------------------------------------------------
// Dirichlet lift

py::object with_dirichlet_lift(py::object model, py::object fes, py::object forms) {
    py::object laws = model.attr("edge_laws");
    if (is_member(model.attr("function_space").attr("space_type"), "FunctionSpaceType", "PRODUCT")) {
        // A product space has no single lift; only homogeneous values can be imposed there.
        for (py::handle law : laws) {
            if (!is_member(law.attr("bc_type"), "EdgeLawType", "DIRICHLET")) continue;
            if (!core::truthy(law.attr("is_homogeneous")()))
                throw py::value_error(
                    "Non-zero Dirichlet values are not supported on a PRODUCT function space");
        }
        return forms;
    }
    // Always the desk class's own lift: an injected desk only shapes the boundary terms.
    py::object lift = core::global("EdgeLawDesk").attr("dirichlet_lift")(laws, fes);
    return state().replace(forms, py::arg("dirichlet_lift") = lift);
}

// ---------------------------------------------------------------------------------------------
// Builds

// Spaces that are gone are forgotten with their models here. A space that cannot be referred to
// weakly (a stand-in of a test) is not remembered: only the words of a failed solve depend on it.
void remember_model(py::handle fes, py::handle model) {
    py::dict& built_on = state().built_on;
    for (auto [key, entry] : py::dict(built_on))
        if (entry[py::int_(0)]().is_none()) PyDict_DelItem(built_on.ptr(), key.ptr());
    py::object ref;
    try {
        ref = core::import_attr("weakref", "ref")(fes);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_TypeError)) throw;
        return;
    }
    built_on[core::builtin("id")(fes)] = py::make_tuple(ref, model);
}

// The model last remembered for `fes`, or None.
py::object model_built_on(py::handle fes) {
    py::object entry = state().built_on.attr("get")(core::builtin("id")(fes));
    if (entry.is_none() || !entry[py::int_(0)]().is(fes)) return py::none();
    return entry[py::int_(1)];
}

struct Kind {
    const char* builder;      // field of the FormulationBuildSpec
    const char* unsupported;  // ERROR line without a builder
    const char* failed;       // ERROR line of a failed build
};
constexpr Kind kStatic{"build", "Unsupported formulation type: %s",
                       "Error building forms for %s: %s"};
constexpr Kind kSweep{"build_sweep", "Unsupported formulation type for harmonic sweep: %s",
                      "Error building harmonic sweep forms for %s: %s"};

py::object build(const Kind& kind, py::object model, py::object fes, py::object bc_service) {
    if (bc_service.is_none()) bc_service = core::global("EdgeLawDesk")();
    // Outside the guard: a registry that cannot answer is the caller's problem, not a failed build.
    py::object type = formulation_type(model);
    py::object spec = core::global("build_spec_for")(type);
    // A static build calls `build` without testing it; only the sweep treats None as unsupported.
    bool sweep = &kind == &kSweep;
    if (spec.is_none() || (sweep && spec.attr(kind.builder).is_none())) {
        core::global("logger").attr("error")(kind.unsupported, type);
        return py::none();
    }
    return core::guarded(
        [&]() -> py::object {
            vantle::services::refuse_unmultipliable_values(model);
            py::object forms = spec.attr(kind.builder)(model, fes, bc_service);
            if (forms.is_none()) return forms;
            forms = core::global("_with_dirichlet_lift")(model, fes, forms);
            remember_model(fes, model);
            return forms;
        },
        [&](const py::error_already_set& err) {
            core::log_exception(core::global("logger"), kind.failed, err,
                                py::make_tuple(formulation_type(model), err.value()));
        });
}

// Where the expressions of the model whose forms were last built on `fes` are not finite
// (services/value_guard.hpp); none when no model is known for it.
py::list expression_faults(py::object fes) {
    py::object model = model_built_on(fes);
    if (model.is_none()) return py::list();
    return vantle::services::expression_faults(model, fes.attr("mesh"));
}

py::object build_forms(py::object /*self*/, py::object model, py::object fes,
                       py::object bc_service) {
    return build(kStatic, std::move(model), std::move(fes), std::move(bc_service));
}

py::object build_harmonic_sweep_forms(py::object /*self*/, py::object model, py::object fes,
                                      py::object bc_service) {
    return build(kSweep, std::move(model), std::move(fes), std::move(bc_service));
}

}  // namespace

VANTLE_MODULE(equation_builder, m) {
    m.doc() = "Equation builder: a model's unassembled forms with the Dirichlet lift.";
    auto& s = state();

    m.attr("ngs") = py::module_::import("ngsolve");
    core::from_import(m, "vantle.enums", {"EdgeLawType", "FunctionSpaceType"});
    m.attr("SimDeck") = core::import_attr("vantle.models.sim_deck", "SimDeck");
    core::from_import(m, "vantle.services.edge_law_desk", {"EdgeLawDesk", "EdgeLawDeskProtocol"});
    py::object operator_sets = py::module_::import("vantle.services.operator_sets");
    py::object AssembledForms = operator_sets.attr("AssembledForms");
    py::object FrequencySweepForms = operator_sets.attr("FrequencySweepForms");
    m.attr("AssembledForms") = AssembledForms;
    m.attr("FrequencySweepForms") = FrequencySweepForms;
    m.attr("build_spec_for") = core::import_attr("vantle.services.formulations", "build_spec_for");
    m.attr("DeckAuditor") = core::import_attr("vantle.services.deck_auditor", "DeckAuditor");
    s.replace = core::import_attr("dataclasses", "replace");

    m.attr("logger") = core::get_logger("vantle.services.equation_builder");
    m.attr("_Forms") = core::import_attr("typing", "TypeVar")("_Forms", AssembledForms,
                                                              FrequencySweepForms);

    m.def("_with_dirichlet_lift", &with_dirichlet_lift, py::arg("model"), py::arg("fes"),
          py::arg("forms"),
          "The forms record with the Dirichlet lift of the model's DIRICHLET laws (a new record "
          "of the same type), or the record itself on a PRODUCT space, where only homogeneous "
          "Dirichlet values are allowed (ValueError otherwise).");

    m.def("_expression_faults", &expression_faults, py::arg("fes"),
          "Texts naming each region on which an expression of the model whose forms were last "
          "built on fes is NaN or infinite; empty when there is none or no model is known.");

    core::make_protocol(m, "EquationBuilderProtocol", {"build_forms(model, fes, bc_service=None)",
                         "build_harmonic_sweep_forms(model, fes, bc_service=None)"},
                        "Structural interface of an equation builder: build_forms(model, fes, "
                        "bc_service=None) and build_harmonic_sweep_forms(model, fes, "
                        "bc_service=None).");

    core::Class(m, "EquationBuilder",
                "Builds a model's unassembled forms through the formulation registry and adds "
                "the Dirichlet lift. Stateless; failures are logged and give None.")
        .method("build_forms", core::in_turn_of<&build_forms>, py::arg("model"), py::arg("fes"),
                py::arg("bc_service") = py::none(),
                py::doc("The static forms of the model's formulation on fes, with the Dirichlet "
                        "lift, as an AssembledForms; None when the build fails (logged). "
                        "bc_service (default a new EdgeLawDesk) gives the Neumann and Robin "
                        "terms."))
        .method("build_harmonic_sweep_forms", core::in_turn_of<&build_harmonic_sweep_forms>, py::arg("model"),
                py::arg("fes"), py::arg("bc_service") = py::none(),
                py::doc("The frequency-independent forms of a harmonic problem, with the "
                        "Dirichlet lift, as a FrequencySweepForms; None when the formulation has "
                        "none or the build fails (logged)."))
        .build();
}
