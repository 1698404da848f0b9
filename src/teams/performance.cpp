#include "teams/performance.h"

#include <sqlite3.h>

#include "base/files.h"
#include "base/unicode.h"
#include "crypto/sha256.h"
#include "crypto/uuid.h"
#include "storage/sqlite.h"

namespace talix::teams::performance {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

const RecordTable& record_table(const Finish*) {
    using R = Finish;
    static constexpr FieldRow FIELDS[] = {
        field<&R::outcome>("outcome", Presence::required),
        field<&R::finished_at>("finishedAt", Presence::required),
        field<&R::wall_time_ms>("wallTimeMs", Presence::optional),
        field<&R::tokens>("tokens", Presence::optional),
        field<&R::cost_usd>("costUsd", Presence::optional),
        field<&R::snapshot_id>("snapshotId", Presence::optional),
        field<&R::receipt_count>("receiptCount", Presence::required),
    };
    static constexpr RecordTable TABLE{"Finish", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const Review*) {
    using R = Review;
    static constexpr FieldRow FIELDS[] = {
        field<&R::review_id>("reviewId", Presence::required),
        field<&R::reviewer_id>("reviewerId", Presence::required),
        field<&R::verdict>("verdict", Presence::required),
        field<&R::evidence>("evidence", Presence::required),
        field<&R::reviewed_at>("reviewedAt", Presence::required),
        field<&R::review_time_ms>("reviewTimeMs", Presence::optional),
        field<&R::rework_time_ms>("reworkTimeMs", Presence::optional),
        field<&R::supersedes_review>("supersedesReview", Presence::optional),
    };
    static constexpr RecordTable TABLE{"Review", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const Attempt*) {
    using R = Attempt;
    static constexpr FieldRow FIELDS[] = {
        field<&R::attempt_id>("attemptId", Presence::required),
        field<&R::team_id>("teamId", Presence::required),
        field<&R::agent_id>("agentId", Presence::required),
        field<&R::task_id>("taskId", Presence::required),
        field<&R::task_key>("taskKey", Presence::required),
        field<&R::task_class>("taskClass", Presence::required),
        field<&R::role_id>("roleId", Presence::required),
        field<&R::difficulty>("difficulty", Presence::required),
        field<&R::workspace_key>("workspaceKey", Presence::required),
        field<&R::runtime_id>("runtimeId", Presence::required),
        field<&R::runtime_kind>("runtimeKind", Presence::required),
        field<&R::requested_model>("requestedModel", Presence::required),
        field<&R::observed_model>("observedModel", Presence::optional),
        field<&R::parent_attempt_id>("parentAttemptId", Presence::optional),
        field<&R::assigned_at>("assignedAt", Presence::required),
        field<&R::process_id>("processId", Presence::required),
        field<&R::finish>("finish", Presence::optional),
        field<&R::reviews>("reviews", Presence::required),
    };
    static constexpr RecordTable TABLE{"Attempt", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ReviewInput*) {
    using R = ReviewInput;
    static constexpr FieldRow FIELDS[] = {
        field<&R::attempt_id>("attemptId", Presence::required),
        field<&R::verdict>("verdict", Presence::required),
        field<&R::evidence>("evidence", Presence::required),
        field<&R::reviewer_authored_candidate>("reviewerAuthoredCandidate", Presence::required),
        field<&R::supersedes_review>("supersedesReview", Presence::optional),
    };
    static constexpr RecordTable TABLE{"ReviewInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, ReviewInput& out) { out = dispatcher::read_or_throw<ReviewInput>(value); }

namespace {

constexpr std::string_view SCHEMA_SQL =
    "CREATE TABLE IF NOT EXISTS teams_performance_events ("
    "sequence INTEGER PRIMARY KEY AUTOINCREMENT, "
    "owner_account_ref TEXT NOT NULL, "
    "attempt_id TEXT NOT NULL, "
    "event_id TEXT NOT NULL UNIQUE, "
    "kind TEXT NOT NULL CHECK (kind IN ('start','finish','review')), "
    "payload TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS teams_performance_owner ON teams_performance_events(owner_account_ref, sequence);"
    "CREATE UNIQUE INDEX IF NOT EXISTS teams_performance_single_start "
    "ON teams_performance_events(owner_account_ref, attempt_id) WHERE kind='start';"
    "CREATE UNIQUE INDEX IF NOT EXISTS teams_performance_single_finish "
    "ON teams_performance_events(owner_account_ref, attempt_id) WHERE kind='finish';";

constexpr std::string_view INSERT_SQL =
    "INSERT INTO teams_performance_events(owner_account_ref,attempt_id,event_id,kind,payload) "
    "VALUES (?1,?2,?3,?4,?5)";
constexpr std::string_view SELECT_SQL =
    "SELECT attempt_id,kind,payload FROM teams_performance_events WHERE owner_account_ref=?1 ORDER BY sequence";

template <class T>
Result<T> read_payload(std::string_view text, std::string_view sentence) {
    auto read = dispatcher::read_text<T>(text);
    if (!read) return fail(std::string(sentence));
    return std::move(*read);
}

template <class T>
Result<std::string> encode(const T& record) {
    auto text = dispatcher::write_text(record);
    if (!text) return fail(std::string(ENCODE_FAILED));
    return std::move(*text);
}

std::string fresh_uuid() { return crypto::Uuid::random_v4().hyphenated(); }

Attempt* find_attempt(std::vector<Attempt>& attempts, std::string_view attempt_id) {
    for (auto& attempt : attempts) {
        if (attempt.attempt_id == attempt_id) return &attempt;
    }
    return nullptr;
}

bool evidence_acceptable(const ReviewInput& input) {
    if (input.verdict != "accepted" && input.verdict != "rejected" && input.verdict != "escaped-defect") return false;
    if (input.evidence.empty() || input.evidence.size() > 16) return false;
    for (const auto& item : input.evidence) {
        if (item.find('\n') != std::string::npos) return false;
        const auto trimmed = unicode::trim_whitespace(item);
        if (trimmed.empty() || trimmed.size() > 2048) return false;
    }
    return true;
}

}  // namespace

Result<Attempt> read_attempt_payload(std::string_view text) { return read_payload<Attempt>(text, INVALID_ATTEMPT); }
Result<Finish> read_finish_payload(std::string_view text) { return read_payload<Finish>(text, INVALID_FINISH); }
Result<Review> read_review_payload(std::string_view text) { return read_payload<Review>(text, INVALID_REVIEW); }

const std::string& process_id() {
    static const std::string id = fresh_uuid();
    return id;
}

std::string_view task_class_for(std::string_view role_id) {
    if (role_id == "tester" || role_id == "reviewer") return "review";
    if (role_id == "builder" || role_id == "designer") return "build";
    if (role_id == "release" || role_id == "operator") return "operations";
    if (role_id == "researcher") return "research";
    return "analysis";
}

std::string keeping_full_disk_cause(std::string_view sentence, std::string_view cause) {
    std::string out(sentence);
    if (files::names_full_disk(cause)) out.append(" (").append(cause).append(")");
    return out;
}

Result<void> schema(storage::Connection& db) {
    if (auto made = db.exec(SCHEMA_SQL); !made) return fail(keeping_full_disk_cause(STORAGE_UNAVAILABLE, made.error()));
    return {};
}

Result<void> append(storage::Connection& db, std::string_view owner, std::string_view attempt_id,
                    std::string_view kind, std::string_view payload) {
    TRY(schema(db));
    const std::string event_id = fresh_uuid();
    if (auto appended = db.execute_cached(INSERT_SQL, owner, attempt_id, event_id, kind, payload); !appended) {
        return fail(keeping_full_disk_cause(APPEND_FAILED, appended.error()));
    }
    return {};
}

Result<std::vector<Attempt>> read(storage::Connection& db, std::string_view owner) {
    if (auto made = schema(db); !made) {
        if (!files::names_full_disk(made.error())) return fail(made.error());
        const auto present = TRY(db.query_one(
            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'teams_performance_events'",
            [](const storage::Statement&) { return 1; }));
        if (present) return fail(made.error());
        return std::vector<Attempt>{};
    }
    auto statement = db.prepare(SELECT_SQL);
    if (!statement || !statement->bind(1, owner)) return fail(std::string(READ_FAILED));
    std::vector<Attempt> attempts;
    for (;;) {
        auto step = statement->step();
        if (!step) return fail(std::string(INVALID_ROW));
        if (*step == storage::Step::Done) break;
        sqlite3_stmt* row = statement->handle();
        for (int column = 0; column < 3; ++column) {
            if (sqlite3_column_type(row, column) != SQLITE_TEXT) return fail(std::string(INVALID_ROW));
        }
        const std::string_view attempt_id = statement->column_view(0);
        const std::string_view kind = statement->column_view(1);
        const std::string_view payload = statement->column_view(2);
        if (kind == "start") {
            attempts.push_back(TRY(read_attempt_payload(payload)));
        } else if (kind == "finish") {
            auto finished = TRY(read_finish_payload(payload));
            Attempt* attempt = find_attempt(attempts, attempt_id);
            if (!attempt) return fail(std::string(FINISH_WITHOUT_ATTEMPT));
            attempt->finish = std::move(finished);
        } else if (kind == "review") {
            Attempt* attempt = find_attempt(attempts, attempt_id);
            if (!attempt) return fail(std::string(REVIEW_WITHOUT_ATTEMPT));
            attempt->reviews.push_back(TRY(read_review_payload(payload)));
        } else {
            return fail(std::string(UNKNOWN_EVENT));
        }
    }
    return attempts;
}

Result<std::string> begin(storage::Connection& db, std::string_view owner, const TeamTaskExecutionRequest& request,
                          std::string_view role_id) {
    const std::string difficulty = request.difficulty.value_or("unspecified");
    if (difficulty != "unspecified" && difficulty != "standard" && difficulty != "routine" && difficulty != "complex") {
        return fail(std::string(INVALID_DIFFICULTY));
    }
    const auto attempts = TRY(read(db, owner));
    const std::string_view folder = unicode::trim_whitespace(request.working_directory);
    const std::string_view instruction = unicode::trim_whitespace(request.instruction);
    std::string keyed(folder);
    keyed.push_back('\n');
    keyed.append(instruction);

    Attempt attempt;
    attempt.attempt_id = "attempt." + fresh_uuid();
    attempt.team_id = request.team_id;
    attempt.agent_id = request.agent_id;
    attempt.task_id = request.task_id;
    attempt.task_key = crypto::sha256_hex(keyed);
    attempt.task_class = std::string(task_class_for(role_id));
    attempt.role_id = std::string(role_id);
    attempt.difficulty = difficulty;
    attempt.workspace_key = crypto::sha256_hex(folder);
    attempt.runtime_id = request.runtime_id;
    attempt.runtime_kind = request.runtime_kind;
    attempt.requested_model = request.model_id;
    for (auto it = attempts.rbegin(); it != attempts.rend(); ++it) {
        if (it->finish && it->team_id == attempt.team_id && it->role_id == attempt.role_id &&
            it->task_key == attempt.task_key) {
            attempt.parent_attempt_id = it->attempt_id;
            break;
        }
    }
    attempt.assigned_at = now();
    attempt.process_id = process_id();
    const std::string payload = TRY(encode(attempt));
    TRY(append(db, owner, attempt.attempt_id, "start", payload));
    return attempt.attempt_id;
}

Result<void> finish(storage::Connection& db, std::string_view owner, std::string_view attempt_id,
                    const std::optional<TeamAgentSnapshot>& snapshot, std::optional<std::uint64_t> wall_time_ms,
                    bool interrupted) {
    auto attempts = TRY(read(db, owner));
    const Attempt* attempt = find_attempt(attempts, attempt_id);
    if (!attempt) return fail(std::string(FOREIGN_ATTEMPT));
    if (attempt->finish) return fail(std::string(ALREADY_FINISHED));
    Finish record;
    if (interrupted) {
        record.outcome = "interrupted";
    } else if (snapshot && snapshot->summary.status == RuntimeSnapshotStatus::done) {
        record.outcome = "candidate";
    } else if (snapshot && snapshot->summary.status == RuntimeSnapshotStatus::failed) {
        record.outcome = "failed";
    } else {
        record.outcome = "unknown";
    }
    record.finished_at = now();
    record.wall_time_ms = wall_time_ms;
    if (snapshot) {
        record.snapshot_id = snapshot->snapshot_id;
        record.receipt_count = snapshot->receipts.size();
    }
    const std::string payload = TRY(encode(record));
    return append(db, owner, attempt_id, "finish", payload);
}

Result<void> review(storage::Connection& db, std::string_view owner, const ReviewInput& input) {
    if (input.reviewer_authored_candidate) return fail(std::string(AUTHOR_REVIEW));
    if (!evidence_acceptable(input)) return fail(std::string(BAD_VERDICT));
    auto attempts = TRY(read(db, owner));
    const Attempt* attempt = find_attempt(attempts, input.attempt_id);
    if (!attempt) return fail(std::string(FOREIGN_ATTEMPT));
    if (!attempt->finish || attempt->finish->outcome != "candidate" || !attempt->finish->snapshot_id) {
        return fail(std::string(NOT_REVIEWABLE));
    }
    const std::optional<std::string> newest =
        attempt->reviews.empty() ? std::nullopt : std::optional<std::string>(attempt->reviews.back().review_id);
    if (input.supersedes_review != newest) return fail(std::string(STALE_REVIEW));
    Review record;
    record.review_id = "review." + fresh_uuid();
    record.reviewer_id = "human:" + std::string(owner);
    record.verdict = input.verdict;
    record.evidence = input.evidence;
    record.reviewed_at = now();
    record.supersedes_review = input.supersedes_review;
    const std::string payload = TRY(encode(record));
    return append(db, owner, input.attempt_id, "review", payload);
}

}  // namespace talix::teams::performance
