// The Dirichlet region lists a function space derives from its DIRICHLET conditions, and the
// values such a condition may prescribe on the space.
#pragma once

#include "services/deck_auditor/records.hpp"

namespace vantle::services::deck_auditor {

inline py::object mesh_dim_of(py::object model) {
    return model.attr("dimension");
}

inline void set_dirichlet_regions(py::object space, py::object bcs, py::object mesh_dim) {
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
inline void sync_dirichlet_boundaries(py::object model) {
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
inline void set_vector_component_regions(py::object space, py::object bcs, py::object mesh_dim) {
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
inline py::list dirichlet_value_errors(py::object bc, py::object function_space,
                                       py::object mesh_dim) {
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

}  // namespace vantle::services::deck_auditor
