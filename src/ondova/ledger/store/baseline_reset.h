// The stream baseline reset: every ledger event of a stream moves to the
// archive, the stream's gaps are abandoned, all devices' acknowledged and
// served cursors of the stream are dropped and the push idempotency rows
// whose receipts touch the stream are forgotten, so the next push may start
// the stream from a new baseline. The core runs inside a caller's
// transaction (the push's automatic recovery). The user's command runs in
// steps, each an immediate transaction of its own, so a stream of any length
// never holds the write lock (or the transition lock) for long: an opening
// step settles the gaps, cursors and idempotency rows and stores the sealed
// receipt as "running" (the durable record of a reset under way), each next
// step archives and deletes one batch of the stream's lowest sequences and
// counts it in the receipt, and a last one marks the receipt "completed".
// While the receipt runs the stream is held back: a pull serves none of its
// events, a push to it is refused and the desktop's own exports leave it
// alone, so nobody sees or extends a half-archived stream. A reset that a
// stop left running is finished at the next start. The caller's thread and
// connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
inline constexpr std::string_view RESET_RUNNING_STATUS = "running";
inline constexpr std::string_view RESET_RUNNING_REFUSED =
    "continuity_stream_reset_running: this stream is being reset on the desktop; retry after 5 seconds";
// The ledger rows one step of the user's reset archives and deletes (more
// when rows share the last sequence of a batch).
inline constexpr std::int64_t RESET_ARCHIVE_BATCH = 500;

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

// The typed confirmation, the stream id, then the steps of the reset at
// `reset_at` (the current time in the overload without it), each in an
// immediate transaction of its own. A reset of the stream that is already
// running (left by a stop) is continued instead, and its receipt returned.
// Each step takes the transition lock unless this thread holds it already,
// and releases it after; the authority is checked in every step, so a
// sign-out or switch between two steps stops the reset, to be finished once
// that account is back. Every key is read at most once through an operation
// cache over `keys`.
[[nodiscard]] Result<OndovaContinuityBaselineResetReceipt> reset_ondova_continuity_stream_baseline_with_connection(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ResetOndovaContinuityStreamBaselineInput& input,
    const accounts::authority::ActiveAccountAuthority& authority);
[[nodiscard]] Result<OndovaContinuityBaselineResetReceipt> reset_ondova_continuity_stream_baseline_at(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ResetOndovaContinuityStreamBaselineInput& input,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view reset_at);

// The batch in use (RESET_ARCHIVE_BATCH unless a test set another), and
// for tests another one (0: RESET_ARCHIVE_BATCH again).
[[nodiscard]] std::int64_t continuity_reset_archive_batch();
void set_continuity_reset_archive_batch_for_testing(std::int64_t batch);

// Whether the user's reset of the stream is under way for the account (its
// receipt is stored as running).
[[nodiscard]] Result<bool> continuity_stream_reset_running(storage::Connection& db, std::string_view account_ref,
                                                           std::string_view stream_id);

// Finishes, step by step as the command does, every reset of the authority's
// account that a stop left running; the receipts finished. `stopping`, asked
// between steps, ends the work early when it answers true (the process is
// exiting): what is left stays running for the next start.
[[nodiscard]] Result<std::vector<OndovaContinuityBaselineResetReceipt>> finish_running_continuity_stream_resets(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, const std::function<bool()>& stopping = {});

// How far the reset under way in this process has got, for the page: its
// stream, the events archived so far and how many the stream held when the
// reset started (or resumed: those archived before plus those left). Any
// thread.
struct ContinuityStreamResetProgress {
    bool running = false;
    std::string stream_id;
    std::int64_t archived_count = 0;
    std::int64_t total_count = 0;

    friend bool operator==(const ContinuityStreamResetProgress&, const ContinuityStreamResetProgress&) = default;
};
const dispatcher::RecordTable& record_table(const ContinuityStreamResetProgress*);
void to_json(json::Ordered& out, const ContinuityStreamResetProgress& progress);
[[nodiscard]] ContinuityStreamResetProgress continuity_stream_reset_progress();

}  // namespace talix::ondova::ledger
