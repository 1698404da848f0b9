// The migration run of a memory database: versions 1 to 10, each checked
// against its recorded checksum and applied in its own immediate
// transaction, then the repair passes that every run makes. Runs on the
// caller's thread over the caller's connection, which must have no open
// transaction. Errors are SQLite's own text or the drift sentence
// "memory migration checksum drift for version <n>".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::memory::ledger {

// 64 lower-case hex digits of the SHA-256 of a version's exact text.
[[nodiscard]] std::string schema_checksum(std::string_view text);

// Brings the database to version 10 and runs the repair passes, each
// counted as one step under MEMORY_SCHEMA_STEP (step_progress).
inline constexpr std::string_view MEMORY_SCHEMA_STEP = "memory_schema";
[[nodiscard]] Result<void> apply_migrations(storage::Connection& db);

// Screens the cognition queue's stored texts again when the credential
// table that screened them is older than this build's; once per table.
[[nodiscard]] Result<void> rescreen_cognition_texts(storage::Connection& db);

}  // namespace talix::memory::ledger
