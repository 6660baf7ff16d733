// The records a model holds, read as the kinds their fields declare: region references, the
// kind of each record, whether a model's parts can be read at all, and the one guard of a
// group of checks against a value no check foresaw.
#pragma once

#include "core/numbers.hpp"
#include "core/regions.hpp"
#include "services/deck_auditor/common.hpp"

namespace vantle::services::deck_auditor {

// ---------------------------------------------------------------------------------------------
// Region references as a record holds them
//
// A record keeps whatever its region fields were given. Only an index (an int, NumPy's included;
// a truth value counts as one, as the records read it) or a name names a region, and only a
// RegionKind (or its value) names a kind. A law or a domain that holds anything else, such as
// coordinates where a point belongs, is reported by what it holds, and nothing that would name
// its regions is asked of it.

// A region field: one reference, or a tuple or list of them.
inline bool is_region_field(py::handle region) {
    if (core::is_single_region(region)) return true;
    if (!PyTuple_Check(region.ptr()) && !PyList_Check(region.ptr())) return false;
    for (py::handle item : region)
        if (!core::is_single_region(item)) return false;
    return true;
}

// A member of the enumeration, or its value.
inline bool is_member(py::handle value, const char* enumeration) {
    try {
        core::global(enumeration)(value);
        return true;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        return false;
    }
}

inline bool is_region_kind(py::handle kind) {
    return kind.is_none() || is_member(kind, "RegionKind");
}

// The value text of a member given as itself or as its value.
inline py::str member_value(const char* enumeration, py::handle value) {
    return plain(core::global(enumeration)(value).attr("value"));
}

inline py::str kind_value(py::handle kind) {
    return member_value("RegionKind", kind);
}

inline py::str space_type_value(py::handle space) {
    return member_value("FunctionSpaceType", space.attr("space_type"));
}

inline py::str region_field_problem(const char* field, py::handle region) {
    return text({lit(" "), lit(field), lit(" must be a region's index or name, or a tuple of them, "
                                            "got "),
                 core::shown(region)});
}

// What is wrong with a law's region fields, as the end of a message, or None.
inline py::object reference_problem(py::handle bc) {
    py::object region = bc.attr("region");
    if (!is_region_field(region)) return region_field_problem("region", region);
    py::object kind = bc.attr("region_kind");
    if (!is_region_kind(kind))
        return text({lit(" region_kind must be a RegionKind, got "), core::shown(kind)});
    py::object partner = bc.attr("periodic_partner_region");
    if (!partner.is_none() && !core::is_single_region(partner))
        return text({lit(" periodic_partner_region must be a region's index or name, got "),
                     core::shown(partner)});
    return py::none();
}

// What is wrong with a formulation's domain fields, as the end of a message, or None.
inline py::object domain_problem(py::handle formulation) {
    py::object domain = formulation.attr("domain");
    if (!domain.is_none() && !is_region_field(domain))
        return region_field_problem("domain", domain);
    py::object kind = formulation.attr("domain_kind");
    if (!is_region_kind(kind))
        return text({lit(" domain_kind must be a RegionKind, got "), core::shown(kind)});
    return py::none();
}

// "Boundary condition 'clamped'": a law named by its name, else by its type.
inline py::str law_label(py::handle bc) {
    py::object label = bc.attr("name");
    if (!is_text(label) || py::len(label) == 0) {
        label = bc.attr("bc_type");
        if (!is_member(label, "EdgeLawType")) return lit("Boundary condition");
        label = member_value("EdgeLawType", label);
    }
    return text({lit("Boundary condition "), core::shown(label)});
}

// A law's regions as messages show them (a law whose fields name no region by what it holds).
inline py::str shown_regions(py::handle bc, py::handle mesh_dim) {
    if (!reference_problem(bc).is_none()) return quoted(bc.attr("region"));
    return quoted(py::str("|").attr("join")(bc.attr("region_names")(mesh_dim)));
}

// "Boundary condition on region 'rim'", the opening of a message about one law.
inline py::str on_region(py::handle bc, py::handle mesh_dim) {
    return text({lit("Boundary condition on region "), shown_regions(bc, mesh_dim)});
}

// ---------------------------------------------------------------------------------------------
// Record kinds
//
// The same holds for every other field: a definition read from a file or put together field by
// field may hold any value anywhere. The checks read each record as the kind its field declares;
// a field that holds another kind is reported by what it holds ("grid_spec must be a GridSpec,
// got 'abc'"), and the checks that would read it are skipped.

inline bool is_record(py::handle value, const char* cls) {
    return core::is_instance(value, core::global(cls));
}

inline bool is_sequence(py::handle value) {
    return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

// Whether the host can test the value for truth and compare it with zero, as the checks of a
// scalar field do; a NumPy array answers with an array and cannot.
inline bool is_scalar_like(py::handle value) {
    py::int_ zero(0);
    if (PyObject_IsTrue(value.ptr()) >= 0 &&
        PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_EQ) >= 0)
        return true;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

inline bool all_scalar_like(py::handle items) {
    for (py::handle item : items)
        if (!is_scalar_like(item)) return false;
    return true;
}

// "<field> must be <what>, got <value>"
inline py::str must_be(py::handle field, const char* what, py::handle value) {
    return text({field, lit(" must be "), lit(what), lit(", got "), core::shown(value)});
}

// "edge_laws[2]"
inline py::str item_field(const char* field, long index) {
    return py::str(field + ("[" + std::to_string(index) + "]"));
}

// What is wrong with the kinds of a law's other fields, as the end of a message, or None.
inline py::object field_kind_problem(py::handle bc) {
    auto problem = [&](const char* field, const char* what, py::handle value) -> py::object {
        return must_be(text({lit(" "), lit(field)}), what, value);
    };
    py::object type = bc.attr("bc_type");
    if (!is_member(type, "EdgeLawType")) return problem("bc_type", "an EdgeLawType", type);
    for (const char* field : {"components", "tangential_components"}) {
        py::object indices = bc.attr(field);
        if (!indices.is_none() && !(is_sequence(indices) && all_scalar_like(indices)))
            return problem(field, "None or a tuple of component indices", indices);
    }
    for (const char* field : {"value", "robin_coefficient", "robin_coefficient_per_omega"}) {
        py::object value = bc.attr(field);
        if (!is_scalar_like(value)) return problem(field, "a finite number", value);
    }
    py::object expression = bc.attr("expression");
    if (!is_scalar_like(expression)) return problem("expression", "None or a text", expression);
    py::object vector_value = bc.attr("vector_value");
    if (is_vector(vector_value) && !all_scalar_like(vector_value))
        return problem("vector_value", "None or a tuple of finite numbers", vector_value);
    py::object table = bc.attr("robin_coefficient_table");
    if (table.is_none()) return py::none();
    if (!is_record(table, "LookupQuantity"))
        return problem("robin_coefficient_table", "None or a LookupQuantity", table);
    for (const char* column : {"x", "y_real", "y_imag"}) {
        py::object samples = table.attr(column);
        if (!is_sequence(samples))
            return must_be(text({lit(" robin_coefficient_table."), lit(column)}),
                           "a list of numbers", samples);
    }
    py::object mode = table.attr("extrapolation");
    if (!is_scalar_like(mode))
        return problem("robin_coefficient_table.extrapolation", "a text", mode);
    return py::none();
}

// What is wrong with a law's fields, as the end of a message, or None.
inline py::object law_problem(py::handle bc) {
    py::object problem = reference_problem(bc);
    return problem.is_none() ? field_kind_problem(bc) : problem;
}

// The laws that are EdgeLaw records whose fields hold what they declare: the ones the Dirichlet
// lists and the mesh check read (validate reports the others).
inline py::list named_laws(py::handle bcs) {
    py::list laws;
    if (!is_sequence(bcs)) return laws;
    for (py::handle bc : bcs)
        if (is_record(bc, "EdgeLaw") && law_problem(bc).is_none()) laws.append(bc);
    return laws;
}

// The model-level kinds, each part on its own: messages for the faults, and whether the part can
// be read. A function space and its direct components must be BasisSpec records of a
// FunctionSpaceType whose is_complex has a truth value; the laws a list or tuple (their items are
// reported in their place, by edge_law_errors).
inline bool dimension_readable(py::list& errors, py::handle mesh_dim) {
    if (core::is_instance(mesh_dim, core::global("FemDimension"))) return true;
    errors.append(must_be(lit("dimension"), "a FemDimension", mesh_dim));
    return false;
}

inline bool formulation_readable(py::list& errors, py::handle formulation) {
    if (!is_record(formulation, "PhysicsRecipe")) {
        errors.append(must_be(lit("formulation"), "a PhysicsRecipe", formulation));
        return false;
    }
    py::object type = formulation.attr("formulation_type");
    if (is_text(type)) return true;
    errors.append(must_be(lit("formulation.formulation_type"), "a text", type));
    return false;
}

inline bool space_readable(py::list& errors, py::handle space, py::str field, bool own) {
    if (!is_record(space, "BasisSpec")) {
        errors.append(must_be(field, "a BasisSpec", space));
        return false;
    }
    bool readable = true;
    auto fault = [&](const char* name, const char* what, py::handle value) {
        errors.append(must_be(text({field, lit("."), lit(name)}), what, value));
        readable = false;
    };
    py::object type = space.attr("space_type");
    if (!is_member(type, "FunctionSpaceType")) fault("space_type", "a FunctionSpaceType", type);
    py::object is_complex = space.attr("is_complex");
    if (!is_scalar_like(is_complex)) fault("is_complex", "a truth value", is_complex);
    if (!own) return readable;
    py::object components = space.attr("components");
    if (!is_sequence(components)) {
        fault("components", "a list of BasisSpec records", components);
        return false;
    }
    long index = 0;
    for (py::handle component : components) {
        py::str name = text({field, lit("."), item_field("components", index++)});
        readable = space_readable(errors, component, name, false) && readable;
    }
    return readable;
}

inline bool laws_readable(py::list& errors, py::handle laws) {
    if (is_sequence(laws)) return true;
    errors.append(must_be(lit("edge_laws"), "a list of EdgeLaw records", laws));
    return false;
}

inline bool grid_readable(py::list& errors, py::handle grid_spec) {
    if (is_record(grid_spec, "GridSpec")) return true;
    errors.append(must_be(lit("grid_spec"), "a GridSpec", grid_spec));
    return false;
}

// Which parts of a SimDeck's definition the checks can read (its meshing settings are read
// apart).
struct Readable {
    bool dimension, formulation, space, laws;
    bool all() const { return dimension && formulation && space && laws; }
};

inline Readable readable_parts(py::list& errors, py::handle model) {
    Readable r{};
    r.dimension = dimension_readable(errors, auditor().attr("_mesh_dim")(model));
    r.formulation = formulation_readable(errors, model.attr("formulation"));
    r.space = space_readable(errors, model.attr("function_space"), lit("function_space"), true);
    r.laws = laws_readable(errors, model.attr("edge_laws"));
    return r;
}


inline py::list not_a_model(py::handle model) {
    py::list only;
    only.append(must_be(lit("model"), "a SimDeck", model));
    return only;
}

// The exceptions a check raises on a value of a kind no check foresaw; other exceptions, and
// interrupts, are not the model's and pass.
inline bool unforeseen(const py::error_already_set& err) {
    for (PyObject* kind : {PyExc_TypeError, PyExc_ValueError, PyExc_AttributeError,
                           PyExc_KeyError, PyExc_IndexError, PyExc_OverflowError})
        if (err.matches(kind)) return true;
    return false;
}

// Runs one group of checks. A value no check foresaw, which makes the group raise, ends the
// group with one message naming what was checked and the error: validation answers with
// messages, and the messages the group gave before it stay.
template <class Body>
void checked(py::list& errors, py::handle part, Body&& body) {
    try {
        try {
            body();
        } catch (py::error_already_set&) {
            throw;
        } catch (...) {
            throw core::current_python_error();
        }
    } catch (py::error_already_set& err) {
        if (!unforeseen(err)) throw;
        py::object reason = py::str(err.value()).attr("split")("\n")[py::int_(0)];
        errors.append(text({part, lit(" could not be checked: "),
                            plain(py::type::of(err.value()).attr("__name__")), lit(": "),
                            reason}));
    }
}


// ---------------------------------------------------------------------------------------------
// Region references

inline py::list region_errors(py::object region, py::object region_kind, py::object label,
                              py::object subject, py::object named_kind) {
    py::list errors;
    py::str s = plain(subject), l = plain(label);
    if (is_text(region)) {
        if (py::len(region) == 0) errors.append(text({s, lit(" has an empty "), l, lit(" name")}));
        if (!region_kind.is_none() && !core::truthy(named_kind))
            errors.append(text({s, lit(" "), l, lit("_kind="), quoted(kind_value(region_kind)),
                                lit(" is meaningless for a string "), l, lit(" "), quoted(region),
                                lit("; it only qualifies an int "), l, lit(" index")}));
    } else if (is_int(region) && region < py::int_(1)) {
        errors.append(text({s, lit(" "), l, lit(" index must be >= 1, got "), plain(region)}));
    }
    return errors;
}

}  // namespace vantle::services::deck_auditor
