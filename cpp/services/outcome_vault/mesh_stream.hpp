// The shape of a Netgen mesh stream, checked before anything in it is unpickled.
//
// Restricting the classes a stream may name stops arbitrary code, but an allowed geometry class
// can still be called with arguments from the file (a geometry read from any path on the
// machine). Netgen pickles its objects in one fixed way: `cls.__new__(cls)` (STACK_GLOBAL of two
// names, EMPTY_TUPLE, NEWOBJ), then `__setstate__` with a one-element tuple of a list of byte
// strings, None or further such objects (EMPTY_LIST, MARK, ..., APPENDS, TUPLE1, BUILD). The
// scan walks the opcodes with a stack of value kinds and accepts exactly that grammar, so no
// class is ever called with arguments, no object is set up twice and the stream ends in a mesh.
// Calibrated on the streams of OCC (2D, 3D, surface), 2D spline and CSG geometries, curved and
// second-order meshes and meshes without geometry (NONE in place of the geometry).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vantle::services::mesh_stream {

using ClassName = std::pair<std::string, std::string>;  // (module, name)

struct Refusal {
    bool disallowed_class = false;  // a class outside the allow-list: `cls` names it
    ClassName cls;
    std::string detail;  // otherwise: what in the stream is not part of a mesh stream
};

namespace detail {

enum class Kind { Text, Bytes, Nothing, Class, EmptyTuple, Object, BuiltObject, List, Mark, State };

struct Item {
    Kind kind;
    std::string text;  // Text: its value
    ClassName cls;     // Class, Object, BuiltObject: the class
};

inline const char* opcode_name(uint8_t op) {
    switch (op) {
        case 'R': return "REDUCE";
        case 'c': return "GLOBAL";
        case 'i': return "INST";
        case 'o': return "OBJ";
        case 0x92: return "NEWOBJ_EX";
        case 'P': return "PERSID";
        case 'Q': return "BINPERSID";
        case 0x82: return "EXT1";
        case 0x83: return "EXT2";
        case 0x84: return "EXT4";
        case 'g': return "GET";
        case 'h': return "BINGET";
        case 'j': return "LONG_BINGET";
        case 's': return "SETITEM";
        case 'u': return "SETITEMS";
        case '}': return "EMPTY_DICT";
        case 0x90: return "ADDITEMS";
        case 0x8f: return "EMPTY_SET";
        case 0x91: return "FROZENSET";
        case 0x97: return "NEXT_BUFFER";
        case 0x98: return "READONLY_BUFFER";
        default: return nullptr;
    }
}

inline std::string at(const char* what, size_t pos) {
    return std::string(what) + " at byte " + std::to_string(pos);
}

inline std::string opcode_text(uint8_t op) {
    if (const char* name = opcode_name(op)) return std::string("opcode ") + name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "opcode 0x%02x", op);
    return buf;
}

}  // namespace detail

// Checks a pickle stream against the mesh-stream grammar; no refusal means it may be unpickled
// by a reader that resolves only `allowed` classes. `top` is the class the stream must build.
inline std::optional<Refusal> scan(const uint8_t* data, size_t size,
                                   const std::set<ClassName>& allowed, const ClassName& top) {
    using detail::Item;
    using detail::Kind;
    std::vector<Item> stack;
    size_t pos = 0;
    auto fail = [&](const std::string& what, size_t where) {
        return Refusal{false, {}, detail::at(what.c_str(), where)};
    };
    // Reads an n-byte little-endian length after the opcode.
    auto length = [&](size_t n, uint64_t& out) {
        if (size - pos < n) return false;
        out = 0;
        for (size_t i = 0; i < n; ++i) out |= uint64_t(data[pos + i]) << (8 * i);
        pos += n;
        return true;
    };
    auto pop = [&](Kind kind, Item& out) {
        if (stack.empty() || stack.back().kind != kind) return false;
        out = std::move(stack.back());
        stack.pop_back();
        return true;
    };

    while (pos < size) {
        const size_t start = pos;
        const uint8_t op = data[pos++];
        uint64_t n = 0;
        Item a, b;
        switch (op) {
            case 0x80:  // PROTO
                if (!length(1, n)) return fail("a truncated PROTO", start);
                break;
            case 0x95:  // FRAME: only announces how much follows
                if (!length(8, n)) return fail("a truncated FRAME", start);
                break;
            case 0x94:  // MEMOIZE: nothing reads the memo back (no GET is accepted)
                if (stack.empty()) return fail("MEMOIZE on an empty stack", start);
                break;
            case 0x8c:  // SHORT_BINUNICODE
            case 'X':   // BINUNICODE
            case 0x8d:  // BINUNICODE8
            case 'C':   // SHORT_BINBYTES
            case 'B':   // BINBYTES
            case 0x8e: {  // BINBYTES8
                size_t width = (op == 0x8c || op == 'C') ? 1 : (op == 'X' || op == 'B') ? 4 : 8;
                if (!length(width, n) || size - pos < n)
                    return fail("a truncated string", start);
                bool text = op == 0x8c || op == 'X' || op == 0x8d;
                Item item{text ? Kind::Text : Kind::Bytes, {}, {}};
                if (text) item.text.assign(reinterpret_cast<const char*>(data + pos), size_t(n));
                stack.push_back(std::move(item));
                pos += size_t(n);
                break;
            }
            case 'N':  // NONE: a mesh without geometry
                stack.push_back({Kind::Nothing, {}, {}});
                break;
            case 0x93:  // STACK_GLOBAL
                if (!pop(Kind::Text, b) || !pop(Kind::Text, a))
                    return fail("STACK_GLOBAL without a module and a class name", start);
                if (!allowed.count({a.text, b.text}))
                    return Refusal{true, {a.text, b.text}, {}};
                stack.push_back({Kind::Class, {}, {a.text, b.text}});
                break;
            case ')':  // EMPTY_TUPLE
                stack.push_back({Kind::EmptyTuple, {}, {}});
                break;
            case 0x81:  // NEWOBJ: cls.__new__(cls) with no arguments only
                if (!pop(Kind::EmptyTuple, a) || !pop(Kind::Class, b))
                    return fail("NEWOBJ with arguments", start);
                stack.push_back({Kind::Object, {}, b.cls});
                break;
            case ']':  // EMPTY_LIST
                stack.push_back({Kind::List, {}, {}});
                break;
            case '(':  // MARK
                stack.push_back({Kind::Mark, {}, {}});
                break;
            case 'a':    // APPEND
            case 'e': {  // APPENDS
                size_t first = stack.size();
                if (op == 'e') {
                    while (first > 0 && stack[first - 1].kind != Kind::Mark) --first;
                    if (first == 0) return fail("APPENDS without MARK", start);
                } else {
                    if (first == 0) return fail("APPEND on an empty stack", start);
                    --first;
                }
                for (size_t i = first; i < stack.size(); ++i) {
                    Kind k = stack[i].kind;
                    if (k != Kind::Bytes && k != Kind::Nothing && k != Kind::BuiltObject)
                        return fail("a list item that is no byte string or mesh object", start);
                }
                size_t list = op == 'e' ? first - 2 : first - 1;  // below the MARK, or the item
                if (first < (op == 'e' ? 2u : 1u) || stack[list].kind != Kind::List)
                    return fail("an append to something that is no list", start);
                stack.resize(list + 1);
                break;
            }
            case 0x85:  // TUPLE1: the state handed to __setstate__
                if (!pop(Kind::List, a))
                    return fail("a tuple of something other than a list", start);
                stack.push_back({Kind::State, {}, {}});
                break;
            case 'b':  // BUILD: __setstate__ once on a new object
                if (!pop(Kind::State, a) || stack.empty() || stack.back().kind != Kind::Object)
                    return fail("BUILD of something other than a new object's state", start);
                stack.back().kind = Kind::BuiltObject;
                break;
            case '.':  // STOP
                if (stack.size() != 1 || stack[0].kind != Kind::BuiltObject || stack[0].cls != top)
                    return fail("a stream that does not end in one mesh", start);
                return std::nullopt;
            default:
                return fail(detail::opcode_text(op), start);
        }
    }
    return fail("a stream without its end marker", pos);
}

}  // namespace vantle::services::mesh_stream
