// The artifact continuity bridge: a phone's accepted artifact events
// (attachments, documents, edocs, files) into the account's artifact store.
// Not built yet: nothing to apply. Any thread.
#pragma once

#include <filesystem>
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

namespace talix::ondova::artifacts {

[[nodiscard]] Result<void> ingest_artifact_continuity_events(
    const std::filesystem::path& workspace_root, const std::vector<ledger::ContinuityEventEnvelope>& events,
    std::string_view account_ref);

}  // namespace talix::ondova::artifacts
