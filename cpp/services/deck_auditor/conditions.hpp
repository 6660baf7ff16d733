// Boundary conditions: Robin and periodic conditions, acoustic sources, pressures, and the
// checks of one law against the model it belongs to.
#pragma once

#include "services/deck_auditor/spaces.hpp"
#include "services/deck_auditor/values.hpp"

namespace vantle::services::deck_auditor {

// Everything one law's checks read besides the law itself.
struct LawContext {
    // These are read-only inputs shared by every check of one law. mesh_dim is the model's
    // dimension member, whose mesh_dim, topo_dim and value attributes give counts and message
    // text. boundary_kind is the region kind a ROBIN condition must resolve to. region_names is
    // only asked whether it contains a periodic partner's name.
    py::object space, mesh_dim, physics, formulation_type, boundary_kind, region_names;
};

// None and any value without an `imag` attribute count as real, since the fallback is 0. For
// example, 2+3j has imag 3.0, which is truthy, so the result is true; 5.0 has imag 0.0, so it is
// false.
inline bool has_imaginary_part(py::handle number) {
    return !number.is_none() && core::truthy(py::getattr(number, "imag", py::int_(0)));
}

// A complex Robin coefficient makes complex forms, which a real space cannot hold.
inline bool complex_robin(py::handle bc) {
    // The fixed coefficients are tested first, and an imaginary part in either one decides the
    // answer without reading the table.
    if (has_imaginary_part(bc.attr("robin_coefficient")) ||
        has_imaginary_part(bc.attr("robin_coefficient_per_omega")))
        return true;
    py::object table = bc.attr("robin_coefficient_table");
    if (table.is_none()) return false;
    py::object imag = table.attr("y_imag");
    // Only a list or tuple of imaginary parts is scanned; any other kind, None included, counts as
    // having no imaginary part.
    if (!PyList_Check(imag.ptr()) && !PyTuple_Check(imag.ptr())) return false;
    // A single nonzero entry is enough: [0, 0, 0.5] makes the coefficient complex.
    for (py::handle entry : imag)
        if (core::truthy(entry)) return true;
    return false;
}

// Exactly one coefficient source must be given, and the fixed source counts as given when either
// robin_coefficient or robin_coefficient_per_omega is set. Only a table given alone is checked as
// a lookup table.
inline void robin_errors(py::list& errors, py::handle bc, const LawContext& c, py::handle name) {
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
        // The table check is looked up on the class at call time, so its messages carry this
        // Robin-specific label.
        extend(errors, auditor().attr("_validate_lookup_quantity")(
                           table, text({lit("Robin robin_coefficient_table on region "), name})));
    }
    // The complex test runs whatever the presence checks found, so a law that combines both
    // sources can get this message as well.
    if (!core::truthy(c.space.attr("is_complex")) && complex_robin(bc))
        errors.append(text({opening, lit(" has a complex coefficient, but the function space is "
                                         "real; set is_complex=True on the function space")}));
}

// `regions` is the list edge_law_errors already read from the law, so the law's regions() is not
// called twice.
inline void periodic_errors(py::list& errors, py::handle bc, const LawContext& c,
                            py::handle regions) {
    py::object cls = auditor();
    // The shown name is built only when a message needs it.
    auto name = [&] { return shown_regions(bc, c.mesh_dim); };
    // Too many regions is reported, but checking goes on so that a missing or unknown partner is
    // reported too.
    if (py::len(regions) > 1)
        errors.append(text({lit("Periodic boundary condition on regions "), name(),
                            lit(" must have a single region, paired with its "
                                "periodic_partner_region")}));
    py::object partner = bc.attr("periodic_partner_region");
    // None and the empty string both mean no partner. The checks stop here because there is no
    // name to resolve.
    if (partner.is_none() || core::py_equal(partner, py::str(""))) {
        errors.append(text({lit("Periodic boundary condition on region "), name(),
                            lit(" is missing periodic_partner_region")}));
        return;
    }
    // The partner reference is checked with the law's own region_kind, so both sides of the pair
    // are read as the same kind.
    extend(errors, cls.attr("_region_errors")(partner, bc.attr("region_kind"),
                                              "periodic_partner_region"));
    // The partner name is resolved for the model's dimension before it is looked up among the
    // known region names.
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
inline py::object source_point(py::handle bc, py::handle mesh_dim) {
    // A text is a sequence, so it is excluded explicitly. For a 2D model, [0.5, 1.0] gives (0.5,
    // 1.0); [0.5, inf], [1, 2, 3] and "ab" each give None.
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
inline void acoustic_formulation_errors(py::list& errors, const LawContext& c, py::handle subject) {
    // The formulation type is compared with the Helmholtz physics' `id`, so c.formulation_type
    // holds that id.
    py::object helmholtz = core::global("HELMHOLTZ").attr("id");
    if (core::py_equal(c.formulation_type, helmholtz)) return;
    errors.append(text({subject, lit(" is an acoustic source, which the "),
                        quoted(c.formulation_type), lit(" formulation does not build; use the "),
                        quoted(helmholtz), lit(" formulation")}));
}

// How messages name a source: a vibrating surface by its regions, a point source by its point.
inline py::str source_subject(py::handle bc, py::handle mesh_dim) {
    // Any law that is not VELOCITY is named as a point source. It is named by its point, or
    // generically when the point is unusable.
    if (is_type(bc, "VELOCITY"))
        return text({lit("Velocity boundary condition on region "), shown_regions(bc, mesh_dim)});
    py::object point = source_point(bc, mesh_dim);
    return point.is_none() ? lit("Point source") : text({lit("Point source at "), plain(point)});
}

// A value the law's effective value falls back on; an expression replaces it.
inline void source_value_errors(py::list& errors, py::handle bc, py::handle subject) {
    // A truthy expression replaces the value, so an empty expression string does not excuse a
    // missing value.
    if (core::truthy(bc.attr("expression")) || core::is_finite_real(bc.attr("value"))) return;
    const char* what = is_type(bc, "VELOCITY") ? "density * normal velocity"
                                               : "density * volume velocity";
    errors.append(text({subject, lit(" needs a finite real value ("), lit(what), lit("), got "),
                        quoted(bc.attr("value"))}));
}

// Messages come in a fixed order: first the formulation, then a stray vector_value, then the
// value.
inline void velocity_errors(py::list& errors, py::handle bc, const LawContext& c) {
    py::str subject = source_subject(bc, c.mesh_dim);
    acoustic_formulation_errors(errors, c, subject);
    if (!bc.attr("vector_value").is_none())
        errors.append(text({subject, lit(" has a vector_value, but a normal velocity is scalar; "
                                         "use value or expression")}));
    source_value_errors(errors, bc, subject);
}

// Unlike the other helpers, this one returns its own list. edge_law_errors extends with it and
// stops, so none of the region-kind checks apply to a point source.
inline py::list point_source_errors(py::handle bc, const LawContext& c) {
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
    // Empty names are not counted, so only a real region name draws the message.
    py::list named;
    for (py::handle region : bc.attr("regions")())
        if (!core::py_equal(region, py::str(""))) named.append(region);
    if (py::len(named) != 0)
        errors.append(text({subject, lit(" names regions "), quoted(named),
                            lit("; a point source is placed by its coordinates (vector_value) "
                                "alone")}));
    // Any non-None components or tangential_components is refused, an empty list included.
    if (!bc.attr("components").is_none() || !bc.attr("tangential_components").is_none())
        errors.append(text({subject, lit(" sets components, which only a DIRICHLET condition "
                                         "can use")}));
    return errors;
}

// A point source the built mesh does not contain would fail the assembly unreadably.
inline py::list point_source_mesh_errors(py::object model, py::object mesh, py::object mesh_dim) {
    // Only point sources with usable coordinates are tried against the mesh; bad coordinates are
    // left to validate's own message.
    py::list errors;
    for (py::handle bc : named_laws(model.attr("edge_laws"))) {
        if (!is_type(bc, "POINT_SOURCE")) continue;
        py::object point = source_point(bc, mesh_dim);
        if (point.is_none()) continue;  // validate() reports it; Netgen never sees it
        // The tuple is unpacked as mesh(x, y) or mesh(x, y, z). NGSolve returns a mesh point whose
        // element number `nr` is -1 when no element contains the point.
        if (py::object(mesh(*point).attr("nr")).equal(py::int_(-1)))
            errors.append(text({lit("Point source at "), plain(point),
                                lit(" lies outside the built mesh")}));
    }
    return errors;
}

// ---------------------------------------------------------------------------------------------
// Pressure conditions

// The surfaces a pressure acts on: a solid's boundaries, a shell's own faces.
inline py::object pressure_kind(const LawContext& c) {
    // A shell's pressure acts on its FACE regions; every other dimension uses the model's boundary
    // kind.
    if (core::py_equal(c.mesh_dim, member("FemDimension", "SHELL")))
        return member("RegionKind", "FACE");
    return c.boundary_kind;
}

// Step 3 for a PRESSURE condition: its regions must be surfaces with a normal.
inline void pressure_region_errors(py::list& errors, py::handle bc, const LawContext& c,
                                   py::handle name) {
    // The resolved kind must equal the pressure surface exactly. For example, an EDGE region of a
    // shell model is reported, naming FACE as the kind expected.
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
inline void pressure_value_errors(py::list& errors, py::handle bc, py::handle opening) {
    py::object value = bc.attr("value");
    // The value is checked only when no truthy expression replaces it.
    if (!core::truthy(bc.attr("expression")) && !core::is_finite_real(value))
        errors.append(text({opening, lit(" has value "), quoted(value),
                            lit(", which is not a finite number")}));
}

// A pressure is a scalar along the normal, on a formulation that has a displacement to push.
inline void pressure_errors(py::list& errors, py::handle bc, const LawContext& c, py::handle name) {
    py::str opening = text({lit("PRESSURE boundary condition on region "), name});
    // All three properties must hold. A structural but scalar formulation is refused, and so is
    // any formulation with a user form.
    bool takes_pressure = core::truthy(c.physics.attr("structural")) &&
                          core::truthy(c.physics.attr("is_vector_valued")) &&
                          !core::truthy(c.physics.attr("user_form"));
    if (!takes_pressure)
        errors.append(text({opening, lit(": the "), quoted(c.formulation_type),
                            lit(" formulation takes no normal pressure (the elastic solid and the "
                                "shell do)")}));
    // Any vector_value is refused here, even one whose length matches the model.
    if (!bc.attr("vector_value").is_none())
        errors.append(text({opening, lit(" has a vector_value, but a pressure is a scalar along "
                                         "the normal; use value or expression, or a NEUMANN "
                                         "traction")}));
    // The value is checked even after the formulation message, so every problem of the law is
    // reported in one pass.
    pressure_value_errors(errors, bc, opening);
}

// The checks run in a fixed order. A problem found by law_problem ends them, as do the
// point-source path and an empty region list. After that come the region references, one kind
// rule, components, Neumann and Dirichlet values, the vector length, value checks, and finally the
// type-specific checks.
inline void edge_law_errors(py::list& errors, py::handle bc, const LawContext& c) {
    py::object problem = law_problem(bc);
    if (!problem.is_none()) {
        errors.append(law_label(bc) + problem);
        return;
    }
    // Point sources skip every region check because they are placed by coordinates.
    if (is_type(bc, "POINT_SOURCE")) {
        extend(errors, point_source_errors(bc, c));
        return;
    }
    py::object cls = auditor();
    auto name = [&] { return shown_regions(bc, c.mesh_dim); };

    py::object regions = bc.attr("regions")();
    // Without regions the later checks have nothing to name, so this single message ends the
    // checks.
    if (py::len(regions) == 0) {
        errors.append(law_label(bc) + lit(" has no regions"));
        return;
    }
    // Each region reference is checked on its own, so one malformed index or name among several is
    // still reported.
    for (py::handle region : regions)
        extend(errors, cls.attr("_region_errors")(region, bc.attr("region_kind"), "region"));

    py::object kind = bc.attr("resolved_kind")(c.mesh_dim);
    // At most one branch of this chain reports. PRESSURE is tested first, so its surface rule
    // replaces the SOLID, dimension and ROBIN rules.
    if (is_type(bc, "PRESSURE")) {
        pressure_region_errors(errors, bc, c, name());
    } else if (core::py_equal(kind, member("RegionKind", "SOLID"))) {
        errors.append(text({lit("Boundary condition region "), name(),
                            lit(" resolves to a SOLID region, which is a material/volume region, "
                                "not a boundary; SOLID cannot carry a EdgeLaw")}));
    } else if (py::object(core::global("REGION_KIND_TOPO_DIM")[kind]) >=
               py::object(c.mesh_dim.attr("topo_dim"))) {
        // A kind whose topological dimension reaches the model's own is a material region. For
        // example, a kind of dimension 2 in a model whose topo_dim is 2 is reported.
        errors.append(text({lit("Boundary condition region "), name(), lit(" (kind="),
                            kind_value(kind), lit(") is a material region of a "),
                            plain(c.mesh_dim.attr("value")),
                            lit(" model, not a boundary; it cannot carry a EdgeLaw")}));
    } else if (is_type(bc, "ROBIN") && !core::py_equal(kind, c.boundary_kind)) {
        // This branch is reached only by kinds that passed the SOLID and dimension tests but
        // differ from the model's boundary kind.
        py::str k = kind_value(kind);
        errors.append(text({lit("ROBIN boundary condition on region "), name(), lit(" (kind="), k,
                            lit(") is a surface-only operation and must target the model's "
                                "boundary kind ("),
                            plain(c.boundary_kind.attr("value")),
                            lit("); use DIRICHLET or NEUMANN for a "), k,
                            lit(" region instead")}));
    }

    // Component checks are looked up on the class at call time, like the other shared checks.
    if (!bc.attr("components").is_none())
        extend(errors, cls.attr("_component_errors")(bc, c.space, c.mesh_dim));
    if (!bc.attr("tangential_components").is_none())
        extend(errors, cls.attr("_tangential_component_errors")(bc, c.space, c.mesh_dim));

    py::object vector_value = bc.attr("vector_value");
    // A user-form physics defines its own Neumann terms, so the traction rule is skipped for it.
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

    // Only a sized, iterable non-text vector_value is length-checked. For example, a 3D model
    // given [1, 0] gets a message about a 2-component vector_value where 3 are needed.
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
    // The type-specific checks run last, after the shared checks, so their messages follow the
    // general ones.
    if (is_type(bc, "ROBIN")) robin_errors(errors, bc, c, name());
    if (is_type(bc, "PERIODIC")) periodic_errors(errors, bc, c, regions);
    if (is_type(bc, "VELOCITY")) velocity_errors(errors, bc, c);
}

}  // namespace vantle::services::deck_auditor
