// A model against the mesh built for it: its dimension, its domains and every condition's
// regions at their codimension, tangential supports off the axes and point sources.
#pragma once

#include "core/regions.hpp"
#include "services/deck_auditor/conditions.hpp"

namespace vantle::services::deck_auditor {

// A law's regions (and partner) that the mesh lacks at the law's codimension, each name once
// per codimension over all laws.
inline void missing_region_errors(py::list& errors, py::handle bc, py::handle mesh_dim,
                              py::dict available_by_codim, py::set seen) {
    py::object region_codim = core::global("region_codim");
    py::object kind = bc.attr("resolved_kind")(mesh_dim);
    py::object codim = region_codim(kind, mesh_dim);
    // A new list: the law's own list of names is not the place for its partner.
    py::list candidates = core::builtin("list")(bc.attr("region_names")(mesh_dim));
    candidates.append(bc.attr("periodic_partner_region_name")(mesh_dim));
    // The law's codimension picks the set of mesh names to search; a codimension absent from the
    // map searches an empty set, so each of the law's names there is reported as missing.
    py::object available =
        available_by_codim.contains(codim) ? available_by_codim[codim] : py::set();
    for (py::handle name : candidates) {
        // A law without a periodic partner adds None or an empty name to the candidates; both are
        // skipped here rather than reported.
        if (name.is_none() || core::py_equal(name, py::str(""))) continue;
        // The caller's `seen` set is shared across all laws (a py::set is a handle to one Python
        // set), so a name two laws use at the same codimension yields one message. The same name
        // at another codimension is looked up again.
        py::tuple key = py::make_tuple(codim, name);
        if (seen.contains(key)) continue;
        seen.add(key);
        if (available.contains(name)) continue;
        py::str k = kind_value(kind);
        py::str opening = text({lit("Boundary condition region "), quoted(name), lit(" (kind="), k,
                                lit(") was not found in the built mesh; ")});
        // A missing POINT region gets a hint built from the available points instead of the plain
        // listing of regions.
        if (core::py_equal(kind, member("RegionKind", "POINT")))
            errors.append(text({opening, core::missing_point_hint(available, name)}));
        else
            errors.append(text({opening, lit("available "), k, lit(" regions: "),
                                listing(available)}));
    }
}

// A model whose parts are of other kinds cannot be held against a mesh: their messages are the
// answer.
inline py::list validate_regions_against_mesh(py::object model, py::object mesh) {
    if (!is_record(model, "SimDeck")) return not_a_model(model);
    py::list faults;
    if (!readable_parts(faults, model).all()) return faults;
    py::object mesh_dim = auditor().attr("_mesh_dim")(model);
    py::object built = core::global("mesh_dimension")(mesh);
    // A dimension mismatch is the only message: the codimension sets below belong to the built
    // mesh's dimension, so the model's regions would be looked up in the wrong lists.
    if (!core::py_equal(built, mesh_dim)) {
        bool shell = core::py_equal(mesh_dim, member("FemDimension", "SHELL"));
        py::list only;
        only.append(text({lit("The model is "), quoted(mesh_dim.attr("value")),
                          lit(" but the built mesh is a "), quoted(built.attr("value")),
                          lit(" mesh"), lit(shell ? " (mesh the shape's faces, not a solid)" : "")}));
        return only;
    }

    py::dict available_by_codim;
    // Query i lists the mesh's region names at codimension i (materials at 0, then boundaries,
    // bboundaries, bbboundaries), which is how region_codim's result indexes the map.
    const char* queries[] = {"GetMaterials", "GetBoundaries", "GetBBoundaries", "GetBBBoundaries"};
    for (int codim = 0; codim < 4; ++codim)
        available_by_codim[py::int_(codim)] = py::set(mesh.attr(queries[codim])());
    py::list errors;

    py::object region_codim = core::global("region_codim");
    py::object formulation = model.attr("formulation");
    // Materials are read at whatever codimension material_region_kind gives for this dimension,
    // which is not necessarily 0.
    py::object materials =
        available_by_codim[region_codim(core::global("material_region_kind")(mesh_dim), mesh_dim)];
    checked(errors, lit("The formulation domain"), [&] {
        // A domain whose fields are malformed yields no names here, so nothing is reported for it
        // against the mesh.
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
    // An unregistered formulation counts as not weak, so its off-axis tangential supports are
    // still reported.
    bool weak_tangential =
        core::truthy(core::global("is_registered")(formulation_type)) &&
        core::truthy(
            core::global("physics_for")(formulation_type).attr("weak_tangential_supports"));
    py::object edge_laws = named_laws(model.attr("edge_laws"));
    bool planar = core::py_equal(mesh_dim, member("FemDimension", "DIM_2D"));
    py::object edges = available_by_codim[py::int_(1)];
    for (py::handle bc : edge_laws) {
        py::object tangential = bc.attr("tangential_components");
        // Only DIRICHLET laws with a non-empty tangential_components on a 2D model are examined;
        // on any other dimension this loop reports nothing.
        if (!is_type(bc, "DIRICHLET") || tangential.is_none() || py::len(tangential) == 0 ||
            !planar)
            continue;
        checked(errors, law_label(bc), [&] {
            for (py::handle name : bc.attr("region_names")(mesh_dim)) {
                // A name that is not a codimension-1 region is skipped here. A non-None
                // boundary_axis means the edge is one the formulation can hold, so it passes.
                if (weak_tangential || !edges.contains(name)) continue;
                if (!core::global("boundary_axis")(mesh, name).is_none()) continue;
                errors.append(text({lit("Boundary condition region "), quoted(name),
                                    lit(" fixes a tangential component, but the edge is not "
                                        "straight and parallel to the x or y axis, which the "),
                                    quoted(formulation_type), lit(" formulation needs")}));
            }
        });
    }

    // One set for the whole pass, so the duplicate suppression in missing_region_errors spans
    // every law rather than each law alone.
    py::set seen;
    for (py::handle bc : edge_laws) {
        checked(errors, law_label(bc), [&] { missing_region_errors(errors, bc, mesh_dim,
                                                                   available_by_codim, seen); });
    }
    // Point sources are checked against the mesh in their own guarded group, so an unforeseen
    // error there keeps the region messages gathered above.
    checked(errors, lit("The point sources"),
            [&] { extend(errors, point_source_mesh_errors(model, mesh, mesh_dim)); });
    return errors;
}

}  // namespace vantle::services::deck_auditor
