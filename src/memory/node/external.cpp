#include "memory/node/external.h"

#include <unicode/uchar.h>

#include <set>

#include "base/unicode.h"
#include "memory/node/patterns.h"
#include "memory/node/text_safety.h"

namespace talix::memory::node {
namespace {

constexpr std::size_t EXTERNAL_TEXT_LIMIT = 160;

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)) != 0; }

bool is_alphanumeric(char32_t c) {
    if (is_alphabetic(c)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}


bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (const auto needle : needles) {
        if (contains(text, needle)) return true;
    }
    return false;
}

// The first alphabetic character is an upper-case letter and the text ends
// with a sentence mark.
bool sentence_shaped(std::string_view text) {
    if (text.empty()) return false;
    const char last = text.back();
    if (last != '.' && last != '!' && last != '?') return false;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 0;
        const char32_t c = unicode::decode_at(text, pos, length);
        pos += length;
        if (!is_alphabetic(c)) continue;
        return u_isUUppercase(static_cast<UChar32>(c)) != 0;
    }
    return false;
}

std::optional<std::string_view> preference_key(std::string_view lower) {
    if (contains(lower, "concise") && contains_any(lower, {"answer", "response", "reply"})) {
        return "communication_style";
    }
    if ((contains(lower, "prefer") || contains(lower, "use ")) &&
        contains_any(lower, {"workflow", "project", "agent prompt", "build", "handoff", "separate code blocks"})) {
        return "workflow_preference";
    }
    if ((contains(lower, "like") || contains(lower, "prefer")) &&
        contains_any(lower, {"style", "theme", "palette", "neon green", "ondova", "wallpaper"})) {
        return "design_preference";
    }
    return std::nullopt;
}

}  // namespace

bool echoes_injected_context(std::string_view text, const std::vector<std::string>& injected_context) {
    if (injected_context.empty()) return false;
    const std::string lower = unicode::ascii_lower(text);
    std::set<std::string> words;
    std::size_t start = 0;
    const auto close_word = [&](std::size_t end) {
        if (end - start >= 3) words.emplace(lower.substr(start, end - start));
    };
    for (std::size_t pos = 0; pos < lower.size();) {
        std::size_t length = 0;
        const char32_t c = unicode::decode_at(lower, pos, length);
        if (!is_alphanumeric(c)) {
            close_word(pos);
            start = pos + length;
        }
        pos += length;
    }
    close_word(lower.size());
    if (words.empty()) return false;

    std::string joined;
    for (const auto& entry : injected_context) {
        if (!joined.empty()) joined += ' ';
        joined += entry;
    }
    const std::string context = unicode::ascii_lower(joined);
    std::size_t found = 0;
    for (const auto& word : words) {
        if (contains(context, word)) ++found;
    }
    return static_cast<double>(found) / static_cast<double>(words.size()) > 0.6;
}

std::optional<NodeMemoryCandidate> detect_external_agent_capture_candidate(
    std::string_view text, const std::vector<std::string>& injected_context) {
    const std::string_view trimmed = unicode::trim_whitespace(text);
    if (trimmed.empty()) return std::nullopt;
    for (const std::string_view quote : {"'", "\"", "\u2018", "\u201C"}) {
        if (trimmed.starts_with(quote)) return std::nullopt;
    }
    const std::string normalized = normalize_memory_text(trimmed);
    if (unicode::scalar_count(normalized) > EXTERNAL_TEXT_LIMIT) return std::nullopt;
    if (report_marker_pattern().test(normalized)) return std::nullopt;
    const std::string_view sentence = unicode::trim_whitespace(normalized);
    if (unicode::scalar_count(sentence) < 3) return std::nullopt;
    if (!sentence_shaped(sentence)) return std::nullopt;
    if (echo_marker_pattern().test(normalized)) return std::nullopt;
    if (echoes_injected_context(normalized, injected_context)) return std::nullopt;
    if (external_identity_claim_pattern().test(normalized)) return std::nullopt;
    const auto key = preference_key(unicode::ascii_lower(normalized));
    if (!key) return std::nullopt;
    return NodeMemoryCandidate{.key = std::string(*key),
                               .value = stored_memory_text(normalized, EXTERNAL_TEXT_LIMIT),
                               .kind = std::string(*key),
                               .confidence = "medium",
                               .provenance = "agent_generated",
                               .source_agent = std::string(EXTERNAL_AGENT_SOURCE),
                               .reason = "external_agent_distilled",
                               .source_activity_id = std::nullopt,
                               .scope = NodeMemoryScope::agent_scoped};
}

}  // namespace talix::memory::node
