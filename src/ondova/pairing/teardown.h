// What a revoked phone leaves behind on this desktop: its acknowledged and
// served cursors, its push idempotency records and its open gap requests go;
// when it was the account's last trusted phone, the legacy sync cursors, the
// summary's pairing state and the phone's callback address go too. The
// events stay. Runs inside the revocation's transaction and opens none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::pairing {

inline constexpr std::string_view TRUST_REMOVED_STATUS =
    "Trusted phone removed. Its synced content stays on this desktop. Scan a new pairing QR to reconnect Ondova.";

struct OndovaTrustTeardownCounts {
    std::int64_t cleared_cursor_count = 0;
    std::int64_t cleared_served_cursor_count = 0;
    std::int64_t cleared_legacy_cursor_count = 0;  // 0 while another trust remains
    std::int64_t abandoned_gap_count = 0;

    friend bool operator==(const OndovaTrustTeardownCounts&, const OndovaTrustTeardownCounts&) = default;
};

// The caller has marked the device's trust revoked in the open transaction;
// `now` is the revocation's time; `status_text` replaces TRUST_REMOVED_STATUS
// when the last trust goes.
[[nodiscard]] Result<OndovaTrustTeardownCounts> finalize_ondova_trust_teardown(
    storage::Connection& db, std::string_view owner_account_ref, std::string_view device_id, std::string_view now,
    const std::optional<std::string>& status_text);

}  // namespace talix::ondova::pairing
