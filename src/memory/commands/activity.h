// The memory activity view: every standard record of the signed-in account
// with the recent accepted history, and the owner's corrections made from
// it (an inline edit of a profile fact, a delete, an undo to an earlier
// revision). Each change is a correction of the record's current event,
// written through the facade's record write inside one activity
// transaction. Any thread; the commands run on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/commands/session.h"
#include "memory/commands/state.h"
#include "memory/ledger/store.h"
#include "memory/types/record.h"
#include "memory/types/writes.h"

namespace talix::memory::commands {

inline constexpr std::string_view ACTIVITY_ACCOUNT_CHANGED =
    "memory activity account does not match the active authenticated session; refresh and retry";
inline constexpr std::string_view ACTIVITY_OUT_OF_DATE = "memory activity is out of date; refresh and retry the change";
inline constexpr std::string_view ACTIVITY_STANDARD_ONLY = "only standard memory records can be changed from activity";
inline constexpr std::string_view EDIT_OF_DELETED = "deleted memory cannot be edited; undo an earlier revision instead";
inline constexpr std::string_view EDIT_OF_INACTIVE = "only active memories support inline editing";
inline constexpr std::string_view EDIT_OF_NON_FACT = "only profile_fact memories support inline editing";
inline constexpr std::string_view EDIT_VALUE_EMPTY = "memory edit requires a non-empty value";
inline constexpr std::string_view UNDO_WITHOUT_EVENT = "memory undo requires the historical eventId";
inline constexpr std::string_view UNDO_TARGET_UNKNOWN =
    "memory undo target is not an accepted historical revision of this record";
inline constexpr std::uint64_t ACTIVITY_HISTORY_LENGTH = 100;
inline constexpr std::size_t MAX_EDIT_VALUE_CHARS = 240;
inline constexpr std::size_t EDIT_TITLE_CHARS = 160;

enum class MemoryActivityAction { edit, delete_, undo };
const dispatcher::EnumTable& enum_table(const MemoryActivityAction*);

// One change as the view asks it. Read strictly: unknown and repeated keys
// are refused.
struct MemoryActivityMutation {
    std::string account_ref;
    std::string memory_id;
    std::int64_t expected_revision = 0;
    MemoryActivityAction action = MemoryActivityAction::edit;
    std::optional<std::string> value;
    std::optional<std::string> event_id;

    friend bool operator==(const MemoryActivityMutation&, const MemoryActivityMutation&) = default;
};
const dispatcher::RecordTable& record_table(const MemoryActivityMutation*);

struct MemoryActivitySnapshot {
    std::string account_ref;
    std::vector<types::MemoryRecord> records;  // standard, tombstoned included, newest first
    std::vector<types::MemoryRecord> history;  // earlier accepted standard revisions, at most 100
};
const dispatcher::RecordTable& record_table(const MemoryActivitySnapshot*);

void to_json(json::Ordered& out, const MemoryActivitySnapshot& snapshot);
void from_json(const json::Value& value, MemoryActivityMutation& mutation);

// "memory edit value must be at most <n> characters".
[[nodiscard]] std::string edit_value_too_long(std::size_t max_chars);

[[nodiscard]] Result<MemoryActivitySnapshot> memory_activity_snapshot_for_session(MemoryCommandSession& session);

// The correction of `record`'s current event that leaves everything as it is.
[[nodiscard]] types::MemoryRecordMutation activity_base_mutation(const types::MemoryRecord& record);

// Checks an inline edit of a profile fact and sets its value, title and
// markdown on `mutation`.
[[nodiscard]] Result<void> apply_activity_edit(const types::MemoryRecord& record,
                                               types::MemoryRecordMutation& mutation,
                                               const std::optional<std::string>& value);

// Runs `body()` in the ledger's transaction frame on the store's connection:
// BEGIN IMMEDIATE at top level, the nested savepoint inside an open
// transaction. Ledger writes the body makes open their own frame, which
// then nests as a savepoint, so the body's steps commit or roll back as one.
template <class F>
auto with_activity_transaction(ledger::MemoryStore& store, F&& body) -> std::invoke_result_t<F&> {
    return store.with_immediate_transaction([&](storage::Connection&) { return body(); });
}

[[nodiscard]] Result<MemoryActivitySnapshot> read_memory_activity(MemoryCommandState& state);
[[nodiscard]] Result<MemoryActivitySnapshot> mutate_memory_activity(MemoryCommandState& state,
                                                                   const MemoryActivityMutation& mutation);

}  // namespace talix::memory::commands
