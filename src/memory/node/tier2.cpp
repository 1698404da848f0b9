#include "memory/node/tier2.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/unicode.h"
#include "memory/node/patterns.h"
#include "memory/node/text_safety.h"

namespace talix::memory::node {
namespace {

std::size_t effective_limit(const Tier2Request& request) {
    return std::clamp<std::size_t>(request.max_candidates, 1, TIER2_MAX_CANDIDATES);
}

std::string first_sentence(std::string text) {
    const auto end = text.find_first_of(".!?");
    if (end != std::string::npos && end + 1 < text.size()) text.resize(end + 1);
    return text;
}

NodeMemoryScope scope_of(std::string_view text, bool has_project) {
    const std::string scope = unicode::ascii_lower(unicode::trim_whitespace(text));
    if (scope == "user" || scope == "global" || scope == "user_global") return NodeMemoryScope::user_global;
    if (scope == "agent" || scope == "agent_scoped") return NodeMemoryScope::agent_scoped;
    if (scope == "project" || scope == "project_scoped") {
        return has_project ? NodeMemoryScope::project_scoped : NodeMemoryScope::agent_scoped;
    }
    if (scope == "conversation_scoped") return NodeMemoryScope::conversation_scoped;
    return has_project ? NodeMemoryScope::project_scoped : NodeMemoryScope::user_global;
}

}  // namespace

const std::vector<std::string>& default_analyzer_categories() {
    static const std::vector<std::string> categories{
        "identity",    "preference", "provider_preference", "communication_style", "workflow_preference",
        "design_preference", "project", "project_preference", "task", "goal", "decision", "opinion",
        "relationship", "schedule", "owned_asset", "canonical_source", "infrastructure", "application_context"};
    return categories;
}

std::string render_tier2_prompt(const Tier2Request& request) {
    const auto& categories = request.categories.empty() ? default_analyzer_categories() : request.categories;
    std::vector<std::string> lines{
        "TALIX Node continuous-capture analyzer (Tier 2, background cognitive pass).",
        "Extract DURABLE knowledge worth remembering across future, unrelated conversations.",
        "Return JSON ONLY. No prose, no markdown, no code fences, no chain-of-thought.",
        R"(Schema: {"candidates":[{"category":"...","key":"snake_case_key","value":"one self-contained sentence","confidence":0.0,"scope":"user_global|project_scoped|agent_scoped","reason":"short_label","sourceActivityId":"..."}]})",
        "Rules:",
        "- Return ONLY structured candidates. Never return chat text, transcripts, secrets, API keys, tokens, or "
        "reasoning.",
        "- Each value MUST be a single self-contained sentence <= 200 chars, understandable with no other context.",
        fmt::format(R"(- At most {} candidates total. Return {{"candidates":[]}} when nothing durable is present.)",
                    effective_limit(request)),
        "- Never capture secrets, API keys, tokens, passwords, credentials, or private keys.",
        "- Never capture an identity or name claim from an agent/assistant message; only a user may assert their own "
        "identity.",
        "- scope: user_global = true for every project/agent; project_scoped = specific to the active project (only "
        "when a projectId is present); agent_scoped = specific to one agent.",
        fmt::format("- category MUST be one of: {}.", fmt::join(categories, ", ")),
        "- sourceActivityId MUST be copied verbatim from the message the fact came from.",
        "",
        "Messages:",
    };
    const std::size_t shown = std::min(request.messages.size(), TIER2_MAX_MESSAGES);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& m = request.messages[i];
        lines.push_back("- activityId: " + analyzer_safe_text(m.activity_id, 160));
        lines.push_back(std::string("  role: ") + (m.role == "agent" ? "agent" : "user"));
        lines.push_back("  projectId: " + analyzer_safe_text(m.project_id, 120));
        lines.push_back("  agent: " + analyzer_safe_text(m.agent_id, 80));
        lines.push_back("  content: " + analyzer_safe_text(m.content, 1200));
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return std::string(unicode::trim_whitespace(out));
}

std::optional<json::Value> extract_json_object(std::string_view reply) {
    std::string_view text = unicode::trim_whitespace(reply);
    if (text.empty()) return std::nullopt;
    if (text.starts_with("```")) {
        const std::string_view rest = text.substr(text.starts_with("```json") ? 7 : 3);
        if (const auto close = rest.rfind("```"); close != std::string_view::npos) {
            text = unicode::trim_whitespace(rest.substr(0, close));
        }
    }
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        text = text.substr(open, close - open + 1);
    }
    auto parsed = json::parse_strict_detailed(text, json::StrictOptions{.duplicate_keys = json::DuplicateKeys::last_wins});
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::vector<Tier2ParsedCandidate> parse_tier2_response(std::string_view reply, const Tier2Request& request) {
    std::vector<Tier2ParsedCandidate> out;
    const auto value = extract_json_object(reply);
    if (!value || !value->is_object()) return out;
    const json::Value* items = nullptr;
    if (const auto it = value->find("candidates"); it != value->end()) {
        items = &*it;
    } else if (const auto alt = value->find("structured_candidates"); alt != value->end()) {
        items = &*alt;
    }
    if (items == nullptr || !items->is_array()) return out;

    std::map<std::string, const Tier2Message*, std::less<>> by_activity;
    for (const auto& message : request.messages) by_activity[message.activity_id] = &message;
    const Tier2Message* only = request.messages.size() == 1 ? &request.messages[0] : nullptr;

    std::set<std::string, std::less<>> claimed;
    const std::size_t limit = std::min(effective_limit(request), items->size());
    for (std::size_t i = 0; i < limit; ++i) {
        const json::Value& item = (*items)[i];
        if (!item.is_object()) continue;
        const std::string category = analyzer_safe_key(string_member(item, "category").value_or(""));
        const auto raw_key = string_member(item, "key");
        const std::string key = analyzer_safe_key(raw_key && !raw_key->empty() ? *raw_key : category);
        if (key.empty()) continue;
        if (!claimed.insert(key).second) continue;

        const std::string stored = stored_memory_text(string_member(item, "value").value_or(""), 400);
        if (stored.empty()) continue;
        const std::string collapsed = whitespace_pattern().replace_all(unicode::trim_whitespace(stored), " ");
        const std::string value_text = stored_memory_text(first_sentence(collapsed), 200);
        if (value_text.empty()) continue;

        const auto activity_member = string_member(item, "sourceActivityId");
        const std::string activity = analyzer_safe_text(
            activity_member ? *activity_member : (only ? only->activity_id : std::string()), 160);
        const Tier2Message* source = nullptr;
        if (const auto it = by_activity.find(activity); it != by_activity.end()) {
            source = it->second;
        } else {
            source = only;
        }
        if (source && source->role == "agent") {
            if (category == "identity" || tier2_identity_claim_pattern().test(value_text)) continue;
        }
        const bool has_project = source && !source->project_id.empty();
        const NodeMemoryScope scope = scope_of(string_member(item, "scope").value_or(""), has_project);

        double confidence = 0.7;
        if (const auto it = item.find("confidence"); it != item.end() && it->is_number()) {
            confidence = it->get<double>();
        }
        confidence = std::clamp(confidence, 0.0, 1.0);
        const auto reason = string_member(item, "reason");
        out.push_back(Tier2ParsedCandidate{.key = key,
                                           .value = value_text,
                                           .category = category,
                                           .reason = reason ? analyzer_safe_key(*reason) : "provider_assisted_capture",
                                           .source_activity_id = activity,
                                           .confidence = confidence,
                                           .scope = scope});
    }
    return out;
}

}  // namespace talix::memory::node
