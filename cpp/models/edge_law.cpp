// One boundary condition on one or more mesh regions, and `RegionRef`, the way every model record
// names a region: an index within its region kind or a raw mesh region name. The record checks
// nothing about consistency (coefficients, partners, vector sizes): the model validation does.
#include "core/interop.hpp"
#include "core/regions.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// Goes through Python's tuple builtin, so any iterable, such as a list read back from JSON,
// becomes a tuple with the same entries in the same order.
py::object tuple_of(py::handle items) {
    return core::builtin("tuple")(items);
}

// None passes through, so an unset vector or component list is written as null rather than an
// empty list. An empty list would read back as an empty tuple, which fixes_component treats as
// fixing no component.
py::object list_or_none(py::handle items) {
    return items.is_none() ? py::object(py::none()) : core::builtin("list")(items);
}

// Inverse of list_or_none, used by from_dict: null stays None and a JSON list becomes a tuple.
py::object tuple_or_none(py::handle items) {
    return items.is_none() ? py::object(py::none()) : tuple_of(items);
}

// A coefficient is stored as [real, imag] so that the dictionary form is plain JSON.
py::object pair_or_none(py::handle number) {
    if (number.is_none()) return py::none();
    // Any number with real and imag attributes works: 2.5 gives [2.5, 0.0], 3 gives [3, 0] and
    // (1+2j) gives [1.0, 2.0].
    return py::list(py::make_tuple(number.attr("real"), number.attr("imag")));
}

py::object complex_or_none(py::handle pair) {
    if (pair.is_none()) return py::none();
    // Only the first two entries are read, so [1.0, 2.0] gives (1+2j). A shorter sequence raises
    // from the indexing, and further entries are ignored.
    return core::builtin("complex")(pair[py::int_(0)], pair[py::int_(1)]);
}

// Registered as __post_init__. It normalises region through coerce_regions and turns component
// lists into tuples, leaving None (every component) as None. vector_value is not converted here;
// only from_dict makes it a tuple.
void post_init(py::object self) {
    self.attr("region") = core::coerce_regions(self.attr("region"), "region");
    for (const char* name : {"components", "tangential_components"}) {
        py::object value = self.attr(name);
        if (!value.is_none()) self.attr(name) = tuple_of(value);
    }
}

bool is_homogeneous(py::object self) {
    // The checks run in order and stop at the first that fails. An empty expression string is
    // falsy and so counts as no expression.
    if (core::truthy(self.attr("expression"))) return false;
    // Uses Python equality, so 0 and 0.0 both count as zero, while NaN or a null value read from
    // JSON does not.
    if (!core::py_equal(self.attr("value"), py::int_(0))) return false;
    py::object vector = self.attr("vector_value");
    // A missing vector counts as zero here, so value 0.0 with no expression is homogeneous. A
    // vector of (0.0, 0.0) also gives True, but (0.0, 1e-12) gives False.
    if (vector.is_none()) return true;
    for (py::handle entry : vector)
        if (core::truthy(entry)) return false;  // NaN is truthy: never taken for zero
    return true;
}

bool fixes_component(py::object self, py::object index) {
    py::object components = self.attr("components");
    // None means the condition fixes every component; otherwise only the listed indices count. For
    // example, components (0, 2) fixes index 2 but not index 1.
    return components.is_none() || core::contains(components, index);
}

bool fixes_tangential_component(py::object self, py::object index) {
    py::object components = self.attr("tangential_components");
    // The default is the opposite of fixes_component: None fixes no tangential part, so only
    // listed indices answer True.
    return !components.is_none() && core::contains(components, index);
}

py::object regions(py::object self) {
    return core::region_tuple(self.attr("region"));
}

// A pressure acts on a surface: a solid's boundary, and a shell's own faces, which are its
// material regions rather than its boundary edges.
bool shell_pressure(py::handle self, py::handle mesh_dim) {
    return core::py_equal(self.attr("bc_type"), core::global("EdgeLawType").attr("PRESSURE")) &&
           core::py_equal(mesh_dim, core::global("FemDimension").attr("SHELL"));
}

py::object resolved_kind(py::object self, py::object mesh_dim) {
    // An explicit region_kind always wins, even for a pressure on a shell. Only an unset kind
    // falls back to FACE or to the boundary kind of mesh_dim.
    py::object kind = self.attr("region_kind");
    if (!kind.is_none()) return kind;
    if (shell_pressure(self, mesh_dim)) return core::global("RegionKind").attr("FACE");
    return core::global("boundary_region_kind")(mesh_dim);
}

py::object resolve(py::object self, py::object region, py::object mesh_dim) {
    // The kind is resolved on every call through the bound resolved_kind, so the condition's own
    // regions and its periodic partner are named with the same kind.
    return core::global("region_name")(self.attr("resolved_kind")(mesh_dim), region);
}

py::list region_names(py::object self, py::object mesh_dim) {
    // The bound _resolve is fetched once. Names keep region order, and duplicate references give
    // duplicate names, since nothing is removed.
    py::object resolve_one = self.attr("_resolve");
    py::list names;
    for (py::handle region : self.attr("regions")()) names.append(resolve_one(region, mesh_dim));
    return names;
}

// The NGSolve region pattern of exactly these regions (each name escaped, joined with "|").
py::object region_name(py::object self, py::object mesh_dim) {
    // Built from region_names, so it follows the same kind resolution as the single names.
    return core::region_pattern(self.attr("region_names")(mesh_dim));
}

py::object periodic_partner_region_name(py::object self, py::object mesh_dim) {
    // The partner goes through the same _resolve and mesh_dim. On a SHELL model, a PRESSURE
    // condition without region_kind therefore names its partner as a face too.
    py::object partner = self.attr("periodic_partner_region");
    if (partner.is_none()) return py::none();
    return self.attr("_resolve")(partner, mesh_dim);
}

// Each value is turned into a JSON-ready form that from_dict reverses: enums as their values,
// coefficients as [real, imag] pairs, the table through its own to_dict, and vectors and component
// lists as lists.
py::dict to_dict(py::object self) {
    py::object region = self.attr("region");
    py::object kind = self.attr("region_kind");
    py::object table = self.attr("robin_coefficient_table");
    py::dict out;
    // bc_type must be an enum member here, since its value attribute is read; a plain string
    // stored in the field fails this lookup.
    out["bc_type"] = self.attr("bc_type").attr("value");
    out["name"] = self.attr("name");
    out["region"] = core::regions_for_dict(region);
    out["region_kind"] = kind.is_none() ? py::object(py::none()) : kind.attr("value");
    out["value"] = self.attr("value");
    out["expression"] = self.attr("expression");
    out["robin_coefficient"] = pair_or_none(self.attr("robin_coefficient"));
    out["robin_coefficient_table"] =
        table.is_none() ? py::object(py::none()) : table.attr("to_dict")();
    out["robin_coefficient_per_omega"] = pair_or_none(self.attr("robin_coefficient_per_omega"));
    out["vector_value"] = list_or_none(self.attr("vector_value"));
    out["periodic_partner_region"] = self.attr("periodic_partner_region");
    out["components"] = list_or_none(self.attr("components"));
    out["tangential_components"] = list_or_none(self.attr("tangential_components"));
    return out;
}

// Only an absent key takes the default; a stored null fails wherever the value is converted.
py::object from_dict(py::object cls, py::object data) {
    py::object EdgeLawType = core::global("EdgeLawType");
    py::object RegionKind = core::global("RegionKind");
    py::object get = data.attr("get");
    // get without a default returns None for an absent key, so these seven entries (and later
    // expression and the partner) are None when absent.
    py::object vector_value = get("vector_value");
    py::object coefficient = get("robin_coefficient");
    py::object table = get("robin_coefficient_table");
    py::object per_omega = get("robin_coefficient_per_omega");
    py::object kind = get("region_kind");
    py::object components = get("components");
    py::object tangential = get("tangential_components");

    py::dict kwargs;
    // An absent bc_type defaults to DIRICHLET's value, which is then turned back into a member by
    // calling the enum class.
    kwargs["bc_type"] = EdgeLawType(get("bc_type", EdgeLawType.attr("DIRICHLET").attr("value")));
    py::object name = get("name");
    // Unlike the other fields, a falsy name (absent, null or empty) becomes the empty string.
    kwargs["name"] = core::truthy(name) ? name : py::str("");
    kwargs["region"] = get("region", "");
    // An empty or null region_kind means unset, so the kind is chosen later by resolved_kind.
    kwargs["region_kind"] = core::truthy(kind) ? RegionKind(kind) : py::object(py::none());
    // A stored null value stays None, which is_homogeneous then treats as non-zero.
    kwargs["value"] = get("value", 0.0);
    kwargs["expression"] = get("expression");
    kwargs["robin_coefficient"] = complex_or_none(coefficient);
    // The nested table is rebuilt through LookupQuantity.from_dict, which makes new sample lists.
    kwargs["robin_coefficient_table"] =
        table.is_none() ? py::object(py::none())
                        : core::global("LookupQuantity").attr("from_dict")(table);
    kwargs["robin_coefficient_per_omega"] = complex_or_none(per_omega);
    kwargs["vector_value"] = tuple_or_none(vector_value);
    kwargs["periodic_partner_region"] = get("periodic_partner_region");
    kwargs["components"] = tuple_or_none(components);
    kwargs["tangential_components"] = tuple_or_none(tangential);
    return cls(**kwargs);
}

}  // namespace

// Publishes the enums, region helpers and LookupQuantity as module attributes; the functions above
// read them by name through core::global.
VANTLE_MODULE(edge_law, m) {
    m.doc() = "Boundary-condition record and region references.";
    py::object enums = py::module_::import("vantle.enums");
    py::object EdgeLawType = enums.attr("EdgeLawType");
    py::object RegionKind = enums.attr("RegionKind");
    py::object LookupQuantity =
        core::import_attr("vantle.models.lookup_quantity", "LookupQuantity");
    m.attr("EdgeLawType") = EdgeLawType;
    m.attr("RegionKind") = RegionKind;
    m.attr("FemDimension") = enums.attr("FemDimension");
    m.attr("DimensionLike") = enums.attr("DimensionLike");
    m.attr("boundary_region_kind") = enums.attr("boundary_region_kind");
    m.attr("region_name") = enums.attr("region_name");
    m.attr("LookupQuantity") = LookupQuantity;

    py::object Optional = core::import_attr("typing", "Optional");
    py::object Union = core::import_attr("typing", "Union");
    py::object int_t = core::builtin("int"), str_t = core::builtin("str");
    py::object float_t = core::builtin("float"), complex_t = core::builtin("complex");
    py::object tuple_t = core::builtin("tuple");
    py::object RegionRef = Union[py::make_tuple(int_t, str_t)];
    m.attr("RegionRef") = RegionRef;
    py::object Ellipsis = py::reinterpret_borrow<py::object>(Py_Ellipsis);
    // Ellipsis makes tuple[int, ...] a tuple of any length, used for both component fields.
    py::object index_tuple = Optional[tuple_t[py::make_tuple(int_t, Ellipsis)]];

    core::Record(m, "EdgeLaw",
                 "One boundary condition (Dirichlet, Neumann, Robin, periodic or a normal "
                 "pressure) applied to one or more mesh regions.")
        .field("bc_type", EdgeLawType.attr("DIRICHLET"), EdgeLawType)
        .field("region", py::str(""),
               Union[py::make_tuple(RegionRef, tuple_t[py::make_tuple(RegionRef, Ellipsis)])])
        .field("region_kind", py::none(), Optional[RegionKind])
        .field("value", py::float_(0.0), float_t)
        .field("expression", py::none(), Optional[str_t])
        .field("robin_coefficient", py::none(), Optional[complex_t])
        .field("robin_coefficient_table", py::none(), Optional[LookupQuantity])
        .field("robin_coefficient_per_omega", py::none(), Optional[complex_t])
        .field("vector_value", py::none(), Optional[tuple_t[py::make_tuple(float_t, Ellipsis)]])
        .field("periodic_partner_region", py::none(), Optional[RegionRef])
        .field("components", py::none(), index_tuple)
        .field("tangential_components", py::none(), index_tuple)
        .field("name", py::str(""), str_t)
        .attr("_SKIP_FIELDS", py::frozenset(py::make_tuple("vector_value", "robin_coefficient",
                                                           "robin_coefficient_table",
                                                           "robin_coefficient_per_omega")))
        .method("__post_init__", &post_init)
        .method("is_homogeneous", &is_homogeneous,
                py::doc("Whether the condition prescribes zero: no expression, a zero value and "
                        "no non-zero vector entry."))
        .method("fixes_component", &fixes_component, py::arg("index"),
                py::doc("Whether the condition applies to product-space component `index` "
                        "(every component when `components` is None)."))
        .method("fixes_tangential_component", &fixes_tangential_component, py::arg("index"),
                py::doc("Whether the condition fixes the tangential part of product-space "
                        "component `index`."))
        .method("regions", &regions, py::doc("The regions, always as a tuple."))
        .method("resolved_kind", &resolved_kind, py::arg("mesh_dim"),
                py::doc("`region_kind` if set, otherwise the model's boundary kind (for a "
                        "PRESSURE condition on a SHELL model: its faces, the surface the "
                        "pressure acts on)."))
        .method("_resolve", &resolve, py::arg("region"), py::arg("mesh_dim"),
                py::doc("The mesh region name of one region reference."))
        .method("region_names", &region_names, py::arg("mesh_dim"),
                py::doc("One mesh region name per region, in region order."))
        .method("region_name", &region_name, py::arg("mesh_dim"),
                py::doc("The mesh region pattern for every region: the names joined with '|'."))
        .method("periodic_partner_region_name", &periodic_partner_region_name, py::arg("mesh_dim"),
                py::doc("The partner region's name, resolved with the condition's own kind; "
                        "None when no partner is set."))
        .method("to_dict", &to_dict, py::doc("Convert to dictionary."))
        .classmethod("from_dict", &from_dict, py::arg("data"), py::doc("Create from dictionary."))
        .build();
}
