// The host-facing model manager: a registry of models with undo and redo, the mesh, space and
// forms build pipeline, and notification hooks for a front end.
//
// DeckKeeper is a plain Python class whose operations are written here. Everything a subclass
// may replace (the hooks, the stages that build_all and build_model chain, the undo helpers) is
// called through attribute lookup on the manager, and the module's collaborators are looked up
// on the module at each call, as a Python module's globals would be.
//
// Undo states map model ids to snapshots (or None for "absent") and applying one is idempotent,
// so a command whose application failed half-way can simply be applied again.
//
// An expected failure reaches the hook _notify_operation_failed, which does nothing unless a
// front end overrides it, so it is also logged at WARNING: a script sees why it got None.
#include <optional>

#include "core/python_init.hpp"
#include "core/turn.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// The id's printed form as the host quotes it: a text id between single quotes.
std::string quoted(py::handle model_id) { return py::repr(model_id).cast<std::string>(); }

py::str joined(py::handle messages) { return py::str("; ").attr("join")(messages); }

// A front end's hook runs outside the turn of vantle's NGSolve work (a build holds it, and so does
// a study of the thread that calls), so that it may wait for a thread that is starting one.
template <class... Args>
void notify(py::handle self, const char* hook, Args&&... args) {
    core::outside_turn([&] { return self.attr(hook)(std::forward<Args>(args)...); });
}

// The hook's message names a model by its id, which means nothing to a person reading the log;
// the log line names it as the person did (`model_name`: the model's name, or None when there is
// no model to name), and names the `step` of the operation that failed where the operation's name
// alone would point at the wrong one (a mesh that was built, refused by the region check).
void report(py::handle self, const char* operation, py::object message,
            py::object model_name = py::none(), const char* step = nullptr) {
    py::object warning = core::global("logger").attr("warning");
    if (model_name.is_none())
        warning("%s failed: %s", operation, message);
    else if (step == nullptr)
        warning("%s failed for model %r: %s", operation, model_name, message);
    else
        warning("%s failed for model %r %s: %s", operation, model_name, step, message);
    notify(self, "_notify_operation_failed", operation, message);
}

void report(py::handle self, const char* operation, const std::string& message,
            py::object model_name = py::none()) {
    report(self, operation, py::str(message), model_name);
}

py::object lookup(py::handle self, py::handle model_id) {
    return self.attr("_models").attr("get")(model_id);
}

// The registered record, or None after reporting the missing model as a failure of `op`.
py::object registered(py::handle self, const char* op, py::handle model_id) {
    py::object mm = lookup(self, model_id);
    if (mm.is_none()) report(self, op, "No model found with id " + quoted(model_id));
    return mm;
}

void reset_products(py::handle mm) {
    py::setattr(mm, "mesh", py::none());
    py::setattr(mm, "fes", py::none());
    py::setattr(mm, "assembled_forms", py::none());
}

py::object deep_copy(py::handle value) {
    return core::global("copy").attr("deepcopy")(value);
}

// ---------------------------------------------------------------------------------------------
// Records

py::object snapshot_of(py::object cls, py::object mm, py::object position) {
    return cls(mm.attr("model_id"), mm.attr("name"), deep_copy(mm.attr("sim_deck")), position);
}

// ---------------------------------------------------------------------------------------------
// Construction

py::object or_default(py::object given, const char* factory) {
    return given.is_none() ? core::global(factory)() : given;
}

void init(py::object self, py::object grid_factory, py::object fes_service, py::object bc_service,
          py::object equation_builder, py::object validation_service, py::object history_stack) {
    py::setattr(self, "_models", py::dict());
    py::setattr(self, "_undo_redo", or_default(history_stack, "HistoryStack"));
    self.attr("_undo_redo").attr("add_listener")(self.attr("_notify_undo_redo_changed"));
    py::setattr(self, "_grid_factory", or_default(grid_factory, "GridFactory"));
    py::setattr(self, "_fes_service", or_default(fes_service, "BasisFactory"));
    py::setattr(self, "_bc_service", or_default(bc_service, "EdgeLawDesk"));
    py::setattr(self, "_equation_builder", or_default(equation_builder, "EquationBuilder"));
    py::setattr(self, "_validation_service", or_default(validation_service, "DeckAuditor"));
}

// ---------------------------------------------------------------------------------------------
// Undo and redo

py::object snapshot(py::object self, py::object model_id) {
    py::object mm = lookup(self, model_id);
    if (mm.is_none()) return py::none();
    py::object position = core::builtin("list")(self.attr("_models")).attr("index")(model_id);
    return core::global("_ModelSnapshot").attr("of")(mm, position);
}

void record(py::object self, py::object description, py::object before, py::object after) {
    py::object command =
        core::global("UndoCommand")(description, before, after, self.attr("_apply_models"));
    self.attr("_undo_redo").attr("push")(command);
}

py::dict single(py::handle model_id, py::handle value) {
    py::dict state;
    state[model_id] = value;
    return state;
}

// Puts a model back at its former index (last when fewer models exist now) as a new record. A
// model that goes last is appended, so undoing a clear, which re-inserts every model in order, is
// linear in the number of models; only an insertion before the end rebuilds the order.
py::object reinsert(py::handle self, py::handle model_id, py::handle snap) {
    py::object mm = core::global("ManagedSimDeck")(
        py::arg("model_id") = model_id, py::arg("name") = snap.attr("name"),
        py::arg("sim_deck") = deep_copy(snap.attr("sim_deck")));
    py::object models = self.attr("_models");
    py::object position = snap.attr("position");
    if (position >= py::int_(py::len(models))) {
        models[model_id] = mm;
        return mm;
    }
    py::list entries = core::builtin("list")(models.attr("items")());
    entries.attr("insert")(position, py::make_tuple(model_id, mm));
    py::setattr(self, "_models", py::dict(entries));
    return mm;
}

// The hooks of one apply wait for none of their errors: every entry of the state is put in place,
// then the first error is raised, marked so that the undo service moves its cursor (the state is
// applied; only a front end's hook failed). Interrupts stop at once, unmarked: applying again is
// safe.
class HookErrors {
  public:
    template <class Call>
    void run(Call&& call) {
        try {
            call();
        } catch (py::error_already_set& err) {
            if (!core::is_exception(err)) throw;
            if (!first_) first_ = std::move(err);
        }
    }
    void raise() {
        if (!first_) return;
        core::global("mark_state_applied")(first_->value());
        throw *first_;
    }

  private:
    std::optional<py::error_already_set> first_;
};

void apply_models(py::object self, py::object state, py::object /*is_undo*/) {
    HookErrors hooks;
    for (py::handle item : core::builtin("list")(state.attr("items")())) {
        py::object model_id = item[py::int_(0)];
        py::object snap = item[py::int_(1)];
        py::object mm = lookup(self, model_id);
        if (snap.is_none()) {
            if (mm.is_none()) continue;
            self.attr("_models").attr("__delitem__")(model_id);
            hooks.run([&] { notify(self, "_notify_model_removed", model_id); });
        } else if (!mm.is_none()) {
            py::setattr(mm, "name", snap.attr("name"));
            py::setattr(mm, "sim_deck", deep_copy(snap.attr("sim_deck")));
            reset_products(mm);
            hooks.run([&] { notify(self, "_notify_model_updated", model_id, mm); });
        } else {
            mm = reinsert(self, model_id, snap);
            hooks.run([&] { notify(self, "_notify_model_created", model_id, mm); });
        }
    }
    hooks.raise();
}

void apply_clear(py::object self, py::object state, py::object is_undo) {
    if (core::truthy(is_undo)) {
        self.attr("_apply_models")(state, is_undo);
        return;
    }
    self.attr("_models").attr("clear")();
    HookErrors hooks;
    hooks.run([&] { notify(self, "_notify_all_cleared"); });
    hooks.raise();
}

// ---------------------------------------------------------------------------------------------
// Registry

// Rewrites the definition's Dirichlet lists, then validates it; the messages joined, or None.
// Anything but a SimDeck is refused before the validation service sees it.
py::object validation_failure(py::handle self, py::handle sim_deck) {
    if (!core::is_instance(sim_deck, core::global("SimDeck")))
        return py::str("sim_deck must be a SimDeck, got " +
                       py::str(py::type::of(sim_deck).attr("__qualname__")).cast<std::string>());
    py::object auditor = self.attr("_validation_service");
    auditor.attr("sync_dirichlet_boundaries")(sim_deck);
    py::object errors = auditor.attr("validate")(sim_deck);
    if (!core::truthy(errors)) return py::none();
    return joined(errors);
}

py::object create_model(py::object self, py::object sim_deck, py::object name) {
    py::object failure = validation_failure(self, sim_deck);
    if (!failure.is_none()) {
        py::object model_name = name;
        if (model_name.is_none() && core::is_instance(sim_deck, core::global("SimDeck")))
            model_name = sim_deck.attr("name");
        report(self, "Create Model", failure, model_name);
        return py::none();
    }
    py::object model_id = py::str(core::global("uuid").attr("uuid4")());
    py::object mm = core::global("ManagedSimDeck")(
        py::arg("model_id") = model_id,
        py::arg("name") = name.is_none() ? sim_deck.attr("name") : name,
        py::arg("sim_deck") = sim_deck);
    self.attr("_models")[model_id] = mm;
    self.attr("_record")("Create Model", single(model_id, py::none()),
                         single(model_id, self.attr("_snapshot")(model_id)));
    notify(self, "_notify_model_created", model_id, mm);
    return mm;
}

py::object update_model(py::object self, py::object model_id, py::object sim_deck) {
    py::object mm = registered(self, "Update Model", model_id);
    if (mm.is_none()) return py::none();
    py::object failure = validation_failure(self, sim_deck);
    if (!failure.is_none()) {
        report(self, "Update Model", failure, mm.attr("name"));
        return py::none();
    }
    py::object before = self.attr("_snapshot")(model_id);
    py::setattr(mm, "sim_deck", sim_deck);
    reset_products(mm);
    if (before.is_none() || py::object(before.attr("sim_deck")).not_equal(sim_deck)) {
        self.attr("_record")("Update Model", single(model_id, before),
                             single(model_id, self.attr("_snapshot")(model_id)));
    }
    notify(self, "_notify_model_updated", model_id, mm);
    return mm;
}

bool remove_model(py::object self, py::object model_id) {
    if (!self.attr("_models").contains(model_id)) return false;
    py::object before = self.attr("_snapshot")(model_id);
    self.attr("_models").attr("__delitem__")(model_id);
    self.attr("_record")("Remove Model", single(model_id, before), single(model_id, py::none()));
    notify(self, "_notify_model_removed", model_id);
    return true;
}

py::object get_model(py::object self, py::object model_id) { return lookup(self, model_id); }

py::list get_all_model_ids(py::object self) { return core::builtin("list")(self.attr("_models")); }

// The snapshots of every model in registry order. The manager's own _snapshot finds a model's
// index by a scan of the ids, so here the index is counted instead (linear, not quadratic, in
// the number of models); a subclass's _snapshot is called for each id.
py::dict snapshots_of_all(py::handle self) {
    py::dict out;
    py::list ids = core::builtin("list")(self.attr("_models"));
    py::object own = core::global("DeckKeeper").attr("_snapshot");
    py::object used = py::type::of(self).attr("_snapshot");
    if (!used.is(own)) {
        for (py::handle model_id : ids) out[model_id] = self.attr("_snapshot")(model_id);
        return out;
    }
    py::object of = core::global("_ModelSnapshot").attr("of");
    for (size_t i = 0; i < ids.size(); ++i)
        out[ids[i]] = of(lookup(self, ids[i]), py::int_(i));
    return out;
}

void clear_all(py::object self) {
    py::dict before = snapshots_of_all(self);
    self.attr("_models").attr("clear")();
    if (!before.empty()) {
        py::dict after = core::builtin("dict").attr("fromkeys")(before);
        self.attr("_undo_redo")
            .attr("push")(core::global("UndoCommand")("Clear Models", before, after,
                                                      self.attr("_apply_clear")));
    }
    notify(self, "_notify_all_cleared");
}

// ---------------------------------------------------------------------------------------------
// Build pipeline

// True after reporting `message` about the model `mm` when the stage's input or product is None.
bool missing(py::handle self, const char* op, py::handle mm, py::handle value,
             const std::string& message) {
    if (!value.is_none()) return false;
    report(self, op, message, mm.attr("name"));
    return true;
}

// Stores a stage's product on the record and tells the hook.
bool keep(py::handle self, py::handle model_id, py::handle mm, const char* field,
          py::handle product, const char* hook) {
    py::setattr(mm, field, product);
    notify(self, hook, model_id, mm);
    return true;
}

// Runs `body(info)` inside the run statistics stage `stage`; a None product marks it FAILED. An
// exception of a collaborator written in C++ has no traceback yet, and must still reach the
// caller as it was raised.
template <class Body>
py::object stage(const char* name, Body&& body) {
    return core::with_context(core::global("timed")(name), [&](py::object info) {
        py::object product = core::in_turn([&] { return py::object(body(info)); });
        if (product.is_none()) info["status"] = "FAILED";
        return product;
    });
}

bool build_mesh(py::object self, py::object model_id, py::object geo, py::object prebuilt_mesh) {
    const char* op = "Build Mesh";
    py::object mm = registered(self, op, model_id);
    if (mm.is_none()) return false;
    if (geo.is_none() == prebuilt_mesh.is_none()) {
        report(self, op, "Exactly one of geo or prebuilt_mesh must be given", mm.attr("name"));
        return false;
    }
    py::object factory = self.attr("_grid_factory");
    py::object mesh = stage("mesh", [&](py::object info) {
        py::object built;
        if (!prebuilt_mesh.is_none()) {
            built = factory.attr("wrap_prebuilt_mesh")(prebuilt_mesh);
        } else {
            py::object sim_deck = mm.attr("sim_deck");
            bool plane =
                sim_deck.attr("dimension").equal(core::global("FemDimension").attr("DIM_2D"));
            built = factory.attr(plane ? "build_mesh_from_geo2d" : "build_mesh_from_geo3d")(
                geo, sim_deck.attr("grid_spec"));
        }
        if (!built.is_none()) info.attr("update")(core::global("mesh_info")(built));
        return built;
    });
    if (missing(self, op, mm, mesh, "Mesh build failed for model " + quoted(model_id)))
        return false;
    py::object errors = self.attr("_validation_service")
                            .attr("validate_regions_against_mesh")(mm.attr("sim_deck"), mesh);
    if (core::truthy(errors)) {
        report(self, op, joined(errors), mm.attr("name"),
               "at the region check (the mesh itself was built)");
        return false;
    }
    return keep(self, model_id, mm, "mesh", mesh, "_notify_mesh_built");
}

bool build_function_space(py::object self, py::object model_id) {
    const char* op = "Build Function Space";
    py::object mm = registered(self, op, model_id);
    if (mm.is_none()) return false;
    py::object mesh = mm.attr("mesh");
    if (missing(self, op, mm, mesh,
                "Model " + quoted(model_id) + " has no mesh; call build_mesh first"))
        return false;
    py::object domain_name = mm.attr("sim_deck")
                                 .attr("formulation")
                                 .attr("domain_name")(core::global("mesh_dimension")(mesh));
    py::object fes = stage("fespace", [&](py::object info) {
        py::object sim_deck = mm.attr("sim_deck");
        py::object built = self.attr("_fes_service")
                               .attr("build_fespace")(
                                   sim_deck.attr("function_space"), mesh,
                                   sim_deck.attr("formulation").attr("formulation_type"),
                                   py::arg("domain_name") = domain_name);
        if (!built.is_none()) info.attr("update")(core::global("space_info")(built));
        return built;
    });
    if (missing(self, op, mm, fes, "Function space build failed for model " + quoted(model_id)))
        return false;
    return keep(self, model_id, mm, "fes", fes, "_notify_fes_built");
}

bool build_forms(py::object self, py::object model_id) {
    const char* op = "Build Forms";
    py::object mm = registered(self, op, model_id);
    if (mm.is_none()) return false;
    py::object fes = mm.attr("fes");
    if (missing(self, op, mm, fes,
                "Model " + quoted(model_id) +
                    " has no function space; call build_function_space first"))
        return false;
    // The definition may have been edited in place since it was validated, and NGSolve crashes
    // on some values it is asked to multiply (`None * v`): no form is built from an invalid one.
    py::object errors = self.attr("_validation_service").attr("validate")(mm.attr("sim_deck"));
    if (core::truthy(errors)) {
        report(self, op, joined(errors), mm.attr("name"));
        return false;
    }
    py::object forms = stage("forms", [&](py::object) {
        return self.attr("_equation_builder")
            .attr("build_forms")(mm.attr("sim_deck"), fes, self.attr("_bc_service"));
    });
    if (missing(self, op, mm, forms, "Form assembly failed for model " + quoted(model_id)))
        return false;
    return keep(self, model_id, mm, "assembled_forms", forms, "_notify_forms_built");
}

py::object build_all(py::object self, py::object model_id, py::object geo,
                     py::object prebuilt_mesh) {
    if (!core::truthy(self.attr("build_mesh")(model_id, py::arg("geo") = geo,
                                              py::arg("prebuilt_mesh") = prebuilt_mesh)))
        return py::bool_(false);
    if (!core::truthy(self.attr("build_function_space")(model_id))) return py::bool_(false);
    return self.attr("build_forms")(model_id);
}

py::object build_model(py::object self, py::object sim_deck, py::object geo,
                       py::object prebuilt_mesh, py::object name) {
    py::object mm = self.attr("create_model")(py::arg("sim_deck") = sim_deck, py::arg("name") = name);
    if (mm.is_none()) return py::none();
    if (!core::truthy(self.attr("build_all")(mm.attr("model_id"), py::arg("geo") = geo,
                                             py::arg("prebuilt_mesh") = prebuilt_mesh)))
        return py::none();
    return mm;
}

// ---------------------------------------------------------------------------------------------
// Hooks: the base manager hears nothing; a front end overrides them.

void hook_none(py::object) {}
void hook_id(py::object, py::object) {}
void hook_two(py::object, py::object, py::object) {}

// ---------------------------------------------------------------------------------------------
// Module

}  // namespace

VANTLE_MODULE(deck_keeper, m) {
    m.doc() =
        "Model manager: a registry of models with undo and redo, the mesh, function-space and "
        "forms build pipeline, and notification hooks.";
    for (const char* name : {"copy", "uuid", "dataclasses"}) m.attr(name) = py::module_::import(name);
    core::from_import(m, "vantle.enums", {"FemDimension"});
    core::from_import(m, "vantle.models.sim_deck", {"SimDeck"});
    core::from_import(m, "vantle.services.edge_law_desk", {"EdgeLawDesk", "EdgeLawDeskProtocol"});
    core::from_import(m, "vantle.services.equation_builder",
                      {"EquationBuilder", "EquationBuilderProtocol"});
    core::from_import(m, "vantle.services.basis_factory", {"BasisFactory", "BasisFactoryProtocol"});
    core::from_import(m, "vantle.services.grid_factory",
                      {"GridFactory", "GridFactoryProtocol", "mesh_dimension"});
    core::from_import(m, "vantle.services.deck_auditor", {"DeckAuditor"});
    core::from_import(m, "vantle.services.history_stack",
                      {"UndoCommand", "HistoryStack", "mark_state_applied"});
    core::from_import(m, "vantle.run_ledger", {"mesh_info", "space_info", "timed"});
    m.attr("logger") = core::get_logger("vantle.managers.deck_keeper");

    py::object str = core::builtin("str");
    py::object any = core::import_attr("typing", "Any");
    core::Record(m, "ManagedSimDeck",
                 "A registered model: its id, display name and definition, and the mesh, "
                 "function space and unassembled forms built from it (None until built).")
        .field_required("model_id", str)
        .field_required("name", str)
        .field_required("sim_deck", m.attr("SimDeck"))
        .field("mesh", py::none(), any)
        .field("fes", py::none(), any)
        .field("assembled_forms", py::none(), any)
        .build();

    core::Record(m, "_ModelSnapshot",
                 "A model's registration at one moment, as undo and redo restore it: id, name, a "
                 "deep copy of the definition and the index in the registry. Never holds built "
                 "products.")
        .frozen()
        .field_required("model_id", str)
        .field_required("name", str)
        .field_required("sim_deck", m.attr("SimDeck"))
        .field_required("position", core::builtin("int"))
        .classmethod("of", &snapshot_of, py::arg("mm"), py::arg("position"),
                     py::doc("The snapshot of a ManagedSimDeck at `position`, with a deep copy of "
                             "its definition."))
        .build();

    py::object none = py::none();
    py::object cls = core::Class(m, "DeckKeeper",
                "The host's model manager. Registers validated models, records every change for "
                "undo and redo on its HistoryStack (which several managers may share), builds "
                "each model's mesh, function space and forms, and reports through the _notify_* "
                "hooks, which do nothing here and are meant to be overridden. Expected failures "
                "are also logged at WARNING on 'vantle.managers.deck_keeper'.")
        .attr("__init__", py::none())  // declared first, set below
        // Hooks
        .method("_notify_model_created", &hook_two, py::arg("model_id"), py::arg("mm"),
                py::doc("A model entered the registry (created, or brought back by undo/redo)."))
        .method("_notify_model_updated", &hook_two, py::arg("model_id"), py::arg("mm"),
                py::doc("A registered model's definition was replaced (update_model, undo/redo)."))
        .method("_notify_model_removed", &hook_id, py::arg("model_id"),
                py::doc("A model left the registry (remove_model, undo/redo)."))
        .method("_notify_all_cleared", &hook_none,
                py::doc("The registry was emptied (clear_all, a redo of it)."))
        .method("_notify_mesh_built", &hook_two, py::arg("model_id"), py::arg("mm"),
                py::doc("A new mesh was stored on the model."))
        .method("_notify_fes_built", &hook_two, py::arg("model_id"), py::arg("mm"),
                py::doc("A new function space was stored on the model."))
        .method("_notify_forms_built", &hook_two, py::arg("model_id"), py::arg("mm"),
                py::doc("New forms were stored on the model."))
        .method("_notify_operation_failed", &hook_two, py::arg("operation"), py::arg("message"),
                py::doc("An operation failed for an expected reason and returns None or False."))
        .method("_notify_undo_redo_changed", &hook_two, py::arg("can_undo"), py::arg("can_redo"),
                py::doc("The undo service reported a change."))
        // Undo and redo
        .property("history_stack", [](py::object self) { return self.attr("_undo_redo"); },
                  "The undo service, to share with other managers.")
        .property("can_undo",
                  [](py::object self) { return self.attr("_undo_redo").attr("can_undo"); },
                  "The undo service's can_undo.")
        .property("can_redo",
                  [](py::object self) { return self.attr("_undo_redo").attr("can_redo"); },
                  "The undo service's can_redo.")
        .method("undo", [](py::object self) { self.attr("_undo_redo").attr("undo")(); },
                py::doc("Undoes the latest change recorded on the undo service, whichever "
                        "component recorded it."))
        .method("redo", [](py::object self) { self.attr("_undo_redo").attr("redo")(); },
                py::doc("Redoes the latest undone change on the undo service."))
        .method("clear_undo_history",
                [](py::object self) { self.attr("_undo_redo").attr("clear")(); },
                py::doc("Discards all undo and redo history."))
        .method("undo_depth",
                [](py::object self) { return self.attr("_undo_redo").attr("depth")(); },
                py::doc("The undo service's depth: a checkpoint for trim_undo_to."))
        .method(
            "trim_undo_to",
            [](py::object self, py::object depth) {
                self.attr("_undo_redo").attr("trim_to")(depth);
            },
            py::arg("depth"),
            py::doc("Discards the history entries added after the checkpoint `depth`."))
        .method("_snapshot", &snapshot, py::arg("model_id"),
                py::doc("The model's _ModelSnapshot, or None when it is not registered."))
        .method("_record", &record, py::arg("description"), py::arg("before"), py::arg("after"),
                py::doc("Pushes an UndoCommand applied by _apply_models."))
        .method("_apply_models", &apply_models, py::arg("state"), py::arg("is_undo"),
                py::doc("Puts every model of `state` (id -> snapshot, or None for absent) in the "
                        "state given, without built products."))
        .method("_apply_clear", &apply_clear, py::arg("state"), py::arg("is_undo"),
                py::doc("Undo of a clear brings the models of `state` back; redo empties the "
                        "registry."))
        // Registry
        .method("create_model", &create_model, core::counted(), py::arg("sim_deck"), py::arg("name") = none,
                py::doc("Rewrites the definition's Dirichlet lists, validates it and registers the "
                        "object itself (not a copy) under a new random id, named `name` or else "
                        "the definition's name. Returns the ManagedSimDeck, or None after "
                        "_notify_operation_failed when `sim_deck` is not a SimDeck or validation "
                        "fails."))
        .method("update_model", &update_model, core::counted(), py::arg("model_id"), py::arg("sim_deck"),
                py::doc("Validates `sim_deck` and puts it (not a copy) in place of the model's "
                        "definition, dropping the built mesh, space and forms; recorded for undo "
                        "only when it differs from the registered definition. Edits that the host "
                        "makes in place on a registered definition are not recorded until it is "
                        "passed here (build_forms validates it again before it builds forms); "
                        "passing the edited object itself records nothing, since it already "
                        "equals itself. Returns the record, or None after "
                        "_notify_operation_failed."))
        .method("remove_model", &remove_model, py::arg("model_id"),
                py::doc("Removes the model; False when the id is not registered."))
        .method("get_model", &get_model, py::arg("model_id"),
                py::doc("The registered ManagedSimDeck itself, or None."))
        .method("get_all_model_ids", &get_all_model_ids,
                py::doc("A new list of the registered ids in registry order."))
        .method("clear_all", &clear_all,
                py::doc("Removes every model (one undo entry when there were any)."))
        // Build pipeline
        .method("build_mesh", &build_mesh, core::counted(), py::arg("model_id"), py::arg("geo") = none,
                py::arg("prebuilt_mesh") = none,
                py::doc("Meshes the model from `geo` (2D mesher for a DIM_2D model, else the 3D "
                        "one) or wraps `prebuilt_mesh`, then checks the model's regions against "
                        "the mesh. Only the mesh is replaced: a space and forms built earlier stay "
                        "on the record, belonging to the old mesh, until build_function_space and "
                        "build_forms run again (build_all does all three). False after "
                        "_notify_operation_failed on an expected failure."))
        .method("build_function_space", &build_function_space, core::counted(), py::arg("model_id"),
                py::doc("Builds the model's finite-element space on its mesh, restricted to the "
                        "formulation's domain when it has one."))
        .method("build_forms", &build_forms, core::counted(), py::arg("model_id"),
                py::doc("Validates the model's definition (it may have been edited in place) and "
                        "builds the unassembled forms and the Dirichlet lift on the model's "
                        "space."))
        .method("build_all", &build_all, core::counted(), py::arg("model_id"), py::arg("geo") = none,
                py::arg("prebuilt_mesh") = none,
                py::doc("build_mesh, build_function_space and build_forms, stopping at the first "
                        "failure."))
        .method("build_model", &build_model, core::counted(), py::arg("sim_deck"), py::arg("geo") = none,
                py::arg("prebuilt_mesh") = none, py::arg("name") = none,
                py::doc("create_model, then build_all. None when either fails; a model whose "
                        "build failed stays registered."))
        .build();
    core::set_python_init(
        cls,
        py::cpp_function(&init, py::name("DeckKeeper"), py::arg("self"),
                         py::arg("grid_factory") = none, py::arg("fes_service") = none,
                         py::arg("bc_service") = none, py::arg("equation_builder") = none,
                         py::arg("validation_service") = none, py::arg("history_stack") = none),
        "Every collaborator that is None is built new with no arguments; the manager's "
        "_notify_undo_redo_changed becomes a listener of the undo service for that service's "
        "lifetime.");
}
