// The stream baseline reset: every ledger event of a stream moves to the
// archive, the stream's gaps are abandoned, all devices' acknowledged and
// served cursors of the stream are dropped and the push idempotency rows
// whose receipts touch the stream are forgotten, so the next push may start
// the stream from a new baseline. The core runs inside a caller's
// transaction (the push's automatic recovery); the user's command runs it in
// its own immediate transaction with a sealed receipt. The caller's thread
// and connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "ondova/crypto/key_store.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::ledger {

inline constexpr std::string_view RESET_CONFIRMATION = "RESET";
inline constexpr std::string_view RESET_CONFIRMATION_REFUSED = "Type RESET exactly to repair this Ondova sync stream.";
inline constexpr std::string_view MAINTENANCE_DEVICE_ID = "talix.desktop.maintenance";

struct ResetOndovaContinuityStreamBaselineInput {
    std::string stream_id;
    std::string confirm;

    friend bool operator==(const ResetOndovaContinuityStreamBaselineInput&,
                           const ResetOndovaContinuityStreamBaselineInput&) = default;
};
const dispatcher::RecordTable& record_table(const ResetOndovaContinuityStreamBaselineInput*);
void from_json(const json::Value& value, ResetOndovaContinuityStreamBaselineInput& out);

struct OndovaContinuityBaselineResetReceipt {
    std::string account_ref;
    std::string receipt_id;
    std::string stream_id;
    std::string status;
    std::int64_t prior_max_sequence = 0;
    std::int64_t archived_count = 0;
    std::int64_t abandoned_gap_count = 0;
    std::string reset_at;

    friend bool operator==(const OndovaContinuityBaselineResetReceipt&,
                           const OndovaContinuityBaselineResetReceipt&) = default;
};
const dispatcher::RecordTable& record_table(const OndovaContinuityBaselineResetReceipt*);
void to_json(json::Ordered& out, const OndovaContinuityBaselineResetReceipt& receipt);

struct ContinuityBaselineResetCounts {
    std::int64_t prior_max_sequence = 0;
    std::int64_t archived_count = 0;
    std::int64_t abandoned_gap_count = 0;
};

// The core; the caller holds the transaction.
[[nodiscard]] Result<ContinuityBaselineResetCounts> reset_continuity_stream_baseline_transactional(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view stream_id,
    std::string_view archived_at, std::string_view reason);

// The typed confirmation, the stream id, then the core and the sealed
// receipt in one immediate transaction, at `reset_at` (the current time in
// the overload without it). Every key is read at most once through an
// operation cache over `keys`.
[[nodiscard]] Result<OndovaContinuityBaselineResetReceipt> reset_ondova_continuity_stream_baseline_with_connection(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ResetOndovaContinuityStreamBaselineInput& input,
    const accounts::authority::ActiveAccountAuthority& authority);
[[nodiscard]] Result<OndovaContinuityBaselineResetReceipt> reset_ondova_continuity_stream_baseline_at(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ResetOndovaContinuityStreamBaselineInput& input,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view reset_at);

}  // namespace talix::ondova::ledger
