#include "second_brain/store.h"

#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "dispatcher/record_codec.h"
#include "storage/sqlite.h"

namespace talix::second_brain {

namespace {

json::Ordered optional_value(const auto& value) {
    if (!value) return json::Ordered(nullptr);
    return json::Ordered(*value);
}

}  // namespace

void to_json(json::Ordered& out, const Automation& a) {
    out = json::Ordered::object();
    out["automationId"] = a.automation_id;
    out["name"] = a.name;
    out["kind"] = a.kind;
    out["schedule"] = schedule::to_json(a.schedule);
    out["scheduleLabel"] = a.schedule_label;
    out["enabled"] = a.enabled;
    out["catchUp"] = a.catch_up;
    out["lastRunAt"] = optional_value(a.last_run_at);
    out["lastOutcome"] = optional_value(a.last_outcome);
    out["lastDetail"] = optional_value(a.last_detail);
    out["lastReportPath"] = optional_value(a.last_report_path);
    out["lastScore"] = optional_value(a.last_score);
    out["nextRunAt"] = optional_value(a.next_run_at);
    out["createdAt"] = a.created_at;
    out["updatedAt"] = a.updated_at;
}

void to_json(json::Ordered& out, const AutomationRun& r) {
    out = json::Ordered::object();
    out["runId"] = r.run_id;
    out["automationId"] = r.automation_id;
    out["automationName"] = r.automation_name;
    out["trigger"] = r.trigger;
    out["scheduledFor"] = optional_value(r.scheduled_for);
    out["startedAt"] = r.started_at;
    out["finishedAt"] = optional_value(r.finished_at);
    out["outcome"] = r.outcome;
    out["detail"] = optional_value(r.detail);
    out["reportPath"] = optional_value(r.report_path);
    out["score"] = optional_value(r.score);
}

void to_json(json::Ordered& out, const CadenceFacts& f) {
    out = json::Ordered::object();
    out["scheduledAutomations"] = f.scheduled_automations;
    out["scheduledSuccesses"] = f.scheduled_successes;
    out["runsWithReport"] = f.runs_with_report;
    out["controlEvidence"] = f.control_evidence;
    out["distinctRunDays"] = f.distinct_run_days;
    out["hasEnabledTrigger"] = f.has_enabled_trigger;
}

void to_json(json::Ordered& out, const AutomationsSnapshot& s) {
    out = json::Ordered::object();
    out["automations"] = json::Ordered::array();
    for (const auto& a : s.automations) out["automations"].push_back(json::Ordered(a));
    out["runs"] = json::Ordered::array();
    for (const auto& r : s.runs) out["runs"].push_back(json::Ordered(r));
    out["cadence"] = json::Ordered(s.cadence);
    out["vaultRootPath"] = s.vault_root_path;
    out["vaultReady"] = s.vault_ready;
    out["vaultDetail"] = s.vault_detail;
    out["rubricVersion"] = s.rubric_version;
    out["reviewOptedIn"] = s.review_opted_in;
    out["workerStatus"] = s.worker_status;
    out["nextWakeAt"] = optional_value(s.next_wake_at);
    out["updatedAt"] = s.updated_at;
}

const dispatcher::RecordTable& record_table(const SaveAutomationInput*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = SaveAutomationInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::automation_id>("automationId", Presence::optional),
        field<&R::name>("name", Presence::required),
        field<&R::kind>("kind", Presence::required),
        field<&R::schedule>("schedule", Presence::required),
        field<&R::enabled>("enabled", Presence::optional),
        field<&R::catch_up>("catchUp", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"SaveAutomationInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, SaveAutomationInput& out) {
    out = dispatcher::read_or_throw<SaveAutomationInput>(value);
}

}  // namespace talix::second_brain

namespace talix::second_brain::store {

namespace {

constexpr std::string_view SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS second_brain_automations (
  automation_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  schedule_json TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  catch_up INTEGER NOT NULL DEFAULT 1,
  last_run_at TEXT,
  last_outcome TEXT,
  last_detail TEXT,
  last_report_path TEXT,
  last_score INTEGER,
  next_run_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS second_brain_automation_runs (
  run_id TEXT PRIMARY KEY,
  automation_id TEXT NOT NULL,
  trigger TEXT NOT NULL,
  scheduled_for TEXT,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  outcome TEXT NOT NULL,
  detail TEXT,
  report_path TEXT,
  score INTEGER
);
CREATE INDEX IF NOT EXISTS second_brain_runs_started ON second_brain_automation_runs(started_at DESC);
CREATE TABLE IF NOT EXISTS second_brain_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS second_brain_review_cursor (
  automation_id TEXT NOT NULL,
  owner_account_ref TEXT NOT NULL,
  last_occurred_at TEXT NOT NULL,
  last_message_id TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (automation_id, owner_account_ref)
);
)SQL";

constexpr std::string_view AUTOMATION_COLUMNS =
    "automation_id, name, kind, schedule_json, enabled, catch_up, last_run_at, last_outcome, last_detail, "
    "last_report_path, last_score, next_run_at, created_at, updated_at";

constexpr std::string_view READ_AUTOMATIONS = "Unable to read your automations.";
constexpr std::string_view READ_HISTORY = "Unable to read the run history.";
constexpr std::string_view NO_SUCH_AUTOMATION = "That automation no longer exists.";
constexpr std::string_view RECORD_RESULT = "Unable to record the result of that run.";

std::string consent_key(std::string_view owner) { return "review.consent/" + std::string(owner); }
std::string report_write_key(std::string_view path) { return "report.written-sha256/" + std::string(path); }
std::string report_owner_narrative_key(std::string_view path) {
    return "report.owner-narrative/" + std::string(path);
}

std::optional<std::string> next_text(const std::optional<schedule::Instant>& next) {
    if (!next) return std::nullopt;
    return time_text(*next);
}

std::optional<std::string> planned_next(const schedule::Schedule& s, bool catch_up, schedule::Instant now) {
    const schedule::SystemZone zone;
    return next_text(schedule::plan_due(s, now, catch_up, now, zone).next);
}

Automation automation_from_row(const storage::Statement& row) {
    Automation a;
    a.automation_id = row.column_text(0);
    a.name = row.column_text(1);
    a.kind = row.column_text(2);
    auto read = schedule::read_schedule_text(row.column_text(3));
    a.schedule = read ? *read : schedule::Schedule{schedule::Manual{}};
    a.schedule_label = a.schedule.describe();
    a.enabled = row.column_int64(4) != 0;
    a.catch_up = row.column_int64(5) != 0;
    a.last_run_at = row.column_optional_text(6);
    a.last_outcome = row.column_optional_text(7);
    a.last_detail = row.column_optional_text(8);
    a.last_report_path = row.column_optional_text(9);
    a.last_score = row.column_optional_int64(10);
    a.next_run_at = row.column_optional_text(11);
    a.created_at = row.column_text(12);
    a.updated_at = row.column_text(13);
    return a;
}

Result<std::uint64_t> count_of(storage::Connection& db, std::string_view sql, const auto&... args) {
    auto value = db.query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); }, args...);
    if (!value) return fail(std::string(READ_HISTORY));
    if (!*value) return std::uint64_t{0};
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, **value));
}

}  // namespace

// Whether the four tables and the index of SCHEMA are all there, read in
// one kept statement: the worker asks every minute, and running the script
// would parse its five statements each time only to find them done.
constexpr std::string_view SCHEMA_PRESENT_SQL =
    "SELECT COUNT(*) FROM sqlite_schema WHERE (type = 'table' AND name IN ('second_brain_automations', "
    "'second_brain_automation_runs', 'second_brain_settings', 'second_brain_review_cursor')) OR (type = 'index' "
    "AND name = 'second_brain_runs_started')";
constexpr std::int64_t SCHEMA_OBJECTS = 5;

Result<void> initialize_schema(::talix::storage::Connection& db) {
    const auto present =
        db.query_one_cached(SCHEMA_PRESENT_SQL, [](const storage::Statement& row) { return row.column_int64(0); });
    if (present && *present == SCHEMA_OBJECTS) return {};
    if (!db.exec(SCHEMA)) return fail("Unable to prepare the second brain automations store.");
    return {};
}

Result<std::vector<Automation>> list_automations(storage::Connection& db) {
    // Kept prepared: the worker lists them every minute.
    static const std::string listing =
        "SELECT " + std::string(AUTOMATION_COLUMNS) + " FROM second_brain_automations ORDER BY created_at ASC";
    auto rows = db.query_all_cached(listing, [](const storage::Statement& row) { return automation_from_row(row); });
    if (!rows) return fail(std::string(READ_AUTOMATIONS));
    return std::move(*rows);
}

Result<Automation> automation(storage::Connection& db, std::string_view id) {
    auto all = TRY(list_automations(db));
    for (auto& a : all)
        if (a.automation_id == id) return std::move(a);
    return fail(std::string(NO_SUCH_AUTOMATION));
}

Result<std::string> save_automation(storage::Connection& db, const SaveAutomationInput& input, schedule::Instant now) {
    const std::string name(unicode::trim_whitespace(input.name));
    if (name.empty()) return fail("Give the automation a name you will recognise later.");
    if (unicode::scalar_count(name) > 120) return fail("Automation names stay under 120 characters.");
    const std::string kind_in(unicode::trim_whitespace(input.kind));
    std::string kind;
    if (kind_in == "audit") kind = "audit";
    else if (kind_in == "conversation-review" || kind_in == "review-tagging") kind = "conversation-review";
    else return fail(kind_in + " is not an automation this app can run.");
    const schedule::Schedule sched = TRY(schedule::read_schedule(input.schedule));
    TRY(sched.validate());
    auto schedule_json = schedule::to_text(sched);
    if (!schedule_json) return fail("That schedule could not be stored.");
    const std::string stamp = time_text(now);
    const bool enabled = input.enabled.value_or(true);
    const bool catch_up = input.catch_up.value_or(true);
    const std::optional<std::string> next = enabled ? planned_next(sched, catch_up, now) : std::nullopt;

    const std::string id = input.automation_id ? std::string(unicode::trim_whitespace(*input.automation_id)) : "";
    if (!id.empty()) {
        if (!db.execute("UPDATE second_brain_automations SET name = ?1, kind = ?2, schedule_json = ?3, enabled = ?4, "
                        "catch_up = ?5, next_run_at = ?6, updated_at = ?7 WHERE automation_id = ?8",
                        name, kind, *schedule_json, enabled, catch_up, next, stamp, id))
            return fail("Unable to save that automation.");
        if (db.changes() == 0) return fail(std::string(NO_SUCH_AUTOMATION));
        return id;
    }
    const std::string new_id = next_id("automation");
    if (!db.execute("INSERT INTO second_brain_automations (automation_id, name, kind, schedule_json, enabled, "
                    "catch_up, next_run_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
                    new_id, name, kind, *schedule_json, enabled, catch_up, next, stamp))
        return fail("Unable to save that automation.");
    return new_id;
}

Result<void> set_enabled(storage::Connection& db, std::string_view id, bool enabled, schedule::Instant now) {
    const Automation a = TRY(automation(db, id));
    const std::optional<std::string> next = enabled ? planned_next(a.schedule, a.catch_up, now) : std::nullopt;
    if (!db.execute("UPDATE second_brain_automations SET enabled = ?1, next_run_at = ?2, updated_at = ?3 "
                    "WHERE automation_id = ?4",
                    enabled, next, time_text(now), std::string(id)))
        return fail("Unable to change that automation.");
    return {};
}

Result<void> store_next_run(storage::Connection& db, std::string_view id, std::optional<schedule::Instant> next) {
    if (!db.execute("UPDATE second_brain_automations SET next_run_at = ?1 WHERE automation_id = ?2", next_text(next),
                    std::string(id)))
        return fail("Unable to update the next run time.");
    return {};
}

Result<void> delete_automation(storage::Connection& db, std::string_view id) {
    if (!db.execute("DELETE FROM second_brain_automation_runs WHERE automation_id = ?1", std::string(id)))
        return fail("Unable to remove that automation's history.");
    if (!db.execute("DELETE FROM second_brain_automations WHERE automation_id = ?1", std::string(id)))
        return fail("Unable to remove that automation.");
    if (db.changes() == 0) return fail(std::string(NO_SUCH_AUTOMATION));
    return {};
}

Result<std::string> start_run(storage::Connection& db, std::string_view automation_id, std::string_view trigger,
                              std::optional<schedule::Instant> planned) {
    const std::string run_id = next_id("automation-run");
    if (!db.execute("INSERT INTO second_brain_automation_runs (run_id, automation_id, trigger, scheduled_for, "
                    "started_at, outcome) VALUES (?1, ?2, ?3, ?4, ?5, 'running')",
                    run_id, std::string(automation_id), std::string(trigger), next_text(planned),
                    time_text(clock_now())))
        return fail("Unable to record the start of that run.");
    return run_id;
}

Result<void> finish_run(storage::Connection& db, std::string_view run_id, std::string_view automation_id,
                        const RunOutcome& outcome) {
    const std::string now = time_text(clock_now());
    TALIX_FAILPOINT("second_brain.finish_run.begin");
    if (!db.execute("UPDATE second_brain_automation_runs SET finished_at = ?1, outcome = ?2, detail = ?3, "
                    "report_path = ?4, score = ?5 WHERE run_id = ?6",
                    now, outcome.outcome, outcome.detail, outcome.report_path, outcome.score, std::string(run_id)))
        return fail(std::string(RECORD_RESULT));
    TALIX_FAILPOINT("second_brain.finish_run.run_closed");
    if (!db.execute("UPDATE second_brain_automations SET last_run_at = ?1, last_outcome = ?2, last_detail = ?3, "
                    "last_report_path = ?4, last_score = ?5, next_run_at = ?6, updated_at = ?1 "
                    "WHERE automation_id = ?7",
                    now, outcome.outcome, outcome.detail, outcome.report_path, outcome.score,
                    next_text(outcome.next_run), std::string(automation_id)))
        return fail(std::string(RECORD_RESULT));
    if (!db.exec("DELETE FROM second_brain_automation_runs WHERE run_id NOT IN (SELECT run_id FROM "
                 "second_brain_automation_runs ORDER BY started_at DESC LIMIT 200)"))
        return fail("Unable to tidy the run history.");
    return {};
}

Result<std::vector<AutomationRun>> runs(storage::Connection& db) {
    auto rows = db.query_all(
        "SELECT r.run_id, r.automation_id, a.name, r.trigger, r.scheduled_for, r.started_at, r.finished_at, "
        "r.outcome, r.detail, r.report_path, r.score FROM second_brain_automation_runs r LEFT JOIN "
        "second_brain_automations a ON a.automation_id = r.automation_id ORDER BY r.started_at DESC LIMIT 30",
        [](const storage::Statement& row) {
            AutomationRun r;
            r.run_id = row.column_text(0);
            r.automation_id = row.column_text(1);
            r.automation_name = row.column_optional_text(2).value_or("Removed automation");
            r.trigger = row.column_text(3);
            r.scheduled_for = row.column_optional_text(4);
            r.started_at = row.column_text(5);
            r.finished_at = row.column_optional_text(6);
            r.outcome = row.column_text(7);
            r.detail = row.column_optional_text(8);
            r.report_path = row.column_optional_text(9);
            r.score = row.column_optional_int64(10);
            return r;
        });
    if (!rows) return fail(std::string(READ_HISTORY));
    return std::move(*rows);
}

Result<CadenceFacts> cadence_facts(storage::Connection& db, const std::vector<Automation>& automations,
                                   schedule::Instant now) {
    CadenceFacts f;
    for (const auto& a : automations)
        if (a.enabled && !a.schedule.is_manual() && a.next_run_at) ++f.scheduled_automations;
    f.scheduled_successes = TRY(count_of(db,
                                         "SELECT COUNT(*) FROM second_brain_automation_runs WHERE outcome = "
                                         "'succeeded' AND trigger IN ('scheduled', 'catch-up')"));
    f.runs_with_report = TRY(count_of(db,
                                      "SELECT COUNT(*) FROM second_brain_automation_runs WHERE outcome = "
                                      "'succeeded' AND report_path IS NOT NULL AND report_path <> ''"));
    const std::uint64_t finished = TRY(count_of(
        db, "SELECT COUNT(*) FROM second_brain_automation_runs WHERE outcome IN ('succeeded', 'failed', 'skipped')"));
    const std::uint64_t stale = TRY(count_of(
        db, "SELECT COUNT(*) FROM second_brain_automation_runs WHERE outcome = 'running' AND started_at < ?1",
        time_text(now - std::chrono::seconds(86400))));
    f.control_evidence = stale > 0 ? 0 : finished;
    f.distinct_run_days = TRY(count_of(db,
                                       "SELECT COUNT(DISTINCT substr(started_at, 1, 10)) FROM "
                                       "second_brain_automation_runs WHERE outcome IN ('succeeded', 'failed', "
                                       "'skipped')"));
    f.has_enabled_trigger = f.scheduled_automations != 0;
    return f;
}

ReviewCursor review_cursor(storage::Connection& db, std::string_view automation_id,
                           std::string_view owner_account_ref) {
    auto row = db.query_one(
        "SELECT last_occurred_at, last_message_id FROM second_brain_review_cursor WHERE automation_id = ?1 AND "
        "owner_account_ref = ?2",
        [](const storage::Statement& r) { return ReviewCursor{r.column_text(0), r.column_text(1)}; },
        std::string(automation_id), std::string(owner_account_ref));
    if (!row || !*row) return {};
    return **row;
}

Result<void> save_review_cursor(storage::Connection& db, std::string_view automation_id,
                                std::string_view owner_account_ref, const ReviewCursor& cursor,
                                schedule::Instant now) {
    if (!db.execute("INSERT OR REPLACE INTO second_brain_review_cursor (automation_id, owner_account_ref, "
                    "last_occurred_at, last_message_id, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                    std::string(automation_id), std::string(owner_account_ref), cursor.occurred_at,
                    cursor.message_id, time_text(now)))
        return fail("Unable to record how far the review got.");
    return {};
}

bool review_opted_in(storage::Connection& db, std::string_view owner_account_ref) {
    auto row = db.query_one("SELECT value FROM second_brain_settings WHERE key = ?1",
                            [](const storage::Statement& r) { return r.column_text(0); },
                            consent_key(owner_account_ref));
    return row && *row && **row == "1";
}

Result<void> set_review_opted_in(storage::Connection& db, std::string_view owner_account_ref, bool opted_in,
                                 schedule::Instant now) {
    if (!db.execute("INSERT OR REPLACE INTO second_brain_settings (key, value, updated_at) VALUES (?1, ?2, ?3)",
                    consent_key(owner_account_ref), std::string(opted_in ? "1" : "0"), time_text(now)))
        return fail("Unable to record that choice.");
    return {};
}

std::optional<WrittenReport> written_report(storage::Connection& db, std::string_view report_path) {
    auto setting = [&](const std::string& key) -> std::optional<std::string> {
        auto row = db.query_one("SELECT value FROM second_brain_settings WHERE key = ?1",
                                [](const storage::Statement& r) { return r.column_text(0); }, key);
        if (!row || !*row) return std::nullopt;
        return std::move(**row);
    };
    auto hash = setting(report_write_key(report_path));
    if (!hash) return std::nullopt;
    return WrittenReport{std::move(*hash), setting(report_owner_narrative_key(report_path))};
}

Result<void> record_written_report(storage::Connection& db, std::string_view report_path, const WrittenReport& written,
                                   schedule::Instant now) {
    const std::string stamp = time_text(now);
    if (!db.execute("INSERT OR REPLACE INTO second_brain_settings (key, value, updated_at) VALUES (?1, ?2, ?3)",
                    report_write_key(report_path), written.sha256, stamp))
        return fail(std::string(RECORD_RESULT));
    const bool kept = written.owner_narrative
                          ? db.execute("INSERT OR REPLACE INTO second_brain_settings (key, value, updated_at) VALUES "
                                       "(?1, ?2, ?3)",
                                       report_owner_narrative_key(report_path), *written.owner_narrative, stamp)
                                .has_value()
                          : db.execute("DELETE FROM second_brain_settings WHERE key = ?1",
                                       report_owner_narrative_key(report_path))
                                .has_value();
    if (!kept) return fail(std::string(RECORD_RESULT));
    return {};
}

}  // namespace talix::second_brain::store
