// The .pvd collection of an export. A collection is a small XML file that lists one dataset per
// step with its time; it is written through a temporary file and moved into place, so a failed
// export never leaves half a collection.
#pragma once

#include <string>
#include <vector>

#include "core/interop.hpp"
#include "export/file_names.hpp"

namespace vantle::exporting {

namespace py = pybind11;
namespace core = vantle::core;

struct Entry {
    double time;
    std::string file;  // relative to the collection, with "/" separators
};

// The collection at `path` (a pathlib.Path): VTKFile type "Collection", one DataSet per entry,
// the time in its shortest exact decimal form.
inline void write_collection(py::object path, const std::vector<Entry>& entries) {
    py::object ET = py::module_::import("xml.etree.ElementTree");
    py::dict root_attributes;
    root_attributes["type"] = "Collection";
    root_attributes["version"] = "0.1";
    root_attributes["byte_order"] = "LittleEndian";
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

}  // namespace vantle::exporting
