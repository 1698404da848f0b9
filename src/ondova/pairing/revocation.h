// Removing a trusted phone. In one immediate transaction its trust is marked
// revoked, its sessions end, its phone-run turns are cancelled, its Velmarr
// work is rejected and fenced, its companion row is marked revoked and its
// continuity state is torn down; the answer carries a trust record and a
// receipt signed by the installation key. After the commit the doorbell
// rings, the cancelled turns are stopped and the fenced runs are cancelled:
// a caller holding the account transition lock commits first and finishes
// after releasing it, so no ring or process stop waits under the lock.
// Runs on the caller's thread and connection; no transaction may be open on
// the connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/pairing/teardown.h"
#include "ondova/velmarr_bridge.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::pairing {

inline constexpr std::string_view TRUSTED_DEVICE_NOT_FOUND =
    "trusted_device_not_found: no trust record exists for device";
inline constexpr std::string_view REVOCATION_SUMMARY = "Revoked a trusted continuity device and all bound sessions.";
inline constexpr std::string_view REVOCATION_RECEIPT_PREFIX = "receipt.pairing.revoke.";

struct OndovaTrustRevocation {
    json::Value response;  // messageType, protocolId, receipt, record, version
    OndovaTrustTeardownCounts counts;
};

// What a committed revocation leaves to do, in this order: one doorbell ring
// per notification text, the cancelled turns stopped, the Velmarr plan
// completed and the remote-turn coordinator scheduled.
struct OndovaRevocationAftermath {
    accounts::authority::ActiveAccountAuthority authority;
    identity::OndovaInstallationIdentity installation;
    identity::OndovaSigningKey signing_key;
    std::shared_ptr<velmarr::VelmarrRuntime> runtime;
    std::vector<std::string> cancelled_turn_ids;
    std::vector<std::string> notifications;
    velmarr_bridge::VelmarrTrustRevocationPlan plan;
};

struct OndovaCommittedRevocation {
    OndovaTrustRevocation revocation;
    OndovaRevocationAftermath aftermath;
};

// The revocation up to its commit; on failure it is rolled back and the
// Velmarr plan taken so far released. The caller runs the aftermath.
// `status_text` is the summary's status when the last trust goes (the
// default sentence when none).
[[nodiscard]] Result<OndovaCommittedRevocation> commit_ondova_trust_revocation(
    storage::Connection& db, std::string_view device_id, identity::OndovaSigningKeyStore& store,
    const accounts::authority::ActiveAccountAuthority& authority, const std::optional<std::string>& status_text);

// The steps after the commit. Each ring runs on a thread of its own; a
// failure to complete the Velmarr plan is one line on standard error.
void finish_ondova_trust_revocation(storage::Connection& db, OndovaRevocationAftermath& aftermath);

// Both of the above, for a caller that holds no lock.
[[nodiscard]] Result<OndovaTrustRevocation> revoke_ondova_trusted_device_for_authority_with_teardown(
    storage::Connection& db, std::string_view device_id, identity::OndovaSigningKeyStore& store,
    const accounts::authority::ActiveAccountAuthority& authority, const std::optional<std::string>& status_text);

// The command `revoke_ondova_trusted_device`: revokes the signed-in
// account's phone `device_id` (trimmed) with the OS keyring key store and
// rewrites the snapshots.
[[nodiscard]] Result<json::Value> revoke_ondova_trusted_device(std::string device_id);

}  // namespace talix::ondova::pairing
