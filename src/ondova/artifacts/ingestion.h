// Artifact ingestion: the phone's accepted artifact events (domains "files",
// "edocs", "documents" and "attachments") rebuilt into artifact records and
// written through the workspace store's optimistic write, whose expectation
// is the local record as just read; the store settles a contest with it.
// The sync route calls it after a push, holding the account-authority
// transition lock. Envelope by envelope; the first failure stops the loop
// and leaves the envelopes before it applied. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "artifacts/blob_types.h"
#include "artifacts/record.h"
#include "base/result.h"

namespace talix::ondova::ledger {
struct ContinuityEventEnvelope;
}

namespace talix::ondova::artifacts {

inline constexpr std::string_view INGEST_ORIGIN_MISMATCH = "artifact continuity origin does not match the active account";
inline constexpr std::string_view INGEST_OWNER_REQUIRED = "artifact continuity event requires ownerAccountRef";
inline constexpr std::string_view INGEST_OWNER_MISMATCH = "artifact continuity owner does not match the active account";
inline constexpr std::string_view INGEST_DATA_NOT_OBJECT = "artifact continuity payload data must be an object";
inline constexpr std::string_view INGEST_TITLE_REQUIRED = "artifact continuity event requires a title";

// The kind an artifact domain stands for; none for any other domain.
[[nodiscard]] std::optional<::talix::artifacts::ArtifactKind> artifact_domain_kind(std::string_view domain);

// The record one envelope describes, given the account's local record of
// its entity and the blob state its data names (either may be none). Reads
// and writes nothing.
[[nodiscard]] Result<::talix::artifacts::ArtifactRecord> artifact_record_from_event(
    const ledger::ContinuityEventEnvelope& envelope, const std::optional<::talix::artifacts::ArtifactRecord>& local,
    const std::optional<::talix::artifacts::ArtifactBlobState>& blob, std::string_view account_ref);

[[nodiscard]] Result<void> ingest_artifact_continuity_events(
    const std::filesystem::path& workspace_root, const std::vector<ledger::ContinuityEventEnvelope>& events,
    std::string_view account_ref);

}  // namespace talix::ondova::artifacts
