// What the messages about a file with damaged parts tell the user to do. The check of the parts
// (sealed_file.hpp) names them as "mesh 'main'", "model 'plate'", "the studies of model 'plate'"
// and "study 'modes' of model 'plate'", and reads the file's layout beside them: the mesh each
// model whose record is intact is on, and the models of the file's project. The advice reads the
// keys back out of those names and names exactly the public calls that keep the intact parts on
// that file, in the order they run, as code a user can run (`vault`, `path` and `new_path` are
// theirs), gathered into one new file under the file's own model and mesh keys (a mesh several
// models are on stays one mesh) with its project; and it says plainly what is lost and why:
//   - a model on an intact mesh: load_model, load_study per intact study (load reads a model
//     only with every part of it); one whose studies' group cannot be read is kept without them;
//   - a model whose mesh is damaged: its studies are read on a function space, which is built on
//     the mesh, so the user meshes their own geometry again with the model's setup;
//   - a model whose text ("sim_deck") is damaged: the same, from the user's own model, on the
//     stored mesh where another model read it;
//   - a model whose record is damaged (its mesh key, DOF count, complexity): every read of the
//     model goes by it, so nothing of it can be read but the definition the project holds;
//   - an intact mesh that no model read by load_model is on: a mesh is read only with a model
//     on it;
//   - a damaged project ("the file's project"): the models are kept without it;
//   - parts removed from the file (its record of the parts saved lists them): the kept project
//     leaves out the removed models and studies it lists.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/outcome_vault/common.hpp"

namespace vantle::services::outcome_vault {

// What the check of a damaged file's parts read of its layout, keys shown as their repr (as the
// parts name them): the mesh of each model whose record is intact, and whether the file holds a
// project that reads (a SimPortfolio) with the keys of the models it defines.
struct Layout {
    std::vector<std::pair<std::string, std::string>> on_mesh;  // model, its mesh
    bool project = false;
    std::vector<std::string> project_models;
};

// A part as the check names it: its kind and keys (`of_model` for a study and for the studies of
// a model). A name of no such form (a damaged mesh name shown as stored) is `other`.
struct NamedPart {
    enum Kind { mesh, model, studies, study, other } kind = other;
    py::object key, of_model;
};

// The text key that `shown` is the repr of, or None.
inline py::object key_shown(std::string_view shown) {
    try {
        py::object key = core::import_attr("ast", "literal_eval")(py::str(std::string(shown)));
        if (py::isinstance<py::str>(key) && py::repr(key).cast<std::string>() == shown) return key;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
    }
    return py::none();
}

inline NamedPart named_part(std::string_view name) {
    auto after = [&](std::string_view prefix) -> py::object {
        if (!name.starts_with(prefix)) return py::none();
        return key_shown(name.substr(prefix.size()));
    };
    for (auto [prefix, kind] : {std::pair{"mesh ", NamedPart::mesh},
                                std::pair{"model ", NamedPart::model},
                                std::pair{"the studies of model ", NamedPart::studies}}) {
        NamedPart part;
        part.key = after(prefix);
        if (part.key.is_none()) continue;
        part.kind = kind;
        if (kind == NamedPart::studies) part.of_model = part.key;
        return part;
    }
    // "study 'a' of model 'b'": a key may hold " of model ", so every split is tried.
    constexpr std::string_view study = "study ", of = " of model ";
    if (name.starts_with(study))
        for (size_t at = name.find(of); at != std::string_view::npos; at = name.find(of, at + 1)) {
            py::object key = key_shown(name.substr(study.size(), at - study.size()));
            py::object model = key_shown(name.substr(at + of.size()));
            if (key.is_none() || model.is_none()) continue;
            NamedPart part;
            part.kind = NamedPart::study;
            part.key = key;
            part.of_model = model;
            return part;
        }
    return {};
}

inline std::string shown(py::handle key) { return py::repr(key).cast<std::string>(); }

// One model of a damaged file as the advice sees it: `mesh`, the repr of the key of its mesh
// (empty where its record is damaged).
struct ModelState {
    std::string key, mesh;
    enum { intact, text_damaged, record_damaged, studies_damaged } state = intact;
    py::list intact_studies;
    bool readable() const { return !mesh.empty() && (state == intact || state == studies_damaged); }
};

// The models of a damaged file, the damaged ones first, each in the file's order, with their
// state, mesh and intact studies. A damaged model whose fault is about its "sim_deck" has only
// its text damaged: the check reads its studies still, as the reads do.
inline std::vector<ModelState> models_of(const std::vector<std::string>& damaged,
                                         const std::vector<std::string>& faults,
                                         const std::vector<std::string>& intact,
                                         const Layout& layout) {
    std::vector<ModelState> models;
    auto find = [&](py::handle key) -> ModelState* {
        for (ModelState& m : models)
            if (m.key == shown(key)) return &m;
        return nullptr;
    };
    auto note = [&](const std::string& name, const std::string* fault) {
        NamedPart part = named_part(name);
        if (part.kind != NamedPart::model) return;
        ModelState m;
        m.key = shown(part.key);
        for (const auto& [model, mesh] : layout.on_mesh)
            if (model == m.key) m.mesh = mesh;
        if (fault)
            m.state = fault->find("\"sim_deck\"") != std::string::npos ? ModelState::text_damaged
                                                                       : ModelState::record_damaged;
        if (m.state == ModelState::record_damaged) m.mesh.clear();
        models.push_back(m);
    };
    for (size_t i = 0; i < damaged.size(); ++i) note(damaged[i], &faults[i]);
    for (const std::string& name : intact) note(name, nullptr);
    for (const std::string& name : intact) {
        NamedPart part = named_part(name);
        if (part.kind != NamedPart::study) continue;
        if (ModelState* m = find(part.of_model)) m->intact_studies.append(part.key);
    }
    // Every read of a study looks up its model's studies' group: one that cannot be listed takes
    // the studies with it, while the model's setup, mesh and space read.
    for (const std::string& name : damaged) {
        NamedPart part = named_part(name);
        if (part.kind != NamedPart::studies) continue;
        if (ModelState* m = find(part.of_model); m && m->state == ModelState::intact)
            m->state = ModelState::studies_damaged;
    }
    return models;
}

inline std::vector<std::string> meshes_named(const std::vector<std::string>& names) {
    std::vector<std::string> keys;
    for (const std::string& name : names) {
        NamedPart part = named_part(name);
        if (part.kind == NamedPart::mesh) keys.push_back(shown(part.key));
    }
    return keys;
}

inline std::string shown_keys(const std::vector<std::string>& keys, const char* one,
                              const char* several) {
    std::string out;
    for (const std::string& key : keys) out += (out.empty() ? "" : ", ") + key;
    return std::string(keys.size() == 1 ? one : several) + " " + out;
}

// The calls that read the intact studies of model `m` on `fes` and gather them with the model
// and its mesh under their keys, for save_models.
inline std::string gathered(const ModelState& m) {
    std::string studies = "{}";
    std::string read;
    if (py::len(m.intact_studies) > 0) {
        read = py::str("`studies = {{key: vault.load_study(path, key, fes, model_key={}) for key "
                       "in {}}}`, ")
                   .format(m.key, m.intact_studies)
                   .cast<std::string>();
        studies = "studies";
    }
    return read + "`meshes[" + m.mesh + "] = mesh`, `models[" + m.key +
           "] = StoredModel(sim_deck, fes, " + studies + ", " + m.mesh + ")`";
}

// How model `m` is built again from `deck` (code for its SimDeck) and kept: on its mesh as the
// calls before put it in `meshes` (`mesh_read`: read, or made again for another model on it), or
// on the user's own geometry meshed again.
inline std::string kept_on_rebuilt(const ModelState& m, const std::string& deck, bool mesh_read) {
    std::string build =
        mesh_read ? "build it again on the mesh " + m.mesh +
                        " kept above, with the model's setup (DeckKeeper from "
                        "vantle.managers.deck_keeper: `built = DeckKeeper().build_model(" +
                        deck + ", prebuilt_mesh=meshes[" + m.mesh + "])`"
                  : "mesh your own geometry again as it was meshed, with the model's setup "
                    "(DeckKeeper from vantle.managers.deck_keeper: `built = "
                    "DeckKeeper().build_model(" +
                        deck + ", geo=your_geometry)`";
    return build + ", `sim_deck, mesh, fes = built.sim_deck, built.mesh, built.fes`), then " +
           gathered(m) +
           (py::len(m.intact_studies) > 0
                ? " (load_study refuses a space that differs from the stored one)"
                : "");
}

// The models and studies removed from a file (its check's names of them: "model 'disc' and its 2
// studies", "study 'modes' of model 'plate'") that its project lists: a model as its key's repr
// with the studies of none, a study as its model's and its own.
inline std::vector<std::pair<std::string, std::string>> removed_listed(
    const std::vector<std::string>& removed, const Layout& layout) {
    std::vector<std::pair<std::string, std::string>> listed;
    auto in_project = [&](const std::string& model) {
        return std::find(layout.project_models.begin(), layout.project_models.end(), model) !=
               layout.project_models.end();
    };
    for (const std::string& text : removed) {
        std::string_view name = text;
        if (size_t at = name.rfind(" and its "); at != std::string_view::npos &&
                                                 named_part(name).kind != NamedPart::model)
            name = name.substr(0, at);
        NamedPart part = named_part(name);
        if (part.kind == NamedPart::model && in_project(shown(part.key)))
            listed.emplace_back(shown(part.key), "");
        else if (part.kind == NamedPart::study && in_project(shown(part.of_model)))
            listed.emplace_back(shown(part.of_model), shown(part.key));
    }
    return listed;
}

// What the kept project leaves out: the removed models and studies it lists.
inline std::string project_without(const std::vector<std::string>& removed, const Layout& layout) {
    std::string out;
    for (const auto& [model, study] : removed_listed(removed, layout))
        out += (out.empty() ? " without the removed " : ", ") +
               (study.empty() ? "model " + model : "study " + study + " of model " + model);
    return out;
}

// The calls that drop them from `project`, each after a comma.
inline std::string project_drops(const std::vector<std::string>& removed, const Layout& layout) {
    std::string out;
    for (const auto& [model, study] : removed_listed(removed, layout))
        out += study.empty()
                   ? ", `project.models.pop(" + model + ")`, `project.studies.pop(" + model +
                         ", None)`"
                   : ", `project.studies[" + model + "] = [study for study in project.studies.get(" +
                         model + ", []) if study.name != " + study + "]`";
    return out;
}

constexpr const char* OWN_DECK = "your_sim_deck";

// What a damaged file's messages add to the names of its damaged and intact parts: how to keep
// each intact part, and what cannot be kept and why.
inline std::string keeping_advice(const std::vector<std::string>& damaged,
                                  const std::vector<std::string>& faults,
                                  const std::vector<std::string>& intact, const Layout& layout,
                                  const std::vector<std::string>& removed) {
    std::vector<ModelState> models = models_of(damaged, faults, intact, layout);
    std::vector<std::string> intact_meshes = meshes_named(intact);
    auto mesh_intact = [&](const std::string& mesh) {
        return std::find(intact_meshes.begin(), intact_meshes.end(), mesh) != intact_meshes.end();
    };
    // load_model reads a model whose record, text and mesh are intact; a model whose text or
    // mesh is damaged is built again, where anything of it can be kept.
    std::vector<const ModelState*> loaded, rebuilt;
    for (const ModelState& m : models) {
        if (m.readable() && mesh_intact(m.mesh))
            loaded.push_back(&m);
        else if (m.readable() || (m.state == ModelState::text_damaged && !m.mesh.empty() &&
                                  py::len(m.intact_studies) > 0))
            rebuilt.push_back(&m);
    }
    bool keeps = !loaded.empty() || !rebuilt.empty() || layout.project;
    std::vector<std::string> said;
    if (keeps)
        said.push_back("To keep them in a new file, gather them into `meshes, models = {}, {}` "
                       "as below (StoredModel from vantle.services.outcome_vault)");
    if (layout.project)
        said.push_back("The file's project is intact, and the new file keeps it" +
                       project_without(removed, layout) +
                       ": `project = vault.read_project_attr(path)` (a SimPortfolio)" +
                       project_drops(removed, layout));
    // The keys in `meshes` as the calls run, and those of the meshes read from the file.
    std::set<std::string> meshes_read, from_file;
    if (!loaded.empty()) {
        std::string how = "With every model that load_model reads (load reads a model only with "
                          "every part of it)";
        for (size_t i = 0; i < loaded.size(); ++i) {
            how += std::string(i == 0 ? ":" : "; then") + " `sim_deck, mesh, fes = " +
                   "vault.load_model(path, " + loaded[i]->key + ")`, " + gathered(*loaded[i]);
            meshes_read.insert(loaded[i]->mesh);
            from_file.insert(loaded[i]->mesh);
        }
        said.push_back(how);
        for (const ModelState* m : loaded)
            if (m->state == ModelState::studies_damaged)
                said.push_back("Model " + m->key + " is kept without its studies: the group of " +
                               "its studies cannot be read, and every read of a study looks it up");
    }
    auto in_project = [&](const ModelState& m) {
        return std::find(layout.project_models.begin(), layout.project_models.end(), m.key) !=
               layout.project_models.end();
    };
    for (const ModelState& m : models) {
        bool kept = std::find(rebuilt.begin(), rebuilt.end(), &m) != rebuilt.end();
        if (kept) {
            bool mesh_read = meshes_read.contains(m.mesh);
            meshes_read.insert(m.mesh);
            if (m.state == ModelState::text_damaged) {
                said.push_back("The studies of model " + m.key + " can be kept only on a model " +
                               "built again from your own SimDeck as it was saved, since its " +
                               "text is damaged (load_model and read_model_setup refuse it) and " +
                               "a study is read on the function space built from it: " +
                               kept_on_rebuilt(m, OWN_DECK, mesh_read));
                continue;
            }
            std::string deck = "vault.read_model_setup(path, " + m.key + ")[0]";
            std::string why = "since a study is read on its model's function space, which is "
                              "built on the mesh, and load_model refuses a model on the damaged "
                              "mesh " +
                              m.mesh + ": " + kept_on_rebuilt(m, deck, mesh_read);
            if (py::len(m.intact_studies) > 0)
                said.push_back("The studies of model " + m.key +
                               " can be kept only on its mesh made again, " + why);
            else
                said.push_back("Model " + m.key + " can be kept only on its mesh made again " +
                               "and without studies (" +
                               (m.state == ModelState::studies_damaged
                                    ? "the group of its studies cannot be read"
                                    : "none of them is intact") +
                               "), " + why);
            continue;
        }
        if (std::find(loaded.begin(), loaded.end(), &m) != loaded.end()) continue;
        std::string why =
            m.state == ModelState::text_damaged
                ? "its text is damaged (load_model and read_model_setup refuse it), and none of "
                  "its studies is intact"
                : "its record (the mesh it is on, its DOF count and complexity) is damaged, and "
                  "every read of the model or of its studies goes by it";
        if (in_project(m))
            said.push_back("Of model " + m.key + " only its definition in the file's project " +
                           "is kept (`project.models[" + m.key + "]`): " + why);
        else
            said.push_back("Nothing of model " + m.key + " can be kept: " + why);
    }
    if (keeps)
        said.push_back(std::string("Then `vault.save_models(new_path, meshes, models") +
                       (layout.project ? ", project=project" : "") + ")`");
    std::vector<std::string> alone;
    for (const std::string& mesh : intact_meshes)
        if (!from_file.contains(mesh)) alone.push_back(mesh);
    if (!alone.empty())
        said.push_back("The intact " + shown_keys(alone, "mesh", "meshes") + " cannot be kept " +
                       (alone.size() == 1 ? "on its own" : "on their own") +
                       ": a mesh is read only with a model on it, by load_model");
    said.push_back("What is damaged cannot be read: restore it from a copy of the file, or solve "
                   "it again");
    std::string out;
    for (const std::string& sentence : said) out += (out.empty() ? "" : ". ") + sentence;
    return out;
}

}  // namespace vantle::services::outcome_vault
