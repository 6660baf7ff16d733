// Version check of the stored dictionary forms of models and studies.
#include "core/interop.hpp"

namespace py = pybind11;

namespace {

// Unknown keys are left to the readers, which ignore them: a newer writer may add fields.
void check_schema(py::str kind, py::object data, py::object version, py::object keys) {
    (void)keys;
    // Only `get` is needed of the mapping; anything without it fails with the host's error.
    py::object missing = vantle::core::builtin("object")();
    py::object found = data.attr("get")("schema", missing);
    if (found.is(missing))
        throw py::value_error(py::str("{} dictionary has no 'schema' marker (expected version {!r})")
                                  .format(kind, version)
                                  .cast<std::string>());
    if (!found.equal(version) || py::isinstance<py::bool_>(found))
        throw py::value_error(
            py::str("{} dictionary has schema version {!r}; this library reads version {!r}")
                .format(kind, found, version)
                .cast<std::string>());
}

}  // namespace

VANTLE_MODULE(_schema, m) {
    m.doc() = "Schema-version check of stored model and study dictionaries.";
    m.def("check_schema", &check_schema, py::arg("kind"), py::arg("data"), py::arg("version"),
          py::arg("keys"),
          "Refuse (ValueError) a dictionary without the 'schema' marker or of another version.");
}
