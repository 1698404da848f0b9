// The vault's tables in the shared workspace database: its own migration
// ledger, migration 1 (entries, receipts, tombstones, clean-up queue, remote
// metadata, the legacy quarantine) and migration 2 (node agent keys and
// their receipts), each applied once and checked by the SHA-256 of its
// frozen text; the one device identity row; and the staging of the provider
// setup's credential pointers into the legacy quarantine. Run by workspace
// initialisation and by every store opening, on the caller's connection and
// thread; every step is idempotent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::vault {

// The released migration texts. They never change: a change is a new
// version with a text of its own.
std::string_view migration_1_text();
std::string_view migration_2_text();

// The ledger, migrations 1 and 2, the device identity, then the staging of
// pointers written since, in that order; the first failure is returned.
[[nodiscard]] Result<void> initialize_schema(::talix::storage::Connection& db);

// Applies one migration unless the ledger already holds it with the same
// checksum; "vault migration checksum drift for version <n>" when it holds
// another.
[[nodiscard]] Result<void> apply_vault_migration(::talix::storage::Connection& db, std::int64_t version,
                                                 std::string_view text);

// The device id, made on the first call ("talix.desktop." and 32 hex digits).
[[nodiscard]] Result<std::string> ensure_device_identity(::talix::storage::Connection& db);

}  // namespace talix::vault
