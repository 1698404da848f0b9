// The numbered schema texts of the assistant's tables. A text that has
// shipped never changes: its SHA-256 is recorded in every database that
// applied it, and any other text for the same version is refused as drift.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace talix::ruvek::migrations {

struct SchemaVersion {
    int version;
    std::string_view text;
};

// In order; a version number may be missing (a step another line of work
// holds), so steps are walked as listed, never by counting.
extern const std::array<SchemaVersion, 27> SCHEMA_VERSIONS;

// The text of a listed version; empty for any other.
std::string_view schema_text(int version);

// The checksum of the first text version 4 shipped with. Databases that
// recorded it are accepted, but their legacy claim is sent to repair, since
// that text bound rows without the relationship checks of the current one.
inline constexpr std::string_view EARLIER_V4_CHECKSUM =
    "5d0c4a6ee1f3b9a2c8e7d6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5";

// The first-layout form of the legacy memory staging table (before the
// transfer columns of version 3).
inline constexpr std::string_view LEGACY_MEMORY_STAGING_SQL =
    "CREATE TABLE IF NOT EXISTS ruvek_legacy_memory_documents ("
    " document_id TEXT PRIMARY KEY,"
    " title TEXT NOT NULL,"
    " scope TEXT NOT NULL CHECK (scope IN ('private', 'shared')),"
    " content TEXT NOT NULL,"
    " content_hash TEXT NOT NULL,"
    " source_ref TEXT,"
    " updated_at TEXT NOT NULL)";

inline constexpr std::string_view REQUEST_RECONCILIATIONS_SQL =
    "CREATE TABLE IF NOT EXISTS ruvek_request_id_reconciliations ("
    " original_request_id TEXT NOT NULL,"
    " canonical_message_id TEXT NOT NULL,"
    " duplicate_message_id TEXT PRIMARY KEY,"
    " reconciled_at TEXT NOT NULL)";

// Times written by the migration steps: UTC with milliseconds.
inline constexpr std::string_view SQL_NOW_MS = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
// The same expression as text, for statements joined together with +.
inline const std::string SQL_NOW{SQL_NOW_MS};

}  // namespace talix::ruvek::migrations
