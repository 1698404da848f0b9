// The scheduler's tables in the shared workspace database and the schedule
// rows: the schema, loading and listing (title and prompt opened from their
// seal), the owner check, sealing, saving, tombstoning and enabling desktop
// schedules, the phone's metadata rows, the tray facts and the receipt
// writer. Plain functions on the caller's connection and thread; none begins
// or ends a transaction (callers hold one where a change has several
// writes). Seals go through the continuity field cipher over `keys`, which
// the caller owns (an OperationKeyCache per operation reads each key once).
// Database errors become this module's fixed sentences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "scheduler/types.h"

namespace talix::storage {
class Connection;
}
namespace talix::ondova::crypto {
class ContinuityKeyStore;
}
namespace talix::ondova::ledger {
struct ContinuityEventEnvelope;
}

namespace talix::scheduler::storage {

using Keys = ondova::crypto::ContinuityKeyStore;
using types::SchedulerFacts;
using types::StoredSchedule;

inline constexpr std::string_view NOT_FOUND = "Schedule was not found for the active account.";
inline constexpr std::string_view TIMING_REPAIR = "Schedule timing requires repair.";
inline constexpr std::string_view SEAL_DOMAIN = "scheduler.local";
inline constexpr std::string_view SEAL_FIELD = "payload";
inline constexpr std::string_view PROTECTED_TITLE = "[protected]";
inline constexpr std::string_view METADATA_REASON =
    "Synced schedule metadata has no executable capability, prompt, or conversation binding.";

// The sealed part of a schedule: {"prompt": text or null, "title": text}
// (also the two-element array form); other members are ignored.
struct SensitiveSchedulePayload {
    std::string title;
    std::optional<std::string> prompt;

    friend bool operator==(const SensitiveSchedulePayload&, const SensitiveSchedulePayload&) = default;
};
[[nodiscard]] Result<SensitiveSchedulePayload> read_sensitive_payload(const json::Value& value);
[[nodiscard]] json::Value write_sensitive_payload(const SensitiveSchedulePayload& payload);

// What a schedule event of another installation says, read from its
// payload data (title "Synced schedule" when it has none; no value is
// checked further).
struct ScheduleEventFields {
    std::string schedule_id;
    std::string title;
    std::string rrule;
    std::string time_zone;
    bool enabled = false;
    std::optional<std::string> next_run_at;
    bool tombstone = false;
};
[[nodiscard]] Result<std::string> read_schedule_event_id(const ondova::ledger::ContinuityEventEnvelope& envelope);
[[nodiscard]] Result<ScheduleEventFields> read_schedule_event(const ondova::ledger::ContinuityEventEnvelope& envelope);

// Creates the three tables and their indexes when missing.
[[nodiscard]] Result<void> initialize_schema(::talix::storage::Connection& db);

[[nodiscard]] Result<std::optional<StoredSchedule>> load_schedule_optional(::talix::storage::Connection& db,
                                                                           Keys& keys, std::string_view schedule_id,
                                                                           std::int64_t account);
[[nodiscard]] Result<StoredSchedule> load_schedule(::talix::storage::Connection& db, Keys& keys,
                                                   std::string_view schedule_id, std::int64_t account);
// The account's schedules except tombstoned ones: enabled first, then by next
// run time (none first), then the most recently changed first.
[[nodiscard]] Result<std::vector<StoredSchedule>> list_schedules(::talix::storage::Connection& db, Keys& keys,
                                                                 std::int64_t account);
// Success when the id is free or the account's own.
[[nodiscard]] Result<void> ensure_schedule_owner(::talix::storage::Connection& db, std::string_view schedule_id,
                                                 std::int64_t account);
[[nodiscard]] Result<std::string> protect_payload(::talix::storage::Connection& db, Keys& keys, std::int64_t account,
                                                  std::string_view schedule_id, std::int64_t revision,
                                                  std::string_view origin_device_id, std::string_view title,
                                                  const std::optional<std::string>& prompt);

struct DesktopScheduleFields {
    std::optional<std::string> schedule_id;
    std::string origin_device_id;
    std::string title;
    std::string capability;
    std::optional<std::string> conversation_id;
    std::optional<std::string> prompt;
    std::string rrule;
    std::string time_zone;
    bool enabled = false;
};
// Creates (no id) or replaces a desktop schedule; a tombstoned schedule is
// gone for its account and reads as not found.
[[nodiscard]] Result<StoredSchedule> upsert_desktop_schedule(::talix::storage::Connection& db, Keys& keys,
                                                             std::int64_t account, const DesktopScheduleFields& fields);
[[nodiscard]] Result<StoredSchedule> tombstone_schedule(::talix::storage::Connection& db, Keys& keys,
                                                        std::string_view schedule_id, std::int64_t account);
[[nodiscard]] Result<StoredSchedule> set_schedule_enabled(::talix::storage::Connection& db, Keys& keys,
                                                          std::string_view schedule_id, std::int64_t account,
                                                          bool enabled);
// Never fails: a query that fails counts as 0 (or no time).
[[nodiscard]] SchedulerFacts scheduler_facts(::talix::storage::Connection& db, std::int64_t account,
                                             std::string_view now_text);
// One scheduler_receipts row; `proof` is written compactly with its keys in
// ascending order.
[[nodiscard]] Result<void> receipt(::talix::storage::Connection& db, std::string_view schedule_id,
                                   const std::optional<std::string>& run_id, std::int64_t account,
                                   std::string_view kind, std::string_view status, std::string_view summary,
                                   const json::Value& proof);

// The metadata row of a schedule another installation defined, from its
// accepted event (the caller has checked the origin account).
[[nodiscard]] Result<void> project_ondova_schedule(::talix::storage::Connection& db, Keys& keys,
                                                   const ondova::ledger::ContinuityEventEnvelope& envelope,
                                                   std::int64_t account, std::string_view own_device_id);

}  // namespace talix::scheduler::storage
