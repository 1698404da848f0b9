// The phone-link commands that read and nudge the sync: the summary, the
// imported events, the readiness report, sync-now, the repair of a broken
// stream by its baseline reset, and the import of the earlier sync payload.
// Each begins with the workspace prologue. Sync-now waits on the phone's
// doorbell and readiness on the listener's first start, so the command table
// keeps them off the main thread. Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ondova/ledger/store/baseline_reset.h"
#include "ondova/sync/payload.h"
#include "ondova/sync/replies.h"

namespace talix::ondova::communications {

inline constexpr std::string_view SYNC_NOT_PAIRED = "No Ondova phone is paired. Open Ondova setup to pair one.";
inline constexpr std::string_view SYNC_ACKNOWLEDGED =
    "Phone acknowledged the sync request. Signed push/pull receipts determine completion.";
inline constexpr std::string_view SYNC_NOT_ACKNOWLEDGED =
    "The phone is paired but has not advertised a desktop-initiated sync callback. No sync completion is claimed.";

struct OndovaSyncNowResult {
    bool paired = false;
    bool attempted = false;
    bool peer_acknowledged = false;
    std::string message;
    std::string completed_at;
    identity::OndovaSyncSummary summary;
};
void to_json(json::Ordered& out, const OndovaSyncNowResult& result);

// Asks the paired phone to sync because the user asked for it: whether the
// phone acknowledged the doorbell, or the doorbell's sentence. It opens its
// own connections.
[[nodiscard]] Result<bool> ring_phone_for_sync_request();

// Not paired: answers at once without ringing. Paired: closes its database
// connection, rings through `ring`, then reads the state afresh for the
// summary. The command passes ring_phone_for_sync_request.
[[nodiscard]] Result<OndovaSyncNowResult> trigger_ondova_sync_now_with(const std::function<Result<bool>()>& ring);
[[nodiscard]] Result<OndovaSyncNowResult> trigger_ondova_sync_now();

[[nodiscard]] Result<identity::OndovaSyncEventsResponse> read_ondova_sync_events();
// Enriched with the open gaps and advertised stream ids.
[[nodiscard]] Result<identity::OndovaSyncSummary> read_ondova_sync_state_summary();
// What the phone link offers and where it stands: the contract, the thirteen
// commands, the listener (bound on first use), the session a QR would show,
// the folders and the link's status. It checks nothing beyond its own steps.
[[nodiscard]] Result<identity::OndovaSyncReadiness> read_ondova_sync_readiness();

// The authority read under the account transition lock, then the reset's
// steps, each under the lock and released between them (a phone's pull is
// answered meanwhile); the receipt, or the authority's sentence when the
// account changed meanwhile (what the steps committed stays, and the reset
// is finished once that account is back).
[[nodiscard]] Result<ledger::OndovaContinuityBaselineResetReceipt> reset_ondova_continuity_stream_baseline(
    const ledger::ResetOndovaContinuityStreamBaselineInput& input);
// How far the reset under way in this process has got (not running when
// none is); read from memory, any thread.
[[nodiscard]] Result<ledger::ContinuityStreamResetProgress> read_ondova_stream_reset_progress();

// Imports the payload for the signed-in account, rewrites the snapshot files
// and answers the whole state, the enriched summary and the redaction policy.
[[nodiscard]] Result<identity::OndovaSyncImportResult> import_ondova_sync_payload(
    identity::OndovaSyncImportPayload payload);

}  // namespace talix::ondova::communications
