// What the messages about a file with damaged parts tell the user to do. The check of the parts
// (sealed_file.hpp) names them as "mesh 'main'", "model 'plate'", "the studies of model 'plate'"
// and "study 'modes' of model 'plate'"; the advice reads the keys back out of those names and
// names, per model, the public calls that keep its intact parts, as code a user can run
// (`vault`, `path` and `new_path` are theirs), and says plainly what cannot be kept and why:
//   - an intact model on an intact mesh: load_model, load_study per intact study, save (load
//     reads a model only with every part of it);
//   - a model whose mesh is damaged: its studies are read on a function space, which is built on
//     the mesh, so the user meshes their own geometry again with the model's setup;
//   - a model whose text ("sim_deck") is damaged: the same, from the user's own model;
//   - a model whose record is damaged (its mesh key, DOF count, complexity), or whose studies'
//     group cannot be read: every read of the model goes by them, so nothing of it can be read;
//     nor can a mesh alone, which only load_model reads with a model on it.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "services/outcome_vault/common.hpp"

namespace vantle::services::outcome_vault {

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

// One model of a damaged file as the advice sees it.
struct ModelState {
    py::object key;
    enum { intact, text_damaged, record_damaged, studies_damaged } state = intact;
    py::list intact_studies;
};

// The models of a damaged file, the damaged ones first, each in the file's order, with their
// state and intact studies. A damaged model whose fault is about its "sim_deck" has only its text damaged: the
// check reads its studies still, as the reads do.
inline std::vector<ModelState> models_of(const std::vector<std::string>& damaged,
                                         const std::vector<std::string>& faults,
                                         const std::vector<std::string>& intact) {
    std::vector<ModelState> models;
    auto find = [&](py::handle key) -> ModelState* {
        for (ModelState& m : models)
            if (core::py_equal(m.key, key)) return &m;
        return nullptr;
    };
    auto note = [&](const std::string& name, const std::string* fault) {
        NamedPart part = named_part(name);
        if (part.kind != NamedPart::model) return;
        ModelState m;
        m.key = part.key;
        if (fault)
            m.state = fault->find("\"sim_deck\"") != std::string::npos ? ModelState::text_damaged
                                                                       : ModelState::record_damaged;
        models.push_back(m);
    };
    for (size_t i = 0; i < damaged.size(); ++i) note(damaged[i], &faults[i]);
    for (const std::string& name : intact) note(name, nullptr);
    for (const std::string& name : intact) {
        NamedPart part = named_part(name);
        if (part.kind != NamedPart::study) continue;
        if (ModelState* m = find(part.of_model)) m->intact_studies.append(part.key);
    }
    // Every read of a model looks up its studies' group: one that cannot be listed takes the
    // model with it.
    for (const std::string& name : damaged) {
        NamedPart part = named_part(name);
        if (part.kind != NamedPart::studies) continue;
        if (ModelState* m = find(part.of_model); m && m->state == ModelState::intact)
            m->state = ModelState::studies_damaged;
    }
    return models;
}

inline std::vector<py::object> meshes_named(const std::vector<std::string>& names) {
    std::vector<py::object> keys;
    for (const std::string& name : names) {
        NamedPart part = named_part(name);
        if (part.kind == NamedPart::mesh) keys.push_back(part.key);
    }
    return keys;
}

inline std::string shown_keys(const std::vector<py::object>& keys, const char* one,
                              const char* several) {
    std::string out;
    for (const py::object& key : keys)
        out += (out.empty() ? "" : ", ") + py::repr(key).cast<std::string>();
    return std::string(keys.size() == 1 ? one : several) + " " + out;
}

// The calls that read the intact studies `studies` of the model `model` (code for its key) on
// `fes` and save them with the model: into the new file at once, or, with `gathered` (several
// models kept), into the mappings that save_models writes at the end, under the model's key.
inline std::string studies_saved(py::handle model, py::handle studies, bool gathered) {
    py::str read = format("`studies = {{key: vault.load_study(path, key, fes, model_key={}) for "
                          "key in {}}}`",
                          model, studies);
    if (!gathered)
        return format("{}, `vault.save(new_path, sim_deck, mesh, fes, studies)`", read);
    return format("{}, `meshes[{}] = mesh`, `models[{}] = StoredModel(sim_deck, fes, studies, {})`",
                  read, model, model, model);
}

// How the studies of a model are kept on its mesh and space made again from `deck` (code for
// its SimDeck): `model`, `studies` and `gathered` as for studies_saved.
inline std::string kept_on_rebuilt(py::handle model, py::handle studies, const char* deck,
                                   bool gathered) {
    return format("mesh your own geometry again as it was meshed, with the model's setup "
                  "(DeckKeeper from vantle.managers.deck_keeper: `built = "
                  "DeckKeeper().build_model({}, geo=your_geometry)`, `sim_deck, mesh, fes = "
                  "built.sim_deck, built.mesh, built.fes`), then {} (load_study refuses a space "
                  "that differs from the stored one)",
                  py::str(deck).format(model), studies_saved(model, studies, gathered));
}

constexpr const char* STORED_DECK = "vault.read_model_setup(path, {})[0]";
constexpr const char* OWN_DECK = "your_sim_deck";

// What a damaged file's messages add to the names of its damaged and intact parts: how to keep
// each intact part, and what cannot be kept and why.
inline std::string keeping_advice(const std::vector<std::string>& damaged,
                                  const std::vector<std::string>& faults,
                                  const std::vector<std::string>& intact) {
    std::vector<ModelState> models = models_of(damaged, faults, intact);
    std::vector<py::object> damaged_meshes = meshes_named(damaged);
    std::vector<py::object> intact_meshes = meshes_named(intact);
    std::string on_damaged_mesh = shown_keys(damaged_meshes, "mesh", "meshes");
    // Which mesh a model is on the names do not tell: with every mesh damaged, all are; with
    // some, a model that load_model refuses is on one.
    bool meshes_lost = !damaged_meshes.empty() && intact_meshes.empty();
    bool meshes_mixed = !damaged_meshes.empty() && !intact_meshes.empty();
    std::vector<const ModelState*> loaded, rebuilt;
    for (const ModelState& m : models) {
        bool studies = py::len(m.intact_studies) > 0;
        if (m.state == ModelState::intact && !meshes_lost)
            loaded.push_back(&m);
        else if (studies && (m.state == ModelState::text_damaged ||
                             (m.state == ModelState::intact && meshes_lost)))
            rebuilt.push_back(&m);
    }
    bool gathered = meshes_mixed || loaded.size() + rebuilt.size() > 1;
    std::vector<std::string> said;
    if (gathered)
        said.push_back("To keep them in a new file, gather the models into `meshes, models = {}, "
                       "{}` as below (StoredModel from vantle.services.outcome_vault)");
    if (!loaded.empty()) {
        std::string how = format("{} (load reads a model only with every part of it)",
                                 gathered ? "With every model that load_model reads"
                                          : "To keep them in a new file");
        for (size_t i = 0; i < loaded.size(); ++i)
            how += format("{} `sim_deck, mesh, fes = vault.load_model(path, {!r})`, {}",
                          i == 0 ? ":" : "; then", loaded[i]->key,
                          studies_saved(py::repr(loaded[i]->key), loaded[i]->intact_studies,
                                        gathered))
                       .cast<std::string>();
        if (meshes_mixed)
            how += format("; where load_model refuses a model on the damaged {}, its studies can "
                          "be kept only on that mesh made again: {}",
                          on_damaged_mesh,
                          kept_on_rebuilt(py::str("model_key"), py::str("its_intact_studies"),
                                          STORED_DECK, gathered))
                       .cast<std::string>();
        said.push_back(how);
    }
    for (const ModelState& m : models) {
        bool kept = std::find(rebuilt.begin(), rebuilt.end(), &m) != rebuilt.end();
        const char* nor_mesh = loaded.empty() ? "" : ", nor a mesh that no other model is on";
        if (m.state == ModelState::record_damaged)
            said.push_back(format("Nothing of model {!r} can be kept: its record (the mesh it is "
                                  "on, its DOF count and complexity) is damaged, and every read "
                                  "of the model or of its studies goes by it{}",
                                  m.key, nor_mesh));
        else if (m.state == ModelState::studies_damaged)
            said.push_back(format("Nothing of model {!r} can be kept: the group of its studies "
                                  "cannot be read, and every read of the model looks it up{}",
                                  m.key, nor_mesh));
        else if (kept && m.state == ModelState::text_damaged)
            said.push_back(format("The studies of model {!r} can be kept only on a model built "
                                  "again from your own SimDeck as it was saved, since its text "
                                  "is damaged (load_model and read_model_setup refuse it) and a "
                                  "study is read on the function space built from it: {}",
                                  m.key,
                                  kept_on_rebuilt(py::repr(m.key), m.intact_studies, OWN_DECK,
                                                  gathered)));
        else if (kept)
            said.push_back(format("The studies of model {!r} can be kept only on its mesh made "
                                  "again, since a study is read on its model's function space, "
                                  "which is built on the mesh, and load_model refuses a model "
                                  "on the damaged {}: {}",
                                  m.key, on_damaged_mesh,
                                  kept_on_rebuilt(py::repr(m.key), m.intact_studies,
                                                  STORED_DECK, gathered)));
    }
    if (gathered) said.push_back("Then `vault.save_models(new_path, meshes, models)`");
    if (loaded.empty() && !intact_meshes.empty())
        said.push_back(format("The intact {} cannot be kept on its own: a mesh is read only with "
                              "a model on it, by load_model",
                              shown_keys(intact_meshes, "mesh", "meshes")));
    said.push_back("What is damaged cannot be read: restore it from a copy of the file, or solve "
                   "it again");
    std::string out;
    for (const std::string& sentence : said) out += (out.empty() ? "" : ". ") + sentence;
    return out;
}

}  // namespace vantle::services::outcome_vault
