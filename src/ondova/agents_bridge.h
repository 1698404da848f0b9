// The agents continuity bridge: the desktop's agent candidates (the Ruvek
// persona and its agent profiles) become signed "contacts.agents" events on
// the account's agents stream, and the phone's accepted agent events change
// the persona through the Ruvek store or upsert and delete the account's
// imported agents. The process-wide Ruvek state slot is written once by
// start-up on the main thread and only read afterwards, without a lock; the
// bridge runs on the caller's thread and connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ondova/agent_candidates.h"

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
struct BridgeSigning;
}

namespace talix::ondova::agents_bridge {

inline constexpr std::string_view AGENTS_STREAM_PREFIX = "stream.agents";
inline constexpr std::string_view AGENT_EVENT_ID_PREFIX = "event.talix.agent.";
inline constexpr std::string_view INSTALL_FAILED = "unable to install Ruvek continuity bridge";
inline constexpr std::string_view RUVEK_TOMBSTONE_REFUSED = "canonical Ruvek identity cannot be tombstoned";
inline constexpr std::string_view CUSTOMIZED_NEEDS_NAME = "agent.customized requires an existing agent or displayName";

// Keeps the Ruvek state for the bridge: the first state given stays, a later
// one is dropped and the call still succeeds; INSTALL_FAILED when the slot
// is still empty afterwards (a null state into an empty slot).
[[nodiscard]] Result<void> install_ruvek_continuity_state(std::shared_ptr<ruvek::integration::RuvekCommandState> ruvek);
// The installed state; none before start-up installed one.
[[nodiscard]] const ruvek::integration::RuvekCommandState* ruvek_continuity_state();
// The same state for callers that run work through it (the provider path of
// the message dispatch); none before start-up installed one.
[[nodiscard]] std::shared_ptr<ruvek::integration::RuvekCommandState> installed_ruvek_continuity_state();

// "stream.agents.{account}.{device}", or the account reference's sentence
// or "Continuity agentsStreamId is not a contract identifier".
[[nodiscard]] Result<std::string> agents_continuity_stream_id(std::string_view account_ref,
                                                              std::string_view device_id);

// Publishes the account's agent candidates; the number of events appended.
// 0 without a transaction and without the signing key when there is no
// candidate; all or nothing otherwise.
[[nodiscard]] Result<std::int64_t> materialize_agent_continuity_events_for_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority);
// The same with the Ruvek state given (none: no persona candidate).
[[nodiscard]] Result<std::int64_t> materialize_agent_continuity_events_with_state(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    const ruvek::integration::RuvekCommandState* ruvek);
// The same with the data keys a caller keeps between its runs (the signed
// routes' kept keys) and the installed Ruvek state.
[[nodiscard]] Result<std::int64_t> materialize_agent_continuity_events_with_keys(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority);
// The transactional part: one immediate transaction (a savepoint inside the
// caller's) appending the candidates in list order, each once.
[[nodiscard]] Result<std::int64_t> materialize_agent_candidates(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const bridge::BridgeSigning& signing,
    const accounts::authority::ActiveAccountAuthority& authority,
    const std::vector<AgentContinuityCandidate>& candidates);

// Applies the accepted agent events of a phone push in order, each only
// when the projection kept it as its entity's current event; stops at the
// first failure, keeping the ones before it; the authority is checked at
// the end.
[[nodiscard]] Result<void> ingest_agent_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority);
// The same with the Ruvek state given (none: the persona's events are
// skipped).
[[nodiscard]] Result<void> ingest_agent_continuity_events_with_state(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority,
    const ruvek::integration::RuvekCommandState* ruvek);

// Applies one validated, current envelope: the persona through the Ruvek
// store, any other agent to the imported agents.
[[nodiscard]] Result<void> ingest_agent_event(storage::Connection& db, const ledger::ContinuityEventEnvelope& envelope,
                                              const accounts::authority::ActiveAccountAuthority& authority,
                                              const ruvek::integration::RuvekCommandState* ruvek);

}  // namespace talix::ondova::agents_bridge
