// The one-time authenticated claim of the legacy memory ledger kept in the
// shared workspace database: the account signed in when the claim was
// staged takes the legacy standard records into its own store; every other
// record stays behind, only counted. A state machine in one row
// ("legacy-v4"), moved by `begin` (to "importing", handing out the converted
// records and their hash) and `complete` (to "complete", storing the counts
// and the hash). Runs on the caller's thread over a store opened on the
// shared database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "memory/ledger/store.h"
#include "memory/types/record.h"

namespace talix::memory::legacy_claim {

struct LegacyMemoryClaim {
    std::vector<types::MemoryRecord> records;  // ascending by memoryId
    std::string claim_hash;
    std::int64_t retained_private_count = 0;
    bool settled = false;  // nothing to import; the caller stops
};

[[nodiscard]] Result<LegacyMemoryClaim> begin_authenticated_legacy_claim(ledger::MemoryStore& store,
                                                                         std::string_view account_ref);

[[nodiscard]] Result<void> complete_authenticated_legacy_claim(ledger::MemoryStore& store,
                                                               std::string_view account_ref,
                                                               std::int64_t standard_record_count,
                                                               std::int64_t retained_private_count,
                                                               std::string_view receipt_hash);

// SHA-256 over "talix.memory.legacy-claim.v1", the account and, per record,
// its memoryId, eventId and revision (8 bytes, little-endian), zero bytes
// between; 64 lower-case hex digits.
[[nodiscard]] std::string legacy_memory_claim_hash(std::string_view account_ref,
                                                   const std::vector<types::MemoryRecord>& records);

// The legacy record as the account's own: a stable new event id, the claim
// as its source, and evidence references naming its legacy event, content
// hash, source kind and source id. The references are v1 identifiers
// ("legacy-event-id:<value>"); a value that would not make one (too long,
// or characters outside the rule) is named by its SHA-256 instead.
[[nodiscard]] types::MemoryRecord record_for_authenticated_legacy_claim(types::MemoryRecord record,
                                                                       std::string_view account_ref);

}  // namespace talix::memory::legacy_claim
