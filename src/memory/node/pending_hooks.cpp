#include "memory/node/pending_hooks.h"

#include "base/unicode.h"
#include "common/redaction.h"

namespace talix::memory::node {

Result<std::set<std::string>> suppressed_profile_fact_keys(storage::Connection&) {
    return std::set<std::string>{};
}

Result<std::optional<json::Value>> latest_injection_trace(storage::Connection&) {
    return std::optional<json::Value>{};
}

std::string safe_memory_text(std::string_view text, std::size_t max_chars) {
    // Word by word, so a credential inside a sentence is caught on its own.
    std::vector<std::string> words;
    std::size_t pos = 0;
    std::size_t start = 0;
    const auto flush = [&](std::size_t end) {
        if (end > start) words.push_back(talix::sanitize_text_value(text.substr(start, end - start)));
    };
    while (pos < text.size()) {
        if (const std::size_t space = unicode::white_space_length_at(text, pos); space > 0) {
            flush(pos);
            pos += space;
            start = pos;
        } else {
            ++pos;
        }
    }
    flush(text.size());

    std::string out;
    std::size_t chars = 0;
    for (const auto& word : words) {
        const std::size_t word_chars = unicode::scalar_count(word);
        const std::size_t needed = word_chars + (out.empty() ? 0 : 1);
        if (chars + needed > max_chars) {
            if (!out.empty()) break;
            // A single word longer than the limit is cut on a character.
            std::size_t taken = 0;
            std::size_t byte = 0;
            while (byte < word.size() && taken < max_chars) {
                std::size_t length = 0;
                unicode::decode_at(word, byte, length);
                byte += length;
                ++taken;
            }
            return word.substr(0, byte);
        }
        if (!out.empty()) out.push_back(' ');
        out += word;
        chars += needed;
    }
    return out;
}

std::string safe_memory_key(std::string_view text) {
    const std::string lowered = unicode::ascii_lower(unicode::trim_whitespace(text));
    std::string out;
    bool pending_gap = false;
    for (const char c : lowered) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (keep) {
            if (pending_gap) out.push_back('_');
            pending_gap = false;
            out.push_back(c);
        } else {
            pending_gap = true;
        }
    }
    // A run at the very end becomes "_", which the strip removes anyway.
    const auto first = out.find_first_not_of("_-");
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of("_-");
    out = out.substr(first, last - first + 1);
    if (out.size() > 64) out.resize(64);
    return out;
}

}  // namespace talix::memory::node
