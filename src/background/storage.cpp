#include "background/storage.h"

#include "base/files.h"
#include "common/ids.h"
#include "storage/sqlite.h"

namespace talix::background::storage {

namespace {

constexpr std::string_view COMPANION_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS desktop_background_companion (
  device_id TEXT PRIMARY KEY,
  close_to_tray INTEGER NOT NULL DEFAULT 0,
  launch_at_login_desired INTEGER NOT NULL DEFAULT 0,
  notifications_enabled INTEGER NOT NULL DEFAULT 0,
  start_count INTEGER NOT NULL DEFAULT 0,
  last_started_at TEXT,
  last_continuity_signal_at TEXT,
  last_notification_at TEXT,
  last_error TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS desktop_background_account_activity (
  owner_account_ref TEXT NOT NULL,
  device_id TEXT NOT NULL,
  last_continuity_signal_at TEXT,
  last_notification_at TEXT,
  last_error TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, device_id)
);
)sql";

BackgroundSettingsRecord settings_from_row(const ::talix::storage::Statement& row) {
    return BackgroundSettingsRecord{
        .device_id = row.column_text(0),
        .close_to_tray = row.column_int64(1) != 0,
        .launch_at_login_desired = row.column_int64(2) != 0,
        .notifications_enabled = row.column_int64(3) != 0,
        .start_count = row.column_int64(4),
        .last_started_at = row.column_optional_text(5),
        .last_error = row.column_optional_text(6),
        .updated_at = row.column_text(7),
    };
}

// A count read that fails counts as 0: each fact stands alone.
std::int64_t count_or_zero(::talix::storage::Connection& db, std::string_view sql, std::string_view account) {
    auto value = db.query_one(sql, [](const ::talix::storage::Statement& r) { return r.column_int64(0); },
                              std::string(account));
    if (!value || !*value) return 0;
    return **value;
}

}  // namespace

Result<void> initialize_schema(::talix::storage::Connection& db) {
    if (!db.exec(COMPANION_SCHEMA)) return fail(std::string(SCHEMA_FAILED));
    return {};
}

Result<BackgroundSettingsRecord> record_startup(::talix::storage::Connection& db, std::string_view device_id) {
    const std::string now = now_rfc3339();
    auto recorded = db.execute(
        "INSERT INTO desktop_background_companion (device_id, close_to_tray, launch_at_login_desired, "
        "notifications_enabled, start_count, last_started_at, updated_at) VALUES (?1, 0, 0, 0, 1, ?2, ?2) "
        "ON CONFLICT(device_id) DO UPDATE SET start_count = start_count + 1, "
        "last_started_at = excluded.last_started_at, updated_at = excluded.updated_at",
        std::string(device_id), now);
    if (!recorded) {
        // A full disk keeps its cause, so start-up goes on and says the disk
        // is full rather than stopping on this sentence.
        if (files::names_full_disk(recorded.error()))
            return fail(std::string(STARTUP_FAILED) + " " + recorded.error());
        return fail(std::string(STARTUP_FAILED));
    }
    return load_settings(db, device_id);
}

Result<BackgroundSettingsRecord> load_settings(::talix::storage::Connection& db, std::string_view device_id) {
    auto row = db.query_one("SELECT device_id, close_to_tray, launch_at_login_desired, notifications_enabled, "
                            "start_count, last_started_at, last_error, updated_at FROM desktop_background_companion "
                            "WHERE device_id = ?1",
                            settings_from_row, std::string(device_id));
    if (!row) return fail(std::string(SETTINGS_READ_FAILED));
    if (!*row) return fail(std::string(SETTINGS_MISSING));
    return std::move(**row);
}

Result<void> save_settings(::talix::storage::Connection& db, const BackgroundSettingsRecord& settings) {
    if (!db.execute("UPDATE desktop_background_companion SET close_to_tray = ?2, launch_at_login_desired = ?3, "
                    "notifications_enabled = ?4, last_error = ?5, updated_at = ?6 WHERE device_id = ?1",
                    settings.device_id, settings.close_to_tray, settings.launch_at_login_desired,
                    settings.notifications_enabled, settings.last_error, settings.updated_at))
        return fail(std::string(SETTINGS_SAVE_FAILED));
    return {};
}

std::int64_t trusted_device_count(::talix::storage::Connection& db, std::string_view owner_account_ref) {
    return count_or_zero(db,
                         "SELECT COUNT(*) FROM ondova_trusted_devices WHERE owner_account_ref = ?1 AND state = "
                         "'trusted' AND revoked_at IS NULL",
                         owner_account_ref);
}

ContinuityFacts continuity_facts(::talix::storage::Connection& db, std::string_view owner_account_ref) {
    ContinuityFacts facts;
    facts.trusted_device_count = trusted_device_count(db, owner_account_ref);
    facts.pending_outbound_count = count_or_zero(db,
                                                 "SELECT COUNT(*) FROM ondova_continuity_receipts WHERE "
                                                 "owner_account_ref = ?1 AND kind = 'desktop-outbox' AND status <> "
                                                 "'delivered'",
                                                 owner_account_ref);
    auto latest = db.query_one("SELECT MAX(occurred_at) FROM ondova_continuity_ledger WHERE owner_account_ref = ?1",
                               [](const ::talix::storage::Statement& r) { return r.column_optional_text(0); },
                               std::string(owner_account_ref));
    if (latest && *latest) facts.last_continuity_event_at = std::move(**latest);
    return facts;
}

Result<std::optional<BackgroundActivityRecord>> load_account_activity(::talix::storage::Connection& db,
                                                                     std::string_view owner_account_ref,
                                                                     std::string_view device_id) {
    auto row = db.query_one(
        "SELECT last_continuity_signal_at, last_notification_at, last_error, updated_at FROM "
        "desktop_background_account_activity WHERE owner_account_ref = ?1 AND device_id = ?2",
        [](const ::talix::storage::Statement& r) {
            return BackgroundActivityRecord{r.column_optional_text(0), r.column_optional_text(1),
                                            r.column_optional_text(2), r.column_text(3)};
        },
        std::string(owner_account_ref), std::string(device_id));
    if (!row) return fail(std::string(ACTIVITY_READ_FAILED));
    return std::move(*row);
}

Result<std::optional<BackgroundActivityRecord>> record_continuity_signal(::talix::storage::Connection& db,
                                                                        std::string_view owner_account_ref,
                                                                        std::string_view device_id, bool notified,
                                                                        const std::optional<std::string>& last_error) {
    const std::string now = now_rfc3339();
    const std::optional<std::string> notified_at = notified ? std::optional<std::string>(now) : std::nullopt;
    if (!db.execute("INSERT INTO desktop_background_account_activity (owner_account_ref, device_id, "
                    "last_continuity_signal_at, last_notification_at, last_error, updated_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?3) ON CONFLICT(owner_account_ref, device_id) DO UPDATE SET "
                    "last_continuity_signal_at = excluded.last_continuity_signal_at, "
                    "last_notification_at = COALESCE(excluded.last_notification_at, last_notification_at), "
                    "last_error = excluded.last_error, updated_at = excluded.updated_at",
                    std::string(owner_account_ref), std::string(device_id), now, notified_at, last_error))
        return fail(std::string(SIGNAL_WRITE_FAILED));
    return load_account_activity(db, owner_account_ref, device_id);
}

}  // namespace talix::background::storage
