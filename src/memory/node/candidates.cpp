#include "memory/node/candidates.h"

#include <array>
#include <vector>

#include "base/unicode.h"
#include "memory/node/patterns.h"
#include "memory/node/text_safety.h"

namespace talix::memory::node {
namespace {

constexpr std::size_t NAME_TEXT_LIMIT = 80;
constexpr std::size_t GOAL_TEXT_LIMIT = 180;

constexpr std::array<std::string_view, 11> STATUS_WORDS{
    "just", "here", "back", "still", "going", "trying", "online", "testing", "working", "checking", "available",
};

bool is_status_word(std::string_view word) {
    const std::string lower = unicode::ascii_lower(word);
    for (const auto status : STATUS_WORDS) {
        if (lower == status) return true;
    }
    return false;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t space = unicode::white_space_length_at(text, pos);
        if (space > 0) {
            pos += space;
            continue;
        }
        const std::size_t start = pos;
        while (pos < text.size() && unicode::white_space_length_at(text, pos) == 0) ++pos;
        words.push_back(text.substr(start, pos - start));
    }
    return words;
}

std::string strip_trailing_marks(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?')) text.pop_back();
    return text;
}


template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
    for (const auto needle : needles) {
        if (contains(text, needle)) return true;
    }
    return false;
}

// The outcome of one name detector: a name, nothing found (go on), or a
// match without its group (detection ends).
struct NameOutcome {
    std::optional<std::string> name;
    bool stop = false;
};

NameOutcome detect_name(const std::vector<Pattern>& patterns, std::string_view addressed, bool needs_two_words) {
    for (const auto& pattern : patterns) {
        const auto groups = pattern.capture(addressed);
        if (!groups) continue;
        if (!(*groups)[0]) return {std::nullopt, true};
        std::string name = sanitize_preferred_name(*(*groups)[0]);
        if (name.empty()) continue;
        if (needs_two_words && split_words(name).size() < 2) continue;
        return {std::move(name), false};
    }
    return {};
}

std::string key_with_digest(std::string_view label, std::string_view text) {
    return std::string(label) + "_" + stable_id(text).substr(0, 10);
}

}  // namespace

std::string_view to_text(NodeMemoryScope scope) {
    switch (scope) {
        case NodeMemoryScope::user_global: return "user_global";
        case NodeMemoryScope::project_scoped: return "project_scoped";
        case NodeMemoryScope::agent_scoped: return "agent_scoped";
        case NodeMemoryScope::conversation_scoped: return "conversation_scoped";
    }
    return "user_global";
}

std::optional<NodeMemoryScope> parse_scope(std::string_view text) {
    for (const auto scope : {NodeMemoryScope::user_global, NodeMemoryScope::project_scoped,
                             NodeMemoryScope::agent_scoped, NodeMemoryScope::conversation_scoped}) {
        if (to_text(scope) == text) return scope;
    }
    return std::nullopt;
}

NodeMemoryCandidate NodeMemoryCandidate::deterministic(std::string key, std::string value, std::string reason) {
    NodeMemoryCandidate out;
    out.kind = key;
    out.key = std::move(key);
    out.value = std::move(value);
    out.confidence = "high";
    out.provenance = "user_stated";
    out.reason = std::move(reason);
    out.scope = NodeMemoryScope::user_global;
    return out;
}

std::string sanitize_preferred_name(std::string_view text) {
    const std::string cleaned_raw = name_cleanup_pattern().replace_all(safe_memory_text(text, NAME_TEXT_LIMIT), "");
    const std::string cleaned = whitespace_pattern().replace_all(unicode::trim_whitespace(cleaned_raw), " ");
    const std::string lower = unicode::ascii_lower(cleaned);
    if (lower.empty() || lower.starts_with("a ") || lower.starts_with("an ") || lower.starts_with("the ") ||
        lower == "unknown" || lower == "engineer" || lower == "not sure" || lower == "developer") {
        return {};
    }
    const auto words = split_words(cleaned);
    if (words.empty() || is_status_word(words[0])) return {};
    std::string out(words[0]);
    if (words.size() > 1 && !is_status_word(words[1])) {
        out += ' ';
        out += words[1];
    }
    return strip_trailing_marks(std::move(out));
}

std::string sanitize_person_name(std::string_view text) {
    const std::string cleaned = name_cleanup_pattern().replace_all(safe_memory_text(text, NAME_TEXT_LIMIT), "");
    const auto words = split_words(cleaned);
    std::string out;
    for (std::size_t i = 0; i < words.size() && i < 3; ++i) {
        if (i > 0) out += ' ';
        out += words[i];
    }
    return strip_trailing_marks(std::move(out));
}

std::string canonical_family_relation(std::string_view text) {
    const std::string lower = unicode::ascii_lower(unicode::trim_whitespace(text));
    if (lower == "dad" || lower == "father") return "father";
    if (lower == "mom" || lower == "mother") return "mother";
    if (lower == "grandpa" || lower == "grandfather") return "grandfather";
    if (lower == "grandma" || lower == "grandmother") return "grandmother";
    return safe_memory_key(lower);
}

std::optional<NodeMemoryCandidate> detect_candidate(std::string_view message) {
    const std::string_view trimmed = unicode::trim_whitespace(message);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.starts_with('\'') || trimmed.starts_with('"') || trimmed.starts_with("\u2018") ||
        trimmed.starts_with("\u201c")) {
        return std::nullopt;
    }
    const std::string normalized = normalize_memory_text(trimmed);
    std::string addressed = normalized;
    if (const auto groups = direct_address_pattern().capture(normalized); groups && (*groups)[0]) {
        addressed = std::string(unicode::trim_whitespace(*(*groups)[0]));
    }

    // 1 to 3: the user's own name.
    struct NameDetector {
        const std::vector<Pattern>& patterns;
        bool needs_two_words;
        std::string_view reason;
    };
    const std::array<NameDetector, 3> name_detectors{{
        {preferred_name_correction_patterns(), false, "explicit_identity_correction"},
        {preferred_name_direct_correction_patterns(), true, "explicit_identity_correction"},
        {preferred_name_patterns(), false, "explicit_preferred_name"},
    }};
    for (const auto& detector : name_detectors) {
        auto outcome = detect_name(detector.patterns, addressed, detector.needs_two_words);
        if (outcome.stop) return std::nullopt;
        if (outcome.name) {
            return NodeMemoryCandidate::deterministic("preferred_name", std::move(*outcome.name),
                                                      std::string(detector.reason));
        }
    }

    // 4: a relative's name.
    if (const auto groups = family_relationship_pattern().capture(normalized)) {
        const std::string relation = canonical_family_relation((*groups)[0].value_or(""));
        if (!(*groups)[1]) return std::nullopt;
        std::string name = sanitize_person_name(*(*groups)[1]);
        if (!relation.empty() && !name.empty()) {
            return NodeMemoryCandidate::deterministic("family_" + relation + "_name", std::move(name),
                                                      "family_relationship_fact");
        }
    }

    // 5: the user's own address.
    if (const auto groups = self_email_pattern().capture(normalized)) {
        if (!(*groups)[0]) return std::nullopt;
        std::string_view address = *(*groups)[0];
        const auto edge = [](char c) { return c == '.' || c == ',' || c == ';'; };
        while (!address.empty() && edge(address.front())) address.remove_prefix(1);
        while (!address.empty() && edge(address.back())) address.remove_suffix(1);
        return NodeMemoryCandidate::deterministic("contact_self_email", std::string(address), "contact_email_fact");
    }

    // 6: a friend's name.
    if (const auto groups = friend_name_pattern().capture(normalized)) {
        if (!(*groups)[0]) return std::nullopt;
        std::string name = sanitize_person_name(*(*groups)[0]);
        if (!name.empty()) {
            std::string key = "contact_friend_" + safe_memory_key(name);
            return NodeMemoryCandidate::deterministic(std::move(key), std::move(name), "friend_identity_fact");
        }
    }

    // 7 to 9: goals and tasks, keyed by their text.
    struct GoalDetector {
        const Pattern& pattern;
        std::string_view label;
        std::string_view reason;
    };
    const std::array<GoalDetector, 3> goal_detectors{{
        {goal_pattern(), "goal", "goal_fact"},
        {task_pattern(), "task", "task_fact"},
        {issue_goal_pattern(), "goal", "goal_fact"},
    }};
    for (const auto& detector : goal_detectors) {
        const auto groups = detector.pattern.capture(normalized);
        if (!groups) continue;
        if (!(*groups)[0]) return std::nullopt;
        std::string text = stored_memory_text(*(*groups)[0], GOAL_TEXT_LIMIT);
        if (text.empty()) continue;
        std::string key = key_with_digest(detector.label, text);
        return NodeMemoryCandidate::deterministic(std::move(key), std::move(text), std::string(detector.reason));
    }

    // 10 to 13: keyword preferences.
    const std::string lower = unicode::ascii_lower(normalized);
    if (contains(lower, "prefer concise answers") || contains(lower, "keep answers concise") || lower == "be concise") {
        return NodeMemoryCandidate::deterministic("communication_style", "Prefers concise answers.",
                                                  "communication_preference");
    }
    if (contains(lower, "agent prompt") && contains(lower, "code block")) {
        return NodeMemoryCandidate::deterministic("workflow_preference",
                                                  "Prefers agent prompts in separate code blocks.",
                                                  "agent_prompt_format_preference");
    }
    constexpr std::array<std::string_view, 6> DESIGN_WORDS{"style", "theme", "palette", "neon green", "ondova",
                                                           "wallpaper"};
    if ((contains(lower, "i like") || contains(lower, "i prefer")) && contains_any(lower, DESIGN_WORDS)) {
        return NodeMemoryCandidate::deterministic("design_preference", stored_memory_text(normalized, GOAL_TEXT_LIMIT),
                                                  "design_preference");
    }
    constexpr std::array<std::string_view, 6> WORKFLOW_WORDS{"workflow", "project", "agent prompt",
                                                             "build",    "handoff", "separate code blocks"};
    if ((contains(lower, "i prefer") || contains(lower, "use ")) && contains_any(lower, WORKFLOW_WORDS)) {
        return NodeMemoryCandidate::deterministic("workflow_preference",
                                                  stored_memory_text(normalized, GOAL_TEXT_LIMIT),
                                                  "workflow_preference");
    }
    return std::nullopt;
}

}  // namespace talix::memory::node
