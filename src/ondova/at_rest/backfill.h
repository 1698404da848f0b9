// The one-time plaintext backfill of the continuity tables: stamps projection
// rows with their source entity and device, seals every plaintext value under
// the active data key in the unbound v2 form, folds each projection row's
// legacy plaintext columns into one sealed document and clears them. Runs on
// the caller's thread inside the caller's open write transaction (the staging
// transaction of the at-rest migration); it never begins, commits or rolls
// back. Also the two read-only measures used around the migration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "ondova/crypto/key_store.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::crypto {

// One projection table of the backfill: its row id column, its legacy JSON
// column, its kind word and the assignment that clears its plaintext.
struct ProjectionBackfillTable {
    std::string_view table;
    std::string_view id_column;
    std::string_view json_column;
    std::string_view kind;
    std::string_view scrub_assignment;
};

// The whole backfill: key check, provenance, ledger, entities, projections
// (and participants), receipts and idempotency, conflicts and blob manifests.
// The ledger's events and the entities are counted as they are sealed, each
// table a report of CONTINUITY_SEAL_STEP (step_progress).
inline constexpr std::string_view CONTINUITY_SEAL_STEP = "continuity_seal";
[[nodiscard]] Result<void> backfill_continuity_plaintext_in_transaction_with_store(storage::Connection& db,
                                                                                   ContinuityKeyStore& store);

[[nodiscard]] Result<void> backfill_projection_provenance(storage::Connection& db, ContinuityKeyStore& store);
// One UPDATE stamping the rows whose id, revision and updated_at match; the
// names come only from the fixed lists of the backfill.
[[nodiscard]] Result<void> update_projection_provenance(storage::Connection& db, std::string_view table,
                                                        std::string_view id_column, std::string_view row_key,
                                                        std::string_view source_entity_id,
                                                        std::string_view origin_device_id, std::int64_t revision,
                                                        std::string_view updated_at);
[[nodiscard]] Result<void> backfill_ledger(storage::Connection& db, ContinuityKeyStore& store);
[[nodiscard]] Result<void> backfill_entities(storage::Connection& db, ContinuityKeyStore& store);
[[nodiscard]] Result<void> backfill_projections(storage::Connection& db, ContinuityKeyStore& store);
[[nodiscard]] Result<void> backfill_projection_table(storage::Connection& db, ContinuityKeyStore& store,
                                                     const ProjectionBackfillTable& entry);
// Folds the legacy plaintext columns of one row (by rowid) into its object.
[[nodiscard]] Result<void> legacy_projection_payload(storage::Connection& db, std::string_view table,
                                                     std::int64_t rowid, nlohmann::json& object);
[[nodiscard]] Result<void> backfill_receipts(storage::Connection& db, ContinuityKeyStore& store);
[[nodiscard]] Result<void> backfill_conflicts_and_manifests(storage::Connection& db, ContinuityKeyStore& store);

// True when any sealed column holds a value in an unbound legacy form (v2 or
// v1); v3 values do not count.
[[nodiscard]] Result<bool> has_protected_continuity(storage::Connection& db);

// Projection rows whose legacy plaintext columns are not cleared, blob
// manifests with a file name, and projection rows without provenance; a row
// may count once per group.
[[nodiscard]] Result<std::int64_t> count_unscrubbed_projection_fields(storage::Connection& db);
// The same count over the rows the verification change log names up to
// `changed_through` (every row when none).
[[nodiscard]] Result<std::int64_t> count_unscrubbed_projection_fields_in(storage::Connection& db,
                                                                         std::optional<std::int64_t> changed_through);

}  // namespace talix::ondova::crypto
