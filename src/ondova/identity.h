// This installation's signing identity for the phone link. Not built yet:
// there is no identity, so start-up hands empty ids to the steps that take
// them. Any thread.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::identity {

struct OndovaInstallationIdentity {
    std::string device_id;
    std::string runtime_id;
};

// The production signing-key store, kept in the OS keyring; no state of its
// own.
class OsOndovaSigningKeyStore {};

// This installation's identity, created with its signing key when none
// exists; none while the identity is not built. `database` is the workspace
// database (null while that database is not built).
[[nodiscard]] Result<std::optional<OndovaInstallationIdentity>> ensure_ondova_installation_identity_with_store(
    storage::Connection* database, OsOndovaSigningKeyStore& store);

}  // namespace talix::ondova::identity
