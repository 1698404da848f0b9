#include "scheduler/storage.h"

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/ledger/records.h"
#include "scheduler/timing.h"
#include "storage/sqlite.h"

namespace talix::scheduler::storage {

namespace {

using ::talix::storage::Connection;
using ::talix::storage::Statement;

constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS scheduler_schedules (
  schedule_id TEXT PRIMARY KEY,
  owner_account_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  capability TEXT NOT NULL,
  conversation_id TEXT,
  prompt TEXT,
  payload_ciphertext TEXT NOT NULL,
  rrule TEXT NOT NULL,
  time_zone TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('active','paused','blocked','tombstoned')),
  source TEXT NOT NULL CHECK (source IN ('desktop','ondova')),
  origin_device_id TEXT NOT NULL,
  next_run_at TEXT,
  last_run_at TEXT,
  missed_run_policy TEXT NOT NULL,
  revision INTEGER NOT NULL,
  blocked_reason TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS scheduler_schedules_owner_due
  ON scheduler_schedules(owner_account_id, enabled, state, next_run_at);
CREATE TABLE IF NOT EXISTS scheduler_runs (
  run_id TEXT PRIMARY KEY,
  schedule_id TEXT NOT NULL REFERENCES scheduler_schedules(schedule_id),
  owner_account_id INTEGER NOT NULL,
  trigger TEXT NOT NULL CHECK (trigger IN ('scheduled','missed','manual','retry')),
  scheduled_for TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('queued','running','cancelling','cancelled','completed','failed','quarantined')),
  request_id TEXT NOT NULL UNIQUE,
  ruvek_run_id TEXT,
  cancellation_requested INTEGER NOT NULL DEFAULT 0,
  error_code TEXT,
  error_message TEXT,
  sync_status TEXT NOT NULL DEFAULT 'not_attempted',
  sync_receipt_id TEXT,
  started_at TEXT,
  finished_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(schedule_id, trigger, scheduled_for, attempt)
);
CREATE INDEX IF NOT EXISTS scheduler_runs_owner_status
  ON scheduler_runs(owner_account_id, status, created_at);
CREATE TABLE IF NOT EXISTS scheduler_receipts (
  receipt_id TEXT PRIMARY KEY,
  schedule_id TEXT NOT NULL,
  run_id TEXT,
  owner_account_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  summary TEXT NOT NULL,
  proof_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS scheduler_receipts_owner_created
  ON scheduler_receipts(owner_account_id, created_at, receipt_id);
)sql";

constexpr std::string_view SELECT_SCHEDULE =
    "SELECT schedule_id, owner_account_id, capability, conversation_id, payload_ciphertext, rrule, time_zone, "
    "enabled, state, source, origin_device_id, next_run_at, last_run_at, revision, blocked_reason, created_at, "
    "updated_at FROM scheduler_schedules WHERE schedule_id=?1 AND owner_account_id=?2";

std::string uuid_hex() { return next_id("u").substr(2); }

ondova::crypto::ContinuityFieldBinding seal_binding(std::string account_ref, std::string_view schedule_id,
                                                    std::int64_t revision) {
    ondova::crypto::ContinuityFieldBinding binding;
    binding.revision = revision;
    binding.entity_id = std::string(schedule_id);
    binding.entity_type = std::string(SEAL_DOMAIN);
    binding.field = std::string(SEAL_FIELD);
    binding.account_ref = std::move(account_ref);
    return binding;
}

struct ScheduleRow {
    StoredSchedule schedule;
    std::string ciphertext;
};

ScheduleRow map_schedule_row(const Statement& row) {
    ScheduleRow out;
    StoredSchedule& s = out.schedule;
    s.schedule_id = row.column_text(0);
    s.owner_account_id = row.column_int64(1);
    s.capability = row.column_text(2);
    s.conversation_id = row.column_optional_text(3);
    out.ciphertext = row.column_text(4);
    s.rrule = row.column_text(5);
    s.time_zone = row.column_text(6);
    s.enabled = row.column_int64(7) != 0;
    s.state = row.column_text(8);
    s.source = row.column_text(9);
    s.origin_device_id = row.column_text(10);
    s.next_run_at = row.column_optional_text(11);
    s.last_run_at = row.column_optional_text(12);
    s.revision = row.column_int64(13);
    s.blocked_reason = row.column_optional_text(14);
    s.created_at = row.column_text(15);
    s.updated_at = row.column_text(16);
    return out;
}

template <class... Args>
std::int64_t count_or_zero(Connection& db, std::string_view sql, const Args&... args) {
    auto value = db.query_one_cached(sql, [](const Statement& r) { return r.column_int64(0); }, args...);
    return value && *value ? **value : 0;
}

}  // namespace

Result<SensitiveSchedulePayload> read_sensitive_payload(const json::Value& value) {
    const auto unreadable = [] { return fail("Unable to read protected schedule content."); };
    const auto optional_text = [](const json::Value& v, std::optional<std::string>& out) {
        if (v.is_null()) return true;
        if (!v.is_string()) return false;
        out = v.get<std::string>();
        return true;
    };
    SensitiveSchedulePayload out;
    if (value.is_object()) {
        const auto title = value.find("title");
        if (title == value.end() || !title->is_string()) return unreadable();
        out.title = title->get<std::string>();
        const auto prompt = value.find("prompt");
        if (prompt != value.end() && !optional_text(*prompt, out.prompt)) return unreadable();
        return out;
    }
    if (value.is_array() && value.size() == 2 && value[0].is_string()) {
        out.title = value[0].get<std::string>();
        if (!optional_text(value[1], out.prompt)) return unreadable();
        return out;
    }
    return unreadable();
}

json::Value write_sensitive_payload(const SensitiveSchedulePayload& payload) {
    json::Value out = json::Value::object();
    out["title"] = payload.title;
    out["prompt"] = payload.prompt ? json::Value(*payload.prompt) : json::Value(nullptr);
    return out;
}

Result<std::string> read_schedule_event_id(const ondova::ledger::ContinuityEventEnvelope& envelope) {
    const json::Value& data = envelope.payload.data;
    const auto it = data.is_object() ? data.find("scheduleId") : data.end();
    if (!data.is_object() || it == data.end() || !it->is_string())
        return fail("Schedule continuity event is missing scheduleId.");
    return it->get<std::string>();
}

Result<ScheduleEventFields> read_schedule_event(const ondova::ledger::ContinuityEventEnvelope& envelope) {
    const json::Value& data = envelope.payload.data;
    const auto text_member = [&](const char* name) -> std::optional<std::string> {
        const auto it = data.find(name);
        if (it == data.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    ScheduleEventFields out;
    out.schedule_id = TRY(read_schedule_event_id(envelope));
    out.title = text_member("title").value_or("Synced schedule");
    auto rrule = text_member("rrule");
    if (!rrule) return fail("Schedule continuity event is missing rrule.");
    out.rrule = std::move(*rrule);
    auto time_zone = text_member("timeZone");
    if (!time_zone) return fail("Schedule continuity event is missing timeZone.");
    out.time_zone = std::move(*time_zone);
    const auto enabled = data.find("enabled");
    out.enabled = enabled != data.end() && enabled->is_boolean() && enabled->get<bool>();
    out.next_run_at = text_member("nextRunAt");
    out.tombstone = envelope.tombstone || envelope.payload.event_type == "schedule.tombstoned";
    return out;
}

Result<void> initialize_schema(Connection& db) {
    if (!db.exec(SCHEMA)) return fail("Unable to initialize the desktop scheduler store.");
    return {};
}

Result<std::optional<StoredSchedule>> load_schedule_optional(Connection& db, Keys& keys, std::string_view schedule_id,
                                                             std::int64_t account) {
    auto row = db.query_one_cached(SELECT_SCHEDULE, map_schedule_row, schedule_id, account);
    if (!row) return fail("Unable to load the schedule.");
    if (!*row) return std::optional<StoredSchedule>();
    ScheduleRow found = std::move(**row);
    const auto account_ref = accounts::ref::canonical_account_ref(found.schedule.owner_account_id);
    if (!account_ref) return fail(std::string(accounts::ref::ACCOUNT_ID_NOT_POSITIVE));
    ondova::crypto::TalixSensitiveFieldCipher cipher(keys);
    const json::Value opened = TRY(cipher.reveal_json(
        db, seal_binding(*account_ref, found.schedule.schedule_id, found.schedule.revision), found.ciphertext));
    auto payload = TRY(read_sensitive_payload(opened));
    found.schedule.title = std::move(payload.title);
    found.schedule.prompt = std::move(payload.prompt);
    return std::optional<StoredSchedule>(std::move(found.schedule));
}

Result<StoredSchedule> load_schedule(Connection& db, Keys& keys, std::string_view schedule_id, std::int64_t account) {
    auto loaded = TRY(load_schedule_optional(db, keys, schedule_id, account));
    if (!loaded) return fail(std::string(NOT_FOUND));
    return std::move(*loaded);
}

Result<std::vector<StoredSchedule>> list_schedules(Connection& db, Keys& keys, std::int64_t account) {
    auto ids = db.query_all_cached(
        "SELECT schedule_id FROM scheduler_schedules WHERE owner_account_id=?1 AND state!='tombstoned' "
        "ORDER BY enabled DESC, next_run_at, updated_at DESC",
        [](const Statement& r) { return r.column_text(0); }, account);
    if (!ids) return fail("Unable to list schedules.");
    std::vector<StoredSchedule> out;
    out.reserve(ids->size());
    for (const auto& id : *ids) out.push_back(TRY(load_schedule(db, keys, id, account)));
    return out;
}

Result<void> ensure_schedule_owner(Connection& db, std::string_view schedule_id, std::int64_t account) {
    auto owner = db.query_one_cached("SELECT owner_account_id FROM scheduler_schedules WHERE schedule_id=?1",
                                     [](const Statement& r) { return r.column_int64(0); }, schedule_id);
    if (!owner) return fail("Unable to validate schedule ownership.");
    if (*owner && **owner != account)
        return fail("Schedule identity belongs to a different account and remains quarantined.");
    return {};
}

Result<std::string> protect_payload(Connection& db, Keys& keys, std::int64_t account, std::string_view schedule_id,
                                    std::int64_t revision, std::string_view origin_device_id, std::string_view title,
                                    const std::optional<std::string>& prompt) {
    const auto account_ref = accounts::ref::canonical_account_ref(account);
    if (!account_ref) return fail(std::string(accounts::ref::ACCOUNT_ID_NOT_POSITIVE));
    json::Value payload;
    try {
        payload = write_sensitive_payload(SensitiveSchedulePayload{std::string(title), prompt});
    } catch (const std::exception&) {
        return fail("Unable to protect schedule content.");
    }
    auto binding = seal_binding(*account_ref, schedule_id, revision);
    binding.source_device_id = std::string(origin_device_id);
    ondova::crypto::TalixSensitiveFieldCipher cipher(keys);
    return cipher.protect_json(db, binding, payload);
}

Result<StoredSchedule> upsert_desktop_schedule(Connection& db, Keys& keys, std::int64_t account,
                                               const DesktopScheduleFields& f) {
    const std::string schedule_id = f.schedule_id ? *f.schedule_id : "schedule.talix." + uuid_hex();
    TRY(ensure_schedule_owner(db, schedule_id, account));
    const auto existing = TRY(load_schedule_optional(db, keys, schedule_id, account));
    // A deleted schedule stays deleted: the phone was told it is gone, so a
    // save must not bring it back to run again.
    if (existing && existing->state == "tombstoned") return fail(std::string(NOT_FOUND));
    const std::int64_t revision = existing ? existing->revision + 1 : 1;
    const std::string created_at = existing ? existing->created_at : types::now_text();
    const std::string updated_at = types::now_text();

    std::string state;
    std::optional<std::string> reason;
    std::optional<std::string> next_run_at;
    if (f.capability != types::RUVEK_PROMPT) {
        state = "blocked";
        reason = "Capability " + f.capability + " is not executable in this desktop runtime.";
    } else if (!f.prompt || !f.conversation_id) {
        state = "blocked";
        reason = "Ruvek prompt schedules require an exact conversation and prompt.";
    } else {
        state = f.enabled ? "active" : "paused";
        if (f.enabled) {
            const timing::RepeatRule rule = TRY(timing::parse_rule(f.rrule));
            const timing::UtcTime next = TRY(timing::next_after(rule, types::now()));
            next_run_at = timing::format_seconds_z(next);
        }
    }
    const std::string payload =
        TRY(protect_payload(db, keys, account, schedule_id, revision, f.origin_device_id, f.title, f.prompt));
    auto written = db.execute(
        "INSERT INTO scheduler_schedules (schedule_id, owner_account_id, title, capability, conversation_id, prompt, "
        "payload_ciphertext, rrule, time_zone, enabled, state, source, origin_device_id, next_run_at, last_run_at, "
        "missed_run_policy, revision, blocked_reason, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?8, ?9, ?10, 'desktop', ?11, ?12, NULL, 'latest-only', ?13, ?14, "
        "?15, ?16) "
        "ON CONFLICT(schedule_id) DO UPDATE SET title=excluded.title, capability=excluded.capability, "
        "conversation_id=excluded.conversation_id, prompt=NULL, payload_ciphertext=excluded.payload_ciphertext, "
        "rrule=excluded.rrule, time_zone=excluded.time_zone, enabled=excluded.enabled, state=excluded.state, "
        "origin_device_id=excluded.origin_device_id, next_run_at=excluded.next_run_at, "
        "missed_run_policy=excluded.missed_run_policy, revision=excluded.revision, "
        "blocked_reason=excluded.blocked_reason, updated_at=excluded.updated_at",
        schedule_id, account, std::string(PROTECTED_TITLE), f.capability, f.conversation_id, payload, f.rrule,
        f.time_zone, f.enabled, state, f.origin_device_id, next_run_at, revision, reason, created_at, updated_at);
    if (!written) return fail("Unable to save the desktop schedule.");
    json::Value proof = {{"capability", f.capability}, {"enabled", f.enabled}, {"revision", revision},
                         {"source", "desktop"}};
    TRY(receipt(db, schedule_id, std::nullopt, account, "schedule", state,
                f.schedule_id ? "Schedule updated" : "Schedule created", proof));
    return load_schedule(db, keys, schedule_id, account);
}

Result<StoredSchedule> tombstone_schedule(Connection& db, Keys& keys, std::string_view schedule_id,
                                          std::int64_t account) {
    const auto existing = TRY(load_schedule_optional(db, keys, schedule_id, account));
    if (!existing) return fail(std::string(NOT_FOUND));
    if (existing->source != "desktop")
        return fail("Phone-created schedule metadata must be deleted on its source device.");
    const std::int64_t revision = existing->revision + 1;
    const std::string now = types::now_text();
    const std::string payload = TRY(protect_payload(db, keys, account, schedule_id, revision,
                                                    existing->origin_device_id, existing->title, existing->prompt));
    if (!db.execute("UPDATE scheduler_schedules SET enabled=0, state='tombstoned', next_run_at=NULL, revision=?3, "
                    "updated_at=?4, payload_ciphertext=?5 WHERE schedule_id=?1 AND owner_account_id=?2",
                    schedule_id, account, revision, now, payload))
        return fail("Unable to delete the schedule.");
    if (!db.execute("UPDATE scheduler_runs SET cancellation_requested=1, "
                    "status=CASE WHEN status='queued' THEN 'cancelled' ELSE status END, updated_at=?3 "
                    "WHERE schedule_id=?1 AND owner_account_id=?2 AND status IN ('queued','running')",
                    schedule_id, account, now))
        return fail("Unable to cancel pending schedule runs.");
    TRY(receipt(db, schedule_id, std::nullopt, account, "schedule", "tombstoned", "Schedule deleted",
                json::Value{{"revision", revision}}));
    return load_schedule(db, keys, schedule_id, account);
}

Result<StoredSchedule> set_schedule_enabled(Connection& db, Keys& keys, std::string_view schedule_id,
                                            std::int64_t account, bool enabled) {
    const auto existing = TRY(load_schedule_optional(db, keys, schedule_id, account));
    if (!existing || existing->state == "tombstoned") return fail(std::string(NOT_FOUND));
    if (existing->source != "desktop")
        return fail("Phone-created schedule metadata must be changed on its source device.");
    DesktopScheduleFields fields{existing->schedule_id, existing->origin_device_id, existing->title,
                                 existing->capability,  existing->conversation_id,  existing->prompt,
                                 existing->rrule,       existing->time_zone,        enabled};
    return upsert_desktop_schedule(db, keys, account, fields);
}

SchedulerFacts scheduler_facts(Connection& db, std::int64_t account, std::string_view now_text) {
    SchedulerFacts facts;
    facts.active = count_or_zero(db,
                                 "SELECT COUNT(*) FROM scheduler_schedules WHERE owner_account_id=?1 AND enabled=1 "
                                 "AND state='active'",
                                 account);
    facts.due = count_or_zero(db,
                              "SELECT COUNT(*) FROM scheduler_schedules WHERE owner_account_id=?1 AND enabled=1 "
                              "AND state='active' AND next_run_at<=?2",
                              account, now_text);
    facts.failed = count_or_zero(db,
                                 "SELECT COUNT(*) FROM scheduler_runs WHERE owner_account_id=?1 "
                                 "AND status IN ('failed','quarantined')",
                                 account);
    auto next = db.query_one_cached(
        "SELECT MIN(next_run_at) FROM scheduler_schedules WHERE owner_account_id=?1 AND enabled=1 AND state='active'",
        [](const Statement& r) { return r.column_optional_text(0); }, account);
    if (next && *next) facts.next_run_at = **next;
    return facts;
}

Result<void> receipt(Connection& db, std::string_view schedule_id, const std::optional<std::string>& run_id,
                     std::int64_t account, std::string_view kind, std::string_view status, std::string_view summary,
                     const json::Value& proof) {
    std::string proof_text;
    try {
        proof_text = proof.dump();
    } catch (const std::exception&) {
        return fail("Unable to store the scheduler receipt.");
    }
    if (!db.execute("INSERT INTO scheduler_receipts (receipt_id, schedule_id, run_id, owner_account_id, kind, status, "
                    "summary, proof_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                    "schedule.receipt." + uuid_hex(), schedule_id, run_id, account, kind, status, summary,
                    proof_text, types::now_text()))
        return fail("Unable to store the scheduler receipt.");
    return {};
}

Result<void> project_ondova_schedule(Connection& db, Keys& keys, const ondova::ledger::ContinuityEventEnvelope& envelope,
                                     std::int64_t account, std::string_view own_device_id) {
    const std::string schedule_id = TRY(read_schedule_event_id(envelope));
    TRY(ensure_schedule_owner(db, schedule_id, account));
    // The row of a schedule defined on this desktop keeps its sealed prompt
    // and conversation whatever the event says. Only this installation's own
    // export, at the revision the row holds, is recorded (its time); any
    // other event naming a desktop schedule leaves the row as it is, so a
    // peer cannot rewrite the revision the seal is bound to.
    auto existing = db.query_one_cached(
        "SELECT source, revision FROM scheduler_schedules WHERE schedule_id=?1 AND owner_account_id=?2",
        [](const Statement& r) { return std::make_pair(r.column_text(0), r.column_int64(1)); }, schedule_id, account);
    if (!existing) return fail("Unable to load the schedule.");
    if (*existing && (*existing)->first == "desktop") {
        const bool own_echo = envelope.origin.product == "talix" && envelope.origin.device_id == own_device_id &&
                              envelope.revision == (*existing)->second;
        if (!own_echo) return {};
        if (!db.execute("UPDATE scheduler_schedules SET updated_at=?3 WHERE schedule_id=?1 AND owner_account_id=?2 "
                        "AND revision=?4",
                        schedule_id, account, envelope.occurred_at, envelope.revision))
            return fail("Unable to record desktop schedule continuity revision.");
        return {};
    }
    const ScheduleEventFields event = TRY(read_schedule_event(envelope));
    const std::string payload = TRY(protect_payload(db, keys, account, schedule_id, envelope.revision,
                                                    envelope.origin.device_id, event.title, std::nullopt));
    if (!db.execute(
            "INSERT INTO scheduler_schedules (schedule_id, owner_account_id, title, capability, conversation_id, "
            "prompt, payload_ciphertext, rrule, time_zone, enabled, state, source, origin_device_id, next_run_at, "
            "last_run_at, missed_run_policy, revision, blocked_reason, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, NULL, NULL, ?5, ?6, ?7, ?8, ?9, 'ondova', ?10, ?11, NULL, 'latest-only', ?12, ?13, "
            "?14, ?14) "
            "ON CONFLICT(schedule_id) DO UPDATE SET owner_account_id=excluded.owner_account_id, title=excluded.title, "
            "capability=excluded.capability, conversation_id=NULL, prompt=NULL, "
            "payload_ciphertext=excluded.payload_ciphertext, rrule=excluded.rrule, time_zone=excluded.time_zone, "
            "enabled=excluded.enabled, state=excluded.state, source='ondova', "
            "origin_device_id=excluded.origin_device_id, next_run_at=excluded.next_run_at, "
            "revision=excluded.revision, blocked_reason=excluded.blocked_reason, updated_at=excluded.updated_at",
            schedule_id, account, std::string(PROTECTED_TITLE), std::string(types::METADATA_ONLY), payload, event.rrule,
            event.time_zone, event.enabled && !event.tombstone, std::string(event.tombstone ? "tombstoned" : "blocked"),
            envelope.origin.device_id, event.next_run_at, envelope.revision, std::string(METADATA_REASON),
            envelope.occurred_at))
        return fail("Unable to project the Ondova schedule.");
    return {};
}

}  // namespace talix::scheduler::storage
