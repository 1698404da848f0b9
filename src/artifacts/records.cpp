// Record listing, reading, writing, tombstoning and conflict recording.
#include <algorithm>
#include <numeric>
#include <tuple>

#include <fmt/format.h>

#include "artifacts/store.h"
#include "base/failpoint.h"
#include "base/unicode.h"

namespace talix::artifacts {

namespace {

constexpr std::string_view WRITE_LABEL = "artifact write";

bool is_hex_digest_any_case(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

bool blank(std::string_view text) { return unicode::trim_whitespace(text).empty(); }

}  // namespace

bool deterministic_winner(const ArtifactRecord& current, const ArtifactRecord& incoming) {
    if (incoming.tombstone && incoming.revision >= current.revision) return true;
    if (current.tombstone) return incoming.revision > current.revision;
    if (incoming.revision != current.revision) return incoming.revision > current.revision;
    // std::string compares bytes as unsigned values, a prefix first.
    return incoming.content_hash > current.content_hash;
}

std::string conflict_id(std::string_view artifact_id, std::int64_t incoming_revision, std::string_view existing_hash,
                        std::string_view incoming_hash) {
    const std::string material = fmt::format("{}:{}:{}:{}", artifact_id, incoming_revision, existing_hash, incoming_hash);
    return "conflict.artifact." + sha256_hex(material).substr(0, 24);
}

Result<std::vector<ArtifactRecord>> ArtifactStore::list_scoped(bool include_tombstones,
                                                               const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    const std::string sql = fmt::format(
        "SELECT {} FROM artifact_records WHERE owner_account_ref = ?1 AND (?2 = 1 OR tombstone = 0) "
        "ORDER BY project_id, title, artifact_id",
        RECORD_COLUMNS);
    auto records = TRY(m_db.query_all(
        sql, [&](const storage::Statement& row) { return open_record_row(account, row); }, account,
        include_tombstones));
    // A phone record's title is sealed in its column, so the order by title
    // is taken again on the opened titles: their places are sorted, and each
    // record then moved once, instead of records moved at every step.
    std::vector<std::size_t> order(records.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const ArtifactRecord& x = records[a];
        const ArtifactRecord& y = records[b];
        return std::tie(x.project_id, x.title, x.artifact_id) < std::tie(y.project_id, y.title, y.artifact_id);
    });
    std::vector<ArtifactRecord> sorted;
    sorted.reserve(records.size());
    for (const std::size_t at : order) sorted.push_back(std::move(records[at]));
    return sorted;
}

Result<ArtifactRecordPage> ArtifactStore::list_page_scoped(const std::optional<ArtifactRecordPlace>& after,
                                                           std::size_t limit,
                                                           const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    if (limit == 0) return fail("artifact page limit must be at least 1");
    const auto open = [&](const storage::Statement& row) { return open_record_row(account, row); };
    const auto bound = static_cast<std::int64_t>(limit);
    ArtifactRecordPage page;
    // Two statements rather than one with an "after is null" branch, so the
    // planner walks the creation index from the right place in both.
    // Fixed texts, kept prepared on the store's kept connection between reads.
    static const std::string AFTER_SQL =
        fmt::format("SELECT {} FROM artifact_records WHERE owner_account_ref = ?1 AND (created_at, artifact_id) "
                    "< (?2, ?3) ORDER BY created_at DESC, artifact_id DESC LIMIT ?4",
                    RECORD_COLUMNS);
    static const std::string FIRST_SQL = fmt::format(
        "SELECT {} FROM artifact_records WHERE owner_account_ref = ?1 ORDER BY created_at DESC, artifact_id DESC "
        "LIMIT ?2",
        RECORD_COLUMNS);
    if (after) {
        page.records =
            TRY(m_db.query_all_cached(AFTER_SQL, open, account, after->created_at, after->artifact_id, bound));
    } else {
        page.records = TRY(m_db.query_all_cached(FIRST_SQL, open, account, bound));
    }
    if (page.records.size() == limit) {
        // Whether one more row follows, from the index alone: no row opened.
        const ArtifactRecord& last = page.records.back();
        page.has_more = TRY(m_db.query_one_cached(
                                "SELECT EXISTS(SELECT 1 FROM artifact_records WHERE owner_account_ref = ?1 AND "
                                "(created_at, artifact_id) < (?2, ?3))",
                                [](const storage::Statement& row) { return row.column_int64(0) != 0; }, account,
                                last.created_at, last.artifact_id))
                            .value_or(false);
    }
    return page;
}

Result<std::optional<ArtifactRecord>> ArtifactStore::read_scoped(std::string_view artifact_id,
                                                                 const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    const std::string sql =
        fmt::format("SELECT {} FROM artifact_records WHERE owner_account_ref = ?1 AND artifact_id = ?2", RECORD_COLUMNS);
    return m_db.query_one(
        sql, [&](const storage::Statement& row) { return open_record_row(account, row); }, account, artifact_id);
}

Result<void> ArtifactStore::write_checked(const ArtifactRecord& record, const std::string& owner,
                                          const ArtifactWriteRequest& request, ArtifactWriteOutcome& outcome) {
    if (blank(record.artifact_id) || blank(record.title) || record.revision < 1 ||
        !is_hex_digest_any_case(record.content_hash)) {
        return fail("artifact record has invalid required identity, revision, title, or content hash");
    }
    for (const auto& block : record.blocks) {
        if (blank(block.block_id)) return fail("artifact blocks must retain non-empty block ids");
    }
    if (!record.owner_account_ref) return fail("artifact owner does not match authenticated account");
    TRY(validate_account_ref(*record.owner_account_ref));
    if (*record.owner_account_ref != owner) return fail("artifact owner does not match authenticated account");
    if (TRY(record_hash(record)) != record.content_hash) {
        return fail("artifact content hash does not match canonical mutable content");
    }

    const auto current = TRY(read_scoped(record.artifact_id, owner));
    if (!current) {
        if (request.expected_revision && *request.expected_revision != 0) {
            return fail("artifact does not exist at the expected revision");
        }
        TRY(persist_owned(owner, record));
        outcome = ArtifactWriteOutcome{.applied = true, .idempotent = false, .conflict_id = std::nullopt, .record = record};
        return {};
    }
    if (!request.expected_revision && !request.expected_content_hash) {
        return fail("updates require an expected revision or content hash");
    }
    // What would be a conflict with the very content already stored (a retry
    // whose first answer was lost) is that revision: answered as it is,
    // never a conflict of two identical versions.
    const auto same_content = [&] {
        outcome = ArtifactWriteOutcome{.applied = false, .idempotent = true, .conflict_id = std::nullopt, .record = *current};
    };
    if ((request.expected_revision && *request.expected_revision != current->revision) ||
        (request.expected_content_hash && *request.expected_content_hash != current->content_hash)) {
        if (record.content_hash == current->content_hash) {
            same_content();
            return {};
        }
        outcome = TRY(conflict_owned(owner, *current, record, "optimistic-check-failed", false));
        return {};
    }
    if (record.revision == current->revision && record.content_hash == current->content_hash) {
        same_content();
        return {};
    }
    if (!deterministic_winner(*current, record)) {
        if (record.content_hash == current->content_hash) {
            same_content();
            return {};
        }
        outcome = TRY(conflict_owned(owner, *current, record, "revision-hash-order", false));
        return {};
    }
    if (record.revision > current->revision) {
        TRY(persist_owned(owner, record));
        outcome = ArtifactWriteOutcome{.applied = true, .idempotent = false, .conflict_id = std::nullopt, .record = record};
        return {};
    }
    ArtifactRecord copy = record;
    copy.conflict_state = std::string(CONFLICTED);
    const auto recorded = TRY(conflict_owned(owner, *current, copy, "revision-hash-order", true));
    TRY(persist_owned(owner, copy));
    outcome = ArtifactWriteOutcome{.applied = true, .idempotent = false, .conflict_id = recorded.conflict_id, .record = copy};
    return {};
}

Result<ArtifactWriteOutcome> ArtifactStore::write_scoped(ArtifactWriteRequest request,
                                                         const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    ArtifactRecord record = std::move(request.record);
    if (record.owner_account_ref && *record.owner_account_ref != account) {
        return fail("artifact owner substitution was rejected");
    }
    if (TRY(record_hash(record)) != record.content_hash) {
        return fail("artifact content hash does not match canonical mutable content");
    }
    record.owner_account_ref = account;

    ArtifactWriteOutcome outcome;
    // Inside the caller's transaction (the phone link's write, which queues
    // the saved record before one commit) the write is a step of it.
    if (!m_db.is_autocommit()) {
        auto step = TRY(storage::Savepoint::begin(m_db));
        TRY(write_checked(record, account, request, outcome));
        TALIX_FAILPOINT("artifacts.write_before_commit");
        TRY(step.release());
        return outcome;
    }
    if (auto begun = m_db.exec("BEGIN IMMEDIATE"); !begun) {
        return fail(fmt::format("unable to begin {}: {}", WRITE_LABEL, begun.error()));
    }
    if (auto checked = write_checked(record, account, request, outcome); !checked) {
        (void)m_db.exec("ROLLBACK");
        return fail(std::move(checked).error());
    }
    TALIX_FAILPOINT("artifacts.write_before_commit");
    if (auto committed = m_db.exec("COMMIT"); !committed) {
        (void)m_db.exec("ROLLBACK");
        return fail(fmt::format("unable to commit {}: {}", WRITE_LABEL, committed.error()));
    }
    return outcome;
}

Result<ArtifactWriteOutcome> ArtifactStore::tombstone_scoped(std::string_view artifact_id,
                                                             std::int64_t expected_revision,
                                                             std::string_view updated_at,
                                                             const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    const auto current = TRY(read_scoped(artifact_id, account));
    if (!current) return fail("artifact was not found for the active account");
    ArtifactRecord tombstone = *current;
    tombstone.revision = current->revision + 1;
    tombstone.tombstone = true;
    tombstone.updated_at = updated_at;
    tombstone.content_hash = TRY(record_hash(tombstone));
    return write_scoped(ArtifactWriteRequest{.record = std::move(tombstone),
                                             .expected_revision = expected_revision,
                                             .expected_content_hash = current->content_hash},
                        account);
}

Result<void> ArtifactStore::persist_owned(std::string_view owner, const ArtifactRecord& record) {
    if (!record.owner_account_ref || *record.owner_account_ref != owner) {
        return fail("artifact persistence owner binding is invalid");
    }
    std::string title = record.title;
    std::string tags_json = TRY(dispatcher::write_text(record.tags));
    std::string blocks_json = TRY(dispatcher::write_text(record.blocks));
    std::string provenance_json = TRY(dispatcher::write_text(record.provenance));
    std::string record_json = TRY(record_to_json(record));
    if (is_phone_record(record)) {
        const auto seal = [&](std::string_view place, std::string_view column, const std::string& text) {
            return m_seal->seal(m_db, owner, SealedPlace{place, record.artifact_id, column, record.revision}, text);
        };
        title = TRY(seal(RECORD_PLACE, "title", title));
        tags_json = TRY(seal(RECORD_PLACE, "tags", tags_json));
        blocks_json = TRY(seal(RECORD_PLACE, "blocks", blocks_json));
        provenance_json = TRY(seal(RECORD_PLACE, "provenance", provenance_json));
        record_json = TRY(seal(REVISION_PLACE, "record", record_json));
    }
    const std::string kind_json = TRY(dispatcher::write_text(record.kind));
    auto upsert = TRY(m_db.prepare(
        "INSERT INTO artifact_records (owner_account_ref, artifact_id, kind, title, project_id, tags_json, "
        "document_type, blocks_json, provenance_json, authoring_agent_id, local_path, blob_id, content_hash, "
        "revision, tombstone, conflict_state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) ON CONFLICT(owner_account_ref, artifact_id) DO UPDATE SET "
        "kind = excluded.kind, title = excluded.title, project_id = excluded.project_id, tags_json = "
        "excluded.tags_json, document_type = excluded.document_type, blocks_json = excluded.blocks_json, "
        "provenance_json = excluded.provenance_json, authoring_agent_id = excluded.authoring_agent_id, local_path = "
        "excluded.local_path, blob_id = excluded.blob_id, content_hash = excluded.content_hash, revision = "
        "excluded.revision, tombstone = excluded.tombstone, conflict_state = excluded.conflict_state, updated_at = "
        "excluded.updated_at"));
    TRY(upsert.bind_all(std::string(owner), record.artifact_id, kind_json, title, record.project_id, tags_json,
                        record.document_type, blocks_json, provenance_json, record.authoring_agent_id,
                        record.local_path, record.blob_id, record.content_hash, record.revision,
                        static_cast<std::int64_t>(record.tombstone ? 1 : 0), record.conflict_state, record.created_at,
                        record.updated_at));
    TRY(upsert.run());
    TRY(m_db.execute(
        "INSERT OR IGNORE INTO artifact_revisions (owner_account_ref, artifact_id, revision, content_hash, "
        "record_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        std::string(owner), record.artifact_id, record.revision, record.content_hash, record_json, record.updated_at));
    return {};
}

Result<ArtifactWriteOutcome> ArtifactStore::conflict_owned(std::string_view owner, const ArtifactRecord& current,
                                                           const ArtifactRecord& incoming, std::string_view rule,
                                                           bool incoming_wins) {
    if (!current.owner_account_ref || *current.owner_account_ref != owner || !incoming.owner_account_ref ||
        *incoming.owner_account_ref != owner) {
        return fail("artifact conflict owner binding is invalid");
    }
    const std::string id =
        conflict_id(current.artifact_id, incoming.revision, current.content_hash, incoming.content_hash);
    const std::string& winner = incoming_wins ? incoming.content_hash : current.content_hash;
    std::string incoming_json = TRY(record_to_json(incoming));
    if (is_phone_record(incoming)) {
        const SealedPlace place{CONFLICT_PLACE, id, "incomingRecord", incoming.revision};
        incoming_json = TRY(m_seal->seal(m_db, owner, place, incoming_json));
    }
    TRY(m_db.execute(
        "INSERT OR IGNORE INTO artifact_conflicts (owner_account_ref, conflict_id, artifact_id, incoming_revision, "
        "existing_hash, incoming_hash, winner_hash, rule, created_at, incoming_record_json, status) VALUES (?1, ?2, "
        "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'open')",
        std::string(owner), id, current.artifact_id, incoming.revision, current.content_hash, incoming.content_hash,
        winner, std::string(rule), now_rfc3339(), incoming_json));
    // A repeat of a clash that was already resolved keeps its closed row; the
    // record is flagged only while a conflict of this kind is still open, or
    // it would stay "conflicted" with nothing left to resolve.
    const auto status = TRY(m_db.query_one(
        "SELECT status FROM artifact_conflicts WHERE owner_account_ref = ?1 AND artifact_id = ?2 AND "
        "incoming_revision = ?3 AND existing_hash = ?4 AND incoming_hash = ?5",
        [](const storage::Statement& row) { return row.column_text(0); }, std::string(owner), current.artifact_id,
        incoming.revision, current.content_hash, incoming.content_hash));
    if (status && *status == "open") TRY(mark_conflicted_owned(owner, current.artifact_id));
    return ArtifactWriteOutcome{.applied = false, .idempotent = false, .conflict_id = id, .record = current};
}

Result<void> ArtifactStore::mark_conflicted_owned(std::string_view owner, std::string_view artifact_id) {
    return m_db.execute(
        "UPDATE artifact_records SET conflict_state = 'conflicted' WHERE owner_account_ref = ?1 AND artifact_id = ?2",
        std::string(owner), std::string(artifact_id));
}

}  // namespace talix::artifacts
