// The formulation of one model: its physics (by registered id), that physics' parameters, the
// texts of a custom formulation and the material regions it lives on. Nothing is checked here:
// an unknown id, foreign parameters or an empty domain are the model validation's to report.
#include "core/interop.hpp"
#include "core/regions.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// A domain as read from JSON text is a list; the record keeps a tuple.
void post_init(py::object self) {
    py::object domain = self.attr("domain");
    // None is kept because it means the whole mesh: domains then gives an empty tuple and
    // domain_name gives None.
    if (!domain.is_none()) self.attr("domain") = core::coerce_regions(domain, "domain");
}

py::object physics(py::object self) {
    // Looked up afresh on each access through physics_for, so a changed formulation_type is seen
    // at once.
    return core::global("physics_for")(self.attr("formulation_type"));
}

py::object domains(py::object self) {
    py::object domain = self.attr("domain");
    // An empty tuple stands for the whole mesh, so callers can iterate without a None check.
    if (domain.is_none()) return py::tuple();
    return core::region_tuple(domain);
}

py::object resolved_domain_kind(py::object self, py::object mesh_dim) {
    py::object kind = self.attr("domain_kind");
    // mesh_dim is only consulted when domain_kind is unset.
    if (!kind.is_none()) return kind;
    return core::global("material_region_kind")(mesh_dim);
}

py::list domain_names(py::object self, py::object mesh_dim) {
    // The kind is resolved once per call and used for every region. Names keep domain order,
    // duplicates included.
    py::object kind = self.attr("resolved_domain_kind")(mesh_dim);
    py::object region_name = core::global("region_name");
    py::list names;
    for (py::handle region : self.attr("domains")()) names.append(region_name(kind, region));
    return names;
}

// The NGSolve material pattern of exactly the domain's regions (each name escaped, joined with "|").
py::object domain_name(py::object self, py::object mesh_dim) {
    // Checked before domain_names, so the whole mesh yields None instead of a pattern built from
    // an empty name list.
    if (self.attr("domain").is_none()) return py::none();
    return core::region_pattern(self.attr("domain_names")(mesh_dim));
}

py::dict to_dict(py::object self) {
    py::object domain = self.attr("domain");
    py::object kind = self.attr("domain_kind");
    py::dict out;
    out["formulation_type"] = self.attr("formulation_type");
    // Only the parameters' fields are written, not their class. from_dict recovers the class from
    // formulation_type, so the two must stay consistent.
    out["parameters"] = self.attr("parameters").attr("to_dict")();
    out["custom_bilinear_form"] = self.attr("custom_bilinear_form");
    out["custom_linear_form"] = self.attr("custom_linear_form");
    // An unset domain is passed through as None, so the dictionary keeps null for the whole mesh.
    out["domain"] = domain.is_none() ? domain : core::regions_for_dict(domain);
    out["domain_kind"] = kind.is_none() ? py::object(py::none()) : kind.attr("value");
    return out;
}

// The parameters are always read with the stored physics' own class, so an unknown formulation
// type fails before anything else is read.
py::object from_dict(py::object cls, py::object data) {
    py::object get = data.attr("get");
    // An absent formulation_type falls back to the id of CUSTOM, the same default as the field's.
    py::object formulation_type = get("formulation_type", core::global("CUSTOM").attr("id"));
    py::object parameters_class =
        core::global("physics_for")(formulation_type).attr("parameters_class");
    py::object kind = get("domain_kind");
    py::dict kwargs;
    kwargs["formulation_type"] = formulation_type;
    // Absent parameters become an empty mapping, so the physics' parameter class fills in its own
    // defaults.
    kwargs["parameters"] = parameters_class.attr("from_dict")(get("parameters", py::dict()));
    kwargs["custom_bilinear_form"] = get("custom_bilinear_form");
    kwargs["custom_linear_form"] = get("custom_linear_form");
    // Stored as read; post_init turns a list into a tuple.
    kwargs["domain"] = get("domain");
    kwargs["domain_kind"] =
        core::truthy(kind) ? core::global("RegionKind")(kind) : py::object(py::none());
    return cls(**kwargs);
}

}  // namespace

// Publishes the physics registry, enums and region helpers that the functions above read through
// core::global. RegionRef comes from the edge_law module, so both records name regions the same
// way.
VANTLE_MODULE(physics_recipe, m) {
    m.doc() = "Formulation record of a model.";
    py::object enums = py::module_::import("vantle.enums");
    py::object RegionKind = enums.attr("RegionKind");
    py::object physics_pkg = py::module_::import("vantle.physics");
    py::object CUSTOM = physics_pkg.attr("CUSTOM");
    m.attr("CUSTOM") = CUSTOM;
    m.attr("Physics") = physics_pkg.attr("Physics");
    m.attr("physics_for") = physics_pkg.attr("physics_for");
    py::object RegionRef = core::import_attr("vantle.models.edge_law", "RegionRef");
    py::object recipe_settings = py::module_::import("vantle.models.recipe_settings");
    py::object RecipeSettings = recipe_settings.attr("RecipeSettings");

    py::object Optional = core::import_attr("typing", "Optional");
    py::object Union = core::import_attr("typing", "Union");
    py::object str_t = core::builtin("str");
    py::object Ellipsis = py::reinterpret_borrow<py::object>(Py_Ellipsis);
    m.attr("RegionRef") = RegionRef;
    m.attr("RegionKind") = RegionKind;
    m.attr("material_region_kind") = enums.attr("material_region_kind");
    m.attr("region_name") = enums.attr("region_name");
    m.attr("RecipeSettings") = RecipeSettings;
    m.attr("CustomParameters") = recipe_settings.attr("CustomParameters");
    m.attr("DimensionLike") = enums.attr("DimensionLike");

    // The default parameters are a CustomParameters record, matching the default formulation_type
    // of CUSTOM.
    core::Record(m, "PhysicsRecipe",
                 "The formulation of a model: its physics, the physical parameters, the custom "
                 "form texts and the material regions it is restricted to.")
        .field("formulation_type", CUSTOM.attr("id"), str_t)
        .field_factory("parameters", recipe_settings.attr("CustomParameters"), RecipeSettings)
        .field("custom_bilinear_form", py::none(), Optional[str_t])
        .field("custom_linear_form", py::none(), Optional[str_t])
        .field("domain", py::none(),
               Optional[Union[py::make_tuple(
                   RegionRef, core::builtin("tuple")[py::make_tuple(RegionRef, Ellipsis)])]])
        .field("domain_kind", py::none(), Optional[RegionKind])
        .method("__post_init__", &post_init)
        .property(
            "physics", &physics,
            "The registered physics of formulation_type; raises UnknownPhysicsError if none is.")
        .method("domains", &domains,
                py::doc("The domain's regions as a tuple; empty for the whole mesh (None)."))
        .method("resolved_domain_kind", &resolved_domain_kind, py::arg("mesh_dim"),
                py::doc("`domain_kind` if set, otherwise the model's material kind."))
        .method("domain_names", &domain_names, py::arg("mesh_dim"),
                py::doc("One mesh material name per domain region, in domain order."))
        .method("domain_name", &domain_name, py::arg("mesh_dim"),
                py::doc("The material pattern of the domain (names joined with '|'); None for "
                        "the whole mesh."))
        .method("to_dict", &to_dict, py::doc("Convert to dictionary."))
        .classmethod("from_dict", &from_dict, py::arg("data"), py::doc("Create from dictionary."))
        .build();
}
