#include "zurirorer/schema.h"

#include <fmt/format.h>

#include "common/account_ref.h"
#include "storage/sqlite.h"

namespace talix::zurirorer {

namespace {

constexpr std::string_view CREATE_LEDGER = R"sql(
CREATE TABLE IF NOT EXISTS zurirorer_schema_migrations (
    version INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    applied_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS zurirorer_account_sequences (
    owner_account_ref TEXT PRIMARY KEY,
    last_sequence INTEGER NOT NULL DEFAULT 0 CHECK(last_sequence >= 0),
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS zurirorer_work_events (
    owner_account_ref TEXT NOT NULL,
    work_id TEXT NOT NULL,
    event_id TEXT NOT NULL,
    idempotency_key TEXT NOT NULL,
    local_sequence INTEGER NOT NULL CHECK(local_sequence > 0),
    occurred_at TEXT NOT NULL,
    received_at TEXT NOT NULL,
    event_kind TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    authority_kind TEXT NOT NULL CHECK(authority_kind IN ('runtime_observer', 'independent_verifier')),
    authority_id TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    terminal_receipt_json TEXT,
    PRIMARY KEY(owner_account_ref, event_id),
    UNIQUE(owner_account_ref, idempotency_key),
    UNIQUE(owner_account_ref, local_sequence)
);
CREATE INDEX IF NOT EXISTS idx_zurirorer_work_events_replay
    ON zurirorer_work_events(owner_account_ref, work_id, local_sequence);
CREATE INDEX IF NOT EXISTS idx_zurirorer_work_events_kind
    ON zurirorer_work_events(owner_account_ref, event_kind, local_sequence);
INSERT OR IGNORE INTO zurirorer_schema_migrations (version, name, applied_at)
    VALUES (1, 'work_event_ledger', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
)sql";

constexpr std::string_view RECORD_MIGRATION_2 =
    "INSERT OR IGNORE INTO zurirorer_schema_migrations (version, name, applied_at) "
    "VALUES (2, 'event_redaction_count', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));";

constexpr std::string_view ADD_REDACTION_COUNT =
    "ALTER TABLE zurirorer_work_events ADD COLUMN redaction_count INTEGER NOT NULL DEFAULT 0 "
    "CHECK(redaction_count >= 0);";

constexpr int PAYLOAD_COLUMN = 7;
constexpr int AUTHORITY_COLUMN = 8;
constexpr int REDACTION_COLUMN = 10;
constexpr int RECEIPT_COLUMN = 11;

std::string conversion_error(int column, std::string_view error) {
    return fmt::format("Error converting column {} of a zurirorer work event: {}", column, error);
}

}  // namespace

Result<void> initialize_schema(storage::Connection& db) {
    if (auto created = db.exec(CREATE_LEDGER); !created)
        return fail("Unable to initialize TALIX Zurirorer: " + created.error());
    bool has_redaction_count = false;
    {
        auto columns = TRY(db.prepare("PRAGMA table_info(zurirorer_work_events)"));
        for (;;) {
            const auto step = TRY(columns.step());
            if (step == storage::Step::Done) break;
            if (columns.column_view(1) == "redaction_count") {
                has_redaction_count = true;
                break;
            }
        }
    }
    if (!has_redaction_count) {
        if (auto migrated = db.exec(std::string(ADD_REDACTION_COUNT) + std::string(RECORD_MIGRATION_2)); !migrated)
            return fail("Unable to migrate TALIX Zurirorer redaction counts: " + migrated.error());
        return {};
    }
    if (auto recorded = db.exec(RECORD_MIGRATION_2); !recorded)
        return fail("Unable to record TALIX Zurirorer migration: " + recorded.error());
    return {};
}

Result<WorkEvent> event_from_row(const storage::Statement& row) {
    const std::string payload = row.column_text(PAYLOAD_COLUMN);
    const std::string authority = row.column_text(AUTHORITY_COLUMN);
    const std::int64_t redactions = row.column_int64(REDACTION_COLUMN);
    const std::optional<std::string> receipt_text = row.column_optional_text(RECEIPT_COLUMN);

    WorkEvent event;
    auto body = read_body_text(payload);
    if (!body) return fail(conversion_error(PAYLOAD_COLUMN, body.error()));
    event.event = std::move(*body);
    auto kind = EventAuthorityKind::parse(authority);
    if (!kind) return fail(conversion_error(AUTHORITY_COLUMN, kind.error()));
    event.authority_kind = *kind;
    if (receipt_text) {
        auto receipt = read_receipt_text(*receipt_text);
        if (!receipt) return fail(conversion_error(RECEIPT_COLUMN, receipt.error()));
        event.terminal_receipt = std::move(*receipt);
    }
    if (redactions < 0) return fail(conversion_error(REDACTION_COLUMN, "redaction count is negative"));
    event.redaction_count = static_cast<std::uint64_t>(redactions);
    event.owner_account_ref = row.column_text(0);
    event.work_id = row.column_text(1);
    event.event_id = row.column_text(2);
    event.idempotency_key = row.column_text(3);
    event.local_sequence = row.column_int64(4);
    event.occurred_at = row.column_text(5);
    event.received_at = row.column_text(6);
    event.authority_id = row.column_text(9);
    return event;
}

Result<std::optional<StoredEvent>> load_by_idempotency(storage::Connection& db, std::string_view owner_account_ref,
                                                       std::string_view idempotency_key) {
    static const std::string sql = fmt::format(
        "SELECT {}, request_hash FROM zurirorer_work_events WHERE owner_account_ref = ?1 AND idempotency_key = ?2",
        EVENT_COLUMNS);
    return db.query_one_cached(
        sql,
        [](const storage::Statement& row) -> Result<StoredEvent> {
            return StoredEvent{TRY(event_from_row(row)), row.column_text(12)};
        },
        owner_account_ref, idempotency_key);
}

Result<std::vector<WorkEvent>> load_account_work_events(storage::Connection& db, std::string_view owner_account_ref) {
    TRY(common::validate_account_ref(owner_account_ref));
    static const std::string sql = fmt::format(
        "SELECT {} FROM zurirorer_work_events WHERE owner_account_ref = ?1 ORDER BY local_sequence ASC", EVENT_COLUMNS);
    return db.query_all(sql, event_from_row, owner_account_ref);
}

}  // namespace talix::zurirorer
