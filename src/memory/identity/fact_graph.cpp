#include "memory/identity/fact_graph.h"

#include <vector>

#include "base/unicode.h"
#include "memory/node/capture.h"
#include "memory/node/patterns.h"
#include "memory/node/text_safety.h"

namespace talix::memory::documents {
namespace {

std::optional<std::string> data_text(const json::Value& data, const char* member) {
    if (!data.is_object()) return std::nullopt;
    auto found = data.find(member);
    if (found == data.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

struct Scalar {
    char32_t c;
    std::size_t offset;
    std::size_t length;
};

std::vector<Scalar> scalars_of(std::string_view text) {
    std::vector<Scalar> out;
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t offset, std::size_t length) {
        out.push_back({c, offset, length});
    });
    return out;
}

// The line pass: at most two line feeds in a row, no spaces or tabs at the
// start of a line.
std::string tidy_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    int line_feeds = 0;
    for (const char c : text) {
        if (c == '\n') {
            ++line_feeds;
            if (line_feeds <= 2) out += c;
            continue;
        }
        line_feeds = 0;
        if (c == ' ' || c == '\t') {
            const std::size_t end = out.find_last_not_of(" \t");
            if (end == std::string::npos || out[end] == '\n') continue;
        }
        out += c;
    }
    return out;
}

std::string closed(std::string_view kept) {
    return std::string(unicode::trim_end(kept)) + std::string(node::ELLIPSIS);
}

}  // namespace

Result<std::optional<std::string>> stable_profile_fact_key(std::string_view memory_id) {
    if (memory_id.size() < PROFILE_FACT_ID_PREFIX.size() || !memory_id.starts_with(PROFILE_FACT_ID_PREFIX))
        return std::optional<std::string>();
    const std::string_view rest = memory_id.substr(PROFILE_FACT_ID_PREFIX.size());
    std::string key = node::safe_memory_key(rest);
    if (key.empty() || key != rest) return fail(std::string(NON_CANONICAL_FACT_KEY));
    return std::optional<std::string>(std::move(key));
}

Result<void> file_profile_fact_in_graph(ledger::MemoryStore& store, const types::MemoryRecord& record) {
    const auto key = TRY(stable_profile_fact_key(record.memory_id));
    if (!key) return {};
    if (record.tombstone) {
        return store.connection().execute(
            "UPDATE memory_node_embeddings SET is_stale = 1, invalidated_at = ?2, updated_at = ?2"
            " WHERE source_node_id = ?1 AND is_stale = 0",
            record.memory_id, record.updated_at);
    }
    const std::string text = data_text(record.data, "value").value_or(record.markdown);
    const std::string agent = data_text(record.data, "sourceAgent")
                                  .value_or(record.provenance.origin_agent_id.value_or(
                                      std::string(types::CANONICAL_AGENT_ID)));
    std::optional<std::string> source_message = data_text(record.data, "sourceMessageId");
    if (!source_message && !record.provenance.evidence_refs.empty())
        source_message = record.provenance.evidence_refs.front();

    json::Value edge_payload = json::Value::object();
    edge_payload["importedFromDeviceId"] = record.origin_device_id;
    edge_payload["projectId"] = record.project_id ? json::Value(*record.project_id) : json::Value(nullptr);
    edge_payload["sourceMessageId"] = source_message ? json::Value(*source_message) : json::Value(nullptr);
    TRY(store.upsert_node_edge(AGENT_RECORDED_PROFILE_FACT_EDGE, "agent:" + node::safe_memory_key(agent),
                               record.memory_id, std::move(edge_payload), record.updated_at));
    TRY(store.upsert_node_embedding(record.memory_id, record.event_id, *key, text, record.updated_at));

    json::Value event_payload = json::Value::object();
    event_payload["classification"] = "standard";
    event_payload["importedFromDeviceId"] = record.origin_device_id;
    event_payload["key"] = *key;
    event_payload["memoryId"] = record.memory_id;
    event_payload["sourceKind"] = record.provenance.source_kind;
    return store.append_node_event(node::PROFILE_FACT_UPDATED_EVENT, agent, record.thread_id, source_message,
                                   std::move(event_payload), "standard", record.event_id, record.updated_at);
}

OnboardingText onboarding_fact_text(std::string_view text, std::size_t max_chars) {
    std::string screened = node::redact_payload(text);
    screened = node::signed_url_pattern().replace_all(screened, "[REDACTED_URL]");
    screened = node::inline_whitespace_pattern().replace_all(unicode::trim_whitespace(screened), " ");
    const std::string tidy(unicode::trim_whitespace(tidy_lines(screened)));

    const std::vector<Scalar> chars = scalars_of(tidy);
    if (chars.size() <= max_chars) return {tidy, false};
    if (max_chars <= 1) return {tidy.substr(0, max_chars == 0 ? 0 : chars[0].length), true};

    const std::size_t prefix_count = max_chars - 1;
    const std::string_view prefix = std::string_view(tidy).substr(0, chars[prefix_count].offset);
    if (prefix_count >= 2) {
        const std::size_t pair = prefix.rfind("\n\n");
        if (pair != std::string_view::npos) {
            const std::string_view kept = unicode::trim_end(prefix.substr(0, pair));
            if (!kept.empty()) return {closed(kept), true};
        }
    }
    const std::size_t sentence_end = prefix.find_last_of(".!?");
    if (sentence_end != std::string_view::npos) return {closed(prefix.substr(0, sentence_end + 1)), true};
    for (std::size_t i = prefix_count; i-- > 1;) {
        if (unicode::is_white_space(chars[i].c)) return {closed(prefix.substr(0, chars[i].offset)), true};
    }
    return {std::string(prefix) + std::string(node::ELLIPSIS), true};
}

}  // namespace talix::memory::documents
