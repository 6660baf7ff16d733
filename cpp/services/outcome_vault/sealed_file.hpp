// The file's own checksum. HDF5's parser dies (SIGSEGV) or spins for minutes on one changed byte
// of its structure, and a changed byte of a model's JSON loads as another model, so a saved file
// checks itself before HDF5 parses any of it. Its first 512 bytes are an HDF5 user block (which
// HDF5 readers skip: the superblock follows it, so older readers still read the file), holding a
// magic line, the kind of digest and the digest of every byte after the block, written once the
// file's bytes are final.
//
// A read opens the file once, streams it in blocks through the digest (memory bounded by the
// blocks in flight, not by the file) and hands that same open file to HDF5, so what HDF5 parses
// is the file verified, not whatever the path names by then. The process remembers the files it
// verified by their identity and state (device, inode, size, modification and change time): the
// same unchanged file is not hashed again, and a file written in any way since gets a new change
// time, which cannot be set back. A file whose bytes change while it is read is refused; one
// replaced whole at its path meanwhile (a writer's rename over it, which unlinks the inode open
// here) is read as it was opened. A file whose bytes
// do not match its digest has each part checked in a child process (HDF5 may crash on them):
// where some part is damaged, the reads go on and read the intact ones, each checked by its own
// checksums, and a read of a damaged part is refused naming it and how to keep the rest.
//
// A file whose superblock sits at offset 0 was written before the digest and is read as it was,
// from the disk, unchecked by it. A file whose superblock sits after a user block must carry a
// valid digest: the block is judged whole (magic, kind and digest lines, zeros after them), and
// a block that is not one the vault writes is refused as damage when the HDF5 data after it
// holds the format's name, so damage in the block cannot switch the check off; a file whose
// HDF5 data does not (a plain HDF5 file with a user block of its own, whatever that block says)
// is not a result file.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "services/outcome_vault/advice.hpp"
#include "services/outcome_vault/child_check.hpp"
#include "services/outcome_vault/in_flight.hpp"
#include "services/outcome_vault/part_fault.hpp"
#include "core/pause.hpp"
#include "services/outcome_vault/common.hpp"

namespace vantle::services::outcome_vault {

constexpr long USER_BLOCK = 512;
constexpr std::string_view DIGEST_MAGIC{"\x89vantle-results\r\n\x1a\n", 19};
// The digest is SHA-256 over the SHA-256 digests of the 4 MiB blocks after the user block, in
// order: the blocks are hashed in parallel (hashlib releases the GIL on large buffers).
constexpr std::string_view DIGEST_KIND{"sha256-blocks-4194304\n", 22};
constexpr long long DIGEST_BLOCK = 4LL << 20;
constexpr std::string_view HDF5_SIGNATURE{"\x89HDF\r\n\x1a\n", 8};
// How many verified files a process remembers.
constexpr size_t VERIFIED_KEPT = 256;

inline py::bytes bytes_of(std::string_view text) { return py::bytes(text.data(), text.size()); }

inline bool starts_with(py::handle data, std::string_view prefix) {
    return core::truthy(data.attr("startswith")(bytes_of(prefix)));
}

// ---------------------------------------------------------------------------------------------
// The digest

// The SHA-256 digests (bytes) of the blocks of `size` bytes given block by block:
// `block(offset, length)` returns the bytes (any bytes-like object) of one block, fetched and
// hashed in up to `threads` threads; `take(bytes)` is handed each block in order, as it is
// hashed.
template <class Block, class Take>
py::list block_digests(long long size, Block block, Take&& take, long threads = 8) {
    py::object sha256 = state().sha256;
    py::cpp_function hash_block([sha256, block, size](long long i) {
        long long at = i * DIGEST_BLOCK;
        py::object data = block(at, std::min(DIGEST_BLOCK, size - at));
        return py::make_tuple(data, sha256(data).attr("digest")());
    });
    py::list digests;
    in_threads(
        hash_block, long((size + DIGEST_BLOCK - 1) / DIGEST_BLOCK),
        [&](long, py::object hashed) {
            take(hashed[py::int_(0)]);
            digests.append(hashed[py::int_(1)]);
        },
        threads);
    return digests;
}

// The hex digest of a file's bytes from the digests of their blocks, in order.
inline std::string combined_digest(py::handle digests) {
    return py::str(state().sha256(py::bytes("").attr("join")(digests)).attr("hexdigest")());
}

// The hex digest of `size` bytes given block by block, as `block_digests` takes them.
template <class Block, class Take>
std::string blocks_digest(long long size, Block block, Take&& take) {
    return combined_digest(block_digests(size, block, std::forward<Take>(take)));
}

template <class Block>
std::string blocks_digest(long long size, Block block) {
    return blocks_digest(size, block, [](py::handle) {});
}

// The user block that holds `digest`.
inline py::bytes user_block(const std::string& digest) {
    std::string block = std::string(DIGEST_MAGIC) + std::string(DIGEST_KIND) + digest + '\n';
    block.resize(USER_BLOCK, '\0');
    return py::bytes(block);
}

[[noreturn]] inline void changed_file(py::handle path) {
    fail(PyExc_ValueError,
         format("{} has changed since vantle saved it (damage, or another program writing to "
                "it): its bytes do not match the checksum it was saved with, so it is not read; "
                "if the change was made on purpose, OutcomeVault.accept_changes(path) accepts it",
                path));
}

// What is left of vantle's block at a file's start, where HDF5 finds no superblock.
constexpr const char* DAMAGED_AT_START =
    "damaged at its start (cut short there, or a byte removed or added there), so HDF5 cannot "
    "find its data";

[[noreturn]] inline void changing_file(py::handle path) {
    fail(PyExc_ValueError, format("{} changed while vantle was reading it (another program "
                                  "writing to it), so it is not read",
                                  path));
}

// Whether `head` (a file's first bytes) is a whole user block as the vault writes it: the magic
// line, the kind line, the hex digest and a newline, then zeros. Only such a block is a digest
// to verify; words of the format's name in a block of another layout decide nothing.
inline bool sealed_header(py::handle head) {
    auto block = head.cast<std::string>();
    std::string_view rest(block);
    if (rest.size() != size_t(USER_BLOCK)) return false;
    for (std::string_view line : {DIGEST_MAGIC, DIGEST_KIND}) {
        if (!rest.starts_with(line)) return false;
        rest.remove_prefix(line.size());
    }
    constexpr size_t hex_digits = 64;
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (!std::all_of(rest.begin(), rest.begin() + hex_digits, is_hex) || rest[hex_digits] != '\n')
        return false;
    return std::all_of(rest.begin() + hex_digits + 1, rest.end(), [](char c) { return c == 0; });
}

// Where HDF5 would find a superblock after a user block (it looks at 512, 1024, 2048 ...), or 0.
// `at(offset)` gives the 8 bytes at an offset.
template <class At>
long long superblock_after_block(long long size, At&& at) {
    for (long long offset = USER_BLOCK; offset + 8 <= size; offset *= 2)
        if (starts_with(at(offset), HDF5_SIGNATURE)) return offset;
    return 0;
}

// A file whose superblock follows a user block without the digest: a result file whose block is
// damaged when its HDF5 data holds vantle's marker (the root attribute "format_marker", the magic
// line's 19 bytes), else a plain HDF5 file with a block of its own, also one holding the format's
// name as text. `holds(text)` says whether the file's HDF5 data (from its superblock on, the
// block itself excluded) holds `text`.
template <class Holds>
[[noreturn]] void refuse_unsealed(py::handle path, Holds&& holds) {
    if (holds(bytes_of(DIGEST_MAGIC))) changed_file(path);
    not_a_result_file(path);
}

// Whether `head`, the first bytes of a file without a superblock where HDF5 looks, is what is left
// of the user block vantle writes: the magic line (or its first bytes, in a file cut short within
// them), or the kind line, which a byte removed or added before it moved together with the
// superblock.
inline bool damaged_header(py::handle head) {
    auto block = head.cast<std::string>();
    if (!block.empty() && block.size() < DIGEST_MAGIC.size() && DIGEST_MAGIC.starts_with(block))
        return true;
    return block.starts_with(DIGEST_MAGIC) || block.find(DIGEST_KIND) != std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// Files verified by this process

// What identifies a file's bytes without reading them: a file written in place gets a new
// modification and change time, a file replaced a new inode. The change time also moves when the
// inode is renamed, linked or unlinked, or its owner or mode changes, none of which touches its
// bytes (`same_bytes_unless_set_back`).
struct FileState {
    unsigned long long device = 0, inode = 0;
    long long size = 0, modified_ns = 0, changed_ns = 0;
    bool operator==(const FileState&) const = default;
};

// Whether two states of one open file say its bytes are the same, unless a program that wrote
// them put their modification time back: the same inode of the same device (inode numbers repeat
// across file systems), of the same size and modification time.
inline bool same_bytes_unless_set_back(const FileState& a, const FileState& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_ns == b.modified_ns;
}

inline FileState state_of(py::handle fd) {
    py::object st = os("fstat")(fd);
    return {st.attr("st_dev").cast<unsigned long long>(),
            st.attr("st_ino").cast<unsigned long long>(), st.attr("st_size").cast<long long>(),
            st.attr("st_mtime_ns").cast<long long>(), st.attr("st_ctime_ns").cast<long long>()};
}

// How long a child that checks a file may take: a base (starting an interpreter and importing
// NGSolve, on a loaded machine), and a second more for every `_CHECK_BYTES_PER_SECOND` of the
// file, at least as fast as a check reads, inflates and hashes on a loaded machine. A read's
// check of the parts of a file whose digest failed waits `_PARTS_CHECK_SECONDS`; accept_changes,
// whose check also parses every mesh and rebuilds every space, `_ACCEPT_CHECK_SECONDS`. They are
// the module's names, read at each check, so that a host on a slow machine can raise them.
constexpr int PARTS_CHECK_SECONDS = 20;
constexpr int ACCEPT_CHECK_SECONDS = 60;
constexpr long long CHECK_BYTES_PER_SECOND = 4LL << 20;

inline int check_seconds(long long size, const char* base) {
    long long rate = std::max(py::int_(core::global("_CHECK_BYTES_PER_SECOND")).cast<long long>(),
                              1LL);
    return py::int_(core::global(base)).cast<int>() +
           int(std::min<long long>(size / rate, 1LL << 30));
}

// ---------------------------------------------------------------------------------------------
// Global heap collections HDF5 would read without end

// A global heap collection ("GCOL", version 1, three reserved bytes, then its size) holds the
// variable-length strings of attributes (every record's JSON text). HDF5 walks the objects of a
// collection by their sizes and never ends where a free object declares size 0 (zeroed bytes
// inside one), nor where a collection reaches past the file's end (h5py's file-object driver
// gives zeros there): reading any attribute held in it would spin for good. Such a collection is
// hidden from HDF5 (MaskedFile: its signature reads as another), so every attribute held in it
// fails at once, as damage, naming its part.
constexpr std::string_view HEAP_SIGNATURE{"GCOL\x01\0\0\0", 8};
constexpr long long HEAP_HEADER = 16, HEAP_OBJECT_HEADER = 16, HEAP_SMALLEST = 4096;

inline unsigned long long little_endian(std::string_view bytes, size_t at, size_t count) {
    unsigned long long value = 0;
    for (size_t i = count; i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Whether HDF5's walk of the collection `heap` (all its bytes) ends exactly at its end.
inline bool heap_walk_ends(std::string_view heap) {
    size_t at = HEAP_HEADER, end = heap.size();
    while (at < end) {
        if (end - at < size_t(HEAP_OBJECT_HEADER)) return true;  // the rest is free space
        unsigned long long index = little_endian(heap, at, 2);
        unsigned long long size = little_endian(heap, at + 8, 8);
        if (size > end - at) return false;
        unsigned long long need = index > 0 ? HEAP_OBJECT_HEADER + ((size + 7) & ~7ULL) : size;
        if (need == 0 || need > end - at) return false;
        at += need;
    }
    return true;
}

// The offsets of the collections in the `size` bytes `read(offset, length)` gives whose walk
// would not end, found by their signature, in blocks.
template <class Read>
std::vector<long long> endless_heaps(long long size, Read&& read) {
    std::vector<long long> found;
    const long long overlap = HEAP_HEADER - 1;
    for (long long from = 0; from < size; from += DIGEST_BLOCK) {
        std::string block = py::bytes(read(from, std::min(DIGEST_BLOCK + overlap, size - from)));
        for (size_t at = block.find(HEAP_SIGNATURE); at != std::string::npos;
             at = block.find(HEAP_SIGNATURE, at + 1)) {
            long long offset = from + static_cast<long long>(at);
            if (at >= size_t(DIGEST_BLOCK) || offset + HEAP_HEADER > size) continue;
            std::string header = py::bytes(read(offset, HEAP_HEADER));
            auto length = static_cast<long long>(std::min<unsigned long long>(
                little_endian(header, 8, 8), static_cast<unsigned long long>(size) + 1));
            if (length < HEAP_SMALLEST) continue;  // no collection HDF5 writes
            if (offset + length > size ||
                !heap_walk_ends(std::string(py::bytes(read(offset, length)))))
                found.push_back(offset);
        }
    }
    return found;
}

// The file object HDF5 reads a damaged file through: the bytes of `file` (an unbuffered file),
// but for the signatures of the collections at `hidden`, which read as "XCOL".
class MaskedFile {
  public:
    MaskedFile(py::object file, std::vector<long long> hidden)
        : file_(std::move(file)), hidden_(std::move(hidden)) {}
    py::object seek(py::object offset, py::object whence) {
        return file_.attr("seek")(offset, whence);
    }
    py::object tell() { return file_.attr("tell")(); }
    py::object readinto(py::buffer into) {
        long long from = file_.attr("tell")().cast<long long>();
        py::object got = file_.attr("readinto")(into);
        if (got.is_none()) return got;
        long long n = got.cast<long long>();
        py::buffer_info view = into.request(true);
        auto* bytes = static_cast<char*>(view.ptr);
        for (long long heap : hidden_)
            if (heap >= from && heap < from + n) bytes[heap - from] = 'X';
        return got;
    }

  private:
    py::object file_;
    std::vector<long long> hidden_;
};

// `file` as HDF5 is to read it: itself, or a MaskedFile where collections are hidden.
inline py::object masked(py::object file, const std::vector<long long>& hidden) {
    if (hidden.empty()) return file;
    return py::cast(MaskedFile(std::move(file), hidden));
}

// What the child found of a file whose bytes do not match its digest, where the parts a read
// takes carry checksums of their own: the damaged parts ("study 'modes' of model 'plate'") with
// what is wrong, and the intact ones, which the reads still read. No damaged part: the file is
// refused whole as changed, and accept_changes judges it. `whole`: why no part of the file can
// be read, where none can (what refuse_whole says). `hidden`: the offsets of the global heap
// collections HDF5 would read without end, hidden from it (MaskedFile). `layout`: the mesh of
// each model and the file's project, which the advice goes by (advice.hpp). `removed`: the parts
// the file's record of the parts it was saved with lists that it no longer holds ("model 'disc'
// and its 2 studies"); `parts_saved`: that record, "whole", "none" (a file saved before it),
// "missing" (a file whose header names the vantle that saved it, which writes one) or "damaged".
struct Damage {
    std::vector<std::string> damaged, faults, intact, removed;
    Layout layout;
    std::string parts_saved = "whole";
    std::string whole;
    std::vector<long long> hidden;
    // Whether the finding holds for the file's state: a check that did not end in time may end
    // on a quieter machine, and one that crashed may have been sent its signal from outside, so
    // the next read checks again.
    bool kept = true;
    // Whether the reads refuse the file whole as changed, which accept_changes judges.
    bool only_changed() const { return damaged.empty() && whole.empty(); }
};

inline std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) out += (out.empty() ? "" : ", ") + text;
    return out;
}

// What a message says of the parts removed from a file: "model 'disc' and its 2 studies were
// removed from the file".
inline bool one_removed(const Damage& damage) {
    return damage.removed.size() == 1 && damage.removed[0].find(" and its ") == std::string::npos;
}

inline std::string removed_told(const Damage& damage) {
    return joined(damage.removed) + (one_removed(damage) ? " was" : " were") +
           " removed from the file";
}

// What a damaged file's messages say of its intact parts and how to keep them, and of the parts
// removed from it unless `removal_told` (said before).
inline py::str keep_intact(py::handle path, const Damage& damage, bool removal_told = false) {
    std::string removed =
        damage.removed.empty() || removal_told ? "" : "; " + removed_told(damage);
    if (damage.intact.empty())
        return format("no part of {} is intact (damaged: {}){}; restore the file from a copy, or "
                      "save its models again",
                      path, joined(damage.damaged), removed);
    return format("{} has damaged parts ({}){}; its intact parts read as before ({}). {}", path,
                  joined(damage.damaged), removed, joined(damage.intact),
                  keeping_advice(damage.damaged, damage.faults, damage.intact, damage.layout,
                                 damage.removed));
}

// The faults of a file's damaged parts and what was removed from it, then what `keep_intact`
// says.
inline py::str damage_told(py::handle path, const Damage& damage) {
    py::list faults;
    for (const std::string& fault : damage.faults) faults.append(py::str(fault));
    if (!damage.removed.empty()) faults.append(py::str(removed_told(damage)));
    return format("{}; {}", py::str("; ").attr("join")(faults), keep_intact(path, damage, true));
}

// A file whose digest fails though every part it holds is intact: refused whole as changed,
// naming the parts removed from it where its record of the parts saved tells them, and saying so
// where it cannot tell them.
[[noreturn]] inline void refuse_changed_whole(py::handle path, const Damage& damage) {
    if (!damage.removed.empty()) {
        bool one = one_removed(damage);
        fail(PyExc_ValueError,
             format("{} has changed since vantle saved it (damage, or another program writing to "
                    "it): {}, so it is not read; if {} removed on purpose, "
                    "OutcomeVault.accept_changes(path) accepts it and drops {} from the file's "
                    "own lists (its record of its parts and its stored project)",
                    path, removed_told(damage), one ? "it was" : "they were",
                    one ? "it" : "them"));
    }
    if (damage.parts_saved == "whole") changed_file(path);
    fail(PyExc_ValueError,
         format("{} has changed since vantle saved it (damage, or another program writing to "
                "it): its bytes do not match the checksum it was saved with, so it is not read; "
                "if the change was made on purpose, OutcomeVault.accept_changes(path) accepts "
                "it; {}, so whether a part was removed from it cannot be told",
                path,
                damage.parts_saved == "none"
                    ? "it holds no record of the parts it was saved with (older vantle versions "
                      "wrote none)"
                : damage.parts_saved == "missing"
                    ? "it holds no record of the parts it was saved with, though the vantle "
                      "version that saved it writes one (the record's name is damaged, or it was "
                      "removed)"
                    : "its record of the parts it was saved with is damaged"));
}

// A file that no part of can be read: `reason` says why, the way out what to do instead
// (accept_changes refuses it too, for the same reason).
inline py::str whole_refusal(py::handle path, py::str reason) {
    py::str told = core::truthy(reason.attr("startswith")(py::str(path)))
                       ? reason
                       : format("{} is damaged: {}", path, reason);
    return format("{}, so no part of it can be read (OutcomeVault.accept_changes refuses it too); "
                  "restore the file from a copy, or save its models again",
                  told);
}

[[noreturn]] inline void refuse_whole(py::handle path, py::str reason) {
    fail(PyExc_ValueError, whole_refusal(path, reason));
}

// A file whose check of its parts did not end within its time: no part is read, and nothing is
// said of accept_changes, whose check takes longer and may end.
inline py::str unfinished_check(py::handle path, int seconds) {
    return format("{} has changed since vantle saved it, and checking which of its parts are "
                  "damaged did not end within {} s (damage can make HDF5 read a file without "
                  "end), so no part of it is read; restore the file from a copy, or save its "
                  "models again",
                  path, seconds);
}

// A child's report of the parts of a file: a JSON object with "records" (true or false),
// "damaged" ([part, fault] pairs of texts), "intact" (texts), "on_mesh" ([model, mesh] pairs of
// texts), "project" (null, or texts), "removed" (texts) and "parts_saved" ("whole", "none",
// "missing" or "damaged"). Anything else is no report.
inline bool well_formed(py::handle report) {
    auto texts = [](py::handle list, size_t width) {
        if (!py::isinstance<py::list>(list)) return false;
        for (py::handle item : list) {
            if (width == 0 && !py::isinstance<py::str>(item)) return false;
            if (width == 0) continue;
            if (!py::isinstance<py::list>(item) || py::len(item) != width) return false;
            for (py::handle text : item)
                if (!py::isinstance<py::str>(text)) return false;
        }
        return true;
    };
    py::dict fields = py::reinterpret_borrow<py::dict>(report);
    for (const char* field :
         {"records", "damaged", "intact", "on_mesh", "project", "removed", "parts_saved"})
        if (!fields.contains(field)) return false;
    py::object saved = fields["parts_saved"];
    if (!py::isinstance<py::str>(saved) ||
        !(saved.equal(py::str("whole")) || saved.equal(py::str("none")) ||
          saved.equal(py::str("missing")) || saved.equal(py::str("damaged"))))
        return false;
    return fields.size() == 7 && py::isinstance<py::bool_>(fields["records"]) &&
           texts(fields["damaged"], 2) && texts(fields["intact"], 0) &&
           texts(fields["on_mesh"], 2) && texts(fields["removed"], 0) &&
           (fields["project"].is_none() || texts(fields["project"], 0));
}

// The report the child printed last (what the check's imports print comes before it), or None.
inline py::object parts_report(py::str said) {
    py::list lines = said.attr("splitlines")();
    if (lines.empty()) return py::none();
    try {
        py::object report = state().json_loads(lines[lines.size() - 1]);
        if (py::isinstance<py::dict>(report)) return report;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ValueError)) throw;
    }
    return py::none();
}

inline py::object read_at(py::handle fd, long long offset, long long length, py::handle path);

// Checks the parts of the open file `fd` (in the state `state`, the file `path` names), whose
// bytes do not match its digest, in a child process (child_check.hpp: HDF5 may crash on the
// changed bytes). Gives the damaged and intact parts where some part is damaged and HDF5 could
// walk the rest. A file without records (saved before them), or whose every part is intact (an
// attribute added with h5py, say), gives no damaged part: it is refused whole as changed, and
// accept_changes takes it. One that HDF5 cannot open, whose header is damaged, whose reading
// crashes the child or whose check does not end in time, is refused whole (neither kept: the
// next read checks again). A check that cannot run (no interpreter answers), fails to run
// (another exit status, or a report that does not parse), runs out of memory or is ended from
// outside (a signal that is no crash: the out-of-memory killer's) says nothing of the file: it
// is raised as RuntimeError, and the next read checks again.
inline Damage damage_of(py::handle path, py::handle fd, const FileState& checked) {
    py::str shown(os("fsdecode")(path));
    py::object python = check_python();
    if (python.is_none())
        fail(PyExc_RuntimeError,
             format("{} has changed since vantle saved it, and which of its parts are damaged "
                    "cannot be told: {}; that says nothing of the file, and the next read looks "
                    "for an interpreter again",
                    shown, no_interpreter()));
    Damage damage;
    damage.hidden = endless_heaps(
        checked.size, [fd, path](long long at, long long n) { return read_at(fd, at, n, path); });
    int seconds = check_seconds(checked.size, "_PARTS_CHECK_SECONDS");
    CheckRun run = run_check(python, "_check_parts", fd, shown, seconds);
    // What the child read is not the file (the read's own check of its bytes after HDF5 parsed
    // them covers a write whose modification time was put back).
    if (!same_bytes_unless_set_back(state_of(fd), checked)) changing_file(path);
    if (!run.in_time) {
        damage.whole = unfinished_check(path, seconds);
        damage.kept = false;
        return damage;
    }
    if (run.status < 0 && !crashed(-run.status)) check_ended(shown, run);
    if (run.status == CHECK_OUT_OF_MEMORY) check_out_of_memory(shown);
    if (run.status < 0) {
        // A crash is not kept: the same signal sent from outside (a watchdog's SIGSEGV) cannot be
        // told from damage that ends HDF5, so the next read checks again, and damage that
        // crashes it crashes it again.
        damage.whole = whole_refusal(path, format("reading it ended the process that read it "
                                                  "(signal {}), as damage in a file can",
                                                  -run.status));
        damage.kept = false;
    } else if (run.status == CHECK_REFUSED)
        damage.whole = whole_refusal(path, run.said);
    if (!damage.whole.empty()) return damage;
    py::object report = run.status == 0 ? parts_report(run.said) : py::none();
    if (report.is_none() || !well_formed(report)) check_failed(shown, run);
    if (!core::truthy(report["records"])) return damage;
    for (py::handle pair : report["damaged"]) {
        damage.damaged.push_back(py::str(pair[py::int_(0)]).cast<std::string>());
        damage.faults.push_back(py::str(pair[py::int_(1)]).cast<std::string>());
    }
    for (py::handle name : report["intact"]) damage.intact.push_back(py::str(name));
    for (py::handle pair : report["on_mesh"])
        damage.layout.on_mesh.emplace_back(py::str(pair[py::int_(0)]), py::str(pair[py::int_(1)]));
    damage.layout.project = !report["project"].is_none();
    if (damage.layout.project)
        for (py::handle key : report["project"])
            damage.layout.project_models.push_back(py::str(key));
    for (py::handle part : report["removed"]) damage.removed.push_back(py::str(part));
    damage.parts_saved = py::str(report["parts_saved"]);
    return damage;
}

// The files whose digest failed that this process checked, by their state, with what their check
// found; a read of one checks no more than the parts it takes, or is refused as changed again.
class DamagedFiles {
  public:
    std::shared_ptr<const Damage> find(const FileState& file) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [state, damage] : files_)
            if (state == file) return damage;
        return nullptr;
    }
    void add(const FileState& file, std::shared_ptr<const Damage> damage) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (files_.size() == DAMAGED_KEPT) files_.erase(files_.begin());
        files_.emplace_back(file, std::move(damage));
    }

  private:
    static constexpr size_t DAMAGED_KEPT = 16;
    std::mutex mutex_;
    std::vector<std::pair<FileState, std::shared_ptr<const Damage>>> files_;
};

inline DamagedFiles& damaged_files() {
    static DamagedFiles files;
    return files;
}

// What the check of the parts of the open file `fd` (in the state `state`), whose bytes do not
// match its digest, found: checked once per process and file state.
inline std::shared_ptr<const Damage> found_damage(py::handle path, py::handle fd,
                                                  const FileState& state) {
    if (auto damage = damaged_files().find(state)) return damage;
    auto damage = std::make_shared<const Damage>(damage_of(path, fd, state));
    if (damage->kept) damaged_files().add(state, damage);
    return damage;
}

// A file (open as `fd`, in the state `state`) whose bytes do not match its digest, refused
// whole (an append, which would seal the damage in): a damaged part is named, with how to keep
// the intact ones.
[[noreturn]] inline void refuse_changed(py::handle path, py::handle fd, const FileState& state) {
    auto damage = found_damage(path, fd, state);
    if (!damage->whole.empty()) fail(PyExc_ValueError, py::str(damage->whole));
    if (damage->damaged.empty()) refuse_changed_whole(path, *damage);
    fail(PyExc_ValueError,
         format("{} has changed since vantle saved it (damage, or another program writing to "
                "it): {}",
                path, damage_told(path, *damage)));
}

// The refusal of a damaged part (`fault`) of a file whose intact parts read, with how to keep
// them (`keeping`), carrying the fault alone (part_fault.hpp).
[[noreturn]] inline void refuse_part(py::str fault, py::str keeping) {
    py::object error = py::handle(PyExc_ValueError)(format("{}; {}", fault, keeping));
    py::setattr(error, PART_FAULT, fault);
    core::raise(PyExc_ValueError, error);
}

// A read of a file with damaged parts that failed on one: the part is named (the vault's own
// refusal, or what HDF5 raised on its damaged structure, in vantle's words), with how to keep the
// intact ones. Other failures (a model key not in the file) pass as they are.
[[noreturn]] inline void refuse_damaged_part(py::handle path, py::error_already_set& err,
                                             const Damage& damage) {
    std::string told = py::str(err.value());
    const auto& faults = damage.faults;
    // The vault's own ValueError names the file; one that does not is h5py's or NumPy's on a
    // damaged structure or type.
    bool vaults = told.find(py::str(path).cast<std::string>()) != std::string::npos;
    if (err.matches(PyExc_ValueError) && vaults) {
        if (told.find(" is damaged") == std::string::npos &&
            std::find(faults.begin(), faults.end(), told) == faults.end())
            throw;
        refuse_part(py::str(told), keep_intact(path, damage));
    }
    // The vault's own KeyError names a key the file does not hold; h5py's KeyError, OSError or
    // RuntimeError is its failure on the damaged structure. A TypeError is a caller's argument
    // (a step that is no integer), as on an intact file.
    bool hdf5 = (err.matches(PyExc_KeyError) && !told.starts_with("'No ") &&
                 !told.starts_with("\"No ")) ||
                err.matches(PyExc_ValueError) || err.matches(PyExc_OSError) ||
                err.matches(PyExc_RuntimeError);
    if (!hdf5) throw;
    refuse_part(format("{} is damaged: HDF5 cannot read a part this read takes", path),
                keep_intact(path, damage));
}

// The damage of the file the running read of this thread reads, or none.
inline thread_local const Damage* reading_damage = nullptr;

// The states of the files this process verified, the most recently used last.
class VerifiedFiles {
  public:
    bool holds(const FileState& file) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = std::find(files_.begin(), files_.end(), file);
        if (found == files_.end()) return false;
        std::rotate(found, found + 1, files_.end());
        return true;
    }
    void add(const FileState& file) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(files_.begin(), files_.end(), file) != files_.end()) return;
        if (files_.size() == VERIFIED_KEPT) files_.erase(files_.begin());
        files_.push_back(file);
    }

  private:
    std::mutex mutex_;
    std::vector<FileState> files_;
};

inline VerifiedFiles& verified_files() {
    static VerifiedFiles files;
    return files;
}

// ---------------------------------------------------------------------------------------------
// Reading a file

// Up to `length` bytes at `offset` of the open file `fd`, read by several threads at once
// (os.pread, or a seek and a read under one lock where the system has no pread).
inline py::object bytes_at(py::handle fd, long long offset, long long length) {
    if (py::hasattr(py::module_::import("os"), "pread")) return os("pread")(fd, length, offset);
    return core::holding(state().seek_lock, [&] {
        os("lseek")(fd, offset, os("SEEK_SET"));
        return os("read")(fd, length);
    });
}

// `length` bytes at `offset` of the open file `fd`; fewer means the file was cut short while
// it was read.
inline py::object read_at(py::handle fd, long long offset, long long length, py::handle path) {
    py::object data = bytes_at(fd, offset, length);
    if (py::len(data) != size_t(length)) changing_file(path);
    return data;
}

// Whether the bytes from `from` to `size` that `read(offset, length)` gives hold `text`, read
// block by block.
template <class Read>
bool bytes_hold(long long from, long long size, py::bytes text, Read&& read) {
    long long overlap = static_cast<long long>(py::len(text)) - 1;
    for (long long at = from; at < size; at += DIGEST_BLOCK) {
        long long length = std::min(DIGEST_BLOCK + overlap, size - at);
        if (read(at, length).contains(text)) return true;
    }
    return false;
}

// The hex digest of the bytes after the user block of the `size` bytes that `read(offset,
// length)` gives, streamed once; empty where there are none.
template <class Read>
std::string digest_after_block(long long size, Read read) {
    if (size <= USER_BLOCK) return {};
    return blocks_digest(size - USER_BLOCK,
                         [read](long long at, long long n) { return read(USER_BLOCK + at, n); });
}

// Whether `head`, a file's first bytes, is the user block of `digest`, the hex digest of the
// bytes after it (none: no block matches).
inline bool block_holds(py::handle head, const std::string& digest) {
    return !digest.empty() && user_block(digest).equal(head);
}

// Whether the `size` bytes that `read(offset, length)` gives (their first bytes `head`) match
// the digest in their user block, streamed once.
template <class Read>
bool digest_matches(long long size, py::handle head, Read read) {
    return block_holds(head, digest_after_block(size, read));
}

// The hex digest a whole user block (`sealed_header`) holds.
inline std::string sealed_digest(py::handle head) {
    return head.cast<std::string>().substr(DIGEST_MAGIC.size() + DIGEST_KIND.size(), 64);
}

// Refuses a read of the open file `fd` at `path` once its bytes are not those it was opened with,
// in the state `opened`, its first bytes `head`, the bytes after them of the hex digest `digest`
// (empty where not known). A new size or modification time is a write. A change time that moved
// alone is a rename, a link or an unlink (a writer that replaced the file at its path by a new
// one), a new owner or mode, or a write whose modification time was put back: the bytes are
// hashed again, and only bytes that no longer match are refused. The inode opened keeps its bytes
// whatever its names do, so a read beside a writer that replaces the file whole answers from the
// version it opened. Bytes that match take the state they had before they were hashed again as
// `opened`, so the next check hashes them again only after a later change.
inline void refuse_if_written(py::handle path, py::handle fd, FileState& opened, py::handle head,
                              const std::string& digest) {
    FileState now = state_of(fd);
    if (now == opened) return;
    if (!same_bytes_unless_set_back(now, opened) || digest.empty()) changing_file(path);
    auto read = [fd, path](long long at, long long n) { return read_at(fd, at, n, path); };
    bool same = read(0, USER_BLOCK).equal(head) && digest_after_block(opened.size, read) == digest;
    if (!same || !same_bytes_unless_set_back(state_of(fd), opened)) changing_file(path);
    opened = now;
}

// What a result file without a superblock where HDF5 looks, whose first bytes are not what is
// left of vantle's block, has lost: its first bytes were overwritten (a zeroed disk block, say),
// and HDF5's superblock, which leads it to everything else in the file, with them. Nothing in
// it can be found then, by vantle or by HDF5. `read(offset, length)` gives the file's bytes (up
// to `size`); `accepting` leaves out what accept_changes does.
template <class Read>
py::str overwritten_start(long long size, Read&& read, bool accepting) {
    std::string first = py::bytes(read(0, std::min<long long>(size, 1LL << 16)));
    size_t zeros = std::min(first.find_first_not_of('\0'), first.size());
    py::str lost = zeros >= HDF5_SIGNATURE.size()
                       ? format("its first {} bytes are zeros", zeros)
                       : py::str("its first bytes were overwritten");
    return format("damaged at its start: {} where vantle's checksum block and HDF5's "
                  "superblock (which leads HDF5 to everything else in the file) were, so HDF5 "
                  "cannot find its data and no part of it can be read{}; restore the file from a "
                  "copy, or save its models again",
                  lost, accepting ? "" : " (OutcomeVault.accept_changes refuses it too)");
}

// A file without a superblock where HDF5 looks: damaged at its start where its first bytes are
// what is left of vantle's block (a result file cut short there, or with a byte removed or added
// there) or its data holds vantle's marker (its start overwritten), else no result file (an
// empty file, a text file; HDF5 would say only that it found no signature, without the path).
// `told(text)` gives the refusal's text.
template <class Read, class Told>
[[noreturn]] void refuse_without_signature(long long size, py::handle head, py::handle path,
                                           Read&& read, Told&& told, bool accepting) {
    if (damaged_header(head)) fail(PyExc_ValueError, told(py::str(DAMAGED_AT_START)));
    if (bytes_hold(0, size, bytes_of(DIGEST_MAGIC), read))
        fail(PyExc_ValueError, told(overwritten_start(size, read, accepting)));
    not_a_result_file(path);
}

// Bytes whose first `head` do not carry the digest: an older file (HDF5's signature at 0)
// passes; a superblock after a user block without the digest is refused, and so is a file
// without a superblock where HDF5 looks (refuse_without_signature).
template <class Read>
void check_unsealed(long long size, py::handle head, py::handle path, Read&& read) {
    if (starts_with(head, HDF5_SIGNATURE)) return;
    auto at = [&](long long offset) { return read(offset, 8); };
    if (long long superblock = superblock_after_block(size, at))
        refuse_unsealed(path,
                        [&](py::bytes text) { return bytes_hold(superblock, size, text, read); });
    refuse_without_signature(
        size, head, path, read, [&](py::str damage) { return format("{} is {}", path, damage); },
        false);
}

// An open file that carries the digest, verified, and the state it was verified in.
struct Verified {
    py::object file;  // the host's open file, unbuffered; None for a file read as before
    FileState state;
    std::shared_ptr<const Damage> damage;  // a file whose digest failed: its damaged parts
    py::object head = py::none();          // its user block
    // The hex digest of its bytes after the block; empty where not known (damage found before).
    std::string digest;
};

// Opens the file at `path` and verifies it when it carries a digest (unless this process did
// already, in the same state). A file without the digest is closed again and read as before: an
// older file, or one that cannot be opened (HDF5 reports that as it did).
inline Verified verified_file(py::handle path) {
    py::object file;
    try {
        file = core::builtin("open")(path, "rb", py::arg("buffering") = 0);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError) && !err.matches(PyExc_TypeError) &&
            !err.matches(PyExc_ValueError))
            throw;
        return {py::none(), {}, nullptr, py::none(), {}};
    }
    try {
        py::object fd = file.attr("fileno")();
        FileState state = state_of(fd);
        py::object head = bytes_at(fd, 0, USER_BLOCK);
        auto read = [fd, path](long long at, long long n) { return read_at(fd, at, n, path); };
        if (sealed_header(head)) {
            std::shared_ptr<const Damage> damage = damaged_files().find(state);
            std::string digest;
            if (!damage && verified_files().holds(state)) {
                digest = sealed_digest(head);
            } else if (!damage) {
                digest = digest_after_block(state.size, read);
                refuse_if_written(path, fd, state, head, digest);
                if (block_holds(head, digest))
                    verified_files().add(state);
                else
                    damage = found_damage(path, fd, state);
            }
            if (damage && !damage->whole.empty()) fail(PyExc_ValueError, py::str(damage->whole));
            if (damage && damage->damaged.empty()) refuse_changed_whole(path, *damage);
            return {file, state, damage, head, digest};
        }
        check_unsealed(state.size, head, path, read);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return {py::none(), {}, nullptr, py::none(), {}};
}

// ---------------------------------------------------------------------------------------------
// Reading a file object

// HDF5 reads a file object (what has `read` and `seek`) as it reads a file, so such an object in
// place of a path is verified as a file is: streamed from its start through the digest (with
// seek and read, one block at a time, since it has no descriptor to read at offsets), then
// parsed from the same object. It has no identity to remember, so every read verifies it again.
[[noreturn]] inline void unreadable_object(py::handle path, const char* reason) {
    fail(PyExc_TypeError, format("path: {!r} cannot be read as a result file: a file object "
                                 "must read bytes and be able to seek, and this one {}",
                                 path, reason));
}

inline void verify_file_object(py::object stream) {
    if (!py::hasattr(stream, "read")) unreadable_object(stream, "cannot read");
    bool seekable = py::hasattr(stream, "seek") &&
                    (!py::hasattr(stream, "seekable") || core::truthy(stream.attr("seekable")()));
    if (!seekable) unreadable_object(stream, "cannot seek");
    if (py::isinstance<py::str>(stream.attr("read")(0)))
        unreadable_object(stream, "reads text, not bytes");
    long long size = stream.attr("seek")(0, os("SEEK_END")).cast<long long>();
    py::object lock = core::import_attr("threading", "Lock")();
    // `length` bytes at `offset` (fewer only at the end); the digest's threads take turns.
    auto read = [stream, lock](long long offset, long long length) {
        return core::holding(lock, [&]() -> py::object {
            stream.attr("seek")(offset);
            py::list parts;
            for (long long got = 0; got < length;) {
                py::bytes data = core::builtin("bytes")(stream.attr("read")(length - got));
                if (py::len(data) == 0) break;
                got += static_cast<long long>(py::len(data));
                parts.append(data);
            }
            return py::bytes("").attr("join")(parts);
        });
    };
    auto exactly = [read, stream](long long offset, long long length) {
        py::object data = read(offset, length);
        if (py::len(data) != size_t(length)) changing_file(stream);
        return data;
    };
    py::object head = read(0, USER_BLOCK);
    if (!sealed_header(head))
        check_unsealed(size, head, stream, read);
    else if (!digest_matches(size, head, exactly))
        changed_file(stream);
    stream.attr("seek")(0);
}

// ---------------------------------------------------------------------------------------------
// Reading

// Reading a file at `path`: `with h5py.File(path, "r") as f: return body(f)`. A file with a
// digest is verified first, and HDF5 reads it through the very file verified (h5py's fileobj
// driver, under the file's own name, so that messages name the path); a file that changed while
// it was read is refused after the body.
template <class Body>
py::object with_file(py::handle path, Body&& body) {
    py::object h5file = h5py_file(path);
    if (is_file_object(path)) {
        py::object stream = py::reinterpret_borrow<py::object>(path);
        verify_file_object(stream);
        InFlight open_file;
        return with_open(h5file(stream, "r"), std::forward<Body>(body));
    }
    refuse_unless_regular(path);
    Verified verified = verified_file(path);
    InFlight open_file;
    if (verified.file.is_none()) return with_open(h5file(path, "r"), std::forward<Body>(body));
    py::object result;
    const Damage* outer = reading_damage;
    reading_damage = verified.damage.get();
    try {
        py::object fileobj =
            verified.damage ? masked(verified.file, verified.damage->hidden) : verified.file;
        py::object f =
            h5file(path, "r", py::arg("driver") = "fileobj", py::arg("fileobj") = fileobj);
        try {
            result = with_open(f, std::forward<Body>(body));
        } catch (py::error_already_set& err) {
            if (!verified.damage || !err.matches(PyExc_Exception)) throw;
            refuse_damaged_part(path, err, *verified.damage);
        }
        refuse_if_written(path, verified.file.attr("fileno")(), verified.state, verified.head,
                          verified.digest);
    } catch (...) {
        reading_damage = outer;
        verified.file.attr("close")();
        throw;
    }
    reading_damage = outer;
    verified.file.attr("close")();
    return result;
}

}  // namespace vantle::services::outcome_vault
