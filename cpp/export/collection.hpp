// The .pvd collection of an export. A collection is a small XML file that lists one dataset per
// step with its time; it is written through a temporary file and moved into place, so a failed
// export never leaves half a collection.
//
// A collection also records the keys it was written for (its study's, and its model's in a
// model's folder), so that a later export into the same folder tells its own files from those
// another key wrote under the same name ("a_b" and "a/b" are both named "a_b"). A key may hold
// any text, which XML cannot, so the record is the key's digest; viewers ignore attributes of
// the root they do not know.
#pragma once

#include <fcntl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/interop.hpp"
#include "core/paths.hpp"
#include "export/file_names.hpp"

namespace vantle::exporting {

namespace py = pybind11;
namespace core = vantle::core;

struct Entry {
    double time;
    std::string file;  // relative to the collection, with "/" separators
};

// The attributes of the root that record a study's and a model's key (key_record).
constexpr const char* kStudyRecord = "vantle_study_sha256";
constexpr const char* kModelRecord = "vantle_model_sha256";

// The keys a collection is written for; no model outside a model's folder.
struct Keys {
    py::object study;
    std::optional<py::object> model;
};

// The collection at `path` (a pathlib.Path): VTKFile type "Collection" with the records of
// `keys`, one DataSet per entry, the time in its shortest exact decimal form.
inline void write_collection(py::object path, const std::vector<Entry>& entries, const Keys& keys) {
    py::object ET = py::module_::import("xml.etree.ElementTree");
    py::dict root_attributes;
    root_attributes["type"] = "Collection";
    root_attributes["version"] = "0.1";
    root_attributes["byte_order"] = "LittleEndian";
    root_attributes[kStudyRecord] = key_record(keys.study);
    if (keys.model) root_attributes[kModelRecord] = key_record(*keys.model);
    py::object root = ET.attr("Element")("VTKFile", root_attributes);
    py::object collection = ET.attr("SubElement")(root, "Collection");
    for (const Entry& entry : entries) {
        py::dict attributes;
        attributes["timestep"] = py::repr(py::float_(entry.time));
        attributes["group"] = "";
        attributes["part"] = "0";
        attributes["file"] = entry.file;
        ET.attr("SubElement")(collection, "DataSet", attributes);
    }
    py::object tree = ET.attr("ElementTree")(root);
    ET.attr("indent")(tree);
    py::object temporary =
        path.attr("with_name")(part_name(py::str(path.attr("name")).cast<std::string>()));
    try {
        tree.attr("write")(temporary, py::arg("encoding") = "utf-8",
                           py::arg("xml_declaration") = true);
        py::module_::import("os").attr("replace")(temporary, path);
    } catch (...) {
        temporary.attr("unlink")(py::arg("missing_ok") = true);
        throw;
    }
}

// What a later export finds at the path of a collection.
struct Found {
    enum { nothing, other, collection } what = nothing;  // `other`: no collection, or unreadable
    std::optional<std::string> study, model;                // the records of a collection
};

// A collection's root opens its first 64 KiB (ours take a few hundred bytes): no more of a
// file of the same name is read.
constexpr long kRootBytes = 64 * 1024;

// A regular file opened to read, refusing what is none (a FIFO, a device): no collection.
inline py::object open_regular(py::handle path) {
    return core::open_without_waiting(path, O_RDONLY, [](py::object fd, py::object st) {
        if (!core::truthy(core::import_attr("stat", "S_ISREG")(st.attr("st_mode"))))
            core::raise(PyExc_OSError, py::str("no regular file"));
        return core::import_attr("os", "fdopen")(fd, "rb");
    });
}

// What the root element of the collection read by `file` says; `other` for what is no
// collection of any kind.
inline Found root_of(py::object file) {
    py::object ET = py::module_::import("xml.etree.ElementTree");
    py::object parser = ET.attr("XMLPullParser")(py::make_tuple("start"));
    parser.attr("feed")(file.attr("read")(kRootBytes));
    py::list events = core::builtin("list")(parser.attr("read_events")());
    Found found;
    found.what = Found::other;
    if (events.empty()) return found;
    py::object root = events[0][py::int_(1)];
    auto attribute = [&](const char* name) -> std::optional<std::string> {
        py::object value = root.attr("get")(name);
        if (value.is_none()) return std::nullopt;
        return value.cast<std::string>();
    };
    if (!py::str(root.attr("tag")).equal(py::str("VTKFile")) || attribute("type") != "Collection")
        return found;
    found.what = Found::collection;
    found.study = attribute(kStudyRecord);
    found.model = attribute(kModelRecord);
    return found;
}

// What stands at `path`, read without waiting on a FIFO or a device and without trusting the
// bytes: what cannot be read or does not parse is no collection.
inline Found read_collection_root(py::handle path) {
    Found found;
    found.what = Found::other;
    core::guarded(
        [&]() -> py::object {
            return core::with_context(open_regular(path), [&](py::object file) -> py::object {
                found = root_of(file);
                return py::none();
            });
        },
        [&](const py::error_already_set& err) {
            if (err.matches(PyExc_FileNotFoundError)) found.what = Found::nothing;
        });
    return found;
}

}  // namespace vantle::exporting
