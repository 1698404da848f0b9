// The projects continuity bridge: this installation's rows of the account's
// project registry become signed "project.upserted" / "project.tombstoned"
// events on the account's projects stream, and the phone's accepted project
// events are written into the registry. A project the phone sent carries
// the phone's device as its source, so it is never published back. Any
// thread, on the caller's connection.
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
struct ContinuityAuthContext;
}
namespace talix::ondova::crypto {
class ContinuityKeyStore;
}
namespace talix::ondova::bridge {
struct BridgeSigning;
}

namespace talix::ondova::projects_bridge {

inline constexpr std::string_view PROJECTS_STREAM_PREFIX = "stream.projects";
inline constexpr std::string_view PROJECT_EVENT_ID_PREFIX = "event.talix.project.";
inline constexpr std::string_view PROJECT_ID_NOT_CONTRACT = "Continuity projectId is not a contract identifier";
inline constexpr std::string_view PROJECT_TITLE_REQUIRED = "Project title is required for continuity export.";
// Characters (Unicode scalar values) a published title and summary keep.
inline constexpr std::size_t MAX_TITLE_CHARACTERS = 200;
inline constexpr std::size_t MAX_SUMMARY_CHARACTERS = 1000;

// "stream.projects.{account}.{device}", or the account reference's sentence
// or "Continuity projectsStreamId is not a contract identifier".
[[nodiscard]] Result<std::string> projects_continuity_stream_id(std::string_view account_ref,
                                                                std::string_view device_id);

// Applies the accepted project events of a phone push in order; stops at the
// first failure, keeping the ones before it.
[[nodiscard]] Result<void> ingest_project_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const accounts::authority::ActiveAccountAuthority& authority);

// Publishes this installation's new project rows; the number of events
// appended. 0 without a transaction when there is no installation identity
// or no row of this installation; all or nothing otherwise.
[[nodiscard]] Result<std::int64_t> materialize_project_continuity_events_for_authority(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority);

// The same run with the data keys a caller keeps between its runs (the
// signed routes' kept keys): the identity is read from its row, and its
// signing key from the keyring only when a row is to be published.
[[nodiscard]] Result<std::int64_t> materialize_project_continuity_events_with_keys(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority);

// The same run for a caller holding the identity and key already; `keys`
// serves the ledger's sealing.
[[nodiscard]] Result<std::int64_t> materialize_project_continuity_events_with_identity(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const bridge::BridgeSigning& signing,
    const accounts::authority::ActiveAccountAuthority& authority);

}  // namespace talix::ondova::projects_bridge
