// Schedules and the paired phone: every change of a desktop schedule becomes
// one signed, hash-chained event on this installation's schedule stream,
// projected locally and kept as a desktop outbox item for the phone's pull;
// and the phone's accepted schedule events become metadata-only rows (never
// executed). The caller's thread and connection, inside the caller's
// transaction (the command's BEGIN IMMEDIATE, or the projection's).
#pragma once

#include <string_view>

#include "base/result.h"
#include "scheduler/state.h"
#include "scheduler/types.h"

namespace talix::storage {
class Connection;
}
namespace talix::ondova::crypto {
class ContinuityKeyStore;
}
namespace talix::ondova::identity {
struct OndovaInstallationIdentity;
struct OndovaSigningKey;
}  // namespace talix::ondova::identity
namespace talix::ondova::ledger {
struct ContinuityEventEnvelope;
}
namespace talix::ondova::messages {
struct OndovaMessagesOutboxItem;
}

namespace talix::scheduler::continuity {

inline constexpr std::string_view SCHEDULES_DOMAIN = "schedules";
inline constexpr std::string_view UPSERTED = "schedule.upserted";
inline constexpr std::string_view DISABLED = "schedule.disabled";
inline constexpr std::string_view TOMBSTONED = "schedule.tombstoned";

// The event of one change (or the outbox item already recorded for the same
// schedule, revision and event type).
[[nodiscard]] Result<ondova::messages::OndovaMessagesOutboxItem> export_schedule_mutation(
    ::talix::storage::Connection& db, ondova::crypto::ContinuityKeyStore& keys, const types::StoredSchedule& schedule,
    std::string_view event_type, bool tombstone, const ondova::identity::OndovaInstallationIdentity& identity,
    const ondova::identity::OndovaSigningKey& key, const ActiveAccountAuthority& authority);

// The projection of an accepted "schedules" event (registered with the
// continuity projection at start-up).
[[nodiscard]] Result<void> project_continuity_schedule(::talix::storage::Connection& db,
                                                       const ondova::ledger::ContinuityEventEnvelope& envelope);

// Registers project_continuity_schedule with the continuity projection.
void register_projection();

}  // namespace talix::scheduler::continuity
