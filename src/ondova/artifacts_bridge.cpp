#include "ondova/artifacts_bridge.h"

namespace talix::ondova::artifacts {

Result<void> ingest_artifact_continuity_events(const std::filesystem::path&,
                                                const std::vector<ledger::ContinuityEventEnvelope>&, std::string_view) {
    return {};
}

}  // namespace talix::ondova::artifacts
