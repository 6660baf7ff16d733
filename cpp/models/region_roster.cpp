// The numbered regions of an imported shape: one record per solid, face, edge and point, and the
// roster that lists them (solids, faces, edges, points, each kind in index order) with the
// lookups a model author needs to pick a region by kind and index or by name.
#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// Holds the RegionKind class and the IndexedRegion class per module. The module init fills both
// before registering the functions below, and as_kind and roster_from_dict read them back.
struct State {
    py::object RegionKind, IndexedRegion;
};
State& state() {
    return core::module_state<State>();
}

// A RegionKind member from a member or its text value ("face").
py::object as_kind(py::handle kind) {
    // Calling the enum class returns a member unchanged and looks a text value up, so both forms
    // are accepted wherever a kind is taken.
    return state().RegionKind(kind);
}

// ---------------------------------------------------------------------------------------------
// IndexedRegion

py::dict region_to_dict(py::object self) {
    py::dict out;
    // kind is written as its value and centroid as a list, so the form is plain JSON; from_dict
    // turns both back.
    out["kind"] = self.attr("kind").attr("value");
    out["index"] = self.attr("index");
    out["name"] = self.attr("name");
    out["centroid"] = core::builtin("list")(self.attr("centroid"));
    out["measure"] = self.attr("measure");
    out["solid_index"] = self.attr("solid_index");
    out["source_name"] = self.attr("source_name");
    return out;
}

// The five described values are required; the owner and the former name may be absent.
py::object region_from_dict(py::object cls, py::object data) {
    py::object get = data.attr("get");
    py::dict kwargs;
    // Subscripting raises KeyError for an absent required key, while get gives None for the two
    // optional ones.
    kwargs["kind"] = as_kind(data["kind"]);
    kwargs["index"] = data["index"];
    kwargs["name"] = data["name"];
    // A centroid read back as a list becomes a tuple again; its length is not checked here.
    kwargs["centroid"] = core::builtin("tuple")(data["centroid"]);
    kwargs["measure"] = data["measure"];
    kwargs["solid_index"] = get("solid_index");
    kwargs["source_name"] = get("source_name");
    return cls(**kwargs);
}

// ---------------------------------------------------------------------------------------------
// RegionRoster

py::list regions_of(py::object self, py::object kind) {
    // The kind is converted once, then the whole roster is scanned. An unknown kind text fails in
    // the conversion, before any scan.
    py::object wanted = as_kind(kind);
    py::list out;
    for (py::handle region : self.attr("regions"))
        if (core::py_equal(region.attr("kind"), wanted)) out.append(region);
    return out;
}

py::object lookup(py::object self, py::object kind, py::object index) {
    py::object wanted = as_kind(kind);
    // The first region matching both kind and index wins. index uses Python equality, so 3 and 3.0
    // find the same region.
    for (py::handle region : self.attr("regions")) {
        if (core::py_equal(region.attr("kind"), wanted) &&
            core::py_equal(region.attr("index"), index))
            return py::reinterpret_borrow<py::object>(region);
    }
    // The message names the kind by its value, e.g. no face region with index 7 when the roster
    // has no such face.
    throw py::key_error(py::str("no {} region with index {!r}")
                            .format(wanted.attr("value"), index)
                            .cast<std::string>());
}

py::object by_name(py::object self, py::object name) {
    // Names are compared across every kind, and the first match in roster order is returned.
    for (py::handle region : self.attr("regions"))
        if (core::py_equal(region.attr("name"), name))
            return py::reinterpret_borrow<py::object>(region);
    throw py::key_error(py::str("no region named {!r}").format(name).cast<std::string>());
}

py::dict roster_to_dict(py::object self) {
    py::list regions;
    // Each region writes itself through its own to_dict, keeping roster order.
    for (py::handle region : self.attr("regions")) regions.append(region.attr("to_dict")());
    py::dict out;
    out["regions"] = regions;
    return out;
}

py::object roster_from_dict(py::object cls, py::object data) {
    // Entries are always built with the module's IndexedRegion, whatever class the roster is; an
    // absent regions key gives an empty roster.
    py::object from_dict = state().IndexedRegion.attr("from_dict");
    py::list regions;
    for (py::handle entry : data.attr("get")("regions", py::list())) regions.append(from_dict(entry));
    // The list is passed by keyword as the single regions field.
    return cls(py::arg("regions") = regions);
}

}  // namespace

VANTLE_MODULE(region_roster, m) {
    m.doc() = "Numbered regions of an imported shape.";
    auto& s = state();
    // RegionKind must be in the state before the records below are used, since as_kind reads it.
    s.RegionKind = core::import_attr("vantle.enums", "RegionKind");

    py::object Optional = core::import_attr("typing", "Optional");
    py::object int_t = core::builtin("int"), str_t = core::builtin("str");
    py::object float_t = core::builtin("float");

    // The built class is kept in the state, both as the item type of the roster's field and for
    // roster_from_dict.
    s.IndexedRegion =
        core::Record(m, "IndexedRegion",
                     "One numbered region of a shape: its kind, its index within the kind "
                     "(from 1), the region name written into the entity, its centroid and "
                     "measure (length, area or volume), the owning solid's index (None for a "
                     "free face and what lies only on free faces) and the entity's former name.")
            .field_required("kind", s.RegionKind)
            .field_required("index", int_t)
            .field_required("name", str_t)
            .field_required("centroid",
                            core::builtin("tuple")[py::make_tuple(float_t, float_t, float_t)])
            .field_required("measure", float_t)
            .field("solid_index", py::none(), Optional[int_t])
            .field("source_name", py::none(), Optional[str_t])
            .method("to_dict", &region_to_dict,
                    py::doc("The dictionary form: the kind's text value, the centroid as a list."))
            .classmethod("from_dict", &region_from_dict, py::arg("data"),
                         py::doc("A record of this class from its dictionary form; kind, index, "
                                 "name, centroid and measure are required."))
            .build();

    core::Record(m, "RegionRoster",
                 "Every numbered region of a shape: the solids, then the faces, the edges and "
                 "the points, each kind in index order.")
        .field_factory("regions", core::builtin("list"), core::builtin("list")[s.IndexedRegion])
        .method("regions_of", &regions_of, py::arg("kind"),
                py::doc("The regions of one kind (a RegionKind or its value), in roster order."))
        .method("lookup", &lookup, py::arg("kind"), py::arg("index"),
                py::doc("The region of that kind and index; KeyError when there is none."))
        .method("by_name", &by_name, py::arg("name"),
                py::doc("The region of that name ('f3'); KeyError when there is none."))
        .method("to_dict", &roster_to_dict,
                py::doc("The dictionary form: the regions' dictionary forms in roster order."))
        .classmethod("from_dict", &roster_from_dict, py::arg("data"),
                     py::doc("A roster of this class from its dictionary form."))
        .build();
}
