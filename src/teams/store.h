// The Teams store: each account's Teams document as one JSON text in the
// workspace database (`teams_state`), under a checksummed schema
// (`teams_schema_migrations`). Reads validate what they load and never write;
// a save validates, encodes, runs one upsert and reads the row back. No lock
// and no transaction around a read or a save (only the migration has one):
// callers that read, change and write back hold teams_state_write_lock.
// Any thread, each on a connection of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "teams/state.h"

namespace talix::storage {
class Connection;
}

namespace talix::teams {

// Migration 1, exactly as checksummed.
inline constexpr std::string_view MIGRATION_1_SQL =
    "CREATE TABLE IF NOT EXISTS teams_state (\n"
    "    owner_account_ref TEXT PRIMARY KEY NOT NULL,\n"
    "    state_json TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ");\n";
inline constexpr std::string_view MIGRATION_1_CHECKSUM =
    "3200efb3957e240ef9d8ffbd2090d24faece8e2f6dee35d5fda3b3dc1b3901d7";

inline constexpr std::string_view SAVED_STATE_INVALID = "Saved Teams state is invalid and was not loaded.";
inline constexpr std::string_view CHECKSUM_DRIFT = "Teams migration checksum drift for version 1";

// The lower-case SHA-256 of a step's SQL after CR LF and lone CR became LF.
[[nodiscard]] std::string migration_checksum(std::string_view sql);

// The document of an account that never saved one.
[[nodiscard]] TeamsState empty_state();

// Creates the migrations table, checks or applies migration 1.
[[nodiscard]] Result<void> initialize_schema(storage::Connection& db);
// The account's document (the empty document when it has no row, or when
// its table was never made and the disk is too full to make it), read and
// validated; writes nothing.
[[nodiscard]] Result<TeamsState> read_state_for(storage::Connection& db, std::string_view owner_account_ref);
// The document with the secret part of every credential shape (the shared
// table of common/credential_shapes.h) in any of its texts replaced by
// "[redacted]"; the rest of each text is kept.
[[nodiscard]] Result<TeamsState> redact_state_credentials(const TeamsState& state);
// Redacts credential shapes, validates, writes the row with the current
// time, and returns the document as read back.
[[nodiscard]] Result<TeamsState> save_state_for(storage::Connection& db, std::string_view owner_account_ref,
                                                const TeamsState& state);

}  // namespace talix::teams
