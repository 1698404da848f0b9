#include "scheduler/runs.h"

#include <variant>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "crypto/sha256.h"
#include "storage/sqlite.h"

namespace talix::scheduler::storage {

namespace {

using ::talix::storage::Connection;
using ::talix::storage::Statement;

constexpr std::string_view RUN_COLUMNS =
    "run_id, schedule_id, trigger, scheduled_for, attempt, status, request_id, ruvek_run_id, "
    "cancellation_requested, error_code, error_message, sync_status, sync_receipt_id, started_at, finished_at, "
    "created_at, updated_at";

ScheduleRunRecord row_to_run(const Statement& r) {
    ScheduleRunRecord run;
    run.run_id = r.column_text(0);
    run.schedule_id = r.column_text(1);
    run.trigger = r.column_text(2);
    run.scheduled_for = r.column_text(3);
    run.attempt = r.column_int64(4);
    run.status = r.column_text(5);
    run.request_id = r.column_text(6);
    run.ruvek_run_id = r.column_optional_text(7);
    run.cancellation_requested = r.column_int64(8) != 0;
    run.error_code = r.column_optional_text(9);
    run.error_message = r.column_optional_text(10);
    run.sync_status = r.column_text(11);
    run.sync_receipt_id = r.column_optional_text(12);
    run.started_at = r.column_optional_text(13);
    run.finished_at = r.column_optional_text(14);
    run.created_at = r.column_text(15);
    run.updated_at = r.column_text(16);
    return run;
}

// Why one due schedule produced no run. Only a fault of its stored timing
// (a rule or a time that no longer reads, a due time that cannot be
// computed) quarantines it; anything else (the keyring, a busy database, a
// schedule changed meanwhile) leaves it due for the next pass.
struct DueFailure {
    std::string sentence;
    bool timing = false;
};
using DueResult = std::variant<std::optional<ScheduleRunRecord>, DueFailure>;

DueResult queue_one_due_schedule(Connection& db, Keys& keys, std::string_view schedule_id, std::int64_t account,
                                 timing::UtcTime tick, const std::string& tick_text) {
    auto loaded = load_schedule_optional(db, keys, schedule_id, account);
    if (!loaded) return DueFailure{loaded.error(), false};
    if (!*loaded) return DueFailure{std::string(NOT_FOUND), false};
    const StoredSchedule& schedule = **loaded;
    if (!schedule.enabled || schedule.state != "active") return DueFailure{"Inactive schedules cannot queue runs.", false};
    if (!schedule.next_run_at) return DueFailure{"Due schedule has no next-run timestamp.", true};
    const auto anchor = timing::parse_rfc3339(*schedule.next_run_at);
    if (!anchor) return DueFailure{"Schedule timestamp is invalid.", true};
    auto rule = timing::parse_rule(schedule.rrule);
    if (!rule) return DueFailure{rule.error(), true};
    auto due = timing::latest_due_and_next(*rule, *anchor, tick);
    if (!due) return DueFailure{due.error(), true};
    if (!*due) return std::optional<ScheduleRunRecord>();
    const auto [latest, next] = **due;
    const std::string trigger = latest == *anchor ? "scheduled" : "missed";
    auto run = insert_run(db, schedule_id, account, trigger, latest, 1, occurrence_run_key(schedule_id, latest));
    if (!run) return DueFailure{run.error(), false};
    TALIX_FAILPOINT("scheduler.due_run_inserted");
    if (!db.execute("UPDATE scheduler_schedules SET next_run_at=?3, updated_at=?4 WHERE schedule_id=?1 AND "
                    "owner_account_id=?2 AND enabled=1 AND state='active'",
                    schedule_id, account, timing::format_seconds_z(next), tick_text))
        return DueFailure{"Unable to advance the schedule next-run time.", false};
    return std::optional<ScheduleRunRecord>(std::move(*run));
}

}  // namespace

RunIdentity run_identity(std::string_view run_key) {
    const std::string digest = talix::crypto::sha256_hex(run_key);
    return {"schedule.run." + digest.substr(0, 24), "scheduler.request." + digest.substr(24, 24)};
}

std::string occurrence_run_key(std::string_view schedule_id, timing::UtcTime due) {
    return std::string(schedule_id) + ":" + timing::format_offset(due);
}

bool valid_idempotency_key(std::string_view key) {
    const std::string_view trimmed = unicode::trim_whitespace(key);
    if (trimmed.size() < 8 || trimmed.size() > 128) return false;
    for (char c : trimmed) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<ScheduleRunRecord> insert_run(Connection& db, std::string_view schedule_id, std::int64_t account,
                                     std::string_view trigger, timing::UtcTime scheduled_for, std::int64_t attempt,
                                     std::string_view run_key) {
    const RunIdentity identity = run_identity(run_key);
    if (auto existing = TRY(load_run_optional(db, identity.run_id, account))) return std::move(*existing);
    const std::string now = types::now_text();
    if (!db.execute("INSERT OR IGNORE INTO scheduler_runs (run_id, schedule_id, owner_account_id, trigger, "
                    "scheduled_for, attempt, status, request_id, cancellation_requested, sync_status, created_at, "
                    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'queued', ?7, 0, 'not_attempted', ?8, ?8)",
                    identity.run_id, schedule_id, account, trigger, timing::format_seconds_z(scheduled_for), attempt,
                    identity.request_id, now))
        return fail("Unable to queue the schedule run.");
    // Another run of this schedule holds the same moment and attempt (two
    // "Run now" within one second): nothing was queued, so no receipt says so.
    if (db.changes() == 0) return fail(std::string(RUN_ALREADY_QUEUED_THIS_SECOND));
    json::Value proof = {{"attempt", attempt},
                         {"requestId", identity.request_id},
                         {"scheduledFor", timing::format_z(scheduled_for)},
                         {"trigger", std::string(trigger)}};
    TRY(receipt(db, schedule_id, identity.run_id, account, "run", "queued", "Schedule run queued", proof));
    auto stored = TRY(load_run_optional(db, identity.run_id, account));
    if (!stored) return fail(std::string(RUN_NOT_FOUND));
    return std::move(*stored);
}

Result<DueQueueOutcome> queue_due_runs(Connection& db, Keys& keys, std::int64_t account, timing::UtcTime tick) {
    const std::string tick_text = timing::format_seconds_z(tick);
    auto ids = db.query_all_cached(
        "SELECT schedule_id FROM scheduler_schedules WHERE owner_account_id=?1 AND enabled=1 AND state='active' "
        "AND next_run_at IS NOT NULL AND next_run_at<=?2 ORDER BY next_run_at, schedule_id LIMIT 16",
        [](const Statement& r) { return r.column_text(0); }, account, tick_text);
    if (!ids) return fail("Unable to inspect due schedules.");
    DueQueueOutcome outcome;
    for (const auto& id : *ids) {
        if (!db.exec("SAVEPOINT scheduler_due_item")) return fail("Unable to isolate a due schedule.");
        DueResult handled = queue_one_due_schedule(db, keys, id, account, tick, tick_text);
        if (auto* run = std::get_if<std::optional<ScheduleRunRecord>>(&handled)) {
            if (!db.exec("RELEASE scheduler_due_item")) return fail("Unable to commit a due schedule.");
            if (*run) outcome.queued_runs.push_back(std::move(**run));
            continue;
        }
        const DueFailure& failure = std::get<DueFailure>(handled);
        if (!db.exec("ROLLBACK TO scheduler_due_item; RELEASE scheduler_due_item"))
            return fail("Unable to isolate an invalid due schedule.");
        if (!failure.timing) {
            ++outcome.deferred_schedules;
            continue;
        }
        if (!db.execute("UPDATE scheduler_schedules SET enabled=0, state='blocked', next_run_at=NULL, "
                        "blocked_reason='Schedule timing requires repair.', updated_at=?3 WHERE schedule_id=?1 AND "
                        "owner_account_id=?2 AND state='active'",
                        id, account, types::now_text()))
            return fail("Unable to quarantine an invalid due schedule.");
        if (db.changes() == 1)
            TRY(receipt(db, id, std::nullopt, account, "schedule", "blocked", "Invalid schedule timing quarantined",
                        json::Value{{"reason", "timing_invalid"}}));
        ++outcome.quarantined_schedules;
    }
    return outcome;
}

Result<ScheduleRunRecord> queue_manual_run(Connection& db, Keys& keys, std::string_view schedule_id,
                                           std::int64_t account, std::string_view idempotency_key,
                                           timing::UtcTime scheduled_for) {
    const auto schedule = TRY(load_schedule_optional(db, keys, schedule_id, account));
    if (!schedule) return fail(std::string(NOT_FOUND));
    if (!schedule->enabled || schedule->state != "active")
        return fail(schedule->blocked_reason.value_or("Only active schedules can run."));
    if (!valid_idempotency_key(idempotency_key)) return fail("Schedule idempotency key is invalid.");
    return insert_run(db, schedule_id, account, "manual", scheduled_for, 1,
                      "manual:" + std::string(schedule_id) + ":" + std::string(idempotency_key));
}

Result<ScheduleRunRecord> queue_retry(Connection& db, Keys& keys, std::string_view run_id, std::int64_t account) {
    const auto run = TRY(load_run_optional(db, run_id, account));
    if (!run) return fail(std::string(RUN_NOT_FOUND));
    if (run->status != "failed" && run->status != "cancelled" && run->status != "quarantined")
        return fail("Only failed, cancelled, or quarantined schedule runs may retry.");
    const auto schedule = TRY(load_schedule_optional(db, keys, run->schedule_id, account));
    if (!schedule) return fail(std::string(NOT_FOUND));
    if (!schedule->enabled || schedule->state != "active")
        return fail("Deleted, disabled, or blocked schedules cannot retry.");
    const auto scheduled_for = timing::parse_rfc3339(run->scheduled_for);
    if (!scheduled_for) return fail("Schedule timestamp is invalid.");
    const std::int64_t attempt = run->attempt + 1;
    return insert_run(db, run->schedule_id, account, "retry", *scheduled_for, attempt,
                      "retry:" + run->run_id + ":" + std::to_string(attempt));
}

Result<std::optional<ScheduleRunRecord>> load_run_optional(Connection& db, std::string_view run_id,
                                                           std::int64_t account) {
    static const std::string sql =
        "SELECT " + std::string(RUN_COLUMNS) + " FROM scheduler_runs WHERE run_id=?1 AND owner_account_id=?2";
    auto run = db.query_one_cached(sql, row_to_run, run_id, account);
    if (!run) return fail("Unable to load the schedule run.");
    return std::move(*run);
}

Result<ScheduleRunRecord> load_run(Connection& db, std::string_view run_id, std::int64_t account) {
    auto run = TRY(load_run_optional(db, run_id, account));
    if (!run) return fail(std::string(RUN_NOT_FOUND));
    return std::move(*run);
}

Result<std::vector<ScheduleRunRecord>> list_runs(Connection& db, std::int64_t account) {
    static const std::string sql = "SELECT " + std::string(RUN_COLUMNS) +
                                   " FROM scheduler_runs WHERE owner_account_id=?1 ORDER BY created_at DESC, run_id "
                                   "DESC LIMIT 80";
    auto runs = db.query_all_cached(sql, row_to_run, account);
    if (!runs) return fail("Unable to list schedule runs.");
    return std::move(*runs);
}

Result<std::vector<ScheduleRunRecord>> claim_queued_runs(Connection& db, std::int64_t account, std::int64_t limit) {
    auto ids = db.query_all_cached(
        "SELECT run.run_id FROM scheduler_runs AS run JOIN scheduler_schedules AS schedule "
        "ON schedule.schedule_id=run.schedule_id AND schedule.owner_account_id=run.owner_account_id "
        "WHERE run.owner_account_id=?1 AND run.status='queued' AND run.cancellation_requested=0 "
        "AND schedule.enabled=1 AND schedule.state='active' ORDER BY run.created_at, run.run_id LIMIT ?2",
        [](const Statement& r) { return r.column_text(0); }, account, limit);
    if (!ids) return fail("Unable to inspect queued schedule runs.");
    std::vector<ScheduleRunRecord> claimed;
    for (const auto& id : *ids) {
        if (!db.execute("UPDATE scheduler_runs SET status='running', started_at=?3, updated_at=?3 WHERE run_id=?1 AND "
                        "owner_account_id=?2 AND status='queued' AND cancellation_requested=0",
                        id, account, types::now_text()))
            return fail("Unable to claim the schedule run.");
        if (db.changes() != 1) continue;
        claimed.push_back(TRY(load_run(db, id, account)));
    }
    return claimed;
}

Result<void> attach_ruvek_run(Connection& db, std::string_view run_id, std::int64_t account,
                              std::string_view ruvek_run_id) {
    if (!db.execute("UPDATE scheduler_runs SET ruvek_run_id=?3, updated_at=?4 WHERE run_id=?1 AND "
                    "owner_account_id=?2 AND status='running'",
                    run_id, account, ruvek_run_id, types::now_text()))
        return fail("Unable to attach the Ruvek run receipt.");
    return {};
}

Result<ScheduleRunRecord> complete_run(Connection& db, std::string_view run_id, std::int64_t account,
                                       std::string_view sync_status, const std::optional<std::string>& sync_receipt_id) {
    const ScheduleRunRecord run = TRY(load_run(db, run_id, account));
    const std::string now = types::now_text();
    if (!db.execute("UPDATE scheduler_runs SET status='completed', sync_status=?3, sync_receipt_id=?4, "
                    "error_code=NULL, error_message=NULL, finished_at=?5, updated_at=?5 WHERE run_id=?1 AND "
                    "owner_account_id=?2 AND status IN ('running','cancelling')",
                    run_id, account, sync_status, sync_receipt_id, now))
        return fail("Unable to complete the schedule run.");
    if (!db.execute("UPDATE scheduler_schedules SET last_run_at=?3, updated_at=?3 WHERE schedule_id=?1 AND "
                    "owner_account_id=?2",
                    run.schedule_id, account, now))
        return fail("Unable to record the schedule completion.");
    json::Value proof = {{"ruvekRunId", run.ruvek_run_id ? json::Value(*run.ruvek_run_id) : json::Value(nullptr)},
                         {"syncReceiptId", sync_receipt_id ? json::Value(*sync_receipt_id) : json::Value(nullptr)},
                         {"syncStatus", std::string(sync_status)}};
    TRY(receipt(db, run.schedule_id, std::string(run_id), account, "run", "completed",
                "Scheduled Ruvek prompt completed", proof));
    return load_run(db, run_id, account);
}

Result<ScheduleRunRecord> fail_run(Connection& db, std::string_view run_id, std::int64_t account,
                                   std::string_view status, std::string_view error_code,
                                   std::string_view error_message) {
    const ScheduleRunRecord run = TRY(load_run(db, run_id, account));
    if (!db.execute("UPDATE scheduler_runs SET status=?3, error_code=?4, error_message=?5, finished_at=?6, "
                    "updated_at=?6 WHERE run_id=?1 AND owner_account_id=?2",
                    run_id, account, status, error_code, error_message, types::now_text()))
        return fail("Unable to record the schedule run failure.");
    TRY(receipt(db, run.schedule_id, std::string(run_id), account, "run", status,
                "Scheduled Ruvek prompt did not complete", json::Value{{"errorCode", std::string(error_code)}}));
    return load_run(db, run_id, account);
}

Result<ScheduleRunRecord> request_cancellation(Connection& db, std::string_view run_id, std::int64_t account) {
    const ScheduleRunRecord run = TRY(load_run(db, run_id, account));
    std::string status;
    if (run.status == "queued") {
        status = "cancelled";
    } else if (run.status == "running" || run.status == "cancelling") {
        status = "cancelling";
    } else {
        return run;
    }
    if (!db.execute("UPDATE scheduler_runs SET cancellation_requested=1, status=?3, "
                    "finished_at=CASE WHEN ?3='cancelled' THEN ?4 ELSE finished_at END, updated_at=?4 "
                    "WHERE run_id=?1 AND owner_account_id=?2",
                    run_id, account, status, types::now_text()))
        return fail("Unable to cancel the schedule run.");
    TRY(receipt(db, run.schedule_id, std::string(run_id), account, "run", status, "Schedule run cancellation requested",
                json::Value::object()));
    return load_run(db, run_id, account);
}

Result<std::int64_t> recover_interrupted_runs(Connection& db, std::int64_t account) {
    if (!db.execute("UPDATE scheduler_runs SET status='failed', error_code='process_restarted', "
                    "error_message='The desktop process restarted during this run. Retry explicitly.', "
                    "finished_at=?2, updated_at=?2 WHERE owner_account_id=?1 AND status IN ('running','cancelling')",
                    account, types::now_text()))
        return fail("Unable to recover interrupted schedule runs.");
    return db.changes();
}

}  // namespace talix::scheduler::storage
