// The temporary file a save or an append has HDF5 write, and its digest.
//
// HDF5 crashes the process when one of its own writes fails (a full disk), even through h5py's
// file-object driver, so it writes through a file object whose methods never fail: each write is
// a plain `os.write` into the temporary file, and the first one that fails (a full disk, an
// interrupt arriving during it) is kept. From then on the file object holds what HDF5 writes in
// memory, so that HDF5 reads back what it wrote, and the save stops at its next step
// (`stop_if_failed`), lets HDF5 close the file and raises the kept failure, naming the path: what
// waits in memory is one chunk and the metadata HDF5 writes when it closes.
//
// The file object also notes the digest's blocks that HDF5 wrote to, so that an append hashes
// again only those (and the new ones) of the copy it verified while copying it.
#pragma once

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/outcome_vault/atomic_file.hpp"
#include "services/outcome_vault/in_flight.hpp"
#include "services/outcome_vault/sealed_file.hpp"

namespace vantle::services::outcome_vault {

// Raises `error`; an OSError of a plain write, which names no file, is raised naming `path`.
[[noreturn]] inline void raise_naming(py::object error, py::handle path) {
    py::object OSError = py::reinterpret_borrow<py::object>(PyExc_OSError);
    if (core::is_instance(error, OSError) && error.attr("filename").is_none() &&
        !error.attr("errno").is_none())
        error = py::type::of(error)(error.attr("errno"), error.attr("strerror"), path);
    core::raise(py::type::of(error), error);
}

// `write()`, whose OSErrors name `path`.
template <class Write>
void naming_path(py::handle path, Write&& write) {
    try {
        write();
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
        raise_naming(err.value(), path);
    }
}

class StagedFile : public std::enable_shared_from_this<StagedFile> {
  public:
    StagedFile(py::object fd, py::object shown)
        : fd_(std::move(fd)), shown_(std::move(shown)),
          end_(os("fstat")(fd_).attr("st_size").cast<long long>()) {}

    // h5py's file-object driver calls these; none of them raises.
    py::object file_object() {
        auto self = shared_from_this();
        py::object file = core::import_attr("types", "SimpleNamespace")();
        file.attr("seek") = py::cpp_function(
            [self](long long offset, int whence) { return self->seek(offset, whence); },
            py::arg("offset"), py::arg("whence") = 0);
        file.attr("tell") = py::cpp_function([self] { return self->position_; });
        file.attr("write") = py::cpp_function([self](py::buffer data) { return self->write(data); });
        file.attr("readinto") =
            py::cpp_function([self](py::buffer out) { return self->readinto(out); });
        file.attr("read") = py::cpp_function([self](long long n) { return self->read(n); },
                                             py::arg("size") = -1);
        file.attr("truncate") =
            py::cpp_function([self](long long size) { return self->truncate(size); });
        file.attr("flush") = py::cpp_function([] {});
        return file;
    }

    // Raises the kept failure, if any, naming the path saved to.
    void stop_if_failed() const {
        if (failure_.is_none()) return;
        raise_naming(failure_, shown_);
    }

    long long size() const { return end_; }

    // The indices of the digest's blocks written to since the file object was made.
    const std::set<long long>& written_blocks() const { return written_; }

  private:
    long long seek(long long offset, int whence) {
        position_ = whence == 0 ? offset : whence == 1 ? position_ + offset : end_ + offset;
        return position_;
    }

    // A forked child's copy of the file object (in_flight.hpp) writes nothing into the file,
    // which is its parent's: from then on it holds what HDF5 writes, as after a failed write.
    void refuse_if_forked() {
        if (failure_.is_none() && this_process() != owner_)
            failure_ = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
                "This process was forked while the file was being written: only the process that "
                "began the save writes it");
    }

    long long write(py::buffer data) {
        refuse_if_forked();
        py::buffer_info info = data.request();
        long long length = info.size * info.itemsize;
        if (position_ + length > USER_BLOCK && length > 0)
            for (long long block = std::max(0LL, position_ - USER_BLOCK) / DIGEST_BLOCK;
                 block <= (position_ + length - 1 - USER_BLOCK) / DIGEST_BLOCK; ++block)
                written_.insert(block);
        if (failure_.is_none()) {
            try {
                os("lseek")(fd_, position_, os("SEEK_SET"));
                write_all(fd_, data);
            } catch (...) {
                failure_ = core::current_python_error().value();
            }
        }
        if (!failure_.is_none())
            held_.emplace_back(position_,
                               std::string(static_cast<const char*>(info.ptr), size_t(length)));
        position_ += length;
        end_ = std::max(end_, position_);
        return length;
    }

    // Up to `n` bytes from the position: the file's, with what is held in memory laid over them.
    std::string bytes_here(long long n) {
        long long length = std::max(0LL, std::min(n < 0 ? end_ : n, end_ - position_));
        std::string out(size_t(length), '\0');
        if (length == 0) return out;
        try {
            std::string disk = bytes_at(fd_, position_, length).cast<std::string>();
            std::memcpy(out.data(), disk.data(), disk.size());
        } catch (...) {
            if (failure_.is_none()) failure_ = core::current_python_error().value();
        }
        for (auto& [at, held] : held_) {
            long long from = std::max(at, position_);
            long long to = std::min(at + (long long)held.size(), position_ + length);
            if (from < to)
                std::memcpy(out.data() + (from - position_), held.data() + (from - at),
                            size_t(to - from));
        }
        position_ += length;
        return out;
    }

    py::bytes read(long long n) { return py::bytes(bytes_here(n)); }

    long long readinto(py::buffer out) {
        py::buffer_info info = out.request(true);
        std::string data = bytes_here(info.size * info.itemsize);
        std::memcpy(info.ptr, data.data(), data.size());
        return static_cast<long long>(data.size());
    }

    long long truncate(long long size) {
        refuse_if_forked();
        end_ = size;
        if (failure_.is_none()) {
            try {
                os("ftruncate")(fd_, size);
            } catch (...) {
                failure_ = core::current_python_error().value();
            }
        }
        return size;
    }

    py::object fd_, shown_;
    long owner_ = this_process();
    long long position_ = 0, end_ = 0;
    py::object failure_ = py::none();  // the first failed write's exception
    std::vector<std::pair<long long, std::string>> held_;  // (offset, bytes) after a failure
    std::set<long long> written_;
};

// The staged files being written on this thread, innermost last.
inline std::vector<const StagedFile*>& active_staged() {
    thread_local std::vector<const StagedFile*> files;
    return files;
}

// Stops the innermost save on this thread whose file object kept a failure (a writer's steps
// call it between HDF5 calls, so HDF5 is never in the middle of anything when it raises).
inline void stop_if_failed() {
    if (!active_staged().empty()) active_staged().back()->stop_if_failed();
}

// `body(f)` on the HDF5 file (h5py's `File(shown, mode, driver="fileobj", ...)`, so messages
// name the path) written through `staged`; the file is closed before the kept failure, if any,
// is raised.
template <class Body>
void write_staged(const std::shared_ptr<StagedFile>& staged, py::handle shown, const char* mode,
                  py::dict options, Body&& body) {
    py::object h5file = h5py_file(shown);
    options["driver"] = "fileobj";
    options["fileobj"] = staged->file_object();
    InFlight open_file;
    active_staged().push_back(staged.get());
    try {
        with_open(h5file(shown, mode, **options), [&](py::object f) {
            body(f);
            return py::none();
        });
    } catch (...) {
        active_staged().pop_back();
        throw;
    }
    active_staged().pop_back();
    staged->stop_if_failed();
}

inline long long file_size(py::handle fd) {
    return os("fstat")(fd).attr("st_size").cast<long long>();
}

// A result file copied for an append: whether it carries the digest, and its blocks' digests.
struct CopiedFile {
    bool sealed;
    py::list digests;
};

// The copy's blocks are hashed in 4 threads (6 blocks, 24 MiB, in flight): that keeps up with
// writing them.
constexpr long COPY_THREADS = 4;

// Copies the open file `source` (in the state `before`) into the new file `out` block by block,
// verifying it as a read does while it passes: a file whose bytes do not match its digest, or
// that changes while it is copied, is refused; one written before the digest is copied as it is.
inline CopiedFile copy_verified(py::object source, const FileState& before, py::handle out,
                                py::handle path) {
    py::object shown = py::reinterpret_borrow<py::object>(path);
    auto read = [source, shown](long long at, long long n) {
        return read_at(source, at, n, shown);
    };
    py::object head = bytes_at(source, 0, std::min<long long>(USER_BLOCK, before.size));
    bool sealed = starts_with(head, DIGEST_MAGIC);
    if (!sealed)
        check_unsealed(before.size, head, path, read);
    else if (before.size <= USER_BLOCK)
        changed_file(path);
    py::list digests;
    naming_path(py::str(path), [&] {
        write_all(out, head);
        long long start = static_cast<long long>(py::len(head));
        digests = block_digests(
            before.size - start,
            [read, start](long long at, long long n) { return read(start + at, n); },
            [&](py::handle data) { write_all(out, data); }, COPY_THREADS);
    });
    // A sealed file's digest, checked next, covers a write whose modification time was put back;
    // one replaced whole at its path meanwhile is the append's to refuse (refuse_if_changed).
    FileState after = state_of(source);
    if (sealed ? !same_bytes_unless_set_back(after, before) : !(after == before))
        changing_file(path);
    if (sealed && !user_block(combined_digest(digests)).equal(head))
        refuse_changed(path, source, before);
    return {sealed, digests};
}

// Writes the user block of the open temporary file `fd` (of `size` bytes): the digest of the
// blocks after it, where `known[i]` holds block i's digest when it is known (bytes) and None
// where the block is read back and hashed.
inline void seal_staged(py::handle fd, long long size, py::list known, py::handle shown) {
    long long blocks = (size - USER_BLOCK + DIGEST_BLOCK - 1) / DIGEST_BLOCK;
    std::vector<long long> missing;
    for (long long i = 0; i < blocks; ++i)
        if (i >= (long long)known.size() || known[size_t(i)].is_none()) missing.push_back(i);
    py::list digests;
    for (long long i = 0; i < blocks; ++i)
        digests.append(i < (long long)known.size() ? py::object(known[size_t(i)]) : py::none());
    py::object sha256 = state().sha256;
    py::object shown_path = py::reinterpret_borrow<py::object>(shown);
    py::object file = py::reinterpret_borrow<py::object>(fd);
    py::cpp_function hash_block([&missing, sha256, file, shown_path, size](long j) {
        long long at = USER_BLOCK + missing[size_t(j)] * DIGEST_BLOCK;
        return sha256(read_at(file, at, std::min(DIGEST_BLOCK, size - at), shown_path))
            .attr("digest")();
    });
    naming_path(shown, [&] {
        in_threads(hash_block, long(missing.size()), [&](long j, py::object digest) {
            digests[size_t(missing[size_t(j)])] = digest;
        });
        os("lseek")(fd, 0, os("SEEK_SET"));
        write_all(fd, user_block(combined_digest(digests)));
    });
}

}  // namespace vantle::services::outcome_vault
