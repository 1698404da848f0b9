// The phone link's sync summary: the account's link state with its counts
// and newest export, enriched with the open continuity gaps and the stream
// ids this desktop advertises; and the acknowledgement the earlier
// android-sync routes answer the phone with. Runs on the caller's thread and
// connection; writes nothing. A library of its own below both the phone-link
// commands and the continuity listener, whose earlier android-sync routes
// and discovery document answer with these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ondova/sync/replies.h"

namespace talix::storage {
class Connection;
}
namespace talix::workspace {
struct AppState;
}

namespace talix::ondova::communications {

inline constexpr std::string_view PRIMARY_CONTINUITY_STREAM = "stream.continuity.primary.001";
inline constexpr std::string_view LEGACY_ARTIFACT_STREAM = "stream.talix.artifacts";
inline constexpr std::string_view NO_RAW_SECRETS = "no_raw_secrets";
inline constexpr std::string_view SYNC_RECEIPT_PREFIX = "talix-ondova-sync-";
inline constexpr std::string_view SYNC_STATE_READY_MESSAGE = "TALIX OS sync state ready.";
inline constexpr std::string_view SYNC_PAYLOAD_ACCEPTED_MESSAGE = "Ondova sync payload accepted by TALIX OS.";

// The `ondovaSync` member of a loaded state, read back as its record.
[[nodiscard]] Result<identity::OndovaSyncState> sync_state_of(const workspace::AppState& state);

// The summary of the state's `ondovaSync` member: the state, its four counts
// and newest export; the gap and stream lists empty. A state whose link
// member does not read fails with that reader's sentence.
[[nodiscard]] Result<identity::OndovaSyncSummary> ondova_sync_summary(const workspace::AppState& state);

// The account's stream ids as this desktop advertises them, ascending and
// each once: the ledger's streams of the signed-in account (the bare legacy
// artifact stream and other accounts' artifact streams left out), the
// primary stream and the account's artifact stream. Empty when nobody is
// signed in.
[[nodiscard]] Result<std::vector<std::string>> ondova_continuity_stream_ids(storage::Connection& db,
                                                                          std::string_view device_id);

// Fills the open gaps, the receipts and last sync that the phone's pushes
// and pulls add to the stored ones and, when this installation has an
// identity, the advertised stream ids. On an error the summary keeps what was filled.
[[nodiscard]] Result<void> enrich_ondova_sync_summary(storage::Connection& db, identity::OndovaSyncSummary& summary);

// The sync-cursor rows that count the phone's successful pushes and pulls
// and keep the time of the last one.
inline constexpr std::string_view PUSH_ACTIVITY_DOMAIN = "continuity.push";
inline constexpr std::string_view PULL_ACTIVITY_DOMAIN = "continuity.pull";

// Records a successful push or pull of the account's phone at `now`: the
// direction's count and time, and the link state's last sync. Runs inside
// the request's own transaction, so it costs no commit of its own.
[[nodiscard]] Result<void> record_ondova_link_activity(storage::Connection& db, std::string_view owner_account_ref,
                                                       std::string_view domain, std::string_view now);

// The fifteen-member acknowledgement, every object in it with its members in
// byte order of their names. Cannot fail.
[[nodiscard]] json::Value ondova_http_sync_ack(std::string_view device_id, const identity::OndovaSyncSummary& summary,
                                               std::string_view message);

}  // namespace talix::ondova::communications
