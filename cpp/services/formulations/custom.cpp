// Weak forms written by the user: the texts custom_bilinear_form and custom_linear_form of the
// model's formulation, such as "grad(u)*grad(v)*dx" and "1*v*dx", plus the model's Neumann and
// Robin conditions.
//
// A text is evaluated only by the restricted evaluator, over a fixed namespace: the trial and test
// functions u and v, grad, the measures dx (the model's domain) and ds (the boundary), the
// coordinates x, y, z and the functions sin, cos, exp, sqrt. The evaluator takes no text
// constants, so a measure of one named region, dx("core") or ds("left"), is found in the syntax
// tree first and turned into a namespace entry whose region pattern matches exactly that name.
#include <optional>
#include <string>

#include "core/ngs.hpp"
#include "core/numbers.hpp"
#include "core/regions.hpp"
#include "services/formulations/builder_helpers.hpp"

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;
namespace forms = vantle::formulations;

namespace {

constexpr const char* kFunctions[] = {"sin", "cos", "exp", "sqrt"};

// ---------------------------------------------------------------------------------------------
// Namespace

struct Measures {
    int volume_codim, boundary_codim;  // 0 and 1, or 1 and 2 on a surface mesh in space
    py::object volume_kind, boundary_kind;  // the RegionKind values their regions are named as
};

Measures measures_of(py::handle mesh) {
    py::object enums = core::global("enums");
    py::object dimension = core::global("mesh_dimension")(mesh);
    py::object codim = enums.attr("region_codim");
    py::object volume = enums.attr("material_region_kind")(dimension);
    py::object boundary = enums.attr("boundary_region_kind")(dimension);
    return {codim(volume, dimension).cast<int>(), codim(boundary, dimension).cast<int>(),
            volume.attr("value"), boundary.attr("value")};
}

// The names of the mesh's regions at a codimension, each once.
py::set region_names(py::handle mesh, int codim) {
    static const char* queries[] = {"GetMaterials", "GetBoundaries", "GetBBoundaries",
                                    "GetBBBoundaries"};
    return py::set(mesh.attr(queries[codim])());
}

py::object symbol(int codim) {
    static const char* kinds[] = {"VOL", "BND", "BBND", "BBBND"};
    return ngs::attr("comp").attr("DifferentialSymbol")(ngs::attr(kinds[codim]));
}

py::dict base_namespace(py::handle model, py::handle fes, const Measures& measures) {
    py::dict ns;
    auto tnt = core::unpack(fes.attr("TnT")(), 2);
    py::object u = tnt[0], v = tnt[1];
    ns["u"] = u;
    ns["v"] = v;
    py::object space = py::reinterpret_borrow<py::object>(fes);
    ns["grad"] =
        py::cpp_function([space](py::object w) { return core::global("surface_grad")(space, w); },
                         py::name("grad"), py::arg("w"));
    ns["dx"] = core::global("domain_measure")(model, fes);
    ns["ds"] = symbol(measures.boundary_codim);
    for (const char* name : {"x", "y", "z"}) ns[name] = ngs::attr(name);
    for (const char* name : kFunctions) ns[name] = ngs::attr(name);
    return ns;
}

// The single text argument of a measure call, dx("core") or ds("left"), or None.
py::object region_argument(py::handle node) {
    py::object ast = core::global("ast");
    if (!core::is_instance(node, ast.attr("Call"))) return py::none();
    py::object func = node.attr("func");
    if (!core::is_instance(func, ast.attr("Name"))) return py::none();
    std::string id = func.attr("id").cast<std::string>();
    if (id != "dx" && id != "ds") return py::none();
    py::list args = node.attr("args");
    if (args.size() != 1 || core::truthy(node.attr("keywords"))) return py::none();
    if (!core::is_instance(args[0], ast.attr("Constant"))) return py::none();
    py::object value = args[0].attr("value");
    return PyUnicode_Check(value.ptr()) ? value : py::none();
}

// A region that a measure call names and the mesh does not have, with the kind it was looked up
// as and the names the mesh has of that kind.
struct MissingRegion {
    py::object name, kind;
    py::set available;
};

// The text to evaluate: measure calls of one named region become names of `ns`, each bound to
// that region's measure. Anything else is left for the evaluator to judge. NGSolve selects
// nothing for a name it does not have, so the first such name is kept in `missing`.
py::object with_region_measures(py::handle text, py::handle fes, const Measures& measures,
                                py::dict& ns, std::optional<MissingRegion>& missing) {
    py::object ast = core::global("ast");
    py::object tree = ast.attr("parse")(text, py::arg("mode") = "eval");
    py::object mesh = fes.attr("mesh");
    int count = 0;
    for (py::handle node : py::list(ast.attr("walk")(tree))) {
        py::object name = region_argument(node);
        if (name.is_none()) continue;
        bool volume = node.attr("func").attr("id").cast<std::string>() == "dx";
        int codim = volume ? measures.volume_codim : measures.boundary_codim;
        py::object pattern = core::region_pattern(py::make_tuple(name));
        py::set available = region_names(mesh, codim);
        if (!missing && !available.contains(name))
            missing = MissingRegion{name, volume ? measures.volume_kind : measures.boundary_kind,
                                    available};
        py::object region = ngs::region(mesh, codim, pattern);
        std::string key = "_region_measure_" + std::to_string(count++);
        py::object measure = symbol(codim)(py::arg("definedon") = region);
        ns[key.c_str()] = py::cpp_function([measure]() { return measure; }, py::name("measure"));
        node.attr("func") =
            ast.attr("Name")(py::arg("id") = key, py::arg("ctx") = ast.attr("Load")());
        node.attr("args") = py::list();
    }
    if (count == 0) return py::reinterpret_borrow<py::object>(text);
    return ast.attr("unparse")(tree);
}

// ---------------------------------------------------------------------------------------------
// Forms

struct FormKind {
    const char* field;  // the PhysicsRecipe field the text comes from
    const char* name;   // "bilinear" or "linear"
    bool needs_trial;
};
constexpr FormKind kBilinear{"custom_bilinear_form", "bilinear", true};
constexpr FormKind kLinear{"custom_linear_form", "linear", false};

// Cut by characters, not bytes: half a character would make the message unreadable to the host.
std::string shown(py::handle text) {
    return core::shown(text).cast<std::string>();
}

std::string not_a_form(const FormKind& kind, py::handle text, const std::string& reason) {
    return std::string(kind.field) + " " + shown(text) + " is not a " + kind.name +
           " form: " + reason;
}

// Why the evaluated text is not a form of this kind, or "" when it is one: a sum of integrals of
// scalar integrands, each with the test function v and, in a bilinear form only, with u.
std::string form_fault(const FormKind& kind, py::handle value) {
    if (!core::is_instance(value, ngs::attr("comp").attr("SumOfIntegrals")))
        return "it has no measure (dx or ds)";
    for (size_t i = 0, n = py::len(value); i < n; ++i) {
        py::object integral = value[py::int_(i)];
        py::object integrand = integral.attr("coef");
        if (integrand.attr("dim").cast<int>() != 1) return "its integrand is not scalar";
        py::object single = integrand * integral.attr("symbol");
        bool trial = py::len(single.attr("GetProxies")(py::arg("trial") = true)) > 0;
        bool test = py::len(single.attr("GetProxies")(py::arg("trial") = false)) > 0;
        if (kind.needs_trial && !(trial && test))
            return "every term needs the trial function u and the test function v";
        if (!kind.needs_trial && (trial || !test))
            return "every term needs the test function v and no trial function u";
    }
    return {};
}

// The degree of an expression in the trial function u and the test function v; none when it is
// not of one degree in them: a function of u or v (sin(u)), a quotient by or a power of them, a
// sum of terms of different degrees ((u*v + v)*dx). NGSolve would take such an integrand as a
// form all the same and assemble something else. The tree is one the evaluator has accepted,
// so it holds only names, numbers, the four operations, powers, signs and calls.
struct Degree {
    int u = 0, v = 0;
    bool operator==(const Degree&) const = default;
};

std::optional<Degree> degree(py::handle node) {
    py::object ast = core::global("ast");
    auto is = [&](py::handle obj, const char* cls) {
        return core::is_instance(obj, ast.attr(cls));
    };
    const Degree constant;
    if (is(node, "Constant")) return constant;
    if (is(node, "Name")) {
        std::string id = node.attr("id").cast<std::string>();
        return Degree{id == "u" ? 1 : 0, id == "v" ? 1 : 0};
    }
    if (is(node, "UnaryOp")) return degree(node.attr("operand"));
    if (is(node, "BinOp")) {
        auto left = degree(node.attr("left"));
        auto right = degree(node.attr("right"));
        if (!left || !right) return std::nullopt;
        py::object op = node.attr("op");
        if (is(op, "Mult")) return Degree{left->u + right->u, left->v + right->v};
        if (is(op, "Add") || is(op, "Sub")) return *left == *right ? left : std::nullopt;
        if (is(op, "Div")) return *right == constant ? left : std::nullopt;
        return *left == constant && *right == constant ? left : std::nullopt;
    }
    if (is(node, "Call")) {
        // grad is linear; every other call (a function, a measure) takes no u or v.
        py::list args = node.attr("args");
        py::object func = node.attr("func");
        if (is(func, "Name") && core::py_equal(func.attr("id"), py::str("grad")) &&
            args.size() == 1)
            return degree(args[0]);
        for (py::handle arg : args) {
            auto d = degree(arg);
            if (!d || !(*d == constant)) return std::nullopt;
        }
        return constant;
    }
    return std::nullopt;
}

// Why the evaluated text is not linear in the functions its kind of form is linear in, or "".
std::string linearity_fault(const FormKind& kind, py::handle expression) {
    py::object tree = core::global("ast").attr("parse")(expression, py::arg("mode") = "eval");
    auto found = degree(tree.attr("body"));
    Degree expected{kind.needs_trial ? 1 : 0, 1};
    if (found && *found == expected) return {};
    return kind.needs_trial ? "it is not linear in the trial function u and the test function v"
                            : "it is not linear in the test function v";
}

// Runs `body`; whatever goes wrong in it (the parser, the evaluator, NGSolve's algebra) is
// reported as a ValueError naming the text, raised from the original error.
template <class Body>
py::object naming_the_text(const FormKind& kind, py::handle text, Body&& body) {
    try {
        return body();
    } catch (...) {
        py::error_already_set err = core::current_python_error();
        if (!core::is_exception(err)) throw err;
        // The first line says what is wrong; NGSolve goes on to list its overloads.
        std::string reason = py::str(err.value()).cast<std::string>();
        reason = reason.substr(0, reason.find('\n'));
        if (reason.empty()) reason = py::type::of(err.value()).attr("__name__").cast<std::string>();
        py::raise_from(err, PyExc_ValueError, not_a_form(kind, text, reason).c_str());
        throw py::error_already_set();
    }
}

// Evaluates the model's text of this kind and adds it to `form`.
void add_user_form(py::handle model, py::handle fes, const FormKind& kind, py::object& form) {
    py::object text = model.attr("formulation").attr(kind.field);
    if (!core::truthy(text))
        throw py::value_error(std::string("CUSTOM formulation requires ") + kind.field);
    py::object expression;
    py::dict ns;
    std::optional<MissingRegion> missing;
    naming_the_text(kind, text, [&] {
        Measures measures = measures_of(fes.attr("mesh"));
        ns = base_namespace(model, fes, measures);
        expression = with_region_measures(text, fes, measures, ns, missing);
        return py::none();
    });
    if (missing) {
        py::object message =
            py::str("{} {} names the {} region {!r}, which the mesh does not have; its {} "
                    "regions: {!r}")
                .format(kind.field, shown(text), missing->kind, missing->name, missing->kind,
                        core::builtin("sorted")(missing->available));
        core::raise(PyExc_ValueError, message);
    }
    py::object value =
        naming_the_text(kind, text, [&] { return core::global("safe_eval")(expression, ns); });
    std::string fault = form_fault(kind, value);
    if (fault.empty()) fault = linearity_fault(kind, expression);
    if (!fault.empty()) throw py::value_error(not_a_form(kind, text, fault));
    naming_the_text(kind, text, [&] {
        form += value;
        return py::none();
    });
}

py::object build_forms(py::object model, py::object fes, py::object bc_service) {
    forms::parameters_of(model, core::global("CustomParameters"), "CUSTOM");
    py::object a = ngs::BilinearForm(fes);
    py::object lf = ngs::LinearForm(fes);
    add_user_form(model, fes, kBilinear, a);
    add_user_form(model, fes, kLinear, lf);

    auto tnt = core::unpack(fes.attr("TnT")(), 2);
    py::object u = tnt[0], v = tnt[1];
    bool vector_valued = u.attr("dim").cast<int>() != 1;
    forms::add_neumann_terms(model, fes, v, lf, bc_service);
    forms::add_robin_terms(model, fes, u, v, a, lf, bc_service,
                           core::global("EdgeLawType").attr("ROBIN"), vector_valued);
    core::global("add_static_tabular_robin_terms")(model, fes, u, v, a, ngs::InnerProduct(u, v));
    return core::global("AssembledForms")(py::arg("bilinear_form") = a,
                                          py::arg("linear_form") = lf);
}

}  // namespace

VANTLE_MODULE(custom, m) {
    m.doc() =
        "Weak forms of the CUSTOM formulation: the model's custom_bilinear_form and "
        "custom_linear_form texts, evaluated by the restricted evaluator over u, v, grad, dx, ds, "
        "x, y, z, sin, cos, exp and sqrt.";
    m.attr("ast") = py::module_::import("ast");
    m.attr("ngsolve") = ngs::module();
    m.attr("enums") = py::module_::import("vantle.enums");
    core::from_import(m, "vantle.enums", {"EdgeLawType"});
    core::from_import(m, "vantle.models.sim_deck", {"SimDeck"});
    core::from_import(m, "vantle.models.recipe_settings", {"CustomParameters"});
    core::from_import(m, "vantle.services.edge_law_desk", {"EdgeLawDeskProtocol"});
    core::from_import(m, "vantle.services.formula_reader", {"safe_eval"});
    core::from_import(m, "vantle.services.grid_factory", {"mesh_dimension"});
    core::from_import(m, "vantle.services.operator_sets", {"AssembledForms"});
    core::from_import(m, "vantle.services.formulations.common",
                      {"add_static_tabular_robin_terms", "domain_measure", "surface_grad"});
    core::from_import(m, "vantle.services.formulations.registry", {"FormulationBuildSpec"});

    m.def("build_forms", &build_forms, py::arg("model"), py::arg("fes"), py::arg("bc_service"),
          "Static forms: the evaluated custom_bilinear_form with the fixed and tabulated Robin "
          "terms; the evaluated custom_linear_form with the Neumann and Robin loads. A text that "
          "is not a form raises ValueError naming it.");
    m.attr("BUILD_SPEC") = m.attr("FormulationBuildSpec")(py::arg("build") = m.attr("build_forms"));
}
