/*
 * Converts property lists between bytes and PlistValue trees, with libplist doing the actual
 * reading and writing. On the way in, parse checks the size, then measures the nesting of the raw
 * bytes with BinaryDepth or xmlNestingDepth, and only then lets libplist build its tree, which
 * fromNode copies into a PlistValue. That order matters because libplist recurses while it reads.
 * On the way out, toNode builds a libplist tree that toBinary or toXml serialises. Node owns a
 * whole libplist tree through its root, so child nodes are only borrowed or released into a
 * parent.
 */
#include "platform/plist/PlistCodec.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <plist/plist.h>

namespace velora::plist {
namespace {

// plist_free takes down the whole tree under a node, so only a root or a node not yet attached to
// a parent may sit in a Node.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, PlistFree>;

// For the strings, buffers and iterators that libplist allocates and leaves to its caller.
struct MallocFree {
    void operator()(void* p) const { std::free(p); }
};

// libplist's binary reader and its tree destructor recurse once per level, so a document is
// measured before it is handed to them.

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == ':' || c == '.';
}

// The deepest nesting of <array> and <dict> elements. Errs on the high side (a tag inside a
// comment counts), never on the low side.
std::size_t xmlNestingDepth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    for (std::size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i + 1)) {
        std::string_view rest = text.substr(i + 1);
        const bool closing = rest.starts_with('/');
        if (closing) rest.remove_prefix(1);
        std::size_t nameLength = 0;
        if (rest.starts_with("array")) nameLength = 5;
        if (rest.starts_with("dict")) nameLength = 4;
        // The character after the name decides: "<array>" and "<dict " count, "<arrays>" does not.
        // The size test comes first so that a name at the very end of the text is not read past.
        if (nameLength == 0 || (rest.size() > nameLength && isNameCharacter(rest[nameLength]))) continue;
        if (closing) {
            // A stray closing tag at depth 0 is ignored, since the unsigned counter would
            // otherwise wrap to a huge depth.
            if (depth > 0) --depth;
            continue;
        }
        const auto tagEnd = rest.find('>');
        // A self-closing "<array/>" encloses nothing and has no closing tag to lower the counter
        // again, so counting it would make siblings look nested.
        if (tagEnd != std::string_view::npos && tagEnd > 0 && rest[tagEnd - 1] == '/') continue;
        deepest = std::max(deepest, ++depth);
    }
    return deepest;
}

// The binary format: objects addressed through an offset table, containers holding references.
// Computes the container depth of the top object without recursion, and refuses documents that
// are malformed, cyclic or deeper than `limit`.
class BinaryDepth {
public:
    explicit BinaryDepth(std::string_view data) : data_(data) {}

    // Reads the trailer, then walks from the top object and records each finished object's depth
    // in depths_. A scalar has depth 0, an empty array 1, an array holding only that array 2.
    bool within(std::size_t limit) {
        // The least a document needs: the 8-byte header and the 32-byte trailer, whose fields are
        // read at fixed places below.
        if (data_.size() < 8 + 32) return false;
        const std::size_t trailer = data_.size() - 32;
        offsetSize_ = static_cast<std::uint8_t>(data_[trailer + 6]);
        refSize_ = static_cast<std::uint8_t>(data_[trailer + 7]);
        const auto count = readBig(trailer + 8, 8);
        const auto top = readBig(trailer + 16, 8);
        const auto table = readBig(trailer + 24, 8);
        // Dividing the room for the table avoids an overflow that multiplying *count could cause:
        // 100 bytes of table with 2-byte offsets have room for 50 objects. Bounding *count by the
        // document's size also bounds the allocation of depths_.
        if (!count || !top || !table || offsetSize_ == 0 || offsetSize_ > 8 || refSize_ == 0 || refSize_ > 8 ||
            *count == 0 || *top >= *count || *count > data_.size() || *table > trailer ||
            (trailer - *table) / offsetSize_ < *count) {
            return false;
        }
        objectCount_ = *count;
        tableOffset_ = *table;
        depths_.assign(objectCount_, kUnvisited);

        // Depth-first walk with an explicit stack; an object on the stack is "in progress", so a
        // reference back to it is a cycle.
        struct Frame {
            std::uint64_t object;
            std::vector<std::uint64_t> children;
            std::size_t next = 0;
            std::size_t deepestChild = 0;
        };
        std::vector<Frame> stack;
        const auto enter = [&](std::uint64_t object) -> bool {
            auto children = containerChildren(object);
            if (!children) return false;
            // An empty list alone does not mean a scalar, as an empty array gives one too;
            // isContainer_ still holds the answer from the call just above.
            if (children->empty() && !isContainer_) {
                depths_[object] = 0;
                return true;
            }
            // The stack holds the containers around this one, so with a limit of 64 the 64th
            // nested container finds 63 frames and enters, and the 65th is refused.
            if (stack.size() >= limit) return false;
            depths_[object] = kInProgress;
            stack.push_back(Frame{object, std::move(*children)});
            return true;
        };
        if (!enter(*top)) return false;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next == frame.children.size()) {
                const std::size_t depth = frame.deepestChild + 1;
                depths_[frame.object] = depth;
                stack.pop_back();
                // A finished container passes its depth to its parent here, as its parent could
                // not know it when the child was entered.
                if (!stack.empty()) stack.back().deepestChild = std::max(stack.back().deepestChild, depth);
                continue;
            }
            const std::uint64_t child = frame.children[frame.next++];
            // The range test must come first, because child is an unchecked number from the
            // document and indexes depths_.
            if (child >= objectCount_ || depths_[child] == kInProgress) return false;
            // An object referenced from several places is expanded once; later references reuse
            // its recorded depth.
            if (depths_[child] != kUnvisited) {
                frame.deepestChild = std::max(frame.deepestChild, depths_[child]);
                continue;
            }
            if (!enter(child)) return false;
            // Only a scalar is finished already, and it pushed no frame, so stack.back() is still
            // the parent. For a container, enter may have reallocated the stack, which leaves
            // `frame` dangling; use stack.back() after that call.
            if (depths_[child] != kInProgress) {
                stack.back().deepestChild = std::max(stack.back().deepestChild, depths_[child]);
            }
        }
        // The stack test alone misses reused depths: a container at level 30 that refers to an
        // already measured object of depth 40 makes the top 70 deep without the stack ever holding
        // 70 frames.
        return depths_[*top] <= limit;
    }

private:
    // Marks kept in depths_ beside real depths, which are far too small to collide with them.
    static constexpr std::size_t kUnvisited = static_cast<std::size_t>(-1);
    static constexpr std::size_t kInProgress = static_cast<std::size_t>(-2);

    std::optional<std::uint64_t> readBig(std::uint64_t at, std::size_t size) const {
        // The first test keeps the subtraction from wrapping when `at` lies past the end.
        if (at > data_.size() || data_.size() - at < size) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            // Most significant byte first: the bytes 0x01 0x02 give 258. Callers keep size at 8 or
            // below, so no bits are shifted out.
            value = (value << 8) | static_cast<std::uint8_t>(data_[at + i]);
        }
        return value;
    }

    // The length of the object whose marker is at `position`, from the marker or the integer
    // after it; `position` moves to the object's first byte.
    std::optional<std::uint64_t> objectLength(std::uint8_t marker, std::uint64_t& position) const {
        // Marker 0xA3 gives 3 directly. Marker 0xAF followed by 0x10 0x14 has its length in a
        // one-byte integer: the result is 20 and position moves on by 2.
        std::uint64_t count = marker & 0x0F;
        if (count != 0x0F) return count;
        const auto intMarker = readBig(position, 1);
        if (!intMarker || (*intMarker >> 4) != 0x1 || (*intMarker & 0x0F) > 3) return std::nullopt;
        const std::size_t width = std::size_t{1} << (*intMarker & 0x0F);
        const auto value = readBig(position + 1, width);
        if (!value) return std::nullopt;
        position += 1 + width;
        return value;
    }

    // Whether a string object (ASCII, or UTF-16 in units of two bytes) holds a NUL character:
    // libplist keeps its length apart from its text and asserts they agree when it is read.
    bool holdsNul(std::uint8_t kind, std::uint64_t position, std::uint64_t count) const {
        const std::uint64_t unit = kind == 0x6 ? 2 : 1;
        // A string that runs past the end is reported like one with a NUL, since the caller
        // refuses both.
        if (position > data_.size() || count > (data_.size() - position) / unit) return true;
        for (std::uint64_t i = 0; i < count; ++i) {
            // UTF-16 is compared by whole units, so the zero byte in 0x0041 ("A") is not taken for
            // a NUL.
            if (readBig(position + i * unit, unit) == 0u) return true;
        }
        return false;
    }

    // The references of an array or dictionary object; an empty list (with isContainer_ false)
    // for any other object; nullopt when the object cannot be read or is a string holding a NUL.
    std::optional<std::vector<std::uint64_t>> containerChildren(std::uint64_t object) {
        isContainer_ = false;
        // Callers pass only object numbers below objectCount_, and within has checked that the
        // table has room for that many entries.
        const auto offset = readBig(tableOffset_ + object * offsetSize_, offsetSize_);
        if (!offset || *offset >= tableOffset_) return std::nullopt;
        const auto marker = static_cast<std::uint8_t>(data_[*offset]);
        const std::uint8_t kind = marker >> 4;
        std::uint64_t position = *offset + 1;
        // Dictionary keys are objects reached through references as well, so this check covers
        // them along with string values.
        if (kind == 0x5 || kind == 0x6) {
            const auto length = objectLength(marker, position);
            if (!length || holdsNul(kind, position, *length)) return std::nullopt;
            return std::vector<std::uint64_t>{};
        }
        if (kind != 0xA && kind != 0xD) return std::vector<std::uint64_t>{};
        isContainer_ = true;
        const auto length = objectLength(marker, position);
        if (!length) return std::nullopt;
        const std::uint64_t count = *length;
        // A dictionary stores a reference for each key and each value, so 3 entries take 6
        // references. Should the doubling wrap, the test of count below refuses the object before
        // refs is used.
        const std::uint64_t refs = kind == 0xD ? count * 2 : count;
        if (count > data_.size() ||
            refs > (data_.size() - std::min<std::uint64_t>(position, data_.size())) / refSize_) {
            return std::nullopt;
        }
        std::vector<std::uint64_t> children;
        children.reserve(refs);
        for (std::uint64_t i = 0; i < refs; ++i) {
            const auto ref = readBig(position + i * refSize_, refSize_);
            if (!ref) return std::nullopt;
            children.push_back(*ref);
        }
        return children;
    }

    std::string_view data_;
    std::uint8_t offsetSize_ = 0;
    std::uint8_t refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t tableOffset_ = 0;
    // Indexed by object number: kUnvisited, kInProgress while its frame is on the stack, or the
    // final depth.
    std::vector<std::size_t> depths_;
    // Describes the latest containerChildren call only; read it before the next one.
    bool isContainer_ = false;
};

// Copies everything out of the borrowed node, so the result outlives the libplist tree. depth
// counts the containers around the node: 0 for the root, and a container at depth 64 is refused.
PlistValue fromNode(plist_t node, std::size_t depth) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return PlistValue(value != 0);
        }
        case PLIST_UINT: {
            // libplist keeps every integer as 64 unsigned bits; the formats store signed values.
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            // Keeps the bits as they are, so 0xFFFFFFFFFFFFFFFF becomes -1.
            return PlistValue(static_cast<std::int64_t>(value));
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return PlistValue(value);
        }
        case PLIST_STRING: {
            char* raw = nullptr;
            plist_get_string_val(node, &raw);
            std::unique_ptr<char, MallocFree> owned(raw);
            return PlistValue(std::string(raw ? raw : ""));
        }
        case PLIST_DATA: {
            char* raw = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &raw, &length);
            std::unique_ptr<char, MallocFree> owned(raw);
            const auto* begin = reinterpret_cast<const std::uint8_t*>(raw);
            return PlistValue(raw ? Bytes(begin, begin + length) : Bytes{});
        }
        case PLIST_DATE: {
            int32_t seconds = 0;
            int32_t microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            return PlistValue(PlistDate{seconds, microseconds});
        }
        case PLIST_ARRAY: {
            if (depth >= maximumDepth) throw ParseError("property list nests too deeply");
            PlistArray array;
            const uint32_t size = plist_array_get_size(node);
            array.reserve(size);
            for (uint32_t i = 0; i < size; ++i) {
                array.push_back(fromNode(plist_array_get_item(node, i), depth + 1));
            }
            return PlistValue(std::move(array));
        }
        case PLIST_DICT: {
            if (depth >= maximumDepth) throw ParseError("property list nests too deeply");
            PlistDict dict;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            // Held by an owner because fromNode can throw in the middle of the loop; ownedKey does
            // the same for each key.
            std::unique_ptr<void, MallocFree> ownedIter(iter);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iter, &key, &item);
                std::unique_ptr<char, MallocFree> ownedKey(key);
                // libplist has no separate end signal here: a null item means the entries are used
                // up.
                if (!item) break;
                dict.insert_or_assign(std::string(key ? key : ""), fromNode(item, depth + 1));
            }
            return PlistValue(std::move(dict));
        }
        default:
            throw ParseError("property list holds an unsupported value");
    }
}

Node toNode(const PlistValue& value) {
    struct Visitor {
        Node operator()(bool v) const { return Node(plist_new_bool(v ? 1 : 0)); }
        Node operator()(std::int64_t v) const { return Node(plist_new_uint(static_cast<uint64_t>(v))); }
        Node operator()(double v) const { return Node(plist_new_real(v)); }
        Node operator()(const std::string& v) const { return Node(plist_new_string(v.c_str())); }
        Node operator()(const Bytes& v) const {
            return Node(plist_new_data(reinterpret_cast<const char*>(v.data()), v.size()));
        }
        Node operator()(const PlistDate& v) const { return Node(plist_new_date(v.seconds, v.microseconds)); }
        Node operator()(const PlistArray& v) const {
            Node array(plist_new_array());
            // The array takes over the item's node, hence release(): a Node that kept it would
            // free it a second time. Dictionary items below work the same way.
            for (const auto& item : v) plist_array_append_item(array.get(), toNode(item).release());
            return array;
        }
        Node operator()(const PlistDict& v) const {
            Node dict(plist_new_dict());
            for (const auto& [key, item] : v) {
                plist_dict_set_item(dict.get(), key.c_str(), toNode(item).release());
            }
            return dict;
        }
    };
    return std::visit(Visitor{}, value.storage());
}

}  // namespace

PlistValue parse(ByteView bytes, std::size_t maximumBytes) {
    // The second bound holds whatever cap the caller gives, because libplist takes a 32-bit length
    // and the cast below would cut a larger one.
    if (bytes.size() > maximumBytes || bytes.size() > std::numeric_limits<uint32_t>::max()) {
        throw ParseError("property list exceeds the size limit");
    }
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    const auto length = static_cast<uint32_t>(bytes.size());
    if (length == 0) throw ParseError("empty property list");
    const std::string_view text(data, length);
    if (plist_is_binary(data, length)) {
        if (!BinaryDepth(text).within(maximumDepth)) {
            throw ParseError("binary property list is malformed, nests too deeply or holds a NUL in a string");
        }
    } else {
        // No XML text holds a NUL; libplist would take one into a string and abort reading it.
        if (text.find('\0') != std::string_view::npos) throw ParseError("property list holds a NUL byte");
        if (xmlNestingDepth(text) > maximumDepth) throw ParseError("property list nests too deeply");
    }
    plist_t raw = nullptr;
    plist_from_memory(data, length, &raw);
    Node node(raw);
    // libplist leaves raw null when it cannot read the document, so this test stands in for its
    // return code.
    if (!node) throw ParseError("not a property list");
    return fromNode(node.get(), 0);
}

Bytes toBinary(const PlistValue& value) {
    const Node node = toNode(value);
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_bin(node.get(), &raw, &length);
    std::unique_ptr<char, MallocFree> owned(raw);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(raw);
    // When libplist produces no buffer the result is empty rather than an exception; toXml does
    // likewise.
    return raw ? Bytes(begin, begin + length) : Bytes{};
}

std::string toXml(const PlistValue& value) {
    const Node node = toNode(value);
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_xml(node.get(), &raw, &length);
    std::unique_ptr<char, MallocFree> owned(raw);
    return raw ? std::string(raw, length) : std::string{};
}

}  // namespace velora::plist
