// Pull pages and served cursors: serves one signed pull of the paired phone
// (the events after each of its cursors, its open gap requests, and the
// conflicts and blob manifests it was not given yet) cut to a fixed response
// budget, and remembers per device and stream exactly which events it
// served, so the acknowledgement can be held to that page, and which list
// items it offered (given once the phone pulls from the page's cursors or
// acknowledges it; a lost reply's items are offered again). hasMore holds
// only while an event or an item not yet given is left out. No transaction
// of its own. The
// caller's thread and connection; the verifier is borrowed for the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/validation.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::ledger {

inline constexpr std::size_t PULL_RESPONSE_BUDGET = 3072;
inline constexpr std::int64_t MAX_PULL_LIMIT = 1000;

struct ContinuityServedCursor {
    ContinuityCursor cursor;
    std::vector<std::string> event_ids;
    std::string served_at;
    std::int64_t served_through_sequence = 0;

    friend bool operator==(const ContinuityServedCursor&, const ContinuityServedCursor&) = default;
};

// The compact size of the page's reply form (the page with protocolId,
// version and messageType added, members in byte order).
[[nodiscard]] Result<std::size_t> continuity_pull_response_serialized_len(const ContinuityPullPage& page);

[[nodiscard]] Result<void> record_continuity_served_cursor(storage::Connection& db, std::string_view device_id,
                                                           std::string_view stream_id,
                                                           const ContinuityServedCursor& served);
[[nodiscard]] Result<std::optional<ContinuityServedCursor>> load_continuity_served_cursor(storage::Connection& db,
                                                                                         std::string_view device_id,
                                                                                         std::string_view stream_id);
[[nodiscard]] Result<void> clear_continuity_served_cursor(storage::Connection& db, std::string_view device_id,
                                                          std::string_view stream_id);

// What one pull did, for callers that watch its cost.
struct ContinuityPullWork {
    // Ledger envelopes opened (decrypted and parsed) for the page: the
    // events it carries, plus the one that did not fit when the budget cut.
    std::size_t envelopes_opened = 0;
};

// Serves one pull. The first event of a page is carried even when alone it
// passes the budget (an envelope may be far larger than the budget, and a
// page without it would never move); the budget governs every other item.
// Trial pages are measured in their longest form (hasMore false), so the
// final page never outgrows what was measured. A cursor the page does not
// move keeps its place; on a page that offers conflicts or manifests its
// opaque changes (same length), so that the phone's next pull shows the page
// arrived.
[[nodiscard]] Result<ContinuityPullPage> pull_continuity_events_for_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ContinuityPullRequest& request,
    const ContinuityAuthContext& auth, ContinuityTrustedDeviceVerifier& verifier, std::string_view responder_device_id,
    const accounts::authority::ActiveAccountAuthority& authority, ContinuityPullWork* work = nullptr);

}  // namespace talix::ondova::ledger
