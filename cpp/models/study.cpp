// Definition of one analysis run. Its dictionary form is versioned: the result storage keeps it
// as JSON text and reading it back goes through the schema check first.
#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

constexpr int SCHEMA = 1;

py::dict to_dict(py::object self) {
    py::dict out;
    out["schema"] = core::global("SCHEMA");
    out["name"] = self.attr("name");
    out["study_type"] = self.attr("study_type").attr("value");
    out["parameters"] = self.attr("parameters").attr("to_dict")();
    return out;
}

// The settings class follows the stored study type, so settings of another type are read into
// the type's own record (fields it lacks dropped, missing ones defaulted).
py::object from_dict(py::object cls, py::object data) {
    core::global("check_schema")("Study", data, core::global("SCHEMA"), core::global("_KEYS"));
    py::object get = data.attr("get");
    py::object StudyType = core::global("StudyType");
    py::object study_type = StudyType(get("study_type", StudyType.attr("STATIC").attr("value")));
    py::object settings_cls = core::global("parameters_class_for")(study_type);
    py::dict kwargs;
    kwargs["name"] = get("name", "Study");
    kwargs["study_type"] = study_type;
    kwargs["parameters"] = settings_cls.attr("from_dict")(get("parameters", py::dict()));
    return cls(**kwargs);
}

}  // namespace

VANTLE_MODULE(study, m) {
    m.doc() = "Definition of one analysis run.";
    py::object StudyType = core::import_attr("vantle.enums", "StudyType");
    py::module_ settings = py::module_::import("vantle.models.study_settings");
    m.attr("StudyType") = StudyType;
    m.attr("check_schema") = core::import_attr("vantle.models._schema", "check_schema");
    m.attr("StudySettings") = settings.attr("StudySettings");
    m.attr("StaticStudySettings") = settings.attr("StaticStudySettings");
    m.attr("parameters_class_for") = settings.attr("parameters_class_for");

    m.attr("SCHEMA") = SCHEMA;
    m.attr("_KEYS") = py::frozenset(py::make_tuple("schema", "name", "study_type", "parameters"));

    core::Record(m, "Study", "One analysis run: a display name, the study type and its settings.")
        .field("name", py::str("Study"), core::builtin("str"))
        .field("study_type", StudyType.attr("STATIC"), StudyType)
        .field_factory("parameters", settings.attr("StaticStudySettings"),
                       settings.attr("StudySettings"))
        .method("to_dict", &to_dict,
                py::doc("The versioned dictionary form: schema, name, the study type's value and "
                        "the settings' own dictionary form."))
        .classmethod("from_dict", &from_dict, py::arg("data"),
                     py::doc("A study of this class from its dictionary form, after the schema "
                             "check; the settings are read with the study type's record class."))
        .build();
}
