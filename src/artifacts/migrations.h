// The artifact store's own schema, versioned in artifact_schema_migrations:
// each version's script runs once under an immediate transaction and is
// recorded with the SHA-256 of its exact text, so a changed script is caught
// as drift. Run by the workspace initialisation on the shared connection and
// again by every store opening, which then finds every version recorded.
// One connection, one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::artifacts::migrations {

inline constexpr int LATEST_VERSION = 5;

// Brings the schema to the newest version; stops at the first failing one.
[[nodiscard]] Result<void> apply(::talix::storage::Connection& db);

// Applies one version unless recorded; a recorded one with another checksum
// fails with "artifact migration checksum drift for version <n>".
[[nodiscard]] Result<void> apply_version(::talix::storage::Connection& db, int version, std::string_view script);

// The script text of a version (1 to 5).
[[nodiscard]] std::string_view script(int version);

[[nodiscard]] std::string hex_sha256(std::string_view bytes);

}  // namespace talix::artifacts::migrations
