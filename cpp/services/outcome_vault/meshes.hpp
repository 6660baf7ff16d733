// Meshes as streams: Netgen's pickle of the mesh, scanned against the mesh-stream grammar and
// read with an unpickler that resolves only the allowed Netgen classes.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "services/outcome_vault/checksums.hpp"
#include "services/outcome_vault/mesh_stream.hpp"
#include "services/outcome_vault/records.hpp"

namespace vantle::services::outcome_vault {

namespace stream = vantle::services::mesh_stream;

inline const stream::ClassName MESH_CLASS{"netgen.libngpy._meshing", "Mesh"};
inline const stream::ClassName ALLOWED_MESH_CLASSES[] = {
    MESH_CLASS,
    {"netgen.libngpy._NgOCC", "OCCGeometry"},
    {"netgen.libngpy._geom2d", "SplineGeometry"},
    {"netgen.libngpy._csg", "CSGeometry"},
};

inline py::bytes mesh_to_bytes(py::object mesh) {
    return state().pickle_dumps(mesh.attr("ngmesh"), py::arg("protocol") = 4);
}

// Names in a stream are UTF-8 only if the stream is sound; a message must show them anyway.
inline py::str text_of(const std::string& bytes) {
    PyObject* text =
        PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "backslashreplace");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// The reason a mesh stream may not be unpickled, or None.
inline py::object refusal_of(const py::bytes& data) {
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw py::error_already_set();
    std::set<stream::ClassName> allowed;
    for (py::handle pair : core::global("_ALLOWED_MESH_CLASSES")) {
        py::tuple names(py::reinterpret_borrow<py::object>(pair));
        allowed.insert({names[0].cast<std::string>(), names[1].cast<std::string>()});
    }
    auto refusal = stream::scan(reinterpret_cast<const uint8_t*>(buffer), size_t(size), allowed,
                                MESH_CLASS);
    if (!refusal) return py::none();
    if (refusal->disallowed_class)
        return format("Refusing to load {}.{} from a result file's mesh",
                      text_of(refusal->cls.first), text_of(refusal->cls.second));
    return format("Refusing to load a result file's mesh: {} is not part of a Netgen mesh stream",
                  text_of(refusal->detail));
}

inline py::object find_class(py::object self, py::str module, py::str name) {
    auto& s = state();
    if (core::contains(core::global("_ALLOWED_MESH_CLASSES"), py::make_tuple(module, name)))
        return s.Unpickler.attr("find_class")(self, module, name);
    fail(s.UnpicklingError.ptr(),
         format("Refusing to load {}.{} from a result file's mesh", module, name));
}

inline py::object mesh_from_bytes(py::object data) {
    auto& s = state();
    py::bytes bytes = py::isinstance<py::bytes>(data) ? py::bytes(data)
                                                      : py::bytes(core::builtin("bytes")(data));
    py::object refusal = refusal_of(bytes);
    if (!refusal.is_none()) fail(s.UnpicklingError.ptr(), refusal);
    py::object ngmesh = core::global("_MeshUnpickler")(s.BytesIO(bytes)).attr("load")();
    return ngsolve("Mesh")(ngmesh);
}

// The bytes of the mesh stored in `dataset` under `key`, its record and its bytes checked against
// their checksums.
inline py::object checked_mesh_bytes(py::handle dataset, py::handle key, py::handle path) {
    check_record(dataset, MESH_RECORD, key, mesh_label(key, path));
    py::object data = dataset[py::tuple()].attr("tobytes")();
    check_mesh_stream(dataset, data, key, path);
    return data;
}

// The mesh stored in `dataset` under `key`, checked before the reader (and so Netgen) sees it.
inline py::object read_mesh_dataset(py::handle dataset, py::handle key, py::handle path) {
    return core::global("_mesh_from_bytes")(checked_mesh_bytes(dataset, key, path));
}

inline py::tuple mesh_signature(py::object mesh) {
    return py::make_tuple(mesh.attr("dim"), mesh.attr("ne"), mesh.attr("GetNE")(ngsolve("BND")),
                          mesh.attr("nv"));
}

}  // namespace vantle::services::outcome_vault
