// What the model desks share: the checks of the values and regions they are given, the setters
// themselves and the call of the base builder's constructor. Every desk module includes
// it; the base builder is its own module.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/derived.hpp"
#include "core/interop.hpp"
#include "core/numbers.hpp"

namespace vantle::facades {

namespace py = pybind11;

// Every value a desk is given is checked where it is given, with one helper per question below,
// so that each desk refuses the same value with the same message and a model the desk holds is
// one the validation accepts. A refused call changes nothing. NumPy's scalars are taken as the
// host's numbers and stored as such (NGSolve refuses an np.int64 order); its truth values stay
// truth values, never numbers.

// A finite real number, stored as the host's: TypeError "<what> must be a real number, got <value>"
// for anything else (a truth value, a complex number, a text), ValueError "<what> must be a finite
// number, got <value>" for NaN, an infinity or an int no float holds.
inline py::object finite_real(py::handle value, const char* what) {
    core::require_real(value, what);
    if (!core::is_finite_real(value))
        core::raise(PyExc_ValueError,
                    py::str(std::string(what) + " must be a finite number, got ") +
                        core::shown(value));
    return core::host_number(value);
}

// A finite real number > 0: "<what> must be > 0, got <value>" for a value <= 0 (-0.0 included).
inline py::object require_positive(py::handle value, const char* what) {
    py::object number = finite_real(value, what);
    if (number <= py::int_(0))
        core::raise(PyExc_ValueError,
                    py::str(std::string(what) + " must be > 0, got ") + py::str(number));
    return number;
}

// A polynomial order, stored as an int: "<what> must be >= <minimum>, got <value>" below the
// minimum, "<what> must be at most 20 (function spaces are built for orders 0 to 20), got <value>"
// above the builder's range, then "<what> must be a whole number, got <value>" for a fraction
// (NGSolve would cut 2.5 to 2 without a word); an integral float such as 2.0 is the order 2.
inline py::object whole_number_at_least(py::handle value, py::handle minimum, const char* what) {
    core::require_real(value, what);
    if (value < minimum)
        core::raise(PyExc_ValueError, py::str(std::string(what) + " must be >= ") +
                                          py::str(minimum) + py::str(", got ") + py::str(value));
    if (value > py::int_(core::kMaxSpaceOrder))
        core::raise(PyExc_ValueError,
                    py::str("{} must be at most {} (function spaces are built for orders 0 to {}), "
                            "got {}")
                        .format(what, core::kMaxSpaceOrder, core::kMaxSpaceOrder,
                                core::shown(value)));
    py::object number = core::host_number(value);
    if (core::is_integer(number)) return number;
    if (!PyFloat_Check(number.ptr()) || !core::truthy(number.attr("is_integer")()))
        core::raise(PyExc_ValueError, py::str(std::string(what) + " must be a whole number, got ") +
                                          core::shown(value));
    return core::builtin("int")(number);
}

// A load a form multiplies: a finite number, real unless `complex_ok`, with the messages of the
// model validation after the argument's name (TypeError for what is no number at all, None or a
// text included; ValueError for NaN, an infinity or a complex number on a real space).
inline py::object load(py::handle value, const char* what, bool complex_ok = false) {
    py::object problem = core::number_problem(value, complex_ok);
    if (!problem.is_none()) {
        bool no_number = core::number_fault(value, complex_ok) == core::NumberFault::not_a_number;
        core::raise(no_number ? PyExc_TypeError : PyExc_ValueError, py::str(what) + problem);
    }
    return core::host_number(value);
}

// A vector argument's refusal: "<what> must be a sequence of numbers, got <value>".
[[noreturn]] inline void refuse_vector(py::handle items, const char* what) {
    core::raise(PyExc_TypeError,
                py::str(std::string(what) + " must be a sequence of numbers, got ") +
                    core::shown(items));
}

// A number given as text (str, bytes or bytearray), which every desk refuses.
inline bool is_text(py::handle value) {
    PyObject* p = value.ptr();
    return PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p);
}

// A collection whose items would read as characters or bytes, never as the numbers of a vector.
inline bool reads_as_characters(py::handle value) {
    return is_text(value) || PyMemoryView_Check(value.ptr());
}

// The items of a vector as a tuple of finite floats: each converted as float() converts it, never
// from a truth value, a complex number or a text (a number given as text is refused as it is by
// every scalar setter: "<what> must hold real numbers, got '1.5'").
inline py::tuple finite_floats(const std::vector<py::object>& items, const char* what) {
    py::tuple out(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        if (is_text(items[i])) core::refuse_item(PyExc_TypeError, items[i], what);
        py::object item = core::float_item(items[i], what);
        if (!core::is_finite_real(item))
            core::raise(PyExc_ValueError,
                        py::str(std::string(what) + " must hold finite numbers, got ") +
                            core::shown(items[i]));
        out[i] = item;
    }
    return out;
}

// How many items an iterator that `core::unpack` refused gave it, from the refusal: "not enough
// values to unpack (expected <count>, got <n>)" for too few, "too many values to unpack" ("more
// than <count>").
inline py::str seen_items(const std::string& refusal, long count) {
    auto at = refusal.find(", got ");
    if (at != std::string::npos && refusal.back() == ')')
        return py::str(refusal.substr(at + 6, refusal.size() - at - 7));
    return py::str("more than {}").format(count);
}

// A vector argument of `count` components in a model of `dimension`, as finite floats. A text,
// bytes or a value that is no collection (a lone number where a vector belongs) is refused naming
// the argument, as is a collection of another length; anything else is unpacked as the host
// unpacks, one item past the count at most (an endless iterator is refused, not read), with the
// host's unpacking errors put in the argument's words.
inline py::tuple vector_of(py::handle items, long count, py::handle dimension, const char* what) {
    if (reads_as_characters(items) || !py::isinstance<py::iterable>(items))
        refuse_vector(items, what);
    auto wrong_count = [&](py::object got) {
        core::raise(PyExc_ValueError,
                    py::str("{} needs {} components in a {} model, got {}")
                        .format(what, count, py::getattr(dimension, "value", dimension), got));
    };
    std::optional<size_t> length;
    try {
        if (py::hasattr(items, "__len__")) length = py::len(items);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_TypeError)) throw;  // a 0-d array: no length, no items
        refuse_vector(items, what);
    }
    if (length && static_cast<long>(*length) != count) wrong_count(py::int_(*length));
    std::vector<py::object> unpacked;
    try {
        unpacked = core::unpack(items, static_cast<size_t>(count));
    } catch (py::value_error& err) {
        // Too few or too many items: a sized collection was counted above, so this is an
        // iterator, whose items are gone; say how many it gave ("more than 3" when it had more).
        wrong_count(length ? core::shown(items) : py::object(seen_items(err.what(), count)));
    } catch (py::type_error&) {
        refuse_vector(items, what);  // nothing to iterate
    } catch (py::error_already_set& err) {
        if (err.matches(PyExc_TypeError)) refuse_vector(items, what);  // iter() refused
        throw;
    }
    return finite_floats(unpacked, what);
}

// A product of a given value with the desk's (a weight, density times a velocity) that a float
// holds: ValueError "<what> must keep <product> a finite float, got <value>" otherwise, instead
// of a message about an inf the caller never gave.
inline void require_finite_product(py::handle products, py::handle value, const char* what,
                                   const char* product) {
    for (py::handle item : products)
        if (!core::is_finite_real(item))
            core::raise(PyExc_ValueError, py::str("{} must keep {} a finite float, got {}")
                                              .format(what, product, core::shown(value)));
}

// A choice of a component: a value that tests false leaves it free, as before; one that tests
// true must say so (True, NumPy's True or 1), since "no" or 2 would test true as well. A value
// with no truth of its own (an array of several items) is refused with the same message.
inline bool flag(py::handle value, const char* what) {
    auto refuse = [&] {
        core::raise(PyExc_TypeError, py::str(std::string(what) + " must be True or False, got ") +
                                         core::shown(value));
    };
    bool set = false;
    try {
        set = core::truthy(value);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        refuse();
    }
    if (!set) return false;
    bool one = core::is_number(value) && core::py_equal(value, py::int_(1));
    if (!core::is_truth_value(value) && !one) refuse();
    return true;
}

// A region kind argument: None, a RegionKind or its value (stored as the member).
inline py::object region_kind(py::handle kind) {
    if (kind.is_none()) return py::none();
    const py::object& RegionKind = VANTLE_CACHED(core::import_attr("vantle.enums", "RegionKind"));
    if (core::is_instance(kind, RegionKind)) return py::reinterpret_borrow<py::object>(kind);
    if (PyUnicode_Check(kind.ptr())) {
        try {
            return RegionKind(kind);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_ValueError)) throw;
        }
        core::raise(PyExc_ValueError, py::str("region_kind must be a RegionKind, got ") +
                                          core::shown(kind));
    }
    core::raise(PyExc_TypeError,
                py::str("region_kind must be a RegionKind, got ") + core::shown(kind));
}

// A region argument: an index within its kind (an int >= 1; NumPy's taken as the host's) or a
// mesh region name, or a collection of them, stored as a tuple. With the kind POINT it is a
// geometry point. Coordinates, a float or None are refused naming the argument: the records
// would keep them, and nothing could name them in a mesh.
inline py::object region(py::handle value, py::handle kind, const char* what) {
    const py::object& RegionKind = VANTLE_CACHED(core::import_attr("vantle.enums", "RegionKind"));
    bool point = core::py_equal(kind, RegionKind.attr("POINT"));
    auto refuse = [&] {
        const char* takes = point ? " must be a geometry point's index or name, got "
                                  : " must be a region's index or name, or a tuple of them, got ";
        core::raise(PyExc_TypeError, py::str(std::string(what) + takes) + core::shown(value));
    };
    auto single = [&](py::handle ref) -> py::object {
        if (PyUnicode_Check(ref.ptr())) {
            if (py::len(ref) == 0)
                core::raise(PyExc_ValueError, py::str(std::string(what) + " has an empty name"));
            return py::reinterpret_borrow<py::object>(ref);
        }
        py::object index = core::host_number(ref);
        if (!PyLong_Check(index.ptr()) || PyBool_Check(index.ptr())) refuse();
        if (index < py::int_(1))
            core::raise(PyExc_ValueError, py::str(std::string(what) + " index must be >= 1, got ") +
                                              py::str(index));
        return index;
    };
    PyObject* p = value.ptr();
    bool text_like = PyBytes_Check(p) || PyByteArray_Check(p) || PyMemoryView_Check(p) ||
                     PyDict_Check(p);
    if (PyUnicode_Check(p) || core::is_integer(value)) return single(value);
    if (text_like || !py::isinstance<py::iterable>(value)) refuse();
    py::list refs;
    try {
        for (py::handle ref : value) {
            if (!PyUnicode_Check(ref.ptr()) && !core::is_integer(ref)) refuse();
            refs.append(single(ref));
        }
    } catch (py::error_already_set& err) {
        // Iterable by its __getitem__ alone (an NGSolve mesh), which refuses the indices.
        if (!err.matches(PyExc_TypeError) || !refs.empty()) throw;
        refuse();
    }
    if (refs.empty())
        core::raise(PyExc_ValueError, py::str(std::string(what) + " names no region, got ") +
                                          core::shown(value));
    return py::tuple(refs);
}

// The desk class its module defines, kept for the base constructor's `super()` as a method's
// `__class__` cell keeps it. Each desk module is a library of its own with one desk (and hidden
// symbols), so one slot per library.
inline py::object& desk_class() {
    static py::object& cls = *new py::object;  // never destroyed: outlives no interpreter use
    return cls;
}

// The formulation id of the desk its module defines, one slot per library as desk_class.
inline std::string& desk_formulation() {
    static std::string& id = *new std::string;  // never destroyed, as desk_class
    return id;
}

// A value a call gives: the formulation parameter it becomes, the argument's name and the value.
struct Given {
    const char* parameter;
    const char* argument;
    py::handle value;
};

// The quantities the desk's forms derive from its values (core/derived.hpp), with `given` in
// place of the desk's own: ValueError "<argument> must keep <quantity> a finite non-zero float,
// got <value>" for the first that is no float among those a given value enters. A parameter the
// desk has no field for (a plate's shear correction) is the parameters' default; one it has not
// set yet (in its constructor) leaves its quantities to a later call.
inline void require_derived(py::handle self, const std::vector<Given>& given,
                            bool plane_stress = false) {
    const std::string& formulation = desk_formulation();
    auto given_for = [&](const char* parameter) -> const Given* {
        for (const Given& g : given)
            if (std::string_view(g.parameter) == parameter) return &g;
        return nullptr;
    };
    auto lookup = [&](const char* parameter) -> std::optional<double> {
        if (const Given* g = given_for(parameter)) return core::finite_float(g->value);
        py::object value = py::getattr(self, parameter, py::none());
        if (value.is_none()) {
            py::object physics =
                core::import_attr("vantle.physics", "physics_for")(py::str(formulation));
            value = py::getattr(physics.attr("parameters_class"), parameter, py::none());
        }
        return core::finite_float(value);
    };
    auto counts = [&](const core::DerivedQuantity& quantity) {
        for (const char* input : quantity.inputs)
            if (given_for(input)) return true;
        return false;
    };
    const core::DerivedQuantity* fault =
        core::derived_fault(formulation, plane_stress, lookup, counts);
    if (!fault) return;
    std::vector<std::pair<py::str, py::str>> values;
    for (const char* input : fault->inputs)
        if (const Given* g = given_for(input))
            values.emplace_back(py::str(g->argument), core::shown(g->value));
    core::raise(PyExc_ValueError, core::derived_problem(*fault, values));
}

// A member of the enumeration `cls` given as the member or its value, as the enumeration looks it
// up (its own ValueError for an unknown value). A value that cannot be a key (an array, a list)
// is refused naming the argument: the lookup would compare it with every member, and an array
// has no truth value to give.
inline py::object member_of(py::handle cls, py::handle value, const char* what) {
    if (PyObject_Hash(value.ptr()) == -1) {
        core::clear_error();
        core::raise(PyExc_TypeError, py::str("{} must be a {} or its value, got {}")
                                         .format(what, cls.attr("__name__"), core::shown(value)));
    }
    return py::reinterpret_borrow<py::object>(cls)(value);
}

// The dimension of a desk whose models are 2D or 3D, as a FemDimension (its value is taken):
// ValueError from FemDimension for anything else, `refusal` for a shell.
inline py::object planar_or_solid(py::handle dimension, const char* refusal) {
    const py::object& FemDimension =
        VANTLE_CACHED(core::import_attr("vantle.enums", "FemDimension"));
    py::object dim = member_of(FemDimension, dimension, "dimension");
    if (core::py_equal(dim, FemDimension.attr("SHELL"))) throw py::value_error(refusal);
    return dim;
}

// `super(cls, self).__init__(name=..., dimension=..., grid_spec=...)` with the desk's class: the
// base builder's constructor, reached through the method resolution order so that a subclass
// mixing in other classes still initialises them cooperatively. Meshing settings that are no
// GridSpec are refused here: the build would fail on them with an AttributeError.
inline void init_base(py::handle self, py::handle name, py::handle dimension,
                      py::handle grid_spec) {
    const py::object& GridSpec =
        VANTLE_CACHED(core::import_attr("vantle.models.grid_spec", "GridSpec"));
    if (!grid_spec.is_none() && !core::is_instance(grid_spec, GridSpec))
        core::raise(PyExc_TypeError,
                    py::str("grid_spec must be a GridSpec or None, got ") +
                        core::shown(grid_spec));
    core::builtin("super")(desk_class(), self)
        .attr("__init__")(py::arg("name") = name, py::arg("dimension") = dimension,
                          py::arg("grid_spec") = grid_spec);
}

// `self.<name> = value` and `return self`: what a setter does once its value has passed.
inline py::object store(py::object self, const char* name, py::handle value) {
    py::setattr(self, name, value);
    return self;
}

// The base's model of the desk, validated: a model the validation refuses is never returned.
// What the setters cannot see alone (an order above a given mesh's curving, a field assigned
// directly) is raised here, as ValueError with every message joined by "; ".
inline py::object build(py::object self) {
    py::object model = core::import_attr("vantle.facades.base", "PhysicsModelBuilder")
                           .attr("build")(self);
    py::list errors =
        core::import_attr("vantle.services.deck_auditor", "DeckAuditor").attr("validate")(model);
    if (!errors.empty()) core::raise(PyExc_ValueError, py::str("; ").attr("join")(errors));
    return model;
}

inline constexpr const char* kBuildDoc =
    "A new SimDeck, as the base builds it, that has passed the model validation; ValueError "
    "with every validation message (joined by '; ') when it has not.";

// Setters, each returning the desk.
inline py::object set_thickness(py::object self, py::object thickness) {
    py::object value = require_positive(thickness, "thickness");
    require_derived(self, {{"thickness", "thickness", value}});
    return store(self, "thickness", value);
}

inline py::object set_density(py::object self, py::object density) {
    py::object value = require_positive(density, "density");
    require_derived(self, {{"density", "density", value}});
    return store(self, "density", value);
}

// A uniform pressure of a plate or a shell: a finite number the real forms multiply.
inline py::object set_pressure(py::object self, py::object pressure) {
    return store(self, "pressure", load(pressure, "pressure"));
}

inline py::object set_order_at_least(py::object self, py::object order, py::handle minimum) {
    return store(self, "order", whole_number_at_least(order, minimum, "order"));
}

// The constructor steps of the structural desks after their base: E and nu (checked as a
// material's, and with the thickness and density for the stiffnesses and masses they make), the
// order, the loads at zero (`zero_loads`, in order), then thickness and density.
// Every setter goes through the object, so a subclass's setter is the one that runs.
inline void init_structure(py::object self, py::handle E, py::handle nu, py::handle order,
                           py::handle thickness, py::handle density, const py::dict& zero_loads) {
    py::object modulus = require_positive(E, "E");
    core::require_poisson_ratio(nu);
    require_derived(self, {{"E", "E", modulus},
                           {"nu", "nu", nu},
                           {"thickness", "thickness", thickness},
                           {"density", "density", density}});
    self.attr("E") = modulus;
    self.attr("nu") = core::host_number(nu);
    self.attr("set_order")(order);
    for (auto [load, zero] : zero_loads) py::setattr(self, load, zero);
    self.attr("set_thickness")(thickness);
    self.attr("set_density")(density);
}

}  // namespace vantle::facades
