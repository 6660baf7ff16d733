// Loading: meshes, models, spaces and studies rebuilt from a file as new objects.
#pragma once

#include <string>

#include "services/outcome_vault/listing.hpp"
#include "services/outcome_vault/meshes.hpp"

namespace vantle::services::outcome_vault {

// Builds one grid function of one stored row: `check_rows` tests the row against the space before
// anything is written, and the row is then assigned through a full slice into the NumPy view of
// the new grid function's vector, so the values are written into that vector in place.
inline py::object gridfunction(py::object fes, py::object values) {
    py::object array = np("asarray")(values);
    check_rows(fes, row_length(array.attr("shape"), 1), array.attr("dtype"),
               py::str("A stored row"));
    py::object gf = ngsolve("GridFunction")(fes);
    py::slice all{py::none(), py::none(), py::none()};
    gf.attr("vec").attr("FV")().attr("NumPy")()[all] = array;
    return gf;
}

// Grid functions of the stored rows `wanted`. Where the vault's own `_read_rows` and
// `_gridfunction` would run and the rows are stored as the vault writes them, each row is
// inflated straight into its grid function, so a load holds the rows once; otherwise
// `_read_rows` gives them all and `_gridfunction` makes each grid function of its row.
inline py::list rows_as_gridfunctions(py::object self, py::object vectors, py::list wanted,
                                      py::object fes) {
    py::list gfs;
    py::object read = self.attr("_read_rows"), make = self.attr("_gridfunction");
    // Objects are compared by identity, so a `_read_rows` or `_gridfunction` replaced on the
    // instance or in a subclass always takes the general path below, and its replacement runs.
    if (read.is(state().read_rows) && make.is(state().gridfunction) &&
        rows_in_deflated_chunks(vectors)) {
        py::object digests = row_checksums(vectors);
        py::list indices = steps_of(wanted, vectors.attr("shape")[py::int_(0)]);  // as read_rows
        py::list values;
        // Every grid function is created, and its NumPy view kept, before inflating starts, so
        // `inflate_rows` can write row j straight into `values[j]`, j being its place in
        // `indices`, not its stored row number.
        for (size_t i = 0; i < indices.size(); ++i) {
            gfs.append(ngsolve("GridFunction")(fes));
            values.append(gfs[i].attr("vec").attr("FV")().attr("NumPy")());
        }
        py::slice all{py::none(), py::none(), py::none()};
        // The row checksums from `row_checksums` go along with the indices, so each row is
        // inflated against its own digest.
        inflate_rows(vectors, indices, digests,
                     [values, all](py::int_ j, py::object row) { values[j][all] = row; });
        return gfs;
    }
    // The general path: `rows` follows the order of `wanted`, so `rows[i]` belongs to `wanted[i]`.
    py::object rows = read(vectors, wanted);
    for (size_t i = 0; i < wanted.size(); ++i) gfs.append(make(fes, rows[py::int_(i)]));
    return gfs;
}

inline py::object load_study_group(py::object self, py::object group, py::object fes,
                                   py::object steps) {
    auto& s = state();
    // Found damage is refused first, then the study's record is checked, so the "study" text
    // parsed next and the kind read after it have passed their checksums.
    refuse_found_damage(group);
    check_study_record(group);
    py::object study = core::global("Study").attr("from_dict")(s.json_loads(attrs(group)["study"]));
    Kind kind = stored_kind_of(group);
    py::object vectors = group["vectors"];
    py::object shape = vectors.attr("shape");
    // The stored rows are checked against the space before any row is selected or read.
    check_stored_rows(SpaceShape::of_space(fes), vectors);
    check_row_count(group, kind);  // before a selection of the declared rows is made
    py::object n = shape[py::int_(0)];
    py::list selection =
        steps.is_none() ? py::list(core::builtin("range")(n)) : steps_of(steps, n);
    // A static result is its first selected row: no other row is read.
    py::list wanted = kind == Kind::Static ? py::list(selection[py::slice(0, 1, 1)]) : selection;
    py::list gfs = rows_as_gridfunctions(self, vectors, wanted, fes);

    py::object result;
    py::object StaticResult = core::global("StaticResult");
    py::object nan_to_none = core::global("_nan_to_none");
    // Only Static and Modal are told apart here; any other kind is read as a frequency sweep.
    if (kind == Kind::Static) {
        py::object norm = checked_values(group, "residual_norms")[py::int_(0)];
        result = StaticResult(py::arg("gridfunction") = gfs[py::int_(0)],
                              py::arg("residual_norm") = nan_to_none(norm));
    } else if (kind == Kind::Modal) {
        py::object stored = checked_values(group, "eigenvalues");
        py::list eigenvalues;
        // Eigenvalues are taken by stored row number in selection order. With steps [3, 5],
        // `selection` is [3, 5] and `gfs[0]` is row 3, so `eigenvalues[0]` is `stored[3]`,
        // matching it.
        for (py::handle i : selection) eigenvalues.append(real(stored[i]));
        result = core::global("ModalResult")(
            py::arg("eigenvalues") = eigenvalues, py::arg("eigenvectors") = gfs,
            py::arg("num_converged") = py::int_(attrs(group)["num_converged"]));
    } else {
        py::object frequencies = checked_values(group, "frequencies");
        py::object norms = checked_values(group, "residual_norms");
        py::list selected, points;
        // `j` indexes the grid functions, which follow the selection, while `i` is the stored row
        // number used for the frequencies and norms.
        for (size_t j = 0; j < selection.size(); ++j) {
            py::object i = selection[j];
            selected.append(real(frequencies[i]));
            points.append(StaticResult(py::arg("gridfunction") = gfs[j],
                                       py::arg("residual_norm") = nan_to_none(norms[i])));
        }
        result = core::global("FrequencySweepResult")(py::arg("frequencies") = selected,
                                                      py::arg("results") = points);
    }
    return core::global("StoredStudy")(study, result);
}

// Loads every study of a model with `steps` None, so all rows of each are read. Keys come from the
// HDF5 names, and a study already found damaged is refused before it is loaded.
inline py::dict load_studies(py::object self, py::object studies, py::object fes) {
    py::dict out;
    py::object load = self.attr("_load_study");
    for (py::handle name : part_names(studies, STUDY_RECORD)) {
        refuse_found_study(studies, key_of(name));
        out[key_of(name)] = load(studies[name], fes, py::none());
    }
    return out;
}

// The part is refused by its key before the file is touched. `holds_part` then stops a group the
// user added under the mesh's name from being read as a mesh.
inline py::object read_mesh(py::object f, py::object mesh_key, py::object path) {
    refuse_found_part(mesh_part(mesh_key));
    py::str name = key_name(mesh_key);
    py::object meshes = f["meshes"];
    if (!holds_part(meshes, name, MESH_RECORD))
        fail(PyExc_ValueError, format("{} has no mesh {!r}", path, mesh_key));
    // `read_mesh_dataset` checks the record and the stream's checksum, and the unpickler scans the
    // stream, all before Netgen sees it.
    return read_mesh_dataset(meshes[name], mesh_key, path);
}

inline py::tuple rebuild_model(py::object self, py::object f, py::object model, py::object mesh,
                               py::object path) {
    auto& s = state();
    // Only the "sim_deck" entry is checked here; the model's other entries are checked where the
    // model is looked up.
    check_model_text(model, path);
    py::object sim_deck =
        core::global("SimDeck").attr("from_dict")(s.json_loads(attrs(model)["sim_deck"]));
    py::object formulation = sim_deck.attr("formulation");
    // The domain name depends on the mesh's dimension, so the mesh must be read before the space
    // is rebuilt.
    py::object domain = formulation.attr("domain_name")(core::global("mesh_dimension")(mesh));
    py::object fes = self.attr("_fes_service")
                         .attr("build_fespace")(sim_deck.attr("function_space"), mesh,
                                                formulation.attr("formulation_type"),
                                                py::arg("domain_name") = domain);
    if (fes.is_none())
        fail(PyExc_ValueError, format("Could not rebuild the function space stored in {}", path));
    SpaceShape stored = SpaceShape::of_model(model);
    // The rebuilt space must match the stored DOF count and complexity, or stored rows would not
    // fit it. The message names both ngsolve versions, since a different one can number DOFs
    // differently.
    if (!(SpaceShape::of_space(fes) == stored))
        fail(PyExc_ValueError,
             format("Rebuilt function space has ndof={}, complex={}, but {} stores ndof={}, "
                    "complex={} (saved with ngsolve {}, running {})",
                    fes.attr("ndof"), fes.attr("is_complex"), path, stored.ndof,
                    py::bool_(stored.is_complex), attrs(f)["ngsolve_version"],
                    ngsolve("__version__")));
    return py::make_tuple(sim_deck, fes);
}

// `_model_groups`, the mesh and the model of one model of an open file.
struct OneModel {
    py::object groups, mesh_key, mesh, sim_deck, fes;
};

// Steps run in a fixed order: format check, model lookup, mesh key from the model's attributes,
// mesh read, then rebuild. The mesh is read through `self._read_mesh`, so a replacement of it is
// used.
inline OneModel open_model(py::object self, py::object f, py::object path, py::object model_key) {
    self.attr("_check_format")(f, path);
    OneModel m;
    m.groups = self.attr("_model_groups")(f, path, model_key);
    m.mesh_key = py::str(attrs(m.groups.attr("model"))["mesh"]);
    m.mesh = self.attr("_read_mesh")(f, m.mesh_key, path);
    py::tuple pair = self.attr("_rebuild_model")(f, m.groups.attr("model"), m.mesh, path);
    m.sim_deck = pair[0];
    m.fes = pair[1];
    return m;
}

inline py::object load(py::object self, py::object path, py::object model_key) {
    return with_file(path, [&](py::object f) {
        OneModel m = open_model(self, f, path, model_key);
        py::object studies = self.attr("_load_studies")(studies_of(m.groups), m.fes);
        return core::global("StoredResults")(m.sim_deck, m.mesh, m.fes, studies, m.mesh_key);
    });
}

inline py::object load_model(py::object self, py::object path, py::object model_key) {
    return with_file(path, [&](py::object f) {
        OneModel m = open_model(self, f, path, model_key);
        return py::make_tuple(m.sim_deck, m.mesh, m.fes);
    });
}

// No mesh is read and no space is rebuilt: the caller's `fes` is checked against the model's
// stored DOF count and complexity before the study group is looked up.
inline py::object load_study(py::object self, py::object path, py::object key, py::object fes,
                             py::object steps, py::object model_key) {
    return with_file(path, [&](py::object f) {
        self.attr("_check_format")(f, path);
        py::object groups = self.attr("_model_groups")(f, path, model_key);
        if (!(SpaceShape::of_model(groups.attr("model")) == SpaceShape::of_space(fes)))
            fail(PyExc_ValueError,
                 format("The given function space does not match the one stored in {}", path));
        py::object group = self.attr("_study_group")(studies_of(groups), key, path);
        return self.attr("_load_study")(group, fes, steps);
    });
}

inline py::object load_models(py::object self, py::object path) {
    return with_file(path, [&](py::object f) {
        self.attr("_check_format")(f, path);
        // A fault about lost meshes refuses the whole load before any mesh is read.
        py::object lost = lost_meshes_fault();
        if (!lost.is_none()) fail(PyExc_ValueError, lost);
        py::dict meshes;
        py::object group = f["meshes"];
        // Each mesh is read once, so models naming the same mesh key share one mesh object.
        for (py::handle name : part_names(group, MESH_RECORD)) {
            py::object key = key_of(name);
            meshes[key] = read_mesh_dataset(group[name], key, path);
        }
        py::dict models;
        for (py::handle key : self.attr("_model_keys")(f)) {
            py::object groups = self.attr("_model_groups")(f, path, key);
            py::object model = groups.attr("model");
            py::str mesh_key(attrs(model)["mesh"]);
            // A model whose mesh key is not among the meshes read is refused through
            // `missing_mesh`.
            if (!meshes.contains(mesh_key)) missing_mesh(key, path, mesh_key);
            py::object mesh = meshes[mesh_key];
            py::tuple pair = self.attr("_rebuild_model")(f, model, mesh, path);
            py::object studies = self.attr("_load_studies")(studies_of(groups), pair[1]);
            models[key] = core::global("StoredResults")(pair[0], mesh, pair[1], studies, mesh_key);
        }
        // The project is read last, once every model has loaded.
        py::object project = self.attr("_read_project")(f);
        return core::global("StoredProject")(py::arg("meshes") = meshes, py::arg("models") = models,
                                             py::arg("project") = project);
    });
}

}  // namespace vantle::services::outcome_vault
