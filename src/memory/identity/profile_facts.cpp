#include "memory/identity/profile_facts.h"

#include <algorithm>
#include <utility>

#include "base/unicode.h"
#include "memory/commands/records.h"
#include "memory/commands/session.h"
#include "memory/identity/fact_graph.h"
#include "memory/node/text_safety.h"
#include "memory/node_index/graph.h"

namespace talix::memory::documents {

const dispatcher::RecordTable& record_table(const UserProfileFactMutation*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&UserProfileFactMutation::key>("key", Presence::required),
        field<&UserProfileFactMutation::value>("value", Presence::required),
        field<&UserProfileFactMutation::expected_revision>("expectedRevision", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"UserProfileFactMutation", FIELDS,
                                                   dispatcher::UnknownKeys::refuse};
    return TABLE;
}

Result<std::string> safe_profile_fact_key(std::string_view raw) {
    std::string key(unicode::trim_whitespace(raw));
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == ' ' || c == '-') c = '_';
    }
    const bool well_formed = !key.empty() && key.size() <= MAX_FACT_KEY_BYTES &&
                             std::all_of(key.begin(), key.end(), [](char c) {
                                 return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                             });
    if (!well_formed) return fail(std::string(BAD_FACT_KEY));
    return key;
}

std::string profile_fact_label(std::string_view key) {
    std::string label(key);
    for (char& c : label) {
        if (c == '_' || c == '-') c = ' ';
    }
    if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
    return label;
}

std::string profile_fact_title(std::string_view key, std::string_view value) {
    std::string title = profile_fact_label(key) + ": " + std::string(value);
    if (title.size() <= MAX_FACT_TITLE_BYTES) return title;
    std::size_t end = MAX_FACT_TITLE_BYTES;
    // Back to the start of the character that straddles the limit.
    while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
    title.resize(end);
    return title + std::string(node::ELLIPSIS);
}

types::MemoryRecordMutation user_profile_fact_record_mutation(std::string_view key, std::string_view value,
                                                              std::int64_t expected_revision, double confidence) {
    json::Value data = json::Value::object();
    data["key"] = std::string(key);
    data["provenance"] = "user_stated";
    data["rawTranscriptExcluded"] = true;
    data["sourceAgent"] = "ruvek";
    data["sourceKind"] = "talix_desktop_operator";
    data["type"] = "profile_fact";
    data["value"] = std::string(value);
    types::MemoryRecordMutation mutation;
    mutation.memory_id = std::string(PROFILE_FACT_ID_PREFIX) + std::string(key);
    mutation.kind = types::MemoryKind::fact;
    mutation.title = profile_fact_title(key, value);
    mutation.markdown = std::string(value);
    mutation.data = std::move(data);
    mutation.field_classification = types::MemoryFieldClassification::standard;
    mutation.tags = {"talix-node", "profile-fact"};
    mutation.confidence = confidence;
    mutation.assertion_state = types::MemoryAssertionState::active;
    mutation.tombstone = false;
    mutation.expected_revision = expected_revision;
    return mutation;
}

Result<std::set<std::string>> suppressed_profile_fact_keys(commands::MemoryCommandState& state) {
    return state.with_active_session(
        [](commands::MemoryCommandSession& session) { return session.store.suppressed_profile_fact_keys(); });
}

Result<void> materialize_profile_fact_record(commands::MemoryCommandState& state, const types::MemoryRecord& record) {
    return state.with_active_session(
        [&](commands::MemoryCommandSession& session) { return file_profile_fact_in_graph(session.store, record); });
}

Result<UserDocument> write_user_profile_fact(commands::MemoryCommandState& state,
                                             const UserProfileFactMutation& mutation) {
    const std::string key = TRY(safe_profile_fact_key(mutation.key));
    const std::string value = node::safe_memory_text(mutation.value, MAX_FACT_VALUE_CHARS);
    if (value.empty()) return fail(std::string(FACT_VALUE_REQUIRED));
    const auto outcome = TRY(commands::write_memory_record(
        state, user_profile_fact_record_mutation(key, value, mutation.expected_revision, 1.0)));
    if (!outcome.applied) return fail(std::string(FACT_OUT_OF_DATE));
    TRY(materialize_profile_fact_record(state, outcome.record));
    return read_user_document(state);
}

Result<void> tombstone_active_facts_with_prefix_except(commands::MemoryCommandState& state,
                                                       const std::vector<types::MemoryRecord>& records,
                                                       std::string_view prefix, const std::vector<std::string>& keep) {
    for (const types::MemoryRecord& record : records) {
        if (record.tombstone || !record.memory_id.starts_with(prefix)) continue;
        if (std::find(keep.begin(), keep.end(), record.memory_id) != keep.end()) continue;
        std::string_view key = record.memory_id;
        if (key.starts_with(PROFILE_FACT_ID_PREFIX)) key.remove_prefix(PROFILE_FACT_ID_PREFIX.size());
        auto mutation = user_profile_fact_record_mutation(key, record.markdown, record.revision, record.confidence);
        mutation.tombstone = true;
        TRY(commands::write_memory_record(state, mutation));
    }
    return {};
}

Result<node::NodeGraphSnapshot> govern_profile_fact(commands::MemoryCommandState& state,
                                                    const node::NodeFactGovernanceRequest& request, bool suppress) {
    const std::string clock = commands::now();
    return state.with_active_session([&](commands::MemoryCommandSession& session) -> Result<node::NodeGraphSnapshot> {
        TRY(session.store.suppress_profile_fact(request.key, suppress, request.reason, session.owner.principal_id,
                                                request.agent_id.value_or(std::string(types::CANONICAL_AGENT_ID)),
                                                request.conversation_id, clock));
        return node_index::node_graph_snapshot(session.store);
    });
}

}  // namespace talix::memory::documents
