#include "memory/backup/node_texts.h"

#include "base/unicode.h"
#include "common/redaction.h"
#include "crypto/sha256.h"

namespace talix::memory::backup {

std::string safe_node_text(std::string_view text, std::size_t max_chars) {
    const std::string screened = sanitize_text_value(text);
    std::string collapsed;
    collapsed.reserve(screened.size());
    bool in_space = false;
    std::string_view view(screened);
    for (std::size_t i = 0; i < view.size();) {
        if (const std::size_t length = unicode::white_space_length_at(view, i); length > 0) {
            in_space = true;
            i += length;
            continue;
        }
        if (in_space && !collapsed.empty()) collapsed.push_back(' ');
        in_space = false;
        collapsed.push_back(view[i]);
        ++i;
    }
    if (unicode::scalar_count(collapsed) <= max_chars) return collapsed;

    // Byte offset just past the max_chars-th character, and the last space
    // before it.
    std::size_t cut = 0;
    std::size_t last_space = std::string::npos;
    std::size_t count = 0;
    unicode::for_each_scalar(collapsed, [&](char32_t c, std::size_t offset, std::size_t length) {
        if (count < max_chars) {
            if (c == U' ') last_space = offset;
            cut = offset + length;
        }
        ++count;
    });
    const bool at_boundary = cut < collapsed.size() && collapsed[cut] == ' ';
    if (!at_boundary && last_space != std::string::npos && last_space > 0) cut = last_space;
    return std::string(unicode::trim_whitespace(std::string_view(collapsed).substr(0, cut)));
}

std::string fact_key(std::string_view text) {
    const std::string_view trimmed = unicode::trim_whitespace(text);
    std::string out;
    bool pending = false;
    for (const char raw : trimmed) {
        char c = raw;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!keep) {
            pending = true;
            continue;
        }
        if (pending) out.push_back('_');
        pending = false;
        out.push_back(c);
    }
    if (pending) out.push_back('_');
    const std::size_t first = out.find_first_not_of("_-");
    if (first == std::string::npos) return {};
    const std::size_t last = out.find_last_not_of("_-");
    out = out.substr(first, last - first + 1);
    if (out.size() > 64) {
        out.resize(64);
        const std::size_t end = out.find_last_not_of("_-");
        out.resize(end == std::string::npos ? 0 : end + 1);
    }
    return out;
}

std::string profile_fact_event_id(std::string_view key, std::string_view value, std::int64_t revision) {
    std::string material(key);
    material.push_back('\0');
    material.append(value);
    material.push_back('\0');
    material.append(std::to_string(revision));
    std::string id = "profile-fact:";
    id.append(key).append(":").append(crypto::sha256_hex(material));
    if (id.size() > 128) id.resize(128);
    return id;
}

Result<void> index_profile_fact_embedding(ledger::MemoryStore&, std::string_view, std::string_view,
                                          std::string_view, std::string_view, std::string_view) {
    return {};
}

}  // namespace talix::memory::backup
