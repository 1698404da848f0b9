#include "ondova/identity.h"

namespace talix::ondova::identity {

Result<std::optional<OndovaInstallationIdentity>> ensure_ondova_installation_identity_with_store(
    storage::Connection*, OsOndovaSigningKeyStore&) {
    return std::optional<OndovaInstallationIdentity>();
}

}  // namespace talix::ondova::identity
