// The file's own checksum. HDF5's parser dies (SIGSEGV) or spins for minutes on one changed byte
// of its structure, and a changed byte of a model's JSON loads as another model, so a saved file
// checks itself before HDF5 parses any of it. Its first 512 bytes are an HDF5 user block (which
// HDF5 readers skip: the superblock follows it, so older readers still read the file), holding a
// magic line, the kind of digest and the digest of every byte after the block, written once the
// file's bytes are final. Every read takes the whole file's bytes once, verifies them and parses
// those same bytes from memory, so nothing can change between the check and the parse.
//
// A file whose superblock sits at offset 0 was written before the digest and is read as it was,
// from the disk, unchecked by it. A file whose superblock sits after a user block must carry a
// valid digest: a damaged magic or digest is refused, so damage in the block cannot switch the
// check off.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "services/outcome_vault/common.hpp"

namespace vantle::services::outcome_vault {

constexpr long USER_BLOCK = 512;
constexpr std::string_view DIGEST_MAGIC{"\x89vantle-results\r\n\x1a\n", 19};
// The digest is SHA-256 over the SHA-256 digests of the 4 MiB blocks after the user block, in
// order: the blocks are hashed in parallel (hashlib releases the GIL on large buffers).
constexpr std::string_view DIGEST_KIND{"sha256-blocks-4194304\n", 22};
constexpr long DIGEST_BLOCK = 4L << 20;
constexpr std::string_view HDF5_SIGNATURE{"\x89HDF\r\n\x1a\n", 8};

inline py::object byte_view(py::handle data) {
    return core::builtin("memoryview")(data).attr("cast")("B");
}

// The hex digest of `view` (a byte memoryview: a file's bytes after its user block).
inline std::string image_digest(py::object view) {
    py::object sha256 = state().sha256;
    long long size = py::len(view);
    py::list blocks;
    for (long long at = 0; at < size; at += DIGEST_BLOCK)
        blocks.append(view[py::slice(at, std::min(at + DIGEST_BLOCK, size), 1)]);
    py::cpp_function hash_block(
        [sha256](py::object block) { return sha256(block).attr("digest")(); });
    py::list digests = parallel_map(hash_block, blocks);
    py::object joined = py::bytes("").attr("join")(digests);
    return py::str(sha256(joined).attr("hexdigest")());
}

// The user block of a file whose bytes after it are `rest`.
inline std::string user_block(py::object rest) {
    std::string block = std::string(DIGEST_MAGIC) + std::string(DIGEST_KIND) + image_digest(rest);
    block += '\n';
    block.resize(USER_BLOCK, '\0');
    return block;
}

inline bool starts_with(py::handle data, std::string_view prefix) {
    return core::truthy(data.attr("startswith")(py::bytes(prefix.data(), prefix.size())));
}

// Writes the user block into `image` (a writable buffer of a finished file). A file without a
// user block (an older one, appended to) stays as it was.
inline void seal(py::object image) {
    py::object view = byte_view(image);
    if (starts_with(view[py::slice(0, HDF5_SIGNATURE.size(), 1)].attr("tobytes")(), HDF5_SIGNATURE))
        return;
    std::string block = user_block(view[py::slice(USER_BLOCK, py::len(view), 1)]);
    view[py::slice(0, USER_BLOCK, 1)] = py::bytes(block);
}

[[noreturn]] inline void damaged_file(py::handle path) {
    fail(PyExc_ValueError, format("{} is damaged: its bytes do not match the checksum it was "
                                  "saved with, so it is not read",
                                  path));
}

// Whether HDF5 would find a superblock after a user block: it looks at 512, 1024, 2048 ...
// `at(offset)` gives the 8 bytes at an offset.
template <class At>
bool superblock_after_block(long long size, At&& at) {
    for (long long offset = USER_BLOCK; offset + 8 <= size; offset *= 2)
        if (starts_with(at(offset), HDF5_SIGNATURE)) return true;
    return false;
}

// `data` (the whole file's bytes) checked: a file with a user block must carry the digest of
// its bytes. Older files and files HDF5 does not know pass unchanged (HDF5 decides on them).
inline void check_image(py::object data, py::handle path) {
    if (starts_with(data, HDF5_SIGNATURE)) return;
    long long size = py::len(data);
    if (!starts_with(data, DIGEST_MAGIC)) {
        auto at = [&](long long offset) { return data[py::slice(offset, offset + 8, 1)]; };
        if (superblock_after_block(size, at)) damaged_file(path);
        return;
    }
    if (size <= USER_BLOCK) damaged_file(path);
    py::object view = byte_view(data);
    std::string expected = user_block(view[py::slice(USER_BLOCK, size, 1)]);
    if (!py::bytes(expected).equal(view[py::slice(0, USER_BLOCK, 1)].attr("tobytes")()))
        damaged_file(path);
}

// The verified bytes of the file at `path` when it carries a user block, or None for a file to
// open from the disk as before: an older file, one HDF5 does not know, or one that cannot be
// opened (HDF5 reports that as it did). Only a file with a user block is read whole.
inline py::object sealed_bytes(py::handle path) {
    py::object file;
    try {
        file = core::builtin("open")(path, "rb", py::arg("buffering") = 0);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError) && !err.matches(PyExc_TypeError) &&
            !err.matches(PyExc_ValueError))
            throw;
        return py::none();
    }
    py::object data = py::none();
    try {
        py::object head = file.attr("read")(USER_BLOCK);
        if (starts_with(head, DIGEST_MAGIC)) {
            file.attr("seek")(0);
            data = file.attr("read")();
        } else if (!starts_with(head, HDF5_SIGNATURE)) {
            long long size = os("fstat")(file.attr("fileno")()).attr("st_size").cast<long long>();
            auto at = [&](long long offset) {
                file.attr("seek")(offset);
                return file.attr("read")(8);
            };
            if (superblock_after_block(size, at)) damaged_file(path);
        }
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    if (!data.is_none()) check_image(data, path);
    return data;
}

// An HDF5 file open for reading on `image` (verified bytes), named `path` in its messages: HDF5
// reads the bytes through an in-memory byte stream, which shares them.
inline py::object open_image(py::handle path, py::object image) {
    return core::global("h5py").attr("File")(path, "r", py::arg("driver") = "fileobj",
                                             py::arg("fileobj") = state().BytesIO(image));
}

// Reading a file at `path`: `with h5py.File(path, "r") as f: return body(f)`, on the verified
// bytes of a file with a digest.
template <class Body>
py::object with_file(py::handle path, Body&& body) {
    refuse_unless_regular(path);
    py::object image = sealed_bytes(path);
    py::object f = image.is_none() ? core::global("h5py").attr("File")(path, "r")
                                   : open_image(path, image);
    return with_open(f, std::forward<Body>(body));
}

}  // namespace vantle::services::outcome_vault
