// Gap tracking of the push: an event that skips ahead of its stream is not
// stored; its missing range is recorded (or asked for again) for the pushing
// device, with how often and since when ranges from the same floor have been
// asked for. Past six hours or three distinct ranges from one floor the
// phone evidently cannot resupply them: the stream is reset to a new
// baseline at the event, with an audit receipt and a sync state sentence.
// After every accepted event the stream's requested gaps that are now full
// are marked repaired. Both run inside the push's immediate transaction with
// its time. The caller's thread and connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ondova/ledger/records.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::ledger {

// Under this age (seconds) and this many distinct ranges from one floor the
// gap is only recorded.
inline constexpr std::int64_t GAP_RECOVERY_AGE_SECONDS = 21600;
inline constexpr std::int64_t GAP_RECOVERY_RANGE_COUNT = 3;
inline constexpr std::string_view AUTO_RESET_REASON = "auto_baseline_reset_unbackfillable_gap";

struct ContinuityGapStep {
    bool baseline_reset = false;  // false: the gap was recorded and is reported
    ContinuityGap gap;
};

// The gap step for `envelope`, which skips ahead of `highest`.
[[nodiscard]] Result<ContinuityGapStep> record_continuity_gap(storage::Connection& db,
                                                             crypto::ContinuityKeyStore& keys,
                                                             const ContinuityEventEnvelope& envelope,
                                                             std::int64_t highest,
                                                             std::string_view trusted_device_id,
                                                             const accounts::authority::ActiveAccountAuthority& authority,
                                                             std::string_view now);

// Marks every requested gap of the stream whose range is now stored "repaired".
[[nodiscard]] Result<void> repair_continuity_gaps(storage::Connection& db, std::string_view stream_id,
                                                  std::string_view now);
// The same for `account`, the active account as the caller read it inside
// the immediate transaction it holds.
[[nodiscard]] Result<void> repair_continuity_gaps_for_account(storage::Connection& db, std::string_view account,
                                                              std::string_view stream_id, std::string_view now);

}  // namespace talix::ondova::ledger
