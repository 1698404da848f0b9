#include "memory/node/selection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <span>
#include <unordered_set>

#include "base/unicode.h"
#include "memory/node/embedding.h"
#include "memory/node/patterns.h"
#include "memory/node/text_safety.h"

namespace talix::memory::node {
namespace {

using Words = std::span<const std::string_view>;

constexpr std::string_view DURABLE_EXACT[]{"preferred_name",      "communication_style", "privacy_preference",
                              "project_preference",  "safety_preference",   "design_preference",
                              "workflow_preference", "agent_routing_preference"};
constexpr std::string_view DURABLE_PREFIXES[]{"family_",          "travel_",         "contact_",       "source_path_",
                                 "network_location_", "website_",       "preferred_program_", "hobby_",
                                 "agentic_framework_", "owned_asset_",  "decision_",      "durable_note_",
                                 "business_idea_",   "goal_",           "opinion_",       "user_opinion_"};
constexpr std::string_view OPERATIONAL_PREFIXES[]{"bridge_",      "external_bridge_", "runtime_",          "topology_",
                                     "tool_send_",   "toolsend_",        "tool_call_",        "work_order_",
                                     "operational_", "provider_compute_", "memory_injection_trace_",
                                     "context_card_", "bridge_payload_"};
constexpr std::string_view HISTORY_WORDS[]{"history",       "previous context",    "prior context", "before i cleared",
                              "what did we discuss", "what did i say", "earlier"};
constexpr std::string_view OPERATIONAL_TRIGGERS[]{"history", "what happened", "show"};
constexpr std::string_view OPERATIONAL_TOPICS[]{"image", "tool", "bridge", "work order", "failure"};
constexpr std::string_view DESIGN_WORDS[]{"design", "ui",     "ux",     "visual",    "theme",  "palette",
                             "color",  "colors", "wallpaper", "mockup", "layout", "polish"};
constexpr std::string_view PROJECT_WORDS[]{"project", "task",   "bug",      "build",   "docs",
                              "source",  "branch", "worktree", "release", "preview"};
constexpr std::string_view WORKFLOW_WORDS[]{"workflow", "handoff", "build", "agent prompt", "code block", "copyable",
                               "task",     "project", "proof", "commit",       "agent",      "agents",
                               "routing",  "codex",   "dizido", "ruvek"};
constexpr std::string_view AGENT_WORDS[]{"agent", "agents", "routing", "codex", "dizido", "ruvek",
                            "pakri", "velmarr", "vesko", "tollard", "specialist"};
constexpr std::string_view FAMILY_WORDS[]{"dad",     "father",   "mom",     "mother",  "parent", "family",
                             "wife",    "husband",  "partner", "son",     "daughter", "brother",
                             "sister",  "grandpa",  "grandma", "grandfather", "grandmother"};
constexpr std::string_view CONTACT_WORDS[]{"friend", "contact", "email", "e-mail", "phone", "name"};
constexpr std::string_view SOURCE_WORDS[]{"source",    "file",      "path",      "directory", "folder", "repo",
                             "repository", "workspace", "worktree", "canonical", "ip",     "server",
                             "host",      "website",   "site",      "domain",    "url"};
constexpr std::string_view HOBBY_WORDS[]{"program", "tool",       "hobby",   "hobbies",  "workflow",
                            "preference", "prefer", "opinion", "framework"};
constexpr std::string_view RULE_WORDS[]{"prefer", "always",  "never",  "when ",    "should",  "must",
                           "keep ",  "use ",    "do not", "don't",    "please ", "only "};

// A fact's key and value words shorter than this say nothing about a turn;
// "pet" and "name" of `pet_name` are long enough.
constexpr std::size_t MIN_KEYWORD_CHARS = 3;
// Short words too common to tie a fact to a turn ("what is the name of ...").
constexpr std::string_view KEYWORD_STOP_WORDS[]{
    "the",  "and",  "for",  "are",  "was",  "you",  "your", "who",  "why",  "how",  "can",  "did",  "does",
    "has",  "had",  "have", "not",  "but",  "any",  "all",  "our",  "out",  "its",  "his",  "her",  "him",
    "she",  "they", "them", "then", "than", "what", "when", "with", "that", "this", "from", "were", "will",
    "just", "been", "into", "also", "some", "more", "very", "like", "here", "each", "only", "over", "tell",
    "know", "want", "get",  "got",  "let",  "may",  "now",  "one",  "see",  "say",  "too",  "yes", "use"};

bool keyword_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == ':';
}

bool word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// `word` occurs in `haystack` with no letter or digit on either side, or
// followed only by "s" or "es".
bool has_word(std::string_view haystack, std::string_view word) {
    const auto ends_at = [&](std::size_t i) { return i >= haystack.size() || !word_char(haystack[i]); };
    for (std::size_t at = haystack.find(word); at != std::string_view::npos; at = haystack.find(word, at + 1)) {
        if (at > 0 && word_char(haystack[at - 1])) continue;
        const std::size_t end = at + word.size();
        const std::string_view rest = haystack.substr(end);
        if (ends_at(end) || (rest.starts_with("s") && ends_at(end + 1)) || (rest.starts_with("es") && ends_at(end + 2)))
            return true;
    }
    return false;
}

bool contains_any(std::string_view text, Words words) {
    return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool is_one_of(std::string_view key, Words words) {
    return std::ranges::any_of(words, [&](std::string_view w) { return key == w; });
}

bool durable_style_key(std::string_view key) {
    return durable_base_key(key) || key.ends_with("_preference") || key.find("_decision_") != std::string_view::npos ||
           key.ends_with("_decision") || key.find("durable_note") != std::string_view::npos;
}

std::string confidence_label(double confidence) {
    if (confidence >= 0.8) return "high";
    if (confidence >= 0.5) return "medium";
    return "low";
}

double key_relevance(const ContextCardRequest& request, const Fact& fact, std::string_view turn) {
    const std::string_view key = fact.key;
    const auto word_of = [&](std::string_view text) { return keyword_match(text, turn); };
    if (key == "preferred_name") return 0.96;
    if (key == "communication_style") return 0.88;
    if (key == "safety_preference" || key == "privacy_preference") return 0.86;
    if (key == "design_preference") return contains_any(turn, DESIGN_WORDS) ? 0.78 : 0.0;
    if (key == "workflow_preference") return contains_any(turn, WORKFLOW_WORDS) ? 0.76 : 0.0;
    if (key == "agent_routing_preference") return contains_any(turn, AGENT_WORDS) ? 0.76 : 0.0;
    if (key == "project_preference") {
        const bool has_project = request.project_id && !request.project_id->empty();
        return has_project && contains_any(turn, PROJECT_WORDS) ? 0.74 : 0.0;
    }
    if (starts_with_any(key, {"family_", "travel_"})) {
        return contains_any(turn, FAMILY_WORDS) || word_of(key) || word_of(fact.value) ? 0.84 : 0.0;
    }
    if (key.starts_with("contact_")) return contains_any(turn, CONTACT_WORDS) || word_of(key) ? 0.80 : 0.0;
    if (starts_with_any(key, {"source_path_", "network_location_", "website_"})) {
        return contains_any(turn, SOURCE_WORDS) || word_of(key) ? 0.82 : 0.0;
    }
    if (starts_with_any(key, {"preferred_program_", "hobby_", "agentic_framework_"})) {
        return contains_any(turn, HOBBY_WORDS) || word_of(key) ? 0.76 : 0.0;
    }
    return word_of(key) || word_of(fact.value) ? 0.60 : 0.0;
}

double provider_relevance(const ContextCardRequest& request, const Fact& fact) {
    if (!request.provider_rerank || request.provider_rerank->selections.empty()) return 0.0;
    for (const auto& selection : request.provider_rerank->selections) {
        if (selection.candidate_id == fact.memory_id) {
            return std::clamp(0.28 * selection.score + 0.56, 0.0, 0.86);
        }
    }
    return 0.0;
}

std::string identity_reason(const Fact& fact) {
    return fact.reason.empty() ? std::string("stable_identity_profile_fact") : fact.reason;
}

// The card's order: forced first, then the higher score, then the key in
// byte order. A score that does not compare (NaN) sorts as the lowest, so the
// order is a strict weak one and any sort may use it.
struct CardOrderKey {
    bool forced;
    double score;
};

double comparable_score(double score) { return std::isnan(score) ? -std::numeric_limits<double>::infinity() : score; }

}  // namespace

bool keyword_match(std::string_view text, std::string_view haystack) {
    const std::string safe = unicode::ascii_lower(safe_memory_text(text, 120));
    std::size_t tried = 0;
    std::size_t pos = 0;
    while (pos < safe.size() && tried < 8) {
        while (pos < safe.size() && !keyword_char(safe[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < safe.size() && keyword_char(safe[pos])) ++pos;
        const std::string_view token(safe.data() + start, pos - start);
        if (token.size() < MIN_KEYWORD_CHARS || is_one_of(token, KEYWORD_STOP_WORDS)) continue;
        ++tried;
        // A word of five or more characters still matches inside a longer one
        // ("garden" in "gardening"); a shorter one only as a word of its own,
        // or its plural, so "pet" does not match "competition".
        if (token.size() >= 5 ? haystack.find(token) != std::string_view::npos : has_word(haystack, token))
            return true;
    }
    return false;
}

bool agent_match(std::string_view a, std::string_view b) {
    const auto reduce = [](std::string_view text) {
        std::string out;
        for (const char c : text) {
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
            if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
        }
        return out;
    };
    return reduce(a) == reduce(b);
}

bool durable_base_key(std::string_view key) { return is_one_of(key, DURABLE_EXACT) || starts_with_any(key, DURABLE_PREFIXES); }

bool profile_fact_context_eligible(std::string_view key, std::string_view value) {
    if (key != "workflow_preference") return true;
    return contains_any(unicode::ascii_lower(normalize_memory_text(value)), RULE_WORDS);
}

FactData fact_data_of(const json::Value& data) {
    return FactData{.key = string_member(data, "key"),
                    .value = string_member(data, "value"),
                    .source_agent = string_member(data, "sourceAgent"),
                    .provenance = string_member(data, "provenance"),
                    .confidence = string_member(data, "confidence"),
                    .reason = string_member(data, "reason"),
                    .scope = string_member(data, "scope"),
                    .source_kind = string_member(data, "sourceKind")};
}

bool fact_needs_provenance(const FactData& data) { return !data.source_agent || !data.provenance; }

Fact fact_from_fields(FactFields fields, const std::optional<std::vector<double>>& turn_vector,
                      const StoredVectors& stored_vectors) {
    Fact fact;
    FactData& data = fields.data;
    if (data.key) {
        fact.key = safe_memory_key(*data.key);
    } else if (fields.memory_id.starts_with("profile_fact:")) {
        fact.key = safe_memory_key(std::string_view(fields.memory_id).substr(13));
    }
    fact.value = data.value ? std::move(*data.value) : std::move(fields.markdown);
    if (turn_vector) {
        if (const auto it = stored_vectors.find(fields.memory_id); it != stored_vectors.end()) {
            fact.vector_candidate_id = it->second.first;
            fact.similarity = cosine_similarity(*turn_vector, it->second.second);
        }
    }
    fact.source_agent = data.source_agent ? std::move(*data.source_agent) : fields.origin_agent_id.value_or("unknown");
    fact.stated_in_memory = data.source_kind == STATED_IN_MEMORY_SOURCE_KIND;
    fact.provenance = data.provenance ? std::move(*data.provenance) : std::move(fields.source_kind);
    fact.confidence = data.confidence ? std::move(*data.confidence) : confidence_label(fields.confidence);
    fact.reason = data.reason ? std::move(*data.reason) : std::string();
    fact.scope = data.scope ? std::move(*data.scope) : std::string("user_global");
    fact.project_id = std::move(fields.project_id).value_or("");
    fact.thread_id = std::move(fields.thread_id).value_or("");
    fact.memory_id = std::move(fields.memory_id);
    fact.updated_at = std::move(fields.updated_at);
    return fact;
}

Fact fact_from_record(types::MemoryRecord record, const std::optional<std::vector<double>>& turn_vector,
                      const StoredVectors& stored_vectors) {
    return fact_from_fields(FactFields{.memory_id = std::move(record.memory_id),
                                       .markdown = std::move(record.markdown),
                                       .data = fact_data_of(record.data),
                                       .origin_agent_id = std::move(record.provenance.origin_agent_id),
                                       .source_kind = std::move(record.provenance.source_kind),
                                       .confidence = record.confidence,
                                       .project_id = std::move(record.project_id),
                                       .thread_id = std::move(record.thread_id),
                                       .updated_at = std::move(record.updated_at)},
                            turn_vector, stored_vectors);
}

std::optional<std::string> fact_safety_rejection(const ContextCardRequest& request, const Fact& fact,
                                                 const std::set<std::string>& suppressed) {
    if (suppressed.contains(fact.key)) return "suppressed";
    if (!profile_fact_context_eligible(fact.key, fact.value)) return "invalid_profile_fact";
    if (fact.key == "preferred_name" && fact.provenance != "user_stated") return "scope_excluded";
    if (fact.scope == "project_scoped") {
        if (request.project_id && !request.project_id->empty() && *request.project_id == fact.project_id) {
            return std::nullopt;
        }
        return "scope_excluded";
    }
    if (fact.scope == "conversation_scoped") {
        if (fact.thread_id == request.conversation_id || keyword_match(fact.value, request.query)) return std::nullopt;
        return "scope_excluded";
    }
    // A fact kept for one agent (an outside agent's relayed preference)
    // reaches only that agent's cards.
    if (fact.scope == "agent_scoped" && !agent_match(fact.source_agent, request.agent_id)) return "scope_excluded";
    return std::nullopt;
}

Turn prepare_turn(const ContextCardRequest& request) {
    Turn turn;
    turn.text = unicode::ascii_lower(normalize_memory_text(request.query));
    turn.operational = operational_subject_pattern().test(turn.text) ||
                       (contains_any(turn.text, OPERATIONAL_TRIGGERS) && contains_any(turn.text, OPERATIONAL_TOPICS));
    turn.history_question = contains_any(turn.text, HISTORY_WORDS);
    return turn;
}

NodeCandidateDecision decide_fact(const ContextCardRequest& request, const Fact& fact,
                                  const std::set<std::string>& suppressed,
                                  const std::optional<ResetBoundary>& boundary, TimePoint now) {
    return decide_fact(request, prepare_turn(request), fact, suppressed, boundary, now);
}

NodeCandidateDecision decide_fact(const ContextCardRequest& request, const Turn& prepared, const Fact& fact,
                                  const std::set<std::string>& suppressed,
                                  const std::optional<ResetBoundary>& boundary, TimePoint now) {
    const std::string& turn = prepared.text;

    bool clean = true;
    if (!durable_base_key(fact.key)) {
        clean = !(starts_with_any(fact.key, OPERATIONAL_PREFIXES) || operational_noise_pattern().test(fact.key) ||
                  operational_noise_pattern().test(fact.value));
    }
    const bool operational_turn = prepared.operational;
    const bool durable_style = durable_style_key(fact.key);
    const bool history_question = prepared.history_question;

    const double k = key_relevance(request, fact, turn);
    const double v = fact.similarity >= VECTOR_THRESHOLD ? std::min(0.42 * fact.similarity + 0.52, 0.88) : 0.0;
    const double p = provider_relevance(request, fact);
    const double r = std::max({k, v, p});
    const double x = std::max(k, v);

    const double c = fact.confidence == "high" ? 0.04 : (fact.confidence == "low" ? -0.10 : 0.0);
    double a = 0.0;
    if (const auto updated = parse_rfc3339(fact.updated_at)) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *updated).count();
        a = static_cast<double>(std::max<std::int64_t>(seconds, 0)) / 86400.0 * 0.015;
    }
    const double m = (fact.source_agent == "unknown" || agent_match(fact.source_agent, request.agent_id)) ? 0.0 : 0.07;
    const double b = durable_style && clean && r > 0.0 ? 0.04 : 0.0;
    const double o = operational_turn && !clean ? 0.05 : 0.0;
    // In exactly this order: the threshold test sees the IEEE result (a
    // keyword fact ten days old scores 0.44999999999999996).
    const double score = std::clamp(r + c + b - o - std::min(a, 0.25) - m, 0.0, 1.0);

    const bool inside_window = !boundary || fact.updated_at >= boundary->second || durable_base_key(fact.key);

    NodeCandidateDecision decision{.candidate_id = fact.memory_id,
                                   .key = fact.key,
                                   .reason = {},
                                   .rejection_reason = {},
                                   .score = score,
                                   .similarity = fact.similarity,
                                   .selected = false};
    std::optional<std::string> rejection = fact_safety_rejection(request, fact, suppressed);
    if (!rejection && !inside_window && !history_question) rejection = "rejected_reset_suppressed";
    if (!rejection && !clean && !operational_turn) rejection = "operational_noise_excluded";
    if (!rejection && !(r > 0.0)) rejection = "no_current_turn_relevance";
    if (!rejection && score < SELECTION_THRESHOLD) rejection = "below_relevance_threshold";
    if (rejection) {
        decision.reason = *rejection;
        decision.rejection_reason = *rejection;
        return decision;
    }
    decision.selected = true;
    if (p >= x && p > 0.0) {
        decision.reason = "selected_provider_compute";
    } else if (fact.similarity >= VECTOR_THRESHOLD) {
        decision.reason = "selected_vector_similarity";
    } else if (fact.key == "communication_style") {
        decision.reason = "stable_communication_preference";
    } else if (fact.key == "preferred_name") {
        decision.reason = identity_reason(fact);
    } else if (durable_style && clean) {
        decision.reason = "semantic_profile_priority";
    } else {
        decision.reason = "current_turn_keyword_relevance";
    }
    return decision;
}

std::vector<NodeCandidateDecision> select_fact_decisions(const ContextCardRequest& request,
                                                         const std::vector<Fact>& facts,
                                                         std::vector<NodeCandidateDecision>& decisions,
                                                         const std::set<std::string>& suppressed,
                                                         bool identity_question) {
    std::set<std::string> forced;
    if (identity_question) {
        for (const auto& fact : facts) {
            if (fact.key == "preferred_name" && !fact_safety_rejection(request, fact, suppressed)) {
                forced.insert(fact.memory_id);
            }
        }
    }
    for (const auto& fact : facts) {
        if (!forced.contains(fact.memory_id)) continue;
        for (auto& decision : decisions) {
            if (decision.candidate_id != fact.memory_id) continue;
            decision.selected = true;
            decision.reason = identity_reason(fact);
            decision.rejection_reason.clear();
            break;
        }
    }

    // Only selected decisions are sorted, but on a large account that can be
    // every fact: one O(n log n) stable sort of their positions over
    // precomputed keys, and only the decisions the card keeps are copied.
    struct Keyed {
        CardOrderKey key;
        std::size_t index;
    };
    std::vector<Keyed> keyed;
    for (std::size_t i = 0; i < decisions.size(); ++i) {
        const auto& decision = decisions[i];
        if (!decision.selected) continue;
        const bool is_forced = !forced.empty() && forced.contains(decision.candidate_id);
        keyed.push_back({CardOrderKey{is_forced, comparable_score(decision.score)}, i});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.key.forced != b.key.forced) return a.key.forced;
        if (a.key.score != b.key.score) return a.key.score > b.key.score;
        return decisions[a.index].key < decisions[b.index].key;
    });
    // Repeats of one candidate next to each other count once.
    std::vector<std::size_t> unique;
    unique.reserve(keyed.size());
    for (const auto& entry : keyed) {
        if (!unique.empty() && decisions[unique.back()].candidate_id == decisions[entry.index].candidate_id) continue;
        unique.push_back(entry.index);
    }
    const std::size_t cap = std::clamp<std::size_t>(request.max_facts, 1, MAX_CARD_FACTS);
    std::vector<NodeCandidateDecision> ordered;
    ordered.reserve(std::min(cap, unique.size()));
    for (std::size_t i = 0; i < unique.size() && i < cap; ++i) ordered.push_back(decisions[unique[i]]);
    if (unique.size() > cap) {
        std::unordered_set<std::string_view> overflow;
        overflow.reserve(unique.size() - cap);
        for (std::size_t i = cap; i < unique.size(); ++i) overflow.insert(decisions[unique[i]].candidate_id);
        for (auto& decision : decisions) {
            if (!overflow.contains(decision.candidate_id)) continue;
            decision.selected = false;
            decision.reason = "selection_limit";
            decision.rejection_reason = "selection_limit";
        }
    }
    return ordered;
}

}  // namespace talix::memory::node
