// The work-event continuity bridge. Materialization publishes the account's
// work events (all but those that came from the phone) as signed,
// hash-chained "work.event.appended" events on this installation's zurirorer
// stream of the account; ingestion appends the phone's accepted work events
// to the work-event ledger once each, under a key derived from the event id.
// Built in src/ondova/zurirorer_bridge/. Any thread, on the caller's
// connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}
namespace talix::ondova::ledger {
struct ContinuityEventEnvelope;
}
namespace talix::ondova::crypto {
class ContinuityKeyStore;
}
namespace talix::ondova::bridge {
class BridgeSigner;
}
namespace talix::zurirorer {
struct WorkEvent;
}

namespace talix::ondova::zurirorer_bridge {

inline constexpr std::string_view ZURIRORER_STREAM_PREFIX = "stream.zurirorer";
inline constexpr std::string_view ZURIRORER_EVENT_ID_PREFIX = "event.talix.zurirorer.";
// The idempotency key prefix of every work event appended from the phone.
inline constexpr std::string_view IMPORT_KEY_PREFIX = "continuity-import.";

// "stream.zurirorer.{account}.{device}", or the account reference's
// sentence, or "Continuity zurirorerStreamId is not a contract identifier".
[[nodiscard]] Result<std::string> zurirorer_continuity_stream_id(std::string_view account_ref,
                                                                 std::string_view device_id);

// Appends the phone's accepted work events of a push in list order, each
// once; stops at the first failure, keeping the ones before it. The
// authority is checked after the appends (and for an empty list).
[[nodiscard]] Result<void> ingest_zurirorer_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority);

// Publishes the account's new work events; the number of events appended.
// 0 without an identity or a transaction when the account has no work
// event; all or nothing otherwise.
[[nodiscard]] Result<std::int64_t> materialize_zurirorer_continuity_events_for_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority);

// The same run with the data keys a caller keeps between its runs (the
// signed routes' kept keys); the signing key is read only when an event is
// to be published.
[[nodiscard]] Result<std::int64_t> materialize_zurirorer_continuity_events_with_keys(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority);

// The transactional part of a run over the account's work events (as
// zurirorer::load_account_work_events gives them), signed by `signer`.
[[nodiscard]] Result<std::int64_t> materialize_with_identity(storage::Connection& db,
                                                             crypto::ContinuityKeyStore& keys,
                                                             bridge::BridgeSigner& signer,
                                                             const accounts::authority::ActiveAccountAuthority& authority,
                                                             const std::vector<zurirorer::WorkEvent>& events);

}  // namespace talix::ondova::zurirorer_bridge
