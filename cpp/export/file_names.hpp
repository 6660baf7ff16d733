// The file names of an export: a model key names a folder and a study key a collection and its
// folder, and keys may hold any text ("a/b", "..", "CON", 300 characters).
//
// A name stays as readable as its key: only what a file system cannot hold becomes "_" (path
// separators, NUL and other control characters, the characters Windows refuses: < > : " | ? *),
// and so does a dot or blank at the end (Windows drops them; "." and ".." are no names). A
// Windows device name (CON, NUL, COM1...) gets "_" after it. A name longer than kMaxNameBytes
// is cut and ends in "~" and a digest of its key; so do the names of keys whose files would
// meet each other or an entry already in the folder that none of them writes, except a key
// that is its own name and the only one of the group to be so (an entry in the folder counts as
// one that is: it keeps its name). Files meet when their names are equal ignoring case and
// Unicode normalisation (a copy of the export may go to a file system that ignores either:
// macOS holds "é" and "e\u0301" as one name, Windows "Run" and "run"), and a key writes more
// than its bare name: a study "a" writes "a/", "a.pvd" and ".a.pvd.part", so it meets a study
// "a.pvd". An entry a key writes itself (the same name, a folder where it writes its folder) is
// that key's own, which a new export of it replaces, only when the export that wrote it recorded
// this key (collection.hpp): "a/b" never replaces the "a_b" that the key "a_b" wrote, nor the
// reverse. An entry from before exports recorded their keys is any key's of that name, as it
// was then, so that a key exported again still replaces its older export.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interop.hpp"

namespace vantle::exporting {

namespace py = pybind11;
namespace core = vantle::core;

// A file name may have 255 bytes; a collection "<name>.pvd" is written as ".<name>.pvd.part".
constexpr size_t kMaxNameBytes = 240;

inline std::u32string code_points(py::handle text) {
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) throw py::error_already_set();
    std::u32string out(static_cast<size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = PyUnicode_ReadChar(text.ptr(), i);
    return out;
}

// Code points without surrogates, as UTF-8.
inline std::string utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

inline bool refused(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF) ||
           std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9 (also with a superscript 1, 2 or 3),
// in any case: Windows opens the device for such a name, with or without an extension.
inline bool device_name(std::u32string_view base) {
    while (!base.empty() && base.back() == U' ') base.remove_suffix(1);
    std::string upper;
    for (char32_t c : base) {
        if (c >= U'a' && c <= U'z') c -= U'a' - U'A';
        if (c == U'\u00B9' || c == U'\u00B2' || c == U'\u00B3') c = U'1';  // one spelling is enough
        if (c > 0x7F) return false;
        upper += static_cast<char>(c);
    }
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
        upper == "CONIN$" || upper == "CONOUT$")
        return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '0' && upper[3] <= '9';
}

// The key with what a file system cannot hold replaced.
inline std::u32string readable(std::u32string name) {
    for (char32_t& c : name)
        if (refused(c)) c = U'_';
    if (name.empty()) name = U"_";
    for (size_t i = name.size(); i > 0 && (name[i - 1] == U'.' || name[i - 1] == U' '); --i)
        name[i - 1] = U'_';
    size_t dot = name.find(U'.');
    std::u32string_view base = std::u32string_view(name).substr(0, dot);
    if (device_name(base)) name.insert(base.size(), U"_");
    return name;
}

inline std::string digest(py::handle key, size_t length) {
    py::bytes data = key.attr("encode")("utf-8", "surrogatepass");
    py::str hex = core::import_attr("hashlib", "sha256")(data).attr("hexdigest")();
    return hex.cast<std::string>().substr(0, length);
}

// What an export records of a key: its whole digest.
inline std::string key_record(py::handle key) { return digest(key, 64); }

// `name` cut to leave room for "~<digest>", which it then ends in.
inline std::string with_digest(std::u32string name, py::handle key, size_t length) {
    std::string suffix = "~" + digest(key, length);
    while (utf8(name).size() + suffix.size() > kMaxNameBytes) name.pop_back();
    return utf8(name) + suffix;
}

// A name as a file system that ignores case and normalisation compares it: the canonical
// caseless form NFD(casefold(NFD(name))).
inline std::string folded(const std::string& name) {
    const py::object& normalize = VANTLE_CACHED(core::import_attr("unicodedata", "normalize"));
    py::object decomposed = normalize("NFD", py::str(name));
    return py::str(normalize("NFD", decomposed.attr("casefold")())).cast<std::string>();
}

// A study named `name` writes its steps into the folder `name` and its collection to
// collection_name(name), through the temporary file part_name(collection_name(name)).
inline std::string collection_name(const std::string& name) { return name + ".pvd"; }
inline std::string part_name(const std::string& name) { return "." + name + ".part"; }

// What a key named `name` writes beside its siblings: a model its folder, a study also its
// collection and the collection's temporary file.
enum class Writes { Folder, Study };

inline std::vector<std::string> written_names(const std::string& name, Writes writes) {
    if (writes == Writes::Folder) return {name};
    return {name, collection_name(name), part_name(collection_name(name))};
}

// An entry already in the folder an export writes into.
struct Present {
    std::string name;
    bool folder;
};

// The key records (key_record) an earlier export left for what a key named `name` writes:
// none when something else wrote it, nullopt when an export wrote it before exports recorded
// their keys, or when nothing tells.
using Recorded = std::function<std::optional<std::vector<std::string>>(const std::string& name)>;

// The names of sibling keys (the models of a file, the studies of a model), in their order,
// beside the entries already in their folder, whose records `recorded` reads.
inline std::vector<std::string> file_names(const std::vector<py::object>& keys,
                                           Writes writes = Writes::Folder,
                                           const std::vector<Present>& present = {},
                                           const Recorded& recorded = {}) {
    size_t n = keys.size();
    std::vector<std::u32string> plain(n);
    std::vector<std::string> names(n);
    std::vector<bool> own(n), cut(n);
    for (size_t i = 0; i < n; ++i) {
        std::u32string key = code_points(keys[i]);
        plain[i] = readable(key);
        cut[i] = utf8(plain[i]).size() > kMaxNameBytes;
        own[i] = !cut[i] && plain[i] == key;
        names[i] = cut[i] ? with_digest(plain[i], keys[i], 8) : utf8(plain[i]);
    }
    std::vector<std::string> present_folded;
    for (const Present& entry : present) present_folded.push_back(folded(entry.name));
    // Whether the entries of the name key i has now are that key's own; read once per name.
    std::map<std::string, std::optional<std::vector<std::string>>> records;
    auto owns = [&](size_t i) {
        auto [at, fresh] = records.try_emplace(names[i]);
        if (fresh && recorded) at->second = recorded(names[i]);
        if (!at->second) return true;
        return std::ranges::find(*at->second, key_record(keys[i])) != at->second->end();
    };
    // Groups of keys whose files would meet; the entries in the folder follow the keys, as
    // members n, n + 1, ...
    size_t total = n + present.size();
    auto colliding = [&] {
        std::vector<size_t> group(total);
        for (size_t i = 0; i < total; ++i) group[i] = i;
        auto root = [&](size_t i) {
            while (group[i] != i) i = group[i] = group[group[i]];
            return i;
        };
        std::vector<bool> met(total);
        auto meet = [&](size_t a, size_t b) {
            met[a] = met[b] = true;
            group[root(b)] = root(a);
        };
        std::map<std::string, size_t> first;  // a folded file name -> the first key writing it
        std::map<std::string, std::vector<std::pair<size_t, size_t>>> writers;  // (key, which)
        for (size_t i = 0; i < n; ++i) {
            std::vector<std::string> written = written_names(names[i], writes);
            for (size_t which = 0; which < written.size(); ++which) {
                std::string key = folded(written[which]);
                writers[key].emplace_back(i, which);
                auto [at, fresh] = first.emplace(key, i);
                if (fresh || root(at->second) == root(i)) continue;
                meet(at->second, i);
            }
        }
        for (size_t j = 0; j < present.size(); ++j) {
            auto at = writers.find(present_folded[j]);
            if (at == writers.end()) continue;
            for (auto [i, which] : at->second) {
                bool folder = which == 0;  // a key's first name is its folder
                if (written_names(names[i], writes)[which] == present[j].name &&
                    folder == present[j].folder && owns(i))
                    continue;
                meet(i, n + j);
            }
        }
        std::map<size_t, std::vector<size_t>> members;
        for (size_t i = 0; i < total; ++i)
            if (met[i]) members[root(i)].push_back(i);
        std::vector<std::vector<size_t>> out;
        for (auto& [r, m] : members) out.push_back(m);
        return out;
    };
    for (size_t length : {8, 16, 64}) {
        auto groups = colliding();
        if (groups.empty()) return names;
        for (const auto& members : groups) {
            size_t owners = 0, keep = n;
            for (size_t i : members)
                if (i >= n || (own[i] && names[i] == utf8(plain[i]))) ++owners, keep = i;
            for (size_t i : members)
                if (i < n && (owners != 1 || i != keep))
                    names[i] = with_digest(plain[i], keys[i], length);
        }
    }
    if (colliding().empty()) return names;
    throw py::value_error("keys whose file names cannot be told apart");
}

}  // namespace vantle::exporting
