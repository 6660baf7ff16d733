// A model definition as a whole: its meshing settings, its formulation against its physics,
// its list of laws, and `validate` and `value_problems`, which run every check in a fixed
// order.
#pragma once

#include <optional>

#include "services/deck_auditor/conditions.hpp"

namespace vantle::services::deck_auditor {

// One meshing setting against its bound, as the host compares numbers: a NaN size passes. A
// setting the host cannot compare with a number (None or a text from a model file, an array) is
// reported as such rather than raising the comparison's error out of the validation.
inline void grid_setting_errors(py::list& errors, py::handle value, int op, long bound,
                                py::str name, py::str failure) {
    std::optional<bool> fails;
    if (is_scalar_like(value)) fails = core::compared(value, op, py::int_(bound));
    if (!fails)
        errors.append(text({lit("GridSpec "), name, lit(" must be a real number, got "),
                            core::shown(value)}));
    else if (*fails)
        errors.append(failure);
}

inline void grid_errors(py::list& errors, py::handle grid_spec) {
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
inline void formulation_errors(py::list& errors, py::handle model, py::handle physics,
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
inline bool edge_laws_errors(py::list& errors, py::handle model, py::handle physics,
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
inline bool parameter_kind_errors(py::list& errors, py::handle parameters,
                                  py::handle formulation_type) {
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

inline py::list validate(py::object model) {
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
            derived_errors(errors, model, parameters, formulation_type);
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
inline py::list value_problems(py::object model) {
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
        py::object parameters = formulation.attr("parameters");
        py::object formulation_type = formulation.attr("formulation_type");
        parameter_errors(errors, parameters, formulation_type, space);
        derived_errors(errors, model, parameters, formulation_type);
    });
    return errors;
}

}  // namespace vantle::services::deck_auditor
