// Continuity blob manifests: a phone's announcement of a blob (hash, size,
// chunks, media type, file name, encryption) validated, normalised to eight
// members and kept sealed, one per blob id of the account; the ones a phone
// was not given yet, of uploads not yet finished, are listed for pull pages. Metadata only: a manifest carrying raw bytes is
// refused. The caller's thread and connection; runs inside the caller's
// transaction when it holds one.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ondova/ledger/store/deliveries.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::ledger {

inline constexpr std::size_t MAX_BLOB_MANIFEST_BYTES = 65536;
inline constexpr std::size_t PULL_BLOB_MANIFEST_LIMIT = 4;

// The eight-member form (members in byte order), or the refusal sentence.
[[nodiscard]] Result<json::Value> normalize_continuity_blob_manifest(const json::Value& manifest,
                                                                    std::string_view account_ref);

// Validates against the signed-in account, seals the normalised manifest and
// its encryption value and inserts or replaces the row of the blob id.
[[nodiscard]] Result<void> store_continuity_blob_manifest(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                          const json::Value& manifest, std::string_view now);

struct ContinuityBlobManifestList {
    std::vector<json::Value> manifests;  // oldest first, at most 4
    std::vector<std::string> blob_ids;   // per listed manifest
    std::vector<std::string> updated_at;
    bool more = false;
    // As ContinuityConflictList::gone.
    std::vector<ContinuityListItem> gone;
};
// The manifests that `after` does not hold as given (its owed ones among
// them) and that are not `out`
// on a page, oldest first (by time of their last store, then blob id), at
// most 4. A finished upload (its file complete in the artifact store) is not
// listed: nothing of it is pending.
[[nodiscard]] Result<ContinuityBlobManifestList> load_continuity_blob_manifests(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ContinuityDeliveryMark& after = {},
    const std::vector<ContinuityListItem>& out = {});

}  // namespace talix::ondova::ledger
