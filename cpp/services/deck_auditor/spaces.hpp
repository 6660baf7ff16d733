// Function spaces: the components a condition fixes, the tangential components it fixes, and
// the components a PRODUCT or vector space may have.
#pragma once

#include "services/deck_auditor/records.hpp"

namespace vantle::services::deck_auditor {

// Shared by the vector and PRODUCT paths so both report an empty components tuple with the same
// text after the region opening.
inline py::str empty_components(py::handle opening) {
    return text({opening, lit(" has an empty components tuple; use None to fix every component")});
}

// The components of a vector H1 space are its axes: as many as the model has dimensions.
inline py::list vector_component_errors(py::handle bc, py::handle space, py::handle mesh_dim,
                                        py::handle opening) {
    py::list errors;
    py::object components = bc.attr("components");
    if (components.is_none() || py::len(components) == 0) {
        errors.append(empty_components(opening));
        // None cannot be iterated, so it returns here; an empty tuple falls through to the loop,
        // which then adds nothing more.
        if (components.is_none()) return errors;
    }
    // The allowed index count comes from the mesh dimension's mesh_dim attribute, and
    // names_component judges each index against it; each index that fails gets its own message.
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

// The checks run from broadest to narrowest and stop at the first that applies. A condition that
// is not DIRICHLET gets one message, a vector space goes to the axis check, and any other space
// that is not PRODUCT gets one message. Only a PRODUCT space has its indices checked one by one.
inline py::list component_errors(py::object bc, py::object space, py::object mesh_dim) {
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
    // The count is taken from the space's own components, so an index is valid only if it names
    // one of the PRODUCT space's entries.
    if (components.is_none()) return errors;
    for (py::handle index : components) {
        if (!names_component(index, count))
            errors.append(text({opening, lit(" has component index "), quoted(index),
                                lit(", but the PRODUCT space has "), plain(count),
                                lit(" components")}));
    }
    return errors;
}

inline py::list tangential_component_errors(py::object bc, py::object space, py::object mesh_dim) {
    py::str opening = on_region(bc, mesh_dim);
    py::list errors;
    // Appends one message and returns the list, for the three checks below that end the audit at
    // once.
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

    // Tangents need edge regions, so the condition's resolved region kind must equal the boundary
    // kind for this dimension. A mismatch is reported, but the index checks still run so every
    // problem is listed together.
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
    // The else-if chain gives each index at most one message. An index outside the count is caught
    // first, so components[index] is only read for an index that names_component accepted. A
    // VECTOR_H1 index that fixes_component also claims is reported as listed twice.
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
inline bool vector_axes(py::handle space) {
    py::object components = space.attr("components");
    if (!is_vector_space(space) || py::len(components) > 3) return false;
    for (py::handle component : components)
        if (!core::py_equal(component.attr("space_type"), member("FunctionSpaceType", "H1")))
            return false;
    return true;
}

// A space that is not PRODUCT may carry components only when vector_axes accepts them. A PRODUCT
// space needs at least one component, and none of them may itself be PRODUCT.
inline py::list product_space_errors(py::object space) {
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
            // One message covers any number of nested PRODUCT components, so the loop stops at the
            // first.
            break;
        }
    }
    return errors;
}

}  // namespace vantle::services::deck_auditor
