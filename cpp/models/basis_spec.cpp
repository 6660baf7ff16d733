// Settings of the finite-element space of a model. The Dirichlet lists are derived data (the
// model validation rewrites them from the boundary conditions); the function-space service
// builds the NGSolve space from the record.
#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// The four Dirichlet name lists, in the order to_dict writes them and from_dict reads them; both
// loops walk this array, so a list added here is stored and read with no other change.
constexpr const char* DIRICHLET_LISTS[] = {"dirichlet_boundaries", "dirichlet_bboundaries",
                                           "dirichlet_bbboundaries", "dirichlet_tangential"};

bool is_product(py::handle self) {
    // FunctionSpaceType is looked up by name at call time, so it must be set on the module before
    // any record method runs.
    return core::py_equal(self.attr("space_type"),
                          core::global("FunctionSpaceType").attr("PRODUCT"));
}

py::object field_order(py::object self) {
    py::object components = self.attr("components");
    // A PRODUCT space with no components falls back to its own order; with components of order 3
    // and 1 the result is 3.
    if (is_product(self) && core::truthy(components)) return components[py::int_(0)].attr("order");
    return self.attr("order");
}

// A new record of the same class with one field replaced; every other field is the same object.
py::object copy_with(py::handle record, const char* name, py::handle value) {
    py::dict kwargs;
    // Each field keeps its current object, so the copy shares lists with the original; only the
    // named key is then replaced.
    for (auto& [field, current] : core::record_items(record)) kwargs[py::str(field)] = current;
    kwargs[name] = value;
    // Called through the record's own type, so a subclass stays a subclass.
    return py::type::of(record)(**kwargs);
}

py::object with_order(py::object self, py::object order) {
    // Only a PRODUCT space recurses: each component is copied at the new order, while the outer
    // record's own order is left unchanged, since a PRODUCT space does not use it.
    if (!is_product(self)) return copy_with(self, "order", order);
    py::list components;
    for (py::handle c : self.attr("components")) components.append(copy_with(c, "order", order));
    return copy_with(self, "components", components);
}

py::dict to_dict(py::object self) {
    py::object list = core::builtin("list");
    py::dict out;
    // The enum is stored as its value; from_dict turns it back with FunctionSpaceType(value).
    out["space_type"] = self.attr("space_type").attr("value");
    out["order"] = self.attr("order");
    out["is_complex"] = self.attr("is_complex");
    // Each list is passed through list(), so the dictionary does not share a list with the record.
    for (const char* key : DIRICHLET_LISTS) out[key] = list(self.attr(key));
    py::list components;
    // Components write themselves with their own to_dict, so nesting goes to any depth.
    for (py::handle c : self.attr("components")) components.append(c.attr("to_dict")());
    out["components"] = components;
    return out;
}

// A missing or null list becomes an empty one; components are read by the same class, to any
// depth.
py::object from_dict(py::object cls, py::object data) {
    py::object get = data.attr("get");
    py::object list = core::builtin("list");
    py::object FunctionSpaceType = core::global("FunctionSpaceType");
    py::dict kwargs;
    py::object h1_value = FunctionSpaceType.attr("H1").attr("value");
    // An absent space type becomes H1's value before conversion, matching the field default.
    kwargs["space_type"] = FunctionSpaceType(get("space_type", h1_value));
    kwargs["order"] = get("order", 2);
    kwargs["is_complex"] = get("is_complex", false);
    for (const char* key : DIRICHLET_LISTS) {
        py::object value = get(key);
        // A falsy value, whether None, absent or empty, gives a fresh empty list; anything else is
        // copied with list().
        kwargs[key] = core::truthy(value) ? list(value) : py::list();
    }
    py::list components;
    py::object stored = get("components");
    if (core::truthy(stored)) {
        // Read through cls, so a subclass's from_dict also reads the components.
        py::object read = cls.attr("from_dict");
        for (py::handle item : stored) components.append(read(item));
    }
    kwargs["components"] = components;
    return cls(**kwargs);
}

}  // namespace

VANTLE_MODULE(basis_spec, m) {
    m.doc() = "Function-space settings of a model.";
    py::object FunctionSpaceType = core::import_attr("vantle.enums", "FunctionSpaceType");
    // Exposed under this name for is_product and from_dict, which fetch it as a module global.
    m.attr("FunctionSpaceType") = FunctionSpaceType;
    py::object list = core::builtin("list");
    // The annotation list[str] for the boundary-name fields.
    py::object names = list[core::builtin("str")];

    // Components are annotated by the string name, since the class does not exist until build()
    // runs.
    core::Record(m, "BasisSpec",
                 "Configuration for the FESpace used to discretize a SimDeck.\n\n"
                 "A PRODUCT space is the product of `components` in order, each with its own "
                 "order and Dirichlet lists; its own order and lists are not used, and its "
                 "`is_complex` applies to every component.")
        .field("space_type", FunctionSpaceType.attr("H1"), FunctionSpaceType)
        .field("order", py::int_(2), core::builtin("int"))
        .field("is_complex", py::bool_(false), core::builtin("bool"))
        .field_factory("dirichlet_boundaries", list, names)
        .field_factory("dirichlet_bboundaries", list, names)
        .field_factory("dirichlet_bbboundaries", list, names)
        .field_factory("dirichlet_tangential", list, names)
        .field_factory("components", list, list[py::str("BasisSpec")])
        .property("field_order", &field_order,
                  "The polynomial order of the fields: a PRODUCT space's first component's, "
                  "else order.")
        .method("with_order", &with_order, py::arg("order"),
                py::doc("A copy at `order`: every component of a PRODUCT space."))
        .method("to_dict", &to_dict,
                py::doc("The dictionary form: the space type's value, new lists, components "
                        "nested."))
        .classmethod("from_dict", &from_dict, py::arg("data"),
                     py::doc("A record of this class from its dictionary form; absent keys take "
                             "the defaults, unknown keys are ignored."))
        .build();
}
