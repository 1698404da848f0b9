#include "memory/legacy_claim/claim.h"

#include <algorithm>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "crypto/sha256.h"
#include "memory/hooks/continuity_event.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/normalize.h"
#include "memory/ledger/reads.h"
#include "memory/types/rules.h"

namespace talix::memory::legacy_claim {
namespace {

constexpr std::string_view NOW = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

Result<void> require_canonical(std::string_view account_ref) {
    if (!accounts::ref::validate_account_ref(account_ref)) {
        return fail("memory legacy claim requires canonical account authority");
    }
    return {};
}

// "<label><value>" when that is a v1 identifier, else "<label><sha256 of
// the value>".
std::string evidence(std::string_view label, std::string_view value) {
    std::string reference = std::string(label) + std::string(value);
    if (types::is_v1_identifier(reference)) return reference;
    return std::string(label) + crypto::sha256_hex(value);
}

// Whether the account's ledger would take the converted record: a record it
// would refuse (no origin agent, a bad identifier, ...) cannot be handed out
// without blocking the claim for good, so it stays behind with the private
// ones.
bool ledger_accepts(const types::MemoryRecord& record) {
    auto normalized = ledger::normalize_record(record, false);
    if (!normalized) return false;
    auto hash = ledger::record_hash(*normalized);
    if (!hash) return false;
    normalized->content_hash = *hash;
    const std::string_view operation =
        normalized->tombstone ? hooks::OPERATION_TOMBSTONED : hooks::OPERATION_UPSERTED;
    return hooks::MemoryContinuityEvent::from_record(*normalized, operation).has_value();
}

struct ClaimRow {
    std::optional<std::string> claimable;
    std::optional<std::string> claimed;
    std::string status;
    std::int64_t standard_count = 0;
    std::int64_t retained_count = 0;
    std::optional<std::string> receipt_hash;
};

}  // namespace

std::string legacy_memory_claim_hash(std::string_view account_ref, const std::vector<types::MemoryRecord>& records) {
    std::string stream = "talix.memory.legacy-claim.v1";
    stream.push_back('\0');
    stream.append(account_ref);
    for (const auto& record : records) {
        stream.push_back('\0');
        stream.append(record.memory_id);
        stream.push_back('\0');
        stream.append(record.event_id);
        stream.push_back('\0');
        auto revision = static_cast<std::uint64_t>(record.revision);
        for (int i = 0; i < 8; ++i) {
            stream.push_back(static_cast<char>(revision & 0xff));
            revision >>= 8;
        }
    }
    return crypto::sha256_hex(stream);
}

types::MemoryRecord record_for_authenticated_legacy_claim(types::MemoryRecord record, std::string_view account_ref) {
    const std::string old_event_id = record.event_id;
    const std::string old_content_hash = record.content_hash;
    const std::string old_source_kind = record.provenance.source_kind;
    const std::optional<std::string> old_source_id = record.provenance.source_id;
    record.event_id =
        ledger::stable_id("event.memory.legacy-claim", {account_ref, record.memory_id, old_event_id, old_content_hash});
    record.provenance.source_kind = "legacy_desktop_authenticated_claim";
    record.provenance.source_id = std::string(account_ref);
    auto& refs = record.provenance.evidence_refs;
    refs.push_back(evidence("legacy-event-id:", old_event_id));
    refs.push_back(evidence("legacy-content-hash:", old_content_hash));
    refs.push_back(evidence("legacy-source-kind:", old_source_kind));
    if (old_source_id && !unicode::trim_whitespace(*old_source_id).empty()) {
        refs.push_back(evidence("legacy-source-id:", *old_source_id));
    }
    std::ranges::sort(refs);
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
    record.content_hash.clear();
    return record;
}

Result<LegacyMemoryClaim> begin_authenticated_legacy_claim(ledger::MemoryStore& store, std::string_view account_ref) {
    TRY(require_canonical(account_ref));
    auto& db = store.connection();
    const auto row = TRY(db.query_one(
        "SELECT claimable_account_ref, claimed_account_ref, status, standard_record_count, retained_private_count,"
        " receipt_hash FROM memory_legacy_claim_state WHERE claim_id = 'legacy-v4'",
        [](const storage::Statement& s) {
            return ClaimRow{s.column_optional_text(0), s.column_optional_text(1), s.column_text(2),
                            s.column_int64(3),         s.column_int64(4),         s.column_optional_text(5)};
        }));
    const auto settled_empty = [&] {
        return LegacyMemoryClaim{.records = {},
                                 .claim_hash = legacy_memory_claim_hash(account_ref, {}),
                                 .retained_private_count = 0,
                                 .settled = true};
    };
    if (!row || row->status == "no_data") return settled_empty();
    if (!row->claimable || *row->claimable != account_ref) {
        return fail(
            "memory legacy claim remains pending: the pre-upgrade durable account does not match the authenticated "
            "account");
    }
    if (row->claimed && *row->claimed != account_ref) {
        return fail("memory legacy claim is permanently bound to another account");
    }
    if (row->status == "complete") {
        if (!row->receipt_hash) return fail("memory legacy claim completion receipt is missing; repair is required");
        if (row->standard_count < 0 || row->retained_count < 0) return fail("memory legacy claim counters are invalid");
        return LegacyMemoryClaim{.records = {},
                                 .claim_hash = *row->receipt_hash,
                                 .retained_private_count = row->retained_count,
                                 .settled = true};
    }
    if (row->status != "pending" && row->status != "importing") return fail("memory legacy claim requires explicit repair");

    TRY(store.with_immediate_transaction([&](storage::Connection& tx) -> Result<int> {
        TRY(tx.execute("UPDATE memory_legacy_claim_state SET claimed_account_ref = ?1, status = 'importing',"
                       " started_at = COALESCE(started_at, " + std::string(NOW) + "), updated_at = " +
                           std::string(NOW) +
                           " WHERE claim_id = 'legacy-v4' AND claimable_account_ref = ?1"
                           " AND (claimed_account_ref IS NULL OR claimed_account_ref = ?1)"
                           " AND status IN ('pending', 'importing')",
                       account_ref));
        if (tx.changes() != 1) return fail("memory legacy claim authority changed before import");
        return 1;
    }));

    LegacyMemoryClaim claim;
    for (auto& record : TRY(ledger::list_raw(db, true))) {
        if (record.field_classification != types::MemoryFieldClassification::standard) {
            ++claim.retained_private_count;
            continue;
        }
        auto converted = record_for_authenticated_legacy_claim(std::move(record), account_ref);
        if (!ledger_accepts(converted)) {
            ++claim.retained_private_count;
            continue;
        }
        claim.records.push_back(std::move(converted));
    }
    std::ranges::sort(claim.records, {}, &types::MemoryRecord::memory_id);
    claim.claim_hash = legacy_memory_claim_hash(account_ref, claim.records);
    return claim;
}

Result<void> complete_authenticated_legacy_claim(ledger::MemoryStore& store, std::string_view account_ref,
                                                 std::int64_t standard_record_count,
                                                 std::int64_t retained_private_count, std::string_view receipt_hash) {
    TRY(require_canonical(account_ref));
    return store.with_immediate_transaction([&](storage::Connection& tx) -> Result<void> {
        TRY(tx.execute("UPDATE memory_legacy_claim_state SET status = 'complete', standard_record_count = ?2,"
                       " retained_private_count = ?3, receipt_hash = ?4,"
                       " completed_at = COALESCE(completed_at, " + std::string(NOW) + "), updated_at = " +
                           std::string(NOW) +
                           " WHERE claim_id = 'legacy-v4' AND claimable_account_ref = ?1"
                           " AND claimed_account_ref = ?1 AND status = 'importing'",
                       account_ref, standard_record_count, retained_private_count, receipt_hash));
        if (tx.changes() == 1) return {};
        auto same = TRY(tx.query_one(
            "SELECT COUNT(*) FROM memory_legacy_claim_state WHERE claim_id = 'legacy-v4'"
            " AND claimable_account_ref = ?1 AND claimed_account_ref = ?1 AND status = 'complete'"
            " AND standard_record_count = ?2 AND retained_private_count = ?3 AND receipt_hash = ?4",
            [](const storage::Statement& s) { return s.column_int64(0); }, account_ref, standard_record_count,
            retained_private_count, receipt_hash));
        if (same.value_or(0) == 1) return {};
        return fail("memory legacy claim completion did not match its authenticated receipt");
    });
}

}  // namespace talix::memory::legacy_claim
