// The memory database schema: numbered, frozen SQL texts. A released
// text never changes, since every database that applied it records its
// SHA-256 and refuses a different one. Pure data; any thread.
#pragma once

#include <array>
#include <string_view>

namespace talix::memory::ledger {

inline constexpr int SCHEMA_VERSION_COUNT = 16;

// The text of version 1..SCHEMA_VERSION_COUNT (empty for any other number).
[[nodiscard]] std::string_view schema_text(int version);

// The column version 4 adds to memory_receipts, as one ALTER statement; the
// repair pass adds it again with this same statement where it went missing.
[[nodiscard]] std::string_view proof_authority_column_sql();
// The legacy-claim table of version 4, created again by a repair pass.
[[nodiscard]] std::string_view legacy_claim_table_sql();

// The migration ledger table, created before any version runs.
inline constexpr std::string_view MIGRATION_LEDGER_SQL =
    "CREATE TABLE IF NOT EXISTS memory_schema_migrations ("
    " version INTEGER PRIMARY KEY,"
    " checksum TEXT NOT NULL,"
    " applied_at TEXT NOT NULL)";

// Checksums of earlier texts of version 4 that databases may still carry.
// This build follows no earlier release, so there are none; the first entry,
// when there is one, marks a database whose legacy claim needs repair first.
inline constexpr std::array<std::string_view, 0> EARLIER_VERSION_4_CHECKSUMS{};

}  // namespace talix::memory::ledger
