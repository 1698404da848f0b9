// The desktop companion's two tables in the workspace database: one settings
// and start row per device (desktop_background_companion) and one phone
// activity row per account and device (desktop_background_account_activity),
// plus the reads of the phone link's counts that the tray and the status
// document show. Every operation runs single statements on the connection it
// is given, without a transaction or lock of its own, on the caller's thread.
// Errors are this module's own sentences; SQLite's text is never passed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::background::storage {

inline constexpr std::string_view SCHEMA_FAILED = "Unable to initialize desktop companion settings.";
inline constexpr std::string_view STARTUP_FAILED = "Unable to record desktop companion startup.";
inline constexpr std::string_view SETTINGS_MISSING = "Desktop companion settings were not initialized for this device.";
inline constexpr std::string_view SETTINGS_READ_FAILED = "Unable to read desktop companion settings.";
inline constexpr std::string_view SETTINGS_SAVE_FAILED = "Unable to save desktop companion settings.";
inline constexpr std::string_view ACTIVITY_READ_FAILED = "Unable to read desktop companion account activity.";
inline constexpr std::string_view SIGNAL_WRITE_FAILED = "Unable to record desktop companion signal status.";

// One settings row, fields in the order the row is read.
struct BackgroundSettingsRecord {
    std::string device_id;
    bool close_to_tray = false;
    bool launch_at_login_desired = false;
    bool notifications_enabled = false;
    std::int64_t start_count = 0;
    std::optional<std::string> last_started_at;
    std::optional<std::string> last_error;
    std::string updated_at;

    friend bool operator==(const BackgroundSettingsRecord&, const BackgroundSettingsRecord&) = default;
};

// One account activity row.
struct BackgroundActivityRecord {
    std::optional<std::string> last_continuity_signal_at;
    std::optional<std::string> last_notification_at;
    std::optional<std::string> last_error;
    std::string updated_at;

    friend bool operator==(const BackgroundActivityRecord&, const BackgroundActivityRecord&) = default;
};

// What the tray and the status document show of one account's phone link.
struct ContinuityFacts {
    std::int64_t trusted_device_count = 0;
    std::int64_t pending_outbound_count = 0;
    std::optional<std::string> last_continuity_event_at;
};

// Creates both tables when missing (run by the workspace initialisation and
// again when the companion starts).
[[nodiscard]] Result<void> initialize_schema(::talix::storage::Connection& db);

// Counts one start of the application on this device (a new device gets a
// row with every setting off) and returns the row afterwards.
[[nodiscard]] Result<BackgroundSettingsRecord> record_startup(::talix::storage::Connection& db,
                                                              std::string_view device_id);

[[nodiscard]] Result<BackgroundSettingsRecord> load_settings(::talix::storage::Connection& db,
                                                             std::string_view device_id);

// Writes the three settings, last_error and updated_at of the record's
// device; start_count and last_started_at stay. No row: nothing is written
// and the save still succeeds.
[[nodiscard]] Result<void> save_settings(::talix::storage::Connection& db, const BackgroundSettingsRecord& settings);

// The first of the facts alone: the account's trusted phones (0 when the
// read fails). The tray shows only this and reads it on every scheduler
// tick, so it never pays for the ledger's latest event time.
[[nodiscard]] std::int64_t trusted_device_count(::talix::storage::Connection& db, std::string_view owner_account_ref);

// Three independent reads; one that fails (a missing table, a busy database)
// alone becomes 0 or absent. Never fails.
[[nodiscard]] ContinuityFacts continuity_facts(::talix::storage::Connection& db, std::string_view owner_account_ref);

[[nodiscard]] Result<std::optional<BackgroundActivityRecord>> load_account_activity(::talix::storage::Connection& db,
                                                                                   std::string_view owner_account_ref,
                                                                                   std::string_view device_id);

// Upserts the activity row after a batch of accepted phone events: the
// signal time is now, the notification time moves only when `notified`, and
// `last_error` replaces the earlier error (absent clears it).
[[nodiscard]] Result<std::optional<BackgroundActivityRecord>> record_continuity_signal(
    ::talix::storage::Connection& db, std::string_view owner_account_ref, std::string_view device_id, bool notified,
    const std::optional<std::string>& last_error);

}  // namespace talix::background::storage
