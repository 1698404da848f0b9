// The one-time claim of the assistant's rows written before accounts
// existed: they wait in the `<table>_legacy_v4` staging copies until the
// account that was active when the claim was set up opens its store, and are
// then copied under that account with every dangling relationship removed
// and recorded in `ruvek_account_quarantine`. Also the copy of rows that
// already had a valid owner, which version 4 makes inside its transaction.
// All on the caller's connection and thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ondova/crypto/key_store.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::migrations {

inline constexpr std::string_view CLAIM_ID = "legacy-v4";
inline constexpr std::string_view REPAIR_REQUIRED_SENTENCE =
    "Ruvek legacy data is preserved but requires explicit ownership repair";

enum class PriorTablesOwned { none, all, unknown };

[[nodiscard]] Result<void> initialize_legacy_account_claim_state(storage::Connection& db, PriorTablesOwned owned,
                                                                 bool force_repair);

// True when this call imported the claim's rows for the account; false when
// there is nothing for it to import, also when the claim waits for an
// explicit ownership repair (its rows stay in the staging copies and the
// quarantine, see legacy_claim_repair_notice). Sealed
// values the rows already carried are bound to the account on the way in,
// reading keys from `keys`.
[[nodiscard]] Result<bool> stage_legacy_claim_for_account(storage::Connection& db,
                                                          ondova::crypto::ContinuityKeyStore& keys,
                                                          std::string_view owner_account_ref);

// The sentence to show while legacy data waits for an explicit ownership
// repair, or none.
[[nodiscard]] Result<std::optional<std::string>> legacy_claim_repair_notice(storage::Connection& db);

[[nodiscard]] Result<bool> legacy_claim_is_importing(storage::Connection& db);
[[nodiscard]] Result<void> verify_legacy_claim_staging_owners(storage::Connection& db);
[[nodiscard]] Result<void> record_legacy_relationship_quarantine(storage::Connection& db,
                                                                 std::string_view owner_account_ref);
[[nodiscard]] Result<void> copy_legitimately_owned_v4_rows(storage::Connection& db);

// Finishes an import this account started: verifies, counts and records the
// outcome with its receipt hash.
[[nodiscard]] Result<void> complete_legacy_claim_for_account(storage::Connection& db,
                                                             ondova::crypto::ContinuityKeyStore& keys,
                                                             std::string_view owner_account_ref,
                                                             bool account_bound_envelopes);

std::string ruvek_legacy_claim_hash(std::string_view owner_account_ref, std::int64_t claimed_row_count,
                                    std::int64_t quarantined_relationship_count);

}  // namespace talix::ruvek::migrations
