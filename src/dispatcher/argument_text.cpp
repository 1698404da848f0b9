#include "dispatcher/argument_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace talix::dispatcher {
namespace {

bool is_argument_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One byte array found in the text: the place it fills and the bytes of the
// array text [begin, end).
struct FoundBytes {
    const BytePlace* place;
    std::size_t begin;
    std::size_t end;
    std::vector<std::uint8_t> bytes;
};

// Walks the arguments object's members and, under the places asked for, the
// members of one nested object, to find the byte arrays there. It checks only
// what it needs to find them: the strict reader reads the whole text
// afterwards, and any form the walk does not expect (an escaped member name,
// a text that is not an object) ends it with nothing found.
class ByteScanner {
public:
    ByteScanner(std::string_view text, std::span<const BytePlace> places) : m_text(text), m_places(places) {}

    std::vector<FoundBytes> scan() {
        skip_space();
        if (!walk_object({})) m_found.clear();
        return std::move(m_found);
    }

private:
    char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }
    void skip_space() {
        while (m_at < m_text.size() && is_argument_space(m_text[m_at])) ++m_at;
    }

    // The members of the object at the position; `outer` is the key of the
    // member holding it, empty for the arguments object itself.
    bool walk_object(std::string_view outer) {
        if (peek() != '{') return false;
        ++m_at;
        skip_space();
        if (peek() == '}') {
            ++m_at;
            return true;
        }
        for (;;) {
            std::string_view key;
            if (!plain_string(key)) return false;
            skip_space();
            if (peek() != ':') return false;
            ++m_at;
            skip_space();
            if (!member_value(outer, key)) return false;
            skip_space();
            if (peek() == ',') {
                ++m_at;
                skip_space();
                continue;
            }
            if (peek() != '}') return false;
            ++m_at;
            return true;
        }
    }

    bool member_value(std::string_view outer, std::string_view key) {
        for (const BytePlace& place : m_places) {
            const bool bytes_here = outer.empty() ? place.member.empty() && place.key == key
                                                  : place.key == outer && place.member == key;
            if (bytes_here && peek() == '[') {
                if (take_bytes(place)) return true;
                break;
            }
            if (outer.empty() && !place.member.empty() && place.key == key && peek() == '{') return walk_object(key);
        }
        return skip_value();
    }

    // A member name without escapes (the text between the quotes).
    bool plain_string(std::string_view& out) {
        if (peek() != '"') return false;
        const std::size_t start = m_at + 1;
        const std::size_t end = m_text.find_first_of("\"\\", start);
        if (end == std::string_view::npos || m_text[end] != '"') return false;
        out = m_text.substr(start, end - start);
        m_at = end + 1;
        return true;
    }

    bool skip_string() {
        ++m_at;  // the opening quote
        while (m_at < m_text.size()) {
            const char c = m_text[m_at];
            if (c == '\\') {
                m_at += 2;
            } else {
                ++m_at;
                if (c == '"') return true;
            }
        }
        return false;
    }

    // Passes over one value: a string, a container (by its brackets, strings
    // inside passed as strings) or a bare token.
    bool skip_value() {
        const char first = peek();
        if (first == '"') return skip_string();
        if (first == '{' || first == '[') {
            std::size_t depth = 0;
            while (m_at < m_text.size()) {
                const char c = m_text[m_at];
                if (c == '"') {
                    if (!skip_string()) return false;
                    continue;
                }
                ++m_at;
                if (c == '{' || c == '[') {
                    ++depth;
                } else if (c == '}' || c == ']') {
                    if (--depth == 0) return true;
                }
            }
            return false;
        }
        const std::size_t start = m_at;
        while (m_at < m_text.size() && !is_argument_space(m_text[m_at]) && m_text[m_at] != ',' && m_text[m_at] != '}' &&
               m_text[m_at] != ']')
            ++m_at;
        return m_at > start;
    }

    // The array at the position when it holds one or more integers 0 to 255
    // written plainly (no sign, fraction, exponent or leading zero); the
    // position is left as it was otherwise.
    bool take_bytes(const BytePlace& place) {
        const std::size_t begin = m_at;
        const std::size_t close = m_text.find(']', begin);
        if (close == std::string_view::npos) return false;
        std::vector<std::uint8_t> bytes;
        bytes.reserve(static_cast<std::size_t>(
                          std::count(m_text.begin() + static_cast<std::ptrdiff_t>(begin),
                                     m_text.begin() + static_cast<std::ptrdiff_t>(close), ',')) +
                      1);
        std::size_t at = begin + 1;
        const auto space = [&] {
            while (at < close && is_argument_space(m_text[at])) ++at;
        };
        for (;;) {
            space();
            const std::size_t digits = at;
            unsigned value = 0;
            while (at < close && at - digits < 4 && m_text[at] >= '0' && m_text[at] <= '9')
                value = value * 10 + static_cast<unsigned>(m_text[at++] - '0');
            const std::size_t length = at - digits;
            if (length == 0 || length > 3 || value > 255 || (length > 1 && m_text[digits] == '0')) return false;
            bytes.push_back(static_cast<std::uint8_t>(value));
            space();
            if (at == close) break;
            if (m_text[at] != ',') return false;
            ++at;
        }
        m_at = close + 1;
        m_found.push_back(FoundBytes{&place, begin, m_at, std::move(bytes)});
        return true;
    }

    std::string_view m_text;
    std::span<const BytePlace> m_places;
    std::size_t m_at = 0;
    std::vector<FoundBytes> m_found;
};

Result<json::Value> read_strictly(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return fail(unreadable_arguments_sentence(value.error()));
    return std::move(*value);
}

// The empty array a byte array's text was replaced with, in the value read.
json::Value* placeholder(json::Value& arguments, const BytePlace& place) {
    if (!arguments.is_object()) return nullptr;
    auto outer = arguments.find(place.key);
    if (outer == arguments.end()) return nullptr;
    json::Value* at = &*outer;
    if (!place.member.empty()) {
        if (!at->is_object()) return nullptr;
        auto inner = at->find(place.member);
        if (inner == at->end()) return nullptr;
        at = &*inner;
    }
    return at->is_array() && at->empty() ? at : nullptr;
}

}  // namespace

std::string unreadable_arguments_sentence(std::string_view detail) {
    return "The arguments of a TALIX OS command could not be read: " + std::string(detail);
}

Result<json::Value> read_arguments_text(std::string_view text, std::span<const BytePlace> places) {
    if (text.size() > MAX_ARGUMENT_TEXT_BYTES)
        return fail(unreadable_arguments_sentence("the text is longer than 64 MiB"));
    if (places.empty()) return read_strictly(text);
    std::vector<FoundBytes> found = ByteScanner(text, places).scan();
    if (found.empty()) return read_strictly(text);

    // The text with each byte array left as "[]", which the strict reader
    // reads as it reads the rest; a refusal is worded from the whole text, so
    // its offsets are the page's.
    std::string rest;
    std::size_t kept = text.size();
    for (const FoundBytes& bytes : found) kept -= bytes.end - bytes.begin;
    rest.reserve(kept + 2 * found.size());
    std::size_t from = 0;
    for (const FoundBytes& bytes : found) {
        rest.append(text.substr(from, bytes.begin - from)).append("[]");
        from = bytes.end;
    }
    rest.append(text.substr(from));
    auto value = json::parse_strict(rest);
    if (!value) return read_strictly(text);
    for (FoundBytes& bytes : found) {
        json::Value* at = placeholder(*value, *bytes.place);
        if (at == nullptr) return read_strictly(text);
        *at = json::byte_array(std::move(bytes.bytes));
    }
    return std::move(*value);
}

}  // namespace talix::dispatcher
