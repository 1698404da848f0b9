// Sealed sensitive records: the MemoryStore operations that write, mark,
// read, list and unseal them, and carry their seal provenance.
#include <time.h>

#include <chrono>
#include <cstdio>

#include "base/failpoint.h"
#include "crypto/uuid.h"
#include "memory/cipher/plaintext_boundary.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/normalize.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "memory/types/sensitive.h"

namespace talix::memory::ledger {
namespace {

using types::MemoryFieldClassification;
using types::MemoryRecord;
using types::MemoryWriteOutcome;

// Now as RFC 3339 UTC with milliseconds ("2026-01-31T09:15:02.123Z").
std::string now_with_millis() {
    using namespace std::chrono;
    const auto now = floor<milliseconds>(system_clock::now());
    const std::time_t seconds = system_clock::to_time_t(floor<std::chrono::seconds>(now));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>((now.time_since_epoch() % std::chrono::seconds(1)).count()));
    return text;
}

std::string attribute_seal(const types::MemoryProvenance& provenance) {
    if (provenance.source_kind == "talix_desktop_operator") return "owner";
    if (!provenance.origin_agent_id) return "agent:unknown";
    if (*provenance.origin_agent_id == types::CANONICAL_AGENT_ID) return "owner";
    return "agent:" + *provenance.origin_agent_id;
}

Result<MemoryRecord> current_record(storage::Connection& db, std::string_view memory_id) {
    auto record = TRY(read_raw(db, memory_id));
    if (!record) return fail("memory record was not found");
    return std::move(*record);
}

// The plaintext of a record's earlier versions outlives a mark unless it is
// scrubbed: the version history, the write candidates and the stored
// continuity events each keep a whole copy. Each copy keeps its ids, times,
// revision and content hash (the receipts already name those hashes) and
// loses the eight sensitive members, as the redacted copy of a sealed version
// does; earlier plaintext cannot be sealed after the fact, so it is dropped.
Result<void> scrub_earlier_plaintext(storage::Connection& db, std::string_view memory_id,
                                     std::string_view current_event_id) {
    const auto scrubbed = [](std::string_view column) {
        return "json_set(" + std::string(column) +
               ", '$.title', 'Protected memory', '$.markdown', '', '$.data', json('{\"scrubbed\":true}'),"
               " '$.tags', json('[]'), '$.links', json('[]'), '$.projectId', NULL, '$.threadId', NULL,"
               " '$.correctionOf', NULL, '$.fieldClassification', 'sensitive')";
    };
    // Events first: which of them were sealed versions is read from their
    // candidates before those are scrubbed too. Copies of earlier sealed
    // versions are redacted already and keep their link to the sealed fields.
    TRY(db.execute(
        "UPDATE memory_events SET continuity_json = json_remove(json_set(continuity_json,"
        " '$.payload.data.title', 'Protected memory', '$.payload.data.markdown', '',"
        " '$.payload.data.data', json('{\"scrubbed\":true}'), '$.payload.data.tags', json('[]'),"
        " '$.payload.data.links', json('[]')), '$.payload.data.projectId', '$.payload.data.threadId',"
        " '$.payload.data.correctionOf') WHERE memory_id = ?1 AND event_id <> ?2 AND NOT EXISTS"
        " (SELECT 1 FROM memory_event_candidates c WHERE c.event_id = memory_events.event_id"
        " AND c.content_hash = memory_events.content_hash AND c.field_classification = 'sensitive')",
        memory_id, current_event_id));
    TRY(db.execute("UPDATE memory_record_versions SET record_json = " + scrubbed("record_json") +
                       " WHERE memory_id = ?1 AND event_id <> ?2"
                       " AND json_extract(record_json, '$.fieldClassification') IS NOT 'sensitive'",
                   memory_id, current_event_id));
    return db.execute("UPDATE memory_event_candidates SET record_json = " + scrubbed("record_json") +
                          ", field_classification = 'sensitive' WHERE memory_id = ?1 AND event_id <> ?2"
                          " AND field_classification <> 'sensitive'",
                      memory_id, current_event_id);
}

}  // namespace

Result<MemoryWriteOutcome> MemoryStore::write_sensitive(MemoryRecord record,
                                                        std::optional<std::int64_t> expected_revision,
                                                        const cipher::MemoryFieldCipher& cipher,
                                                        const std::optional<std::string>& screen_title) {
    record = TRY(normalize_record(std::move(record), true));
    if (record.field_classification != MemoryFieldClassification::sensitive) {
        return fail("sealed persistence requires sensitive classification");
    }
    record.content_hash = TRY(record_hash(record));
    const auto request = TRY(cipher::prepare_field_cipher_request(record));
    const auto sealed = TRY(cipher.seal(request));
    MemoryRecord redacted = cipher::redact_sensitive_record(record, sealed);
    redacted.content_hash = record.content_hash;
    const std::string sealed_by = screen_title ? std::string(SEALED_BY_SCREEN) : attribute_seal(record.provenance);

    // Sealed above, before the write lock is taken; the sealed version, its
    // sealed fields and its provenance then commit in the write's one frame.
    return write_prepared_then(std::move(redacted), expected_revision, sealed,
                               [&](storage::Connection& db, const MemoryRecord& applied) -> Result<void> {
                                   TALIX_FAILPOINT("memory_sealed.before_provenance");
                                   // The screen's own seal follows its title
                                   // (a later screen may redact more of it);
                                   // any other seal stays whose it was.
                                   if (screen_title)
                                       return db.execute_cached(
                                           "INSERT INTO memory_seal_provenance (memory_id, sealed_by, sealed_at,"
                                           " shown_title) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (memory_id) DO UPDATE"
                                           " SET shown_title = excluded.shown_title"
                                           " WHERE memory_seal_provenance.sealed_by = excluded.sealed_by",
                                           applied.memory_id, sealed_by, applied.updated_at, *screen_title);
                                   return db.execute_cached(
                                       "INSERT OR IGNORE INTO memory_seal_provenance (memory_id, sealed_by,"
                                       " sealed_at) VALUES (?1, ?2, ?3)",
                                       applied.memory_id, sealed_by, applied.updated_at);
                               });
}

Result<MemoryWriteOutcome> MemoryStore::mark_sensitive(std::string_view memory_id, std::string_view sealed_by,
                                                       const cipher::MemoryFieldCipher& cipher) {
    if (sealed_by != "owner" && !sealed_by.starts_with("agent:")) return fail("invalid seal provenance");
    MemoryRecord current = TRY(current_record(m_db, memory_id));
    if (current.field_classification == MemoryFieldClassification::sensitive) {
        auto receipt_id = TRY(m_db.query_one("SELECT receipt_id FROM memory_events WHERE event_id = ?1",
                                             [](const storage::Statement& s) { return s.column_text(0); },
                                             current.event_id));
        std::optional<types::MemoryReceipt> receipt;
        if (receipt_id) receipt = TRY(read_owner_receipt(m_db, *receipt_id));
        if (!receipt) return fail("memory record is sensitive but its seal receipt is missing");
        return MemoryWriteOutcome{.applied = false,
                                  .idempotent = true,
                                  .conflict_id = std::nullopt,
                                  .record = record_for_owner_surface(std::move(current)),
                                  .receipt = std::move(*receipt)};
    }
    const std::int64_t expected_revision = current.revision;
    MemoryRecord next = std::move(current);
    next.field_classification = MemoryFieldClassification::sensitive;
    next.revision += 1;
    next.hlc.counter += 1;
    next.updated_at = now_with_millis();
    next.hlc.wall_time = next.updated_at;
    next.event_id = "event.memory.seal." + crypto::Uuid::random_v4().compact();
    // The seal, its provenance and the scrub of every earlier copy commit
    // together: a mark never leaves the old plaintext behind.
    return with_immediate_transaction([&](storage::Connection& db) -> Result<MemoryWriteOutcome> {
        auto outcome = TRY(write_sensitive(std::move(next), expected_revision, cipher));
        if (!outcome.applied) {
            return fail("memory record changed underneath this mark; retry against its current revision");
        }
        TRY(db.execute("INSERT INTO memory_seal_provenance (memory_id, sealed_by, sealed_at) VALUES (?1, ?2, ?3)"
                       " ON CONFLICT (memory_id) DO UPDATE SET sealed_by = excluded.sealed_by,"
                       " sealed_at = excluded.sealed_at, shown_title = NULL",
                       memory_id, sealed_by, outcome.record.updated_at));
        TRY(scrub_earlier_plaintext(db, memory_id, outcome.record.event_id));
        return outcome;
    });
}

Result<types::MemorySensitiveFields> MemoryStore::read_sensitive_fields(
    const std::optional<types::MemoryAuthenticatedPrincipal>& principal, std::string_view memory_id,
    const cipher::MemoryFieldCipher& cipher) {
    TRY(require_owner_principal(principal));
    const MemoryRecord current = TRY(current_record(m_db, memory_id));
    if (current.field_classification != MemoryFieldClassification::sensitive) {
        return fail("memory record is not classified as sensitive");
    }
    auto sealed = TRY(m_db.query_one(
        "SELECT algorithm, key_id, nonce, ciphertext, ciphertext_hash FROM memory_sealed_fields"
        " WHERE event_id = ?1 AND content_hash = ?2",
        [](const storage::Statement& s) {
            return cipher::MemorySealedFields{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3),
                                              s.column_text(4)};
        },
        current.event_id, current.content_hash));
    if (!sealed) return fail("sensitive memory sealed fields are missing");
    const auto plaintext = TRY(cipher.open(
        cipher::MemoryCipherContext::for_sealed_fields(current.memory_id, current.event_id, current.revision),
        *sealed));
    return parse_json<types::MemorySensitiveFields>(plaintext.reveal());
}

Result<MemoryWriteOutcome> MemoryStore::unseal_sensitive(
    const std::optional<types::MemoryAuthenticatedPrincipal>& principal, std::string_view memory_id,
    const cipher::MemoryFieldCipher& cipher) {
    MemoryRecord current = TRY(current_record(m_db, memory_id));
    auto fields = TRY(read_sensitive_fields(principal, memory_id, cipher));
    const std::int64_t expected_revision = current.revision;
    MemoryRecord next = std::move(current);
    next.title = std::move(fields.title);
    next.markdown = std::move(fields.markdown);
    next.data = std::move(fields.data);
    next.tags = std::move(fields.tags);
    next.links = std::move(fields.links);
    next.project_id = std::move(fields.project_id);
    next.thread_id = std::move(fields.thread_id);
    next.correction_of = std::move(fields.correction_of);
    next.field_classification = MemoryFieldClassification::standard;
    next.revision += 1;
    next.hlc.counter += 1;
    next.updated_at = now_with_millis();
    next.hlc.wall_time = next.updated_at;
    // The new version comes from the owner's device, throughout: the record,
    // its clock and its provenance name the same device, as every write must.
    next.origin_device_id = principal->device_id;
    next.hlc.node_id = principal->device_id;
    next.provenance.origin_device_id = principal->device_id;
    next.event_id = "event.memory.unseal." + crypto::Uuid::random_v4().compact();
    auto outcome = TRY(write(std::move(next), expected_revision));
    if (!outcome.applied) {
        return fail("memory record changed underneath this unseal; retry against its current revision");
    }
    TRY(m_db.execute("DELETE FROM memory_seal_provenance WHERE memory_id = ?1", memory_id));
    return outcome;
}

Result<json::Value> MemoryStore::sealed_records() {
    auto records = TRY(m_db.query_all(
        "SELECT r.memory_id, r.kind,"
        " COALESCE((SELECT MIN(f.created_at) FROM memory_sealed_fields f WHERE f.memory_id = r.memory_id),"
        "          r.updated_at),"
        " p.sealed_by, p.sealed_at, p.shown_title"
        " FROM memory_records r LEFT JOIN memory_seal_provenance p ON p.memory_id = r.memory_id"
        " WHERE r.field_classification = 'sensitive' AND r.tombstone = 0"
        " ORDER BY r.updated_at DESC",
        [](const storage::Statement& s) {
            const auto sealed_by = s.column_optional_text(3);
            // Only the screen's seal names its record: the owner and the
            // agents sealed a title too, and it stays sealed with the rest.
            const auto shown_title = s.column_optional_text(5);
            const bool by_screen = sealed_by == SEALED_BY_SCREEN && shown_title;
            return json::Value{{"id", s.column_text(0)},
                               {"kind", s.column_text(1)},
                               {"title", by_screen ? json::Value(*shown_title) : json::Value(nullptr)},
                               {"reason", by_screen ? json::Value(SCREEN_SEAL_REASON) : json::Value(nullptr)},
                               {"sealedBy", sealed_by.value_or("legacy-automatic")},
                               {"sealedAt", sealed_by ? s.column_text(4) : s.column_text(2)}};
        }));
    const auto legacy = std::ranges::count_if(
        records, [](const json::Value& entry) { return entry.at("sealedBy") == "legacy-automatic"; });
    return json::Value{{"records", std::move(records)}, {"legacyAutomaticCount", legacy}};
}

Result<MemoryWriteOutcome> MemoryStore::write_preserving_classification(
    MemoryRecord record, std::optional<std::int64_t> expected_revision, const cipher::MemoryFieldCipher* cipher) {
    return with_immediate_transaction([&](storage::Connection& db) -> Result<MemoryWriteOutcome> {
        const auto stored = TRY(read_raw(db, record.memory_id));
        const bool sealed = (stored && stored->field_classification == MemoryFieldClassification::sensitive) ||
                            record.field_classification == MemoryFieldClassification::sensitive;
        if (!sealed) return write(std::move(record), expected_revision);
        if (cipher == nullptr) return fail("a sealed record's new revision requires the field cipher");
        record.field_classification = MemoryFieldClassification::sensitive;
        return write_sensitive(std::move(record), expected_revision, *cipher);
    });
}

Result<std::optional<MemoryStore::SealProvenance>> MemoryStore::seal_provenance_for_transfer(
    std::string_view memory_id) {
    return m_db.query_one(
        "SELECT sealed_by, sealed_at, shown_title FROM memory_seal_provenance WHERE memory_id = ?1",
        [](const storage::Statement& s) {
            return SealProvenance{s.column_text(0), s.column_text(1), s.column_optional_text(2)};
        },
        memory_id);
}

Result<void> MemoryStore::preserve_seal_provenance_for_transfer(std::string_view memory_id,
                                                                const std::optional<SealProvenance>& provenance) {
    if (!provenance) return m_db.execute("DELETE FROM memory_seal_provenance WHERE memory_id = ?1", memory_id);
    return m_db.execute(
        "INSERT INTO memory_seal_provenance (memory_id, sealed_by, sealed_at, shown_title) VALUES (?1, ?2, ?3, ?4)"
        " ON CONFLICT (memory_id) DO UPDATE SET sealed_by = excluded.sealed_by, sealed_at = excluded.sealed_at,"
        " shown_title = excluded.shown_title",
        memory_id, provenance->sealed_by, provenance->sealed_at, provenance->shown_title);
}

}  // namespace talix::memory::ledger
