// Model validation: the Dirichlet region lists of a model's function space derived from its
// boundary conditions, the checks of a model definition, and the checks of its regions against a
// built mesh. Every check returns messages; a bad model never raises.
//
// The service is stateless and every operation is static. The operations reach one another
// through the class (`DeckAuditor._mesh_dim(model)`), and the names this module imports are its
// globals, looked up on each call as a Python module's would be: a subclass's override is not
// called by a sibling, and a caller who replaces an imported name is heard.
//
// Region codimensions come from `region_codim`, which counts a shell's regions against its 3D
// embedding as NGSolve does: a shell's faces are mesh boundaries, its edges codimension 2.
#include "core/interop.hpp"
#include "core/numbers.hpp"
#include "core/regions.hpp"
#include "core/turn.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

py::object auditor() {
    return core::global("DeckAuditor");
}

py::object member(const char* enumeration, const char* name) {
    return core::global(enumeration).attr(name);
}

bool is_type(py::handle bc, const char* type) {
    return core::py_equal(bc.attr("bc_type"), member("EdgeLawType", type));
}

bool is_product(py::handle space) {
    return core::py_equal(space.attr("space_type"), member("FunctionSpaceType", "PRODUCT"));
}

bool is_vector_space(py::handle space) {
    return core::py_equal(space.attr("space_type"), member("FunctionSpaceType", "VECTOR_H1"));
}

// ---------------------------------------------------------------------------------------------
// Message text: pieces are joined by the host, so any region name (a lone surrogate from JSON
// text included) shows exactly as its repr or str does.

py::str quoted(py::handle value) {
    return py::repr(value);
}

py::str plain(py::handle value) {
    return py::str(value);
}

py::str text(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle piece : pieces) parts.append(piece);
    return py::str("").attr("join")(parts);
}

py::str lit(const char* s) {
    return py::str(s);
}

// The sorted names of a set in the host's list display: "['a', 'b']", "[]" when empty.
py::str listing(py::handle names) {
    return quoted(core::builtin("sorted")(names));
}

// A condition's regions as messages show them: its region names joined by "|", quoted. Built from
// the names themselves, not from the condition's NGSolve pattern, whose names are escaped and
// length-checked for the mesh: a message quotes what the user wrote.
py::str shown_regions(py::handle bc, py::handle mesh_dim);

void extend(py::list& errors, py::handle more) {
    for (py::handle message : more) errors.append(message);
}

bool is_text(py::handle value) {
    return PyUnicode_Check(value.ptr());
}

// A vector must be a sized sequence (not a text) before its length can be compared.
bool is_vector(py::handle value) {
    return !is_text(value) && !PyBytes_Check(value.ptr()) && py::hasattr(value, "__len__") &&
           py::hasattr(value, "__iter__");
}

bool is_int(py::handle value) {
    return PyLong_Check(value.ptr());
}

// `0 <= index < count` for an integer index; a truth value is a slip, not index 0 or 1.
bool names_component(py::handle index, py::handle count) {
    if (!is_int(index) || PyBool_Check(index.ptr())) return false;
    py::object i = py::reinterpret_borrow<py::object>(index);
    return i >= py::int_(0) && i < py::reinterpret_borrow<py::object>(count);
}

// ---------------------------------------------------------------------------------------------
// Region references as a record holds them
//
// A record keeps whatever its region fields were given. Only an index (an int, NumPy's included;
// a truth value counts as one, as the records read it) or a name names a region, and only a
// RegionKind (or its value) names a kind. A law or a domain that holds anything else, such as
// coordinates where a point belongs, is reported by what it holds, and nothing that would name
// its regions is asked of it.

// A region field: one reference, or a tuple or list of them.
bool is_region_field(py::handle region) {
    if (core::is_single_region(region)) return true;
    if (!PyTuple_Check(region.ptr()) && !PyList_Check(region.ptr())) return false;
    for (py::handle item : region)
        if (!core::is_single_region(item)) return false;
    return true;
}

// A member of the enumeration, or its value.
bool is_member(py::handle value, const char* enumeration) {
    try {
        core::global(enumeration)(value);
        return true;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        return false;
    }
}

bool is_region_kind(py::handle kind) {
    return kind.is_none() || is_member(kind, "RegionKind");
}

// The value text of a member given as itself or as its value.
py::str member_value(const char* enumeration, py::handle value) {
    return plain(core::global(enumeration)(value).attr("value"));
}

py::str kind_value(py::handle kind) {
    return member_value("RegionKind", kind);
}

py::str space_type_value(py::handle space) {
    return member_value("FunctionSpaceType", space.attr("space_type"));
}

py::str region_field_problem(const char* field, py::handle region) {
    return text({lit(" "), lit(field), lit(" must be a region's index or name, or a tuple of them, "
                                            "got "),
                 core::shown(region)});
}

// What is wrong with a law's region fields, as the end of a message, or None.
py::object reference_problem(py::handle bc) {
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
py::object domain_problem(py::handle formulation) {
    py::object domain = formulation.attr("domain");
    if (!domain.is_none() && !is_region_field(domain))
        return region_field_problem("domain", domain);
    py::object kind = formulation.attr("domain_kind");
    if (!is_region_kind(kind))
        return text({lit(" domain_kind must be a RegionKind, got "), core::shown(kind)});
    return py::none();
}

// "Boundary condition 'clamped'": a law named by its name, else by its type.
py::str law_label(py::handle bc) {
    py::object label = bc.attr("name");
    if (!is_text(label) || py::len(label) == 0) {
        label = bc.attr("bc_type");
        if (!is_member(label, "EdgeLawType")) return lit("Boundary condition");
        label = member_value("EdgeLawType", label);
    }
    return text({lit("Boundary condition "), core::shown(label)});
}

// A law's regions as messages show them (a law whose fields name no region by what it holds).
py::str shown_regions(py::handle bc, py::handle mesh_dim) {
    if (!reference_problem(bc).is_none()) return quoted(bc.attr("region"));
    return quoted(py::str("|").attr("join")(bc.attr("region_names")(mesh_dim)));
}

// ---------------------------------------------------------------------------------------------
// Record kinds
//
// The same holds for every other field: a definition read from a file or put together field by
// field may hold any value anywhere. The checks read each record as the kind its field declares;
// a field that holds another kind is reported by what it holds ("grid_spec must be a GridSpec,
// got 'abc'"), and the checks that would read it are skipped.

bool is_record(py::handle value, const char* cls) {
    return core::is_instance(value, core::global(cls));
}

bool is_sequence(py::handle value) {
    return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

// Whether the host can test the value for truth and compare it with zero, as the checks of a
// scalar field do; a NumPy array answers with an array and cannot.
bool is_scalar_like(py::handle value) {
    py::int_ zero(0);
    if (PyObject_IsTrue(value.ptr()) >= 0 &&
        PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_EQ) >= 0)
        return true;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

bool all_scalar_like(py::handle items) {
    for (py::handle item : items)
        if (!is_scalar_like(item)) return false;
    return true;
}

// "<field> must be <what>, got <value>"
py::str must_be(py::handle field, const char* what, py::handle value) {
    return text({field, lit(" must be "), lit(what), lit(", got "), core::shown(value)});
}

// "edge_laws[2]"
py::str item_field(const char* field, long index) {
    return py::str(field + ("[" + std::to_string(index) + "]"));
}

// What is wrong with the kinds of a law's other fields, as the end of a message, or None.
py::object field_kind_problem(py::handle bc) {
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
py::object law_problem(py::handle bc) {
    py::object problem = reference_problem(bc);
    return problem.is_none() ? field_kind_problem(bc) : problem;
}

// The laws that are EdgeLaw records whose fields hold what they declare: the ones the Dirichlet
// lists and the mesh check read (validate reports the others).
py::list named_laws(py::handle bcs) {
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
bool dimension_readable(py::list& errors, py::handle mesh_dim) {
    if (core::is_instance(mesh_dim, core::global("FemDimension"))) return true;
    errors.append(must_be(lit("dimension"), "a FemDimension", mesh_dim));
    return false;
}

bool formulation_readable(py::list& errors, py::handle formulation) {
    if (!is_record(formulation, "PhysicsRecipe")) {
        errors.append(must_be(lit("formulation"), "a PhysicsRecipe", formulation));
        return false;
    }
    py::object type = formulation.attr("formulation_type");
    if (is_text(type)) return true;
    errors.append(must_be(lit("formulation.formulation_type"), "a text", type));
    return false;
}

bool space_readable(py::list& errors, py::handle space, py::str field, bool own) {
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

bool laws_readable(py::list& errors, py::handle laws) {
    if (is_sequence(laws)) return true;
    errors.append(must_be(lit("edge_laws"), "a list of EdgeLaw records", laws));
    return false;
}

bool grid_readable(py::list& errors, py::handle grid_spec) {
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

Readable readable_parts(py::list& errors, py::handle model) {
    Readable r{};
    r.dimension = dimension_readable(errors, auditor().attr("_mesh_dim")(model));
    r.formulation = formulation_readable(errors, model.attr("formulation"));
    r.space = space_readable(errors, model.attr("function_space"), lit("function_space"), true);
    r.laws = laws_readable(errors, model.attr("edge_laws"));
    return r;
}


py::list not_a_model(py::handle model) {
    py::list only;
    only.append(must_be(lit("model"), "a SimDeck", model));
    return only;
}

// The exceptions a check raises on a value of a kind no check foresaw; other exceptions, and
// interrupts, are not the model's and pass.
bool unforeseen(const py::error_already_set& err) {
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
// Dirichlet region derivation and values

py::object mesh_dim_of(py::object model) {
    return model.attr("dimension");
}

void set_dirichlet_regions(py::object space, py::object bcs, py::object mesh_dim) {
    py::object region_codim = core::global("region_codim");
    py::dict by_codim;
    for (int codim = 1; codim <= 3; ++codim) by_codim[py::int_(codim)] = py::set();
    for (py::handle bc : named_laws(bcs)) {
        if (!is_type(bc, "DIRICHLET")) continue;
        py::object codim = region_codim(bc.attr("resolved_kind")(mesh_dim), mesh_dim);
        if (!by_codim.contains(codim)) continue;
        by_codim[codim].attr("update")(bc.attr("region_names")(mesh_dim));
    }
    py::object sorted = core::builtin("sorted");
    space.attr("dirichlet_boundaries") = sorted(by_codim[py::int_(1)]);
    space.attr("dirichlet_bboundaries") = sorted(by_codim[py::int_(2)]);
    space.attr("dirichlet_bbboundaries") = sorted(by_codim[py::int_(3)]);
}

// A model whose dimension, space or list of laws is of another kind keeps its lists: validate
// reports what it holds.
void sync_dirichlet_boundaries(py::object model) {
    py::object cls = auditor();
    py::object mesh_dim = cls.attr("_mesh_dim")(model);
    py::object space = model.attr("function_space");
    py::list unread;
    if (!readable_parts(unread, model).all()) return;
    space.attr("dirichlet_tangential") = py::list();
    if (is_vector_space(space)) {
        cls.attr("_set_vector_component_regions")(space, model.attr("edge_laws"), mesh_dim);
        return;
    }
    if (!is_product(space)) {
        cls.attr("_set_dirichlet_regions")(space, model.attr("edge_laws"), mesh_dim);
        return;
    }
    cls.attr("_set_dirichlet_regions")(space, py::list(), mesh_dim);

    py::list dirichlet;
    for (py::handle bc : named_laws(model.attr("edge_laws")))
        if (is_type(bc, "DIRICHLET")) dirichlet.append(bc);

    long index = 0;
    for (py::handle component : space.attr("components")) {
        py::int_ i(index++);
        py::list bcs;
        py::set tangential;
        for (py::handle bc : dirichlet)
            if (core::truthy(bc.attr("fixes_component")(i))) bcs.append(bc);
        cls.attr("_set_dirichlet_regions")(component, bcs, mesh_dim);
        for (py::handle bc : dirichlet)
            if (core::truthy(bc.attr("fixes_tangential_component")(i)))
                tangential.attr("update")(bc.attr("region_names")(mesh_dim));
        component.attr("dirichlet_tangential") = core::builtin("sorted")(tangential);
    }
}

// A vector H1 space (an elastic solid's displacement) whose conditions fix single components (a
// symmetry plane fixes the normal one, a roller one or two): the space's own lists hold the
// regions fixed entirely, and one H1 component per axis holds the regions where only that axis
// is fixed, which the function-space service turns into NGSolve's per-axis Dirichlet flags.
// Without such conditions the space has no components, as before; they are derived data,
// rebuilt on every call.
void set_vector_component_regions(py::object space, py::object bcs, py::object mesh_dim) {
    py::object cls = auditor();
    py::list whole;
    py::list partial;
    for (py::handle bc : named_laws(bcs)) {
        if (!is_type(bc, "DIRICHLET")) continue;
        (bc.attr("components").is_none() ? whole : partial).append(bc);
    }
    cls.attr("_set_dirichlet_regions")(space, whole, mesh_dim);
    py::list components;
    if (!partial.empty()) {
        long count = mesh_dim.attr("mesh_dim").cast<long>();
        for (long axis = 0; axis < count; ++axis) {
            py::list fixing;
            for (py::handle bc : partial)
                if (core::truthy(bc.attr("fixes_component")(py::int_(axis)))) fixing.append(bc);
            py::object component = core::global("BasisSpec")(
                py::arg("space_type") = member("FunctionSpaceType", "H1"),
                py::arg("order") = space.attr("order"));
            cls.attr("_set_dirichlet_regions")(component, fixing, mesh_dim);
            components.append(component);
        }
    }
    space.attr("components") = components;
}

// A scalar space takes `value` or `expression`, a vector-valued one `vector_value`, and a
// PRODUCT space only zero: its components are fixed to zero.
py::list dirichlet_value_errors(py::object bc, py::object function_space, py::object mesh_dim) {
    py::list errors;
    // A vector_value that is not a sequence is reported with the law's values.
    py::object vector_value = bc.attr("vector_value");
    if (!vector_value.is_none() && !is_vector(vector_value)) return errors;
    if (core::truthy(bc.attr("is_homogeneous")())) return errors;
    py::str region = shown_regions(bc, mesh_dim);
    py::object space_type = function_space.attr("space_type");
    py::str opening = text({lit("Dirichlet boundary condition on region "), region});
    if (core::py_equal(space_type, member("FunctionSpaceType", "PRODUCT"))) {
        errors.append(text({opening, lit(" prescribes a non-zero value, but a PRODUCT function "
                                         "space only supports zero")}));
        return errors;
    }
    bool scalar_value = core::truthy(bc.attr("expression")) ||
                        !core::py_equal(bc.attr("value"), py::int_(0));
    py::str type = quoted(space_type_value(function_space));
    if (core::contains(core::global("SCALAR_SPACE_TYPES"), space_type)) {
        if (!bc.attr("vector_value").is_none())
            errors.append(text({opening, lit(" has a vector_value, but the "), type,
                                lit(" space is scalar; use value or expression")}));
    } else if (scalar_value) {
        errors.append(text({opening, lit(" has a scalar value or expression, but the "), type,
                            lit(" space is vector-valued; use vector_value")}));
    }
    return errors;
}

// ---------------------------------------------------------------------------------------------
// Region references

py::list region_errors(py::object region, py::object region_kind, py::object label,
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

// ---------------------------------------------------------------------------------------------
// Components and product spaces

py::str on_region(py::handle bc, py::handle mesh_dim) {
    return text({lit("Boundary condition on region "), shown_regions(bc, mesh_dim)});
}

py::str empty_components(py::handle opening) {
    return text({opening, lit(" has an empty components tuple; use None to fix every component")});
}

// The components of a vector H1 space are its axes: as many as the model has dimensions.
py::list vector_component_errors(py::handle bc, py::handle space, py::handle mesh_dim,
                                 py::handle opening) {
    py::list errors;
    py::object components = bc.attr("components");
    if (components.is_none() || py::len(components) == 0) {
        errors.append(empty_components(opening));
        if (components.is_none()) return errors;
    }
    py::object count = mesh_dim.attr("mesh_dim");
    for (py::handle index : components) {
        if (!names_component(index, count))
            errors.append(text({opening, lit(" has component index "), quoted(index),
                                lit(", but the "), quoted(space_type_value(space)),
                                lit(" space of a "), plain(mesh_dim.attr("value")),
                                lit(" model has "), plain(count), lit(" components")}));
    }
    return errors;
}

py::list component_errors(py::object bc, py::object space, py::object mesh_dim) {
    py::str opening = on_region(bc, mesh_dim);
    py::list errors;
    if (!is_type(bc, "DIRICHLET")) {
        errors.append(
            text({opening, lit(" sets components, which only a DIRICHLET condition can use")}));
        return errors;
    }
    if (is_vector_space(space)) return vector_component_errors(bc, space, mesh_dim, opening);
    if (!is_product(space)) {
        errors.append(
            text({opening, lit(" sets components, but the function space is not a PRODUCT space")}));
        return errors;
    }
    py::object components = bc.attr("components");
    if (components.is_none() || py::len(components) == 0) errors.append(empty_components(opening));
    py::int_ count(py::len(space.attr("components")));
    if (components.is_none()) return errors;
    for (py::handle index : components) {
        if (!names_component(index, count))
            errors.append(text({opening, lit(" has component index "), quoted(index),
                                lit(", but the PRODUCT space has "), plain(count),
                                lit(" components")}));
    }
    return errors;
}

py::list tangential_component_errors(py::object bc, py::object space, py::object mesh_dim) {
    py::str opening = on_region(bc, mesh_dim);
    py::list errors;
    auto only = [&](const char* rest) {
        errors.append(text({opening, lit(rest)}));
        return errors;
    };
    if (!is_type(bc, "DIRICHLET"))
        return only(" sets tangential_components, which only a DIRICHLET condition can use");
    if (!is_product(space))
        return only(" sets tangential_components, but the function space is not a PRODUCT space");
    if (!core::py_equal(mesh_dim, member("FemDimension", "DIM_2D")))
        return only(" sets tangential_components, which only a 2D model supports");

    if (!core::py_equal(bc.attr("resolved_kind")(mesh_dim),
                        core::global("boundary_region_kind")(mesh_dim)))
        errors.append(text({opening, lit(" sets tangential_components, which need edge regions "
                                         "(a point has no tangent)")}));
    py::object tangential = bc.attr("tangential_components");
    if (tangential.is_none() || py::len(tangential) == 0)
        errors.append(text(
            {opening, lit(" has an empty tangential_components tuple; use None for none")}));
    py::object components = space.attr("components");
    py::int_ count(py::len(components));
    if (tangential.is_none()) return errors;
    py::object vector_h1 = member("FunctionSpaceType", "VECTOR_H1");
    for (py::handle index : tangential) {
        if (!names_component(index, count)) {
            errors.append(text({opening, lit(" has tangential component index "), quoted(index),
                                lit(", but the PRODUCT space has "), plain(count),
                                lit(" components")}));
        } else if (!core::py_equal(components[index].attr("space_type"), vector_h1)) {
            errors.append(text({opening, lit(" names tangential component "), plain(index),
                                lit(", which is not a VECTOR_H1 component")}));
        } else if (core::truthy(bc.attr("fixes_component")(index))) {
            errors.append(text({opening, lit(" fixes component "), plain(index),
                                lit(" entirely and tangentially; list it in only one")}));
        }
    }
    return errors;
}

// The per-axis components that the Dirichlet derivation gives a vector H1 space: at most three,
// each H1.
bool vector_axes(py::handle space) {
    py::object components = space.attr("components");
    if (!is_vector_space(space) || py::len(components) > 3) return false;
    for (py::handle component : components)
        if (!core::py_equal(component.attr("space_type"), member("FunctionSpaceType", "H1")))
            return false;
    return true;
}

py::list product_space_errors(py::object space) {
    py::list errors;
    py::object components = space.attr("components");
    if (!is_product(space)) {
        if (py::len(components) != 0 && !vector_axes(space))
            errors.append(text({lit("A "), quoted(space_type_value(space)),
                                lit(" function space cannot have components; only PRODUCT can")}));
        return errors;
    }
    if (py::len(components) == 0) {
        errors.append(lit("A PRODUCT function space needs at least one component"));
        return errors;
    }
    for (py::handle component : components) {
        if (is_product(component)) {
            errors.append(
                lit("PRODUCT function space components cannot themselves be PRODUCT spaces"));
            break;
        }
    }
    return errors;
}

// ---------------------------------------------------------------------------------------------
// Lookup tables

py::list validate_lookup_quantity(py::object table, py::object label) {
    py::list errors;
    py::str l = plain(label);
    py::object x = table.attr("x"), y_real = table.attr("y_real"), y_imag = table.attr("y_imag");
    if (py::len(x) == 0) {
        errors.append(text({l, lit(" has no samples (x is empty)")}));
        return errors;
    }
    py::int_ nx(py::len(x)), nr(py::len(y_real)), ni(py::len(y_imag));
    if (!(core::py_equal(nx, nr) && core::py_equal(nr, ni))) {
        errors.append(text({l, lit(" has mismatched lengths: x="), plain(nx), lit(", y_real="),
                            plain(nr), lit(", y_imag="), plain(ni)}));
        return errors;
    }
    // Samples the host cannot order or interpolate (a complex abscissa, a text, a truth value) end
    // the check, as the lengths do: the order test would raise on them.
    for (py::handle column : {x, y_real, y_imag}) {
        for (py::handle entry : column) {
            if (core::is_real(entry)) continue;
            errors.append(text({l, lit(" requires real numbers in x, y_real and y_imag, got "),
                                core::shown(entry)}));
            return errors;
        }
    }
    // No tolerance: equal neighbours fail, and a NaN compares false and never does.
    py::object previous;
    for (py::handle current : x) {
        py::object value = py::reinterpret_borrow<py::object>(current);
        if (previous && value <= previous) {
            errors.append(text({l, lit(" requires x to be strictly increasing")}));
            break;
        }
        previous = value;
    }
    py::object modes = core::global("EXTRAPOLATION_MODES");
    py::object mode = table.attr("extrapolation");
    if (!core::contains(modes, mode))
        errors.append(text({l, lit(" has unknown extrapolation mode "), quoted(mode),
                            lit(", expected one of "), plain(modes)}));
    return errors;
}

// ---------------------------------------------------------------------------------------------
// Values multiplied into forms
//
// NGSolve multiplies whatever it is handed: `None * v` crashes the process inside it, a list
// becomes a vector coefficient of another problem and a NaN gives a NaN solution. So every value
// that a form multiplies is tested here, and a model that holds a bad one is never built. Each
// test returns the end of a message (" must be a finite number, got None"), or None when the
// value passes; the caller puts its subject in front.

py::object number_problem(py::handle value, bool complex_ok) {
    return core::number_problem(value, complex_ok);
}

// An expression is evaluated as the edge-law desk evaluates it: it must be a text that the
// evaluator accepts and that gives a finite number or a scalar coefficient function.
py::object expression_problem(py::handle expression, bool complex_ok) {
    if (!is_text(expression)) return lit(" must be a text, got ") + core::shown(expression);
    py::object value;
    try {
        value = core::global("safe_eval")(expression, core::global("_EXPRESSION_NAMESPACE"));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        // The first line says what is wrong; NGSolve goes on to list its overloads.
        py::object reason = py::str(err.value()).attr("split")("\n")[py::int_(0)];
        return text({lit(" "), core::shown(expression),
                     lit(" is not an expression the evaluator accepts: "), reason});
    }
    py::object coefficient = core::global("ngsolve").attr("CoefficientFunction");
    if (core::is_instance(value, coefficient)) {
        if (core::py_equal(value.attr("dim"), py::int_(1))) return py::none();
        return text({lit(" "), core::shown(expression),
                     lit(" must give a scalar, got a coefficient function of dimension "),
                     plain(value.attr("dim"))});
    }
    py::object problem = number_problem(value, complex_ok);
    if (problem.is_none()) return problem;
    return text({lit(" "), core::shown(expression), lit(" gives "), core::shown(value), lit(";"),
                 lit(" it must give a finite number")});
}

// Whether the form builders read a law's expression: a pressure's and a source's always, as a
// Robin law's; a Dirichlet or Neumann law's only when no vector_value replaces it.
bool reads_expression(py::handle bc) {
    if (is_type(bc, "ROBIN") || is_type(bc, "PRESSURE") || is_type(bc, "VELOCITY") ||
        is_type(bc, "POINT_SOURCE"))
        return true;
    return bc.attr("vector_value").is_none() &&
           (is_type(bc, "DIRICHLET") || is_type(bc, "NEUMANN"));
}

// `<opening>: expression<problem>` for an expression the builders read and the evaluator cannot
// evaluate: the edge-law desk would log it and build the term with the law's value instead.
// Pressures and sources are real.
void law_expression_errors(py::list& errors, py::handle bc, py::handle space, py::handle opening) {
    py::object expression = bc.attr("expression");
    if (!core::truthy(expression) || !reads_expression(bc)) return;
    bool real = is_type(bc, "PRESSURE") || is_type(bc, "VELOCITY") || is_type(bc, "POINT_SOURCE");
    py::object problem =
        expression_problem(expression, !real && core::truthy(space.attr("is_complex")));
    if (!problem.is_none()) errors.append(text({opening, lit(": expression"), problem}));
}

// `<opening>: <field><problem>` for every field of a law that a form multiplies and that does not
// pass. Only the fields the form builders read: the expression when they read it, the value when
// no expression replaces it and, except in a Robin term, no vector_value either; a vector_value
// must be a sequence at all. A pressure's and a source's value have checks of their own.
void law_value_errors(py::list& errors, py::handle bc, py::handle space, py::handle mesh_dim) {
    bool complex_ok = core::truthy(space.attr("is_complex"));
    py::str subject = on_region(bc, mesh_dim);
    py::str opening = text({subject, lit(": ")});
    auto report = [&](const char* field, py::handle problem) {
        if (!problem.is_none()) errors.append(text({opening, lit(field), problem}));
    };
    law_expression_errors(errors, bc, space, subject);
    py::object vector_value = bc.attr("vector_value");
    if (!vector_value.is_none() && !is_vector(vector_value))
        report("vector_value", lit(" must be a tuple of finite numbers, got ") +
                                   core::shown(vector_value));
    bool scalar = is_type(bc, "ROBIN") || (vector_value.is_none() && (is_type(bc, "DIRICHLET") ||
                                                                      is_type(bc, "NEUMANN")));
    if (scalar && !core::truthy(bc.attr("expression")))
        report("value", number_problem(bc.attr("value"), complex_ok));
    if (!vector_value.is_none() && is_vector(vector_value)) {
        long index = 0;
        for (py::handle entry : vector_value) {
            std::string field = "vector_value[" + std::to_string(index++) + "]";
            report(field.c_str(), number_problem(entry, complex_ok));
        }
    }
    // A complex coefficient on a real space has its own message.
    for (const char* field : {"robin_coefficient", "robin_coefficient_per_omega"}) {
        py::object coefficient = bc.attr(field);
        if (!coefficient.is_none()) report(field, number_problem(coefficient, true));
    }
}

// Messages for the numeric fields (those declared float) of the formulation's parameters, and
// whether each of them is at least a real number that a physics' own check can compare.
bool parameter_errors(py::list& errors, py::handle parameters, py::handle formulation_type,
                      py::handle space) {
    py::object dataclasses = core::global("dataclasses");
    if (!core::truthy(dataclasses.attr("is_dataclass")(parameters))) return true;
    bool complex_ok = core::truthy(space.attr("is_complex"));
    py::object float_type = core::builtin("float");
    bool comparable = true;
    for (py::handle field : dataclasses.attr("fields")(parameters)) {
        py::object type = field.attr("type");  // a text under postponed annotations
        if (!type.is(float_type) && !core::py_equal(type, py::str("float"))) continue;
        py::object name = field.attr("name");
        py::object value = py::getattr(parameters, name);
        core::NumberFault fault = core::number_fault(value, complex_ok);
        if (fault == core::NumberFault::none) continue;
        errors.append(text({lit("Formulation "), quoted(formulation_type), lit(" parameter "),
                            plain(name), core::number_problem(value, complex_ok)}));
        if (fault != core::NumberFault::not_finite) comparable = false;
    }
    return comparable;
}

// A complex parameter is taken on a complex space where the forms multiply it (a load), but the
// physics' own check compares its material parameters with their bounds, which the host cannot do
// for a complex number (even one with a zero imaginary part). Which parameters it compares is the
// physics' to say: its check is run with each complex parameter alone left complex (the others
// put to their real parts), and a parameter that makes it raise the comparison's TypeError is
// reported. The probed parameter is the host's own complex number: NumPy's complex scalars order
// themselves (by real part first), so the physics would pass them unnoticed. Whether the physics
// check may then run.
bool compared_parameter_errors(py::list& errors, py::handle model, py::handle physics) {
    py::object dataclasses = core::global("dataclasses");
    py::object formulation = model.attr("formulation");
    py::object parameters = formulation.attr("parameters");
    if (!core::truthy(dataclasses.attr("is_dataclass")(parameters))) return true;
    py::dict complex_fields;
    for (py::handle field : dataclasses.attr("fields")(parameters)) {
        py::object value = py::getattr(parameters, field.attr("name"));
        if (core::is_number(value) && !core::is_real(value))
            complex_fields[field.attr("name")] = value;
    }
    bool comparable = true;
    for (auto [name, value] : complex_fields) {
        py::dict changes;
        for (auto [other, other_value] : complex_fields)
            changes[other] = other.equal(name) ? core::builtin("complex")(other_value)
                                               : py::object(other_value.attr("real"));
        py::object replace = dataclasses.attr("replace");
        py::object probe = replace(
            model, py::arg("formulation") = replace(
                       formulation, py::arg("parameters") = replace(parameters, **changes)));
        try {
            physics.attr("validate")(probe);
            continue;
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_TypeError)) throw;
        }
        comparable = false;
        errors.append(text({lit("Formulation "), quoted(formulation.attr("formulation_type")),
                            lit(" parameter "), plain(name),
                            lit(" must be a finite real number, got "), core::shown(value)}));
    }
    return comparable;
}

// The polynomial orders of a function space and of its components, which the physics' own check
// compares with its minimum: real numbers, or a message. Whether they all are.
bool order_errors(py::list& errors, py::handle space) {
    bool comparable = true;
    auto check = [&](py::handle of, py::str subject) {
        py::object order = of.attr("order");
        if (core::is_real(order)) return;
        comparable = false;
        errors.append(text({subject, lit(" order must be a real number, got "),
                            core::shown(order)}));
    };
    check(space, lit("Function space"));
    long index = 0;
    py::object components = space.attr("components");
    if (!is_vector(components)) return comparable;
    for (py::handle component : components)
        check(component, text({lit("Function space component "),
                               plain(py::int_(index++))}));
    return comparable;
}

// ---------------------------------------------------------------------------------------------
// Model definition

// Everything one law's checks read besides the law itself.
struct LawContext {
    py::object space, mesh_dim, physics, formulation_type, boundary_kind, region_names;
};

bool has_imaginary_part(py::handle number) {
    return !number.is_none() && core::truthy(py::getattr(number, "imag", py::int_(0)));
}

// A complex Robin coefficient makes complex forms, which a real space cannot hold.
bool complex_robin(py::handle bc) {
    if (has_imaginary_part(bc.attr("robin_coefficient")) ||
        has_imaginary_part(bc.attr("robin_coefficient_per_omega")))
        return true;
    py::object table = bc.attr("robin_coefficient_table");
    if (table.is_none()) return false;
    py::object imag = table.attr("y_imag");
    if (!PyList_Check(imag.ptr()) && !PyTuple_Check(imag.ptr())) return false;
    for (py::handle entry : imag)
        if (core::truthy(entry)) return true;
    return false;
}

void robin_errors(py::list& errors, py::handle bc, const LawContext& c, py::handle name) {
    py::object table = bc.attr("robin_coefficient_table");
    bool has_fixed = !bc.attr("robin_coefficient").is_none() ||
                     !bc.attr("robin_coefficient_per_omega").is_none();
    bool has_table = !table.is_none();
    py::str opening = text({lit("Robin boundary condition on region "), name});
    if (!has_fixed && !has_table) {
        errors.append(text({opening, lit(" is missing robin_coefficient (or "
                                         "robin_coefficient_table, or robin_coefficient_per_omega)")}));
    } else if (has_fixed && has_table) {
        errors.append(text({opening, lit(" must not combine robin_coefficient_table with "
                                         "robin_coefficient / robin_coefficient_per_omega")}));
    } else if (has_table) {
        extend(errors, auditor().attr("_validate_lookup_quantity")(
                           table, text({lit("Robin robin_coefficient_table on region "), name})));
    }
    if (!core::truthy(c.space.attr("is_complex")) && complex_robin(bc))
        errors.append(text({opening, lit(" has a complex coefficient, but the function space is "
                                         "real; set is_complex=True on the function space")}));
}

void periodic_errors(py::list& errors, py::handle bc, const LawContext& c, py::handle regions) {
    py::object cls = auditor();
    auto name = [&] { return shown_regions(bc, c.mesh_dim); };
    if (py::len(regions) > 1)
        errors.append(text({lit("Periodic boundary condition on regions "), name(),
                            lit(" must have a single region, paired with its "
                                "periodic_partner_region")}));
    py::object partner = bc.attr("periodic_partner_region");
    if (partner.is_none() || core::py_equal(partner, py::str(""))) {
        errors.append(text({lit("Periodic boundary condition on region "), name(),
                            lit(" is missing periodic_partner_region")}));
        return;
    }
    extend(errors, cls.attr("_region_errors")(partner, bc.attr("region_kind"),
                                              "periodic_partner_region"));
    py::object partner_name = bc.attr("periodic_partner_region_name")(c.mesh_dim);
    if (!c.region_names.contains(partner_name))
        errors.append(text({lit("Periodic boundary condition on region "), name(),
                            lit(" references unknown partner region "), quoted(partner_name)}));
}

// ---------------------------------------------------------------------------------------------
// Acoustic sources: a vibrating surface (VELOCITY) and a point source (POINT_SOURCE). Only the
// Helmholtz forms build them, their values are finite reals (density times a velocity), and a
// point source is placed by its coordinates alone.


// The point's coordinates when they are the model's count of finite reals, else None.
py::object source_point(py::handle bc, py::handle mesh_dim) {
    py::object at = bc.attr("vector_value");
    if (at.is_none() || !PySequence_Check(at.ptr()) || is_text(at)) return py::none();
    py::tuple point = core::builtin("tuple")(at);
    if (!core::py_equal(py::int_(point.size()), mesh_dim.attr("mesh_dim"))) return py::none();
    for (py::handle coordinate : point)
        if (!core::is_finite_real(coordinate)) return py::none();
    return point;
}

// "... is an acoustic source, which the 'plate' formulation does not build; ..." for any
// formulation but the Helmholtz one.
void acoustic_formulation_errors(py::list& errors, const LawContext& c, py::handle subject) {
    py::object helmholtz = core::global("HELMHOLTZ").attr("id");
    if (core::py_equal(c.formulation_type, helmholtz)) return;
    errors.append(text({subject, lit(" is an acoustic source, which the "),
                        quoted(c.formulation_type), lit(" formulation does not build; use the "),
                        quoted(helmholtz), lit(" formulation")}));
}

// How messages name a source: a vibrating surface by its regions, a point source by its point.
py::str source_subject(py::handle bc, py::handle mesh_dim) {
    if (is_type(bc, "VELOCITY"))
        return text({lit("Velocity boundary condition on region "), shown_regions(bc, mesh_dim)});
    py::object point = source_point(bc, mesh_dim);
    return point.is_none() ? lit("Point source") : text({lit("Point source at "), plain(point)});
}

// A value the law's effective value falls back on; an expression replaces it.
void source_value_errors(py::list& errors, py::handle bc, py::handle subject) {
    if (core::truthy(bc.attr("expression")) || core::is_finite_real(bc.attr("value"))) return;
    const char* what = is_type(bc, "VELOCITY") ? "density * normal velocity"
                                               : "density * volume velocity";
    errors.append(text({subject, lit(" needs a finite real value ("), lit(what), lit("), got "),
                        quoted(bc.attr("value"))}));
}

void velocity_errors(py::list& errors, py::handle bc, const LawContext& c) {
    py::str subject = source_subject(bc, c.mesh_dim);
    acoustic_formulation_errors(errors, c, subject);
    if (!bc.attr("vector_value").is_none())
        errors.append(text({subject, lit(" has a vector_value, but a normal velocity is scalar; "
                                         "use value or expression")}));
    source_value_errors(errors, bc, subject);
}

py::list point_source_errors(py::handle bc, const LawContext& c) {
    py::list errors;
    py::str subject = source_subject(bc, c.mesh_dim);
    acoustic_formulation_errors(errors, c, subject);
    if (source_point(bc, c.mesh_dim).is_none())
        errors.append(text({subject, lit(" needs vector_value = its "),
                            plain(c.mesh_dim.attr("mesh_dim")), lit(" finite coordinates in a "),
                            plain(c.mesh_dim.attr("value")), lit(" model, got "),
                            quoted(bc.attr("vector_value"))}));
    source_value_errors(errors, bc, subject);
    law_expression_errors(errors, bc, c.space, subject);
    py::list named;
    for (py::handle region : bc.attr("regions")())
        if (!core::py_equal(region, py::str(""))) named.append(region);
    if (py::len(named) != 0)
        errors.append(text({subject, lit(" names regions "), quoted(named),
                            lit("; a point source is placed by its coordinates (vector_value) "
                                "alone")}));
    if (!bc.attr("components").is_none() || !bc.attr("tangential_components").is_none())
        errors.append(text({subject, lit(" sets components, which only a DIRICHLET condition "
                                         "can use")}));
    return errors;
}

// A point source the built mesh does not contain would fail the assembly unreadably.
py::list point_source_mesh_errors(py::object model, py::object mesh, py::object mesh_dim) {
    py::list errors;
    for (py::handle bc : named_laws(model.attr("edge_laws"))) {
        if (!is_type(bc, "POINT_SOURCE")) continue;
        py::object point = source_point(bc, mesh_dim);
        if (point.is_none()) continue;  // validate() reports it; Netgen never sees it
        if (py::object(mesh(*point).attr("nr")).equal(py::int_(-1)))
            errors.append(text({lit("Point source at "), plain(point),
                                lit(" lies outside the built mesh")}));
    }
    return errors;
}

// ---------------------------------------------------------------------------------------------
// Pressure conditions

// The surfaces a pressure acts on: a solid's boundaries, a shell's own faces.
py::object pressure_kind(const LawContext& c) {
    if (core::py_equal(c.mesh_dim, member("FemDimension", "SHELL")))
        return member("RegionKind", "FACE");
    return c.boundary_kind;
}

// Step 3 for a PRESSURE condition: its regions must be surfaces with a normal.
void pressure_region_errors(py::list& errors, py::handle bc, const LawContext& c, py::handle name) {
    py::object kind = bc.attr("resolved_kind")(c.mesh_dim);
    py::object surface = pressure_kind(c);
    if (core::py_equal(kind, surface)) return;
    errors.append(text({lit("PRESSURE boundary condition on region "), name, lit(" (kind="),
                        kind_value(kind),
                        lit(") must target the surfaces a pressure acts on ("),
                        plain(surface.attr("value")), lit(" regions of a "),
                        plain(c.mesh_dim.attr("value")), lit(" model)")}));
}

// A pressure's value, unless an expression replaces it.
void pressure_value_errors(py::list& errors, py::handle bc, py::handle opening) {
    py::object value = bc.attr("value");
    if (!core::truthy(bc.attr("expression")) && !core::is_finite_real(value))
        errors.append(text({opening, lit(" has value "), quoted(value),
                            lit(", which is not a finite number")}));
}

// A pressure is a scalar along the normal, on a formulation that has a displacement to push.
void pressure_errors(py::list& errors, py::handle bc, const LawContext& c, py::handle name) {
    py::str opening = text({lit("PRESSURE boundary condition on region "), name});
    bool takes_pressure = core::truthy(c.physics.attr("structural")) &&
                          core::truthy(c.physics.attr("is_vector_valued")) &&
                          !core::truthy(c.physics.attr("user_form"));
    if (!takes_pressure)
        errors.append(text({opening, lit(": the "), quoted(c.formulation_type),
                            lit(" formulation takes no normal pressure (the elastic solid and the "
                                "shell do)")}));
    if (!bc.attr("vector_value").is_none())
        errors.append(text({opening, lit(" has a vector_value, but a pressure is a scalar along "
                                         "the normal; use value or expression, or a NEUMANN "
                                         "traction")}));
    pressure_value_errors(errors, bc, opening);
}

void edge_law_errors(py::list& errors, py::handle bc, const LawContext& c) {
    py::object problem = law_problem(bc);
    if (!problem.is_none()) {
        errors.append(law_label(bc) + problem);
        return;
    }
    if (is_type(bc, "POINT_SOURCE")) {
        extend(errors, point_source_errors(bc, c));
        return;
    }
    py::object cls = auditor();
    auto name = [&] { return shown_regions(bc, c.mesh_dim); };

    py::object regions = bc.attr("regions")();
    if (py::len(regions) == 0) {
        errors.append(law_label(bc) + lit(" has no regions"));
        return;
    }
    for (py::handle region : regions)
        extend(errors, cls.attr("_region_errors")(region, bc.attr("region_kind"), "region"));

    py::object kind = bc.attr("resolved_kind")(c.mesh_dim);
    if (is_type(bc, "PRESSURE")) {
        pressure_region_errors(errors, bc, c, name());
    } else if (core::py_equal(kind, member("RegionKind", "SOLID"))) {
        errors.append(text({lit("Boundary condition region "), name(),
                            lit(" resolves to a SOLID region, which is a material/volume region, "
                                "not a boundary; SOLID cannot carry a EdgeLaw")}));
    } else if (py::object(core::global("REGION_KIND_TOPO_DIM")[kind]) >=
               py::object(c.mesh_dim.attr("topo_dim"))) {
        errors.append(text({lit("Boundary condition region "), name(), lit(" (kind="),
                            kind_value(kind), lit(") is a material region of a "),
                            plain(c.mesh_dim.attr("value")),
                            lit(" model, not a boundary; it cannot carry a EdgeLaw")}));
    } else if (is_type(bc, "ROBIN") && !core::py_equal(kind, c.boundary_kind)) {
        py::str k = kind_value(kind);
        errors.append(text({lit("ROBIN boundary condition on region "), name(), lit(" (kind="), k,
                            lit(") is a surface-only operation and must target the model's "
                                "boundary kind ("),
                            plain(c.boundary_kind.attr("value")),
                            lit("); use DIRICHLET or NEUMANN for a "), k,
                            lit(" region instead")}));
    }

    if (!bc.attr("components").is_none())
        extend(errors, cls.attr("_component_errors")(bc, c.space, c.mesh_dim));
    if (!bc.attr("tangential_components").is_none())
        extend(errors, cls.attr("_tangential_component_errors")(bc, c.space, c.mesh_dim));

    py::object vector_value = bc.attr("vector_value");
    if (is_type(bc, "NEUMANN") && !core::truthy(c.physics.attr("user_form"))) {
        bool vector_valued = core::truthy(c.physics.attr("is_vector_valued"));
        if (vector_valued && vector_value.is_none())
            errors.append(text({lit("Neumann boundary condition on region "), name(),
                                lit(" needs a vector_value (traction) for the vector-valued "),
                                quoted(c.formulation_type), lit(" formulation")}));
        else if (!vector_valued && !vector_value.is_none())
            errors.append(text({lit("Neumann boundary condition on region "), name(),
                                lit(" has a vector_value, but the "), quoted(c.formulation_type),
                                lit(" formulation is scalar; use value or expression")}));
    }
    if (is_type(bc, "DIRICHLET"))
        extend(errors, cls.attr("_dirichlet_value_errors")(bc, c.space, c.mesh_dim));
    if (is_type(bc, "PRESSURE")) pressure_errors(errors, bc, c, name());

    if (!vector_value.is_none() && is_vector(vector_value)) {
        py::int_ count(py::len(vector_value));
        py::object needed = c.mesh_dim.attr("mesh_dim");
        if (!core::py_equal(count, needed))
            errors.append(text({lit("Boundary condition on region "), name(), lit(" has a "),
                                plain(count), lit("-component vector_value for a "),
                                plain(c.mesh_dim.attr("value")), lit(" model, which needs "),
                                plain(needed)}));
    }
    law_value_errors(errors, bc, c.space, c.mesh_dim);
    if (is_type(bc, "ROBIN")) robin_errors(errors, bc, c, name());
    if (is_type(bc, "PERIODIC")) periodic_errors(errors, bc, c, regions);
    if (is_type(bc, "VELOCITY")) velocity_errors(errors, bc, c);
}

// One meshing setting against its bound, as the host compares numbers: a NaN size passes. A
// setting the host cannot compare with a number (None or a text from a model file, an array) is
// reported as such rather than raising the comparison's error out of the validation.
void grid_setting_errors(py::list& errors, py::handle value, int op, long bound, py::str name,
                         py::str failure) {
    std::optional<bool> fails;
    if (is_scalar_like(value)) fails = core::compared(value, op, py::int_(bound));
    if (!fails)
        errors.append(text({lit("GridSpec "), name, lit(" must be a real number, got "),
                            core::shown(value)}));
    else if (*fails)
        errors.append(failure);
}

void grid_errors(py::list& errors, py::handle grid_spec) {
    grid_setting_errors(errors, grid_spec.attr("maxh"), Py_LE, 0, lit("maxh"),
                        lit("GridSpec requires maxh > 0"));
    py::object sizes = grid_spec.attr("region_maxh");
    const py::object& mapping = VANTLE_CACHED(core::import_attr("collections.abc", "Mapping"));
    if (!core::is_instance(sizes, mapping)) {
        errors.append(must_be(lit("grid_spec.region_maxh"), "a mapping of region name to size",
                              sizes));
    } else {
        for (py::handle item : sizes.attr("items")()) {
            py::str region = text({lit("region_maxh for region "), quoted(item[py::int_(0)])});
            grid_setting_errors(errors, item[py::int_(1)], Py_LE, 0, region,
                                text({lit("GridSpec "), region, lit(" must be > 0")}));
        }
    }
    grid_setting_errors(errors, grid_spec.attr("curvature_order"), Py_LT, 1, lit("curvature_order"),
                        lit("GridSpec requires curvature_order >= 1"));
    grid_setting_errors(errors, grid_spec.attr("grading"), Py_LE, 0, lit("grading"),
                        lit("GridSpec requires grading > 0"));
    grid_setting_errors(errors, grid_spec.attr("optimization_steps"), Py_LT, 0,
                        lit("optimization_steps"), lit("GridSpec requires optimization_steps >= 0"));
}

// The formulation against its physics: the complex space it needs, its domain and the model's
// dimension.
void formulation_errors(py::list& errors, py::handle model, py::handle physics,
                        py::handle mesh_dim) {
    py::object cls = auditor();
    py::object formulation = model.attr("formulation");
    py::object formulation_type = formulation.attr("formulation_type");
    py::object space = model.attr("function_space");
    if (core::truthy(physics.attr("is_complex")) && !core::truthy(space.attr("is_complex")))
        errors.append(text({plain(formulation_type.attr("upper")()),
                            lit(" formulation requires a complex-valued function space "
                                "(is_complex=True)")}));

    py::object domain_fault = domain_problem(formulation);
    if (!domain_fault.is_none()) {
        errors.append(lit("Formulation") + domain_fault);
    } else if (!formulation.attr("domain").is_none()) {
        py::object domains = formulation.attr("domains")();
        if (py::len(domains) == 0)
            errors.append(lit(
                "Formulation domain is an empty list of regions; use None for the whole mesh"));
        for (py::handle region : domains)
            extend(errors, cls.attr("_region_errors")(
                               region, formulation.attr("domain_kind"), "domain",
                               py::arg("subject") = "Formulation", py::arg("named_kind") = false));
        py::object domain_kind = formulation.attr("resolved_domain_kind")(mesh_dim);
        py::object material_region_kind = core::global("material_region_kind");
        if (!core::py_equal(domain_kind, material_region_kind(mesh_dim)))
            errors.append(text({lit("formulation.domain resolves to a "),
                                kind_value(domain_kind),
                                lit(" region, but a formulation domain must be a material region ("),
                                plain(material_region_kind(mesh_dim).attr("value")),
                                lit(" for a "), plain(mesh_dim.attr("value")), lit(" model)")}));
    }

    py::object dimensions = physics.attr("dimensions");
    if (!core::contains(dimensions, mesh_dim)) {
        py::list values;
        for (py::handle d : dimensions) values.append(d.attr("value"));
        py::object supported = py::str(", ").attr("join")(core::builtin("sorted")(values));
        errors.append(text({lit("The "), quoted(formulation_type), lit(" formulation does not support "),
                            quoted(mesh_dim.attr("value")), lit(" models (supported: "),
                            plain(supported), lit(")")}));
    }
}

// Every law's checks, in list order; an item that is no EdgeLaw is reported in its place. Whether
// every law is an EdgeLaw whose fields hold what they declare, as the physics' own check reads
// them.
bool edge_laws_errors(py::list& errors, py::handle model, py::handle physics,
                      py::handle mesh_dim) {
    py::object edge_laws = model.attr("edge_laws");
    // Built completely first: a periodic partner may be named by a later law.
    py::set region_names;
    checked(errors, lit("The boundary conditions' region names"), [&] {
        for (py::handle bc : named_laws(edge_laws))
            region_names.attr("update")(bc.attr("region_names")(mesh_dim));
    });
    py::object formulation_type = model.attr("formulation").attr("formulation_type");
    LawContext c{model.attr("function_space"),
                 py::reinterpret_borrow<py::object>(mesh_dim),
                 py::reinterpret_borrow<py::object>(physics),
                 formulation_type,
                 core::global("boundary_region_kind")(mesh_dim),
                 region_names};
    bool readable = true;
    long index = 0;
    for (py::handle bc : edge_laws) {
        py::str field = item_field("edge_laws", index++);
        if (!is_record(bc, "EdgeLaw")) {
            errors.append(must_be(field, "an EdgeLaw", bc));
            readable = false;
            continue;
        }
        checked(errors, law_label(bc), [&] {
            if (!law_problem(bc).is_none()) readable = false;
            edge_law_errors(errors, bc, c);
        });
    }
    return readable;
}

// The enumerated fields of the parameters (a plane body's plane_mode) must hold a member or its
// value; whether they all do.
bool parameter_kind_errors(py::list& errors, py::handle parameters, py::handle formulation_type) {
    py::object dataclasses = core::global("dataclasses");
    if (!core::truthy(dataclasses.attr("is_dataclass")(parameters))) return true;
    const py::object& enumeration = VANTLE_CACHED(core::import_attr("enum", "Enum"));
    bool readable = true;
    for (py::handle field : dataclasses.attr("fields")(parameters)) {
        py::object type = field.attr("type");
        if (!PyType_Check(type.ptr()) || PyObject_IsSubclass(type.ptr(), enumeration.ptr()) != 1)
            continue;
        py::object value = py::getattr(parameters, field.attr("name"));
        try {
            type(value);
            continue;
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_Exception)) throw;
        }
        readable = false;
        errors.append(text({lit("Formulation "), quoted(formulation_type), lit(" parameter "),
                            plain(field.attr("name")), lit(" must be a "),
                            plain(type.attr("__name__")), lit(", got "), core::shown(value)}));
    }
    return readable;
}

py::list validate(py::object model) {
    if (!is_record(model, "SimDeck")) return not_a_model(model);
    py::list errors;
    Readable r = readable_parts(errors, model);
    py::object formulation = model.attr("formulation");
    py::object space = model.attr("function_space");
    py::object formulation_type = r.formulation ? py::object(formulation.attr("formulation_type")) : py::object(py::none());
    if (r.formulation && !core::truthy(core::global("is_registered")(formulation_type))) {
        py::list only;
        only.append(text({lit("Unknown formulation "), quoted(formulation_type),
                          lit("; no physics is registered under that id")}));
        return only;
    }
    bool grid = grid_readable(errors, model.attr("grid_spec"));
    py::object physics = r.formulation ? core::global("physics_for")(formulation_type) : py::object(py::none());
    py::object mesh_dim = auditor().attr("_mesh_dim")(model);

    if (r.all())
        checked(errors, lit("The formulation"),
                [&] { formulation_errors(errors, model, physics, mesh_dim); });
    bool laws = r.all() && edge_laws_errors(errors, model, physics, mesh_dim);

    // A value the host cannot order would make the physics' own comparisons raise; its message
    // says what is wrong instead (a curvature order's is the grid check's). Complex parameters are
    // probed last, when nothing else could make the check raise.
    bool comparable = false;
    if (r.formulation && r.space) {
        checked(errors, lit("The formulation parameters"), [&] {
            py::object parameters = formulation.attr("parameters");
            py::object expected = physics.attr("parameters_class");
            if (!py::type::of(parameters).is(expected))
                errors.append(text({lit("Formulation "), quoted(formulation_type),
                                    lit(" requires "), plain(expected.attr("__name__")),
                                    lit(" parameters, got "),
                                    plain(py::type::of(parameters).attr("__name__"))}));
            bool ordered = parameter_errors(errors, parameters, formulation_type, space);
            ordered = parameter_kind_errors(errors, parameters, formulation_type) && ordered;
            ordered = order_errors(errors, space) && ordered;
            if (!grid || !laws || !r.all()) return;
            py::object curvature = model.attr("grid_spec").attr("curvature_order");
            ordered = ordered && is_scalar_like(curvature) &&
                      core::compared(curvature, Py_LT, py::int_(1)).has_value();
            comparable = ordered && compared_parameter_errors(errors, model, physics);
        });
    }
    if (comparable)
        checked(errors, text({lit("The "), quoted(formulation_type), lit(" physics' own check")}),
                [&] { extend(errors, physics.attr("validate")(model)); });
    if (r.space)
        checked(errors, lit("The function space"),
                [&] { extend(errors, auditor().attr("_product_space_errors")(space)); });
    if (grid)
        checked(errors, lit("The GridSpec"), [&] { grid_errors(errors, model.attr("grid_spec")); });
    return errors;
}

// The share of `validate` that guards NGSolve: every value a form multiplies, in validate's order.
// The form builders ask again, since a definition may have been edited after it was validated.
// Values are read from records of their kinds only: a part of another kind is all there is to
// say of a model.
py::list value_problems(py::object model) {
    if (!is_record(model, "SimDeck")) return not_a_model(model);
    py::list errors;
    if (!readable_parts(errors, model).all()) return errors;
    py::object formulation = model.attr("formulation");
    py::object space = model.attr("function_space");
    py::object mesh_dim = auditor().attr("_mesh_dim")(model);
    long index = 0;
    for (py::handle bc : model.attr("edge_laws")) {
        py::str field = item_field("edge_laws", index++);
        if (!is_record(bc, "EdgeLaw")) {
            errors.append(must_be(field, "an EdgeLaw", bc));
            continue;
        }
        checked(errors, law_label(bc), [&] {
            bool point = is_type(bc, "POINT_SOURCE");
            if (is_type(bc, "PRESSURE"))
                pressure_value_errors(errors, bc,
                                      text({lit("PRESSURE boundary condition on region "),
                                            shown_regions(bc, mesh_dim)}));
            if (!point) law_value_errors(errors, bc, space, mesh_dim);
            if (point || is_type(bc, "VELOCITY"))
                source_value_errors(errors, bc, source_subject(bc, mesh_dim));
            if (point) law_expression_errors(errors, bc, space, source_subject(bc, mesh_dim));
        });
    }
    checked(errors, lit("The formulation parameters"), [&] {
        parameter_errors(errors, formulation.attr("parameters"),
                         formulation.attr("formulation_type"), space);
    });
    return errors;
}

// ---------------------------------------------------------------------------------------------
// Regions against a built mesh

// A law's regions (and partner) that the mesh lacks at the law's codimension, each name once
// per codimension over all laws.
void missing_region_errors(py::list& errors, py::handle bc, py::handle mesh_dim,
                       py::dict available_by_codim, py::set seen) {
    py::object region_codim = core::global("region_codim");
    py::object kind = bc.attr("resolved_kind")(mesh_dim);
    py::object codim = region_codim(kind, mesh_dim);
    // A new list: the law's own list of names is not the place for its partner.
    py::list candidates = core::builtin("list")(bc.attr("region_names")(mesh_dim));
    candidates.append(bc.attr("periodic_partner_region_name")(mesh_dim));
    py::object available =
        available_by_codim.contains(codim) ? available_by_codim[codim] : py::set();
    for (py::handle name : candidates) {
        if (name.is_none() || core::py_equal(name, py::str(""))) continue;
        py::tuple key = py::make_tuple(codim, name);
        if (seen.contains(key)) continue;
        seen.add(key);
        if (available.contains(name)) continue;
        py::str k = kind_value(kind);
        errors.append(text({lit("Boundary condition region "), quoted(name), lit(" (kind="), k,
                            lit(") was not found in the built mesh; available "), k,
                            lit(" regions: "), listing(available)}));
    }
}

// A model whose parts are of other kinds cannot be held against a mesh: their messages are the
// answer.
py::list validate_regions_against_mesh(py::object model, py::object mesh) {
    if (!is_record(model, "SimDeck")) return not_a_model(model);
    py::list faults;
    if (!readable_parts(faults, model).all()) return faults;
    py::object mesh_dim = auditor().attr("_mesh_dim")(model);
    py::object built = core::global("mesh_dimension")(mesh);
    if (!core::py_equal(built, mesh_dim)) {
        bool shell = core::py_equal(mesh_dim, member("FemDimension", "SHELL"));
        py::list only;
        only.append(text({lit("The model is "), quoted(mesh_dim.attr("value")),
                          lit(" but the built mesh is a "), quoted(built.attr("value")),
                          lit(" mesh"), lit(shell ? " (mesh the shape's faces, not a solid)" : "")}));
        return only;
    }

    py::dict available_by_codim;
    const char* queries[] = {"GetMaterials", "GetBoundaries", "GetBBoundaries", "GetBBBoundaries"};
    for (int codim = 0; codim < 4; ++codim)
        available_by_codim[py::int_(codim)] = py::set(mesh.attr(queries[codim])());
    py::list errors;

    py::object region_codim = core::global("region_codim");
    py::object formulation = model.attr("formulation");
    py::object materials =
        available_by_codim[region_codim(core::global("material_region_kind")(mesh_dim), mesh_dim)];
    checked(errors, lit("The formulation domain"), [&] {
        py::object domain_names = domain_problem(formulation).is_none()
                                      ? py::object(formulation.attr("domain_names")(mesh_dim))
                                      : py::list();
        for (py::handle name : domain_names) {
            if (!materials.contains(name))
                errors.append(text({lit("Formulation domain "), quoted(name),
                                    lit(" was not found in the built mesh; available material "
                                        "regions: "),
                                    listing(materials)}));
        }
    });

    // Off the axes only a formulation that imposes tangential supports weakly can hold them.
    py::object formulation_type = formulation.attr("formulation_type");
    bool weak_tangential =
        core::truthy(core::global("is_registered")(formulation_type)) &&
        core::truthy(
            core::global("physics_for")(formulation_type).attr("weak_tangential_supports"));
    py::object edge_laws = named_laws(model.attr("edge_laws"));
    bool planar = core::py_equal(mesh_dim, member("FemDimension", "DIM_2D"));
    py::object edges = available_by_codim[py::int_(1)];
    for (py::handle bc : edge_laws) {
        py::object tangential = bc.attr("tangential_components");
        if (!is_type(bc, "DIRICHLET") || tangential.is_none() || py::len(tangential) == 0 ||
            !planar)
            continue;
        checked(errors, law_label(bc), [&] {
            for (py::handle name : bc.attr("region_names")(mesh_dim)) {
                if (weak_tangential || !edges.contains(name)) continue;
                if (!core::global("boundary_axis")(mesh, name).is_none()) continue;
                errors.append(text({lit("Boundary condition region "), quoted(name),
                                    lit(" fixes a tangential component, but the edge is not "
                                        "straight and parallel to the x or y axis, which the "),
                                    quoted(formulation_type), lit(" formulation needs")}));
            }
        });
    }

    py::set seen;
    for (py::handle bc : edge_laws) {
        checked(errors, law_label(bc), [&] { missing_region_errors(errors, bc, mesh_dim,
                                                                   available_by_codim, seen); });
    }
    checked(errors, lit("The point sources"),
            [&] { extend(errors, point_source_mesh_errors(model, mesh, mesh_dim)); });
    return errors;
}

}  // namespace

VANTLE_MODULE(deck_auditor, m) {
    m.doc() =
        "Model validation: Dirichlet region lists derived from the boundary conditions, checks of "
        "a model definition and of its regions against a built mesh.";

    core::from_import(
        m, "vantle.enums",
        {"EdgeLawType", "FemDimension", "FunctionSpaceType", "REGION_KIND_TOPO_DIM", "RegionKind",
         "SCALAR_SPACE_TYPES", "boundary_region_kind", "material_region_kind", "region_codim"});
    core::from_import(m, "vantle.models.edge_law", {"EdgeLaw"});
    core::from_import(m, "vantle.models.sim_deck", {"SimDeck"});
    core::from_import(m, "vantle.models.basis_spec", {"BasisSpec"});
    // The record kinds a model's fields hold.
    core::from_import(m, "vantle.models.physics_recipe", {"PhysicsRecipe"});
    core::from_import(m, "vantle.models.grid_spec", {"GridSpec"});
    core::from_import(m, "vantle.models.lookup_quantity",
                      {"EXTRAPOLATION_MODES", "LookupQuantity"});
    core::from_import(m, "vantle.physics", {"HELMHOLTZ", "is_registered", "physics_for"});
    core::from_import(m, "vantle.services.grid_factory", {"boundary_axis", "mesh_dimension"});
    // What the value checks need: the evaluator and the namespace the edge-law desk gives it.
    m.attr("dataclasses") = py::module_::import("dataclasses");
    m.attr("ngsolve") = py::module_::import("ngsolve");
    core::from_import(m, "vantle.services.formula_reader", {"safe_eval"});
    core::from_import(m, "vantle.services.edge_law_desk", {"_EXPRESSION_NAMESPACE"});

    core::Class(m, "DeckAuditor",
                "Validation service: derives a model's Dirichlet region lists and checks a model "
                "definition and its regions against a built mesh, returning messages.")
        .staticmethod("_mesh_dim", &mesh_dim_of, py::arg("model"),
                      py::doc("The model's dimension, with which every region of it is named."))
        .staticmethod(
            "sync_dirichlet_boundaries", &sync_dirichlet_boundaries, py::arg("model"),
            py::doc("Replace the Dirichlet region lists of the model's function space (and of "
                    "each component of a PRODUCT space, or the per-axis components of a "
                    "VECTOR_H1 space) with those its DIRICHLET boundary conditions name."))
        .staticmethod("_set_dirichlet_regions", &set_dirichlet_regions, py::arg("space"),
                      py::arg("bcs"), py::arg("mesh_dim"),
                      py::doc("Replace the codimension 1, 2 and 3 Dirichlet lists of `space` with "
                              "the sorted region names of the DIRICHLET conditions among `bcs`."))
        .staticmethod("_dirichlet_value_errors", &dirichlet_value_errors, py::arg("bc"),
                      py::arg("function_space"), py::arg("mesh_dim"),
                      py::doc("A message when a DIRICHLET condition's prescribed value does not "
                              "suit the function space."))
        .staticmethod("_region_errors", &region_errors, py::arg("region"), py::arg("region_kind"),
                      py::arg("label"), py::arg("subject") = "Boundary condition",
                      py::arg("named_kind") = true,
                      py::doc("Messages for a malformed region reference: an index below 1, an "
                              "empty name, or a kind given with a name where it means nothing."))
        .staticmethod("validate", &validate, py::arg("model"),
                      py::doc("Every problem of a model definition, one message each, in a fixed "
                              "order; an empty list when the model is consistent."))
        .staticmethod("_component_errors", &component_errors, py::arg("bc"), py::arg("space"),
                      py::arg("mesh_dim"),
                      py::doc("Messages for a boundary condition's `components`."))
        .staticmethod("_tangential_component_errors", &tangential_component_errors, py::arg("bc"),
                      py::arg("space"), py::arg("mesh_dim"),
                      py::doc("Messages for a boundary condition's `tangential_components`."))
        .staticmethod("_product_space_errors", &product_space_errors, py::arg("space"),
                      py::doc("A message when a function space's components do not suit its "
                              "type."))
        .staticmethod(
            "validate_regions_against_mesh", core::in_turn_of<&validate_regions_against_mesh>, py::arg("model"),
            py::arg("mesh"),
            py::doc("Messages for a mesh of another dimension, for domain and boundary-condition "
                    "regions the mesh lacks, and for 2D tangential edges off the axes."))
        .staticmethod("_validate_lookup_quantity", &validate_lookup_quantity, py::arg("table"),
                      py::arg("label"),
                      py::doc("Messages for a table without samples, with lists of different "
                              "lengths, abscissae not strictly increasing or an unknown "
                              "extrapolation mode."))
        .staticmethod(
            "_set_vector_component_regions", &set_vector_component_regions, py::arg("space"),
            py::arg("bcs"), py::arg("mesh_dim"),
            py::doc("Replace the Dirichlet lists of a VECTOR_H1 space: its own lists with the "
                    "regions of the DIRICHLET conditions that fix every component, and its "
                    "`components` with one H1 record per axis holding the regions of the "
                    "conditions that fix that axis alone (no components when no condition "
                    "fixes single axes)."))
        .staticmethod("value_problems", &value_problems, py::arg("model"),
                      py::doc("The messages of validate about values a form multiplies (material "
                              "and load parameters, boundary values, expressions, vectors, Robin "
                              "coefficients, source and pressure values): empty when NGSolve can "
                              "take them all."))
        .staticmethod("_expression_problem", &expression_problem, py::arg("expression"),
                      py::arg("complex_ok"),
                      py::doc("The end of a message (\" 'abc' is not an expression the evaluator "
                              "accepts: ...\") for an expression a form could not take, or None; "
                              "the desks check their expressions with it."))
        .build();
}
