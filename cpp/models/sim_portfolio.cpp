// A project: several model definitions under keys of the user's choosing, and the studies of
// each model. Result files embed it as JSON text so that a file describes its whole project,
// models and studies without stored results included.
#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// The version that to_dict writes under "schema". from_dict hands it to check_schema together with
// _KEYS.
constexpr int SCHEMA = 1;

// Registers a model and makes sure its key has a study list, so that add_study and list_studies
// find one. A list already under the key, such as one the constructor's studies held, is kept with
// its studies.
void add_model(py::object self, py::object key, py::object sim_deck) {
    py::dict models = self.attr("models");
    // A duplicate key is refused rather than replacing the earlier deck. The message shows the key
    // through repr.
    if (models.contains(key))
        throw py::value_error(
            py::str("Model {!r} is already in the project").format(key).cast<std::string>());
    models[key] = sim_deck;
    py::dict studies = self.attr("studies");
    if (!studies.contains(key)) studies[key] = py::list();
}

void add_study(py::object self, py::object model_key, py::object study) {
    // Only models is checked, so a key that has a study list but no model is still refused.
    if (!self.attr("models").contains(model_key))
        throw py::key_error(py::str("No model {!r} in the project; models: {}")
                                .format(model_key, core::builtin("list")(self.attr("models")))
                                .cast<std::string>());
    py::dict studies = self.attr("studies");
    // A model given to the constructor without a studies entry gets its list here, on its first
    // study.
    if (!studies.contains(model_key)) studies[model_key] = py::list();
    studies[model_key].attr("append")(study);
}

py::list list_models(py::object self) { return core::builtin("list")(self.attr("models")); }

py::list list_studies(py::object self, py::object model_key) {
    if (!self.attr("models").contains(model_key))
        throw py::key_error(py::str("No model {!r} in the project; models: {}")
                                .format(model_key, list_models(self))
                                .cast<std::string>());
    // A model without a studies entry gives an empty list through the empty-tuple default. The
    // result is a copy, so changing it leaves the project's list alone.
    return core::builtin("list")(self.attr("studies").attr("get")(model_key, py::tuple()));
}

py::dict to_dict(py::object self) {
    py::dict models, studies;
    for (auto item : py::dict(self.attr("models")))
        models[item.first] = item.second.attr("to_dict")();
    // Every key of studies is written, including one whose model is absent, and each study list
    // keeps its order.
    for (auto item : py::dict(self.attr("studies"))) {
        py::list forms;
        for (py::handle study : item.second) forms.append(study.attr("to_dict")());
        studies[item.first] = forms;
    }
    py::dict out;
    out["schema"] = core::global("SCHEMA");
    out["name"] = self.attr("name");
    out["models"] = models;
    out["studies"] = studies;
    return out;
}

// Missing or empty models and studies give empty dicts, and a None study list gives an empty list.
// Studies are read under their stored keys whether or not a model of that key was read.
py::object from_dict(py::object cls, py::object data) {
    core::global("check_schema")("SimPortfolio", data, core::global("SCHEMA"),
                                 core::global("_KEYS"));
    py::object get = data.attr("get");
    // The readers are always this module's SimDeck and Study, whatever class from_dict is called
    // on. Only the outer record is built with cls.
    py::object read_model = core::global("SimDeck").attr("from_dict");
    py::object read_study = core::global("Study").attr("from_dict");
    py::dict models, studies;
    py::object stored_models = get("models");
    if (core::truthy(stored_models))
        for (auto item : stored_models.attr("items")())
            models[item[py::int_(0)]] = read_model(item[py::int_(1)]);
    py::object stored_studies = get("studies");
    if (core::truthy(stored_studies)) {
        for (auto item : stored_studies.attr("items")()) {
            py::list list;
            py::object forms = item[py::int_(1)];
            if (!forms.is_none())
                for (py::handle form : forms) list.append(read_study(form));
            studies[item[py::int_(0)]] = list;
        }
    }
    py::dict kwargs;
    kwargs["name"] = get("name", "Project");
    kwargs["models"] = models;
    kwargs["studies"] = studies;
    // Calling cls makes from_dict on a subclass give an instance of that subclass.
    return cls(**kwargs);
}

py::str to_json(py::object self) {
    // to_dict is looked up on self, so a subclass's override is what gets serialised. json.dumps
    // writes int dictionary keys as text, so such model keys come back from from_json as strings.
    return core::import_attr("json", "dumps")(self.attr("to_dict")());
}

// A text that decodes to something other than a JSON object is no project either.
py::object from_json(py::object cls, py::object text) {
    // json.loads raises json.JSONDecodeError, a ValueError, for text that is not JSON.
    py::object data = core::import_attr("json", "loads")(text);
    if (!py::isinstance<py::dict>(data))
        throw py::value_error("Project JSON text holds no project object");
    // from_dict is looked up on cls, so both the schema check and a subclass's override apply.
    return cls.attr("from_dict")(data);
}

}  // namespace

VANTLE_MODULE(sim_portfolio, m) {
    m.doc() = "Project record: model definitions and their studies under model keys.";
    py::object SimDeck = core::import_attr("vantle.models.sim_deck", "SimDeck");
    py::object Study = core::import_attr("vantle.models.study", "Study");
    // These are module attributes because the bound functions reach SimDeck, Study, check_schema,
    // SCHEMA and _KEYS through core::global at call time.
    m.attr("SimDeck") = SimDeck;
    m.attr("Study") = Study;
    m.attr("check_schema") = core::import_attr("vantle.models._schema", "check_schema");
    m.attr("SCHEMA") = SCHEMA;
    // The four keys that to_dict writes, handed to check_schema along with the version.
    m.attr("_KEYS") = py::frozenset(py::make_tuple("schema", "name", "models", "studies"));

    py::object dict = core::builtin("dict");
    py::object str = core::builtin("str");
    // field_factory gives each project its own models and studies dicts, so projects built with
    // defaults never share them.
    core::Record(m, "SimPortfolio",
                 "A project: a name, its models (model key to SimDeck) and the studies of each "
                 "model (model key to a list of Study), in the order they were added.")
        .field("name", py::str("Project"), str)
        .field_factory("models", dict, dict[py::make_tuple(str, SimDeck)])
        .field_factory("studies", dict,
                       dict[py::make_tuple(str, core::builtin("list")[Study])])
        .method("add_model", &add_model, py::arg("key"), py::arg("sim_deck"),
                py::doc("Add a model under `key` (with an empty study list).\n\n"
                        "Raises:\n"
                        "    ValueError: The project already holds a model under `key`."))
        .method("add_study", &add_study, py::arg("model_key"), py::arg("study"),
                py::doc("Append a study to the model's studies.\n\n"
                        "Raises:\n"
                        "    KeyError: The project holds no model under `model_key`."))
        .method("list_models", &list_models, py::doc("The model keys, in the order added."))
        .method("list_studies", &list_studies, py::arg("model_key"),
                py::doc("A new list of the model's studies, in the order added.\n\n"
                        "Raises:\n"
                        "    KeyError: The project holds no model under `model_key`."))
        .method("to_dict", &to_dict,
                py::doc("The versioned dictionary form: schema, name, each model's and each "
                        "study's own dictionary form under its model key."))
        .classmethod("from_dict", &from_dict, py::arg("data"),
                     py::doc("A project of this class from its dictionary form, after the schema "
                             "check; absent keys take the defaults.\n\n"
                             "Raises:\n"
                             "    ValueError: The dictionary has another schema version."))
        .method("to_json", &to_json, py::doc("The dictionary form as JSON text."))
        .classmethod("from_json", &from_json, py::arg("text"),
                     py::doc("A project of this class from its JSON text.\n\n"
                             "Raises:\n"
                             "    ValueError: The text is no JSON, holds no JSON object, or has "
                             "another schema version."))
        .build();
}
