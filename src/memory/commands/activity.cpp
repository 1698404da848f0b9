#include "memory/commands/activity.h"

#include <memory>
#include <utility>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "memory/asset_import/asset_import.h"
#include "memory/commands/records.h"
#include "memory/ledger/reads.h"
#include "memory/node/text_safety.h"

namespace talix::memory::commands {
namespace {

using types::MemoryFieldClassification;
using types::MemoryRecord;
using types::MemoryRecordMutation;

bool is_profile_fact(const json::Value& data) {
    if (!data.is_object()) return false;
    const auto type = data.find("type");
    return type != data.end() && type->is_string() && type->get_ref<const std::string&>() == "profile_fact";
}

// "preferred_name" -> "Preferred name".
std::string edit_label(const json::Value& data) {
    std::string label;
    if (data.is_object()) {
        const auto key = data.find("key");
        if (key != data.end() && key->is_string()) label = key->get<std::string>();
    }
    for (char& c : label) {
        if (c == '-' || c == '_') c = ' ';
    }
    if (!label.empty() && label.front() >= 'a' && label.front() <= 'z') label.front() = static_cast<char>(label.front() - 'a' + 'A');
    return label;
}

Result<void> apply_activity_undo(MemoryCommandSession& session, const MemoryRecord& current,
                                 MemoryRecordMutation& mutation, const std::optional<std::string>& event_id) {
    const std::string wanted = event_id ? std::string(unicode::trim_whitespace(*event_id)) : std::string();
    if (wanted.empty()) return fail(std::string(UNDO_WITHOUT_EVENT));
    auto target = TRY(session.store.accepted_standard_revision(current.memory_id, wanted));
    if (!target) return fail(std::string(UNDO_TARGET_UNKNOWN));
    mutation.title = std::move(target->title);
    mutation.markdown = std::move(target->markdown);
    mutation.data = std::move(target->data);
    mutation.tags = std::move(target->tags);
    mutation.links = std::move(target->links);
    mutation.project_id = std::move(target->project_id);
    mutation.thread_id = std::move(target->thread_id);
    mutation.fresh_until = std::move(target->fresh_until);
    mutation.confidence = target->confidence;
    mutation.tombstone = target->tombstone;
    mutation.assertion_state = target->assertion_state;
    return {};
}

}  // namespace

const dispatcher::EnumTable& enum_table(const MemoryActivityAction*) {
    static constexpr std::string_view TEXTS[] = {"edit", "delete", "undo"};
    static constexpr dispatcher::EnumTable TABLE{"MemoryActivityAction", TEXTS};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const MemoryActivityMutation*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using M = MemoryActivityMutation;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&M::account_ref>("accountRef", Presence::required),
        field<&M::memory_id>("memoryId", Presence::required),
        field<&M::expected_revision>("expectedRevision", Presence::required),
        field<&M::action>("action", Presence::required),
        field<&M::value>("value", Presence::optional),
        field<&M::event_id>("eventId", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryActivityMutation", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const MemoryActivitySnapshot*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using S = MemoryActivitySnapshot;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&S::account_ref>("accountRef", Presence::required),
        field<&S::records>("records", Presence::required),
        field<&S::history>("history", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryActivitySnapshot", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void to_json(json::Ordered& out, const MemoryActivitySnapshot& snapshot) { out = dispatcher::to_ordered(snapshot); }

void from_json(const json::Value& value, MemoryActivityMutation& mutation) {
    mutation = dispatcher::read_or_throw<MemoryActivityMutation>(value);
}

std::string edit_value_too_long(std::size_t max_chars) {
    return "memory edit value must be at most " + std::to_string(max_chars) + " characters";
}

Result<MemoryActivitySnapshot> memory_activity_snapshot_for_session(MemoryCommandSession& session) {
    auto records = TRY(ledger::list(session.store.connection(), true));
    std::erase_if(records, [](const MemoryRecord& record) {
        return record.field_classification != MemoryFieldClassification::standard;
    });
    auto history = TRY(session.store.accepted_standard_history(ACTIVITY_HISTORY_LENGTH));
    return MemoryActivitySnapshot{
        .account_ref = session.account_ref, .records = std::move(records), .history = std::move(history)};
}

MemoryRecordMutation activity_base_mutation(const MemoryRecord& record) {
    return MemoryRecordMutation{
        .memory_id = record.memory_id,
        .kind = record.kind,
        .title = record.title,
        .markdown = record.markdown,
        .data = record.data,
        .field_classification = record.field_classification,
        .tags = record.tags,
        .links = record.links,
        .project_id = record.project_id,
        .thread_id = record.thread_id,
        .confidence = record.confidence,
        .fresh_until = record.fresh_until,
        .assertion_state = record.assertion_state,
        .correction_of = record.event_id,
        .tombstone = record.tombstone,
        .expected_revision = record.revision,
    };
}

Result<void> apply_activity_edit(const MemoryRecord& record, MemoryRecordMutation& mutation,
                                 const std::optional<std::string>& value) {
    if (record.tombstone) return fail(std::string(EDIT_OF_DELETED));
    if (record.assertion_state != types::MemoryAssertionState::active) return fail(std::string(EDIT_OF_INACTIVE));
    if (!is_profile_fact(record.data)) return fail(std::string(EDIT_OF_NON_FACT));
    const std::string trimmed = value ? std::string(unicode::trim_whitespace(*value)) : std::string();
    if (trimmed.empty()) return fail(std::string(EDIT_VALUE_EMPTY));
    if (unicode::scalar_count(trimmed) > MAX_EDIT_VALUE_CHARS) return fail(edit_value_too_long(MAX_EDIT_VALUE_CHARS));

    if (!mutation.data.is_object()) mutation.data = json::Value::object();
    mutation.data["value"] = trimmed;
    mutation.title = node::safe_memory_text(edit_label(mutation.data) + ": " + trimmed, EDIT_TITLE_CHARS);
    mutation.markdown = trimmed;
    return {};
}

Result<MemoryActivitySnapshot> read_memory_activity(MemoryCommandState& state) {
    return state.with_active_session(
        [](MemoryCommandSession& session) { return memory_activity_snapshot_for_session(session); });
}

Result<MemoryActivitySnapshot> mutate_memory_activity(MemoryCommandState& state,
                                                      const MemoryActivityMutation& request) {
    const std::string clock = now();
    // Opened before any lock: opening a database may wait on its file lock.
    auto artifacts = TRY(state.artifact_store());
    const std::string memory_id(unicode::trim_whitespace(request.memory_id));

    return state.with_active_session([&](MemoryCommandSession& session) -> Result<MemoryActivitySnapshot> {
        std::optional<MemoryRecord> asset;
        if (request.action == MemoryActivityAction::delete_) {
            auto stored = TRY(ledger::read_raw(session.store.connection(), memory_id));
            if (stored) {
                auto shown = ledger::record_for_owner_surface(std::move(*stored));
                if (shown.kind == types::MemoryKind::asset) asset = std::move(shown);
            }
        }
        if (request.account_ref != session.account_ref) return fail(std::string(ACTIVITY_ACCOUNT_CHANGED));
        auto current = TRY(ledger::read(session.store.connection(), memory_id));
        if (!current) return fail(std::string(ACTIVITY_OUT_OF_DATE));
        if (current->field_classification != MemoryFieldClassification::standard)
            return fail(std::string(ACTIVITY_STANDARD_ONLY));
        if (request.expected_revision != current->revision) return fail(std::string(ACTIVITY_OUT_OF_DATE));

        MemoryRecordMutation mutation = activity_base_mutation(*current);
        switch (request.action) {
            case MemoryActivityAction::edit:
                TRY(apply_activity_edit(*current, mutation, request.value));
                break;
            case MemoryActivityAction::delete_:
                mutation.tombstone = true;
                break;
            case MemoryActivityAction::undo:
                TRY(apply_activity_undo(session, *current, mutation, request.event_id));
                break;
        }

        TRY(with_activity_transaction(session.store, [&]() -> Result<void> {
            const auto outcome = TRY(write_record_for_session(session, mutation, clock));
            if (!outcome.applied) return fail(std::string(ACTIVITY_OUT_OF_DATE));
            return session.store.materialize_imported_profile_fact(outcome.record);
        }));
        TALIX_FAILPOINT("memory_activity.committed");

        auto snapshot = TRY(memory_activity_snapshot_for_session(session));
        if (asset && artifacts) {
            TRY(asset_import::tombstone_asset_artifacts(*artifacts, session.account_ref, *asset, clock));
        }
        return snapshot;
    });
}

}  // namespace talix::memory::commands
