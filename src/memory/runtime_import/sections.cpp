#include "memory/runtime_import/sections.h"

#include "base/unicode.h"

namespace talix::memory::runtime_import {
namespace {

std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool has_non_white_space(std::string_view text) { return !unicode::trim_whitespace(text).empty(); }

std::string_view prefix_on_char_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && is_continuation_byte(text[end])) --end;
    return text.substr(0, end);
}

bool has_disallowed_control(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t length = 0;
        const char32_t c = unicode::decode_at(text, pos, length);
        if ((c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x9F))
            return true;
        pos += length == 0 ? 1 : length;
    }
    return false;
}

SectionSplit split_sections(std::string_view text, std::size_t capacity) {
    SectionSplit out;
    if (capacity == 0) {
        out.stopped = has_non_white_space(text);
        return out;
    }
    const std::string normalised = normalise_line_ends(text);
    const std::string_view all(normalised);

    std::string current;
    bool current_has_content = false;
    // Closes the current section; false when the list is full, which ends
    // the split with the current text and every later line dropped.
    auto close = [&]() {
        if (out.sections.size() >= capacity) {
            out.stopped = true;
            return false;
        }
        out.sections.push_back(std::move(current));
        current.clear();
        current_has_content = false;
        return true;
    };

    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t feed = all.find('\n', start);
        const std::size_t end = feed == std::string_view::npos ? all.size() : feed;
        std::string_view line = all.substr(start, end - start);
        start = feed == std::string_view::npos ? all.size() : feed + 1;

        const bool heading = line.starts_with("# ") || line.starts_with("## ");
        if (heading && current_has_content && !close()) return out;
        if (current.size() + line.size() >= SECTION_SPLIT_BYTES && current_has_content && !close()) return out;
        line = prefix_on_char_boundary(line, SECTION_SPLIT_BYTES);
        current.append(line);
        current.push_back('\n');
        if (!current_has_content) current_has_content = has_non_white_space(line);
    }
    if (current_has_content) close();
    return out;
}

}  // namespace talix::memory::runtime_import
