// The legacy account claim: the rows that version 8 of the continuity schema
// set aside in the `*_legacy_v8` tables are copied, once, to the account that
// was active at the upgrade, with the identities of legacy conversations and
// messages made canonical, each conversation's event stream kept only where a
// signed ledger event proves it, the copied ciphertext resealed to the
// account, the storage verified and a SHA-256 receipt stored. The claim runs
// in one immediate transaction on the caller's thread and connection; every
// failure inside it rolls back everything it wrote, the state row included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ondova/crypto/key_store.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::migrations {

struct OndovaLegacyClaimReceipt {
    std::string account_ref;
    std::string receipt_hash;  // 64 lower-case hex digits
    std::int64_t claimed_row_count = 0;
    // True when this call claimed nothing because the state was already
    // "no_data" or "complete".
    bool settled = false;

    friend bool operator==(const OndovaLegacyClaimReceipt&, const OndovaLegacyClaimReceipt&) = default;
};

// (table name, rows inserted) in claim order: the twenty claimed tables, with
// the conversation stream bindings right after the conversations.
using LegacyClaimEntries = std::vector<std::pair<std::string, std::int64_t>>;

// One ledger event that may prove a legacy conversation's stream, with the
// key of the legacy trusted device that signed it.
struct LegacyConversationStreamCandidate {
    std::string conversation_id;
    std::string alias_entity_id;
    std::string event_id;
    std::string stream_id;
    std::string source_device_id;
    std::string source_runtime_id;
    std::string origin_product;
    std::string entity_type;
    std::string operation;
    std::int64_t revision = 0;
    std::string content_hash;
    std::string signature_algorithm;
    std::string signature_key_id;
    std::string signature_value;
    std::string envelope_json;  // sealed, unbound
    std::string public_key_algorithm;
    std::string public_key_id;
    std::string public_key_value;
    std::string public_key_thumbprint;
};

// SHA-256 (lower-case hex) of "talix.ondova.legacy-claim.v1", NUL, the
// account reference, then per entry NUL, table name, NUL and the count as 8
// little-endian bytes.
std::string legacy_claim_hash(std::string_view account_ref, const LegacyClaimEntries& entries);

// Copies the rows of `<table>_legacy_v8` into `table` under `account_ref`,
// skipping rows the account already holds; the number inserted. The two
// layouts must match column for column by name besides owner_account_ref.
[[nodiscard]] Result<std::int64_t> claim_legacy_table_for_authority(storage::Connection& db, std::string_view table,
                                                                    std::string_view account_ref);

// True when the candidate's sealed envelope opens, decodes, agrees with the
// candidate, the claiming account and the conversation, hashes to its
// content hash and carries a valid signature of the trusted device's key.
// Every failure is simply "not authenticated".
bool legacy_conversation_stream_candidate_is_authenticated(storage::Connection& db,
                                                           crypto::ContinuityKeyStore& store,
                                                           const LegacyConversationStreamCandidate& candidate,
                                                           std::string_view account_ref);

// Binds the streams of alias `alias_entity_id` of conversation
// `conversation_id`: every authenticated candidate's stream, the newest event
// of each stream kept; the alias is quarantined as unverified when none
// authenticates. The number of bindings inserted.
[[nodiscard]] Result<std::int64_t> claim_authenticated_legacy_conversation_stream_bindings(
    storage::Connection& db, crypto::ContinuityKeyStore& store, std::string_view account_ref,
    std::string_view conversation_id, std::string_view alias_entity_id, std::string_view now);

// The claim for the captured authority. Failpoints (crash tests):
// "legacy_claim.table_claimed.<table>" after each claimed table and
// "legacy_claim.before_commit".
[[nodiscard]] Result<OndovaLegacyClaimReceipt> claim_legacy_user_data_for_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    crypto::ContinuityKeyStore& store);

// Start-up and sign-in: the claim with the OS keyring's data keys; nothing to
// do while the workspace database is not built (`database` null).
[[nodiscard]] Result<void> claim_legacy_user_data_for_authority(
    storage::Connection* database, const accounts::authority::ActiveAccountAuthority& authority);

}  // namespace talix::ondova::migrations
