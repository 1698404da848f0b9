// What the continuity benchmarks measure on: a folder of their own that goes
// when the program ends, and a shared database with the core tables, the
// continuity ledger, its migrations and lookup indexes, the artifact tables and account 42
// signed in. Header only; the benchmark's main thread.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "accounts/account_authority.h"
#include "artifacts/migrations.h"
#include "base/result.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"
#include "workspace/core_schema.h"

namespace talix::bench {

// A new folder "<prefix>-XXXXXX" under the temporary folder, removed with
// everything in it when the program ends; aborts when none can be made.
// One per program: a second call would leave the first folder behind.
inline std::filesystem::path folder_removed_at_exit(std::string_view prefix) {
  std::string templ = (std::filesystem::temp_directory_path() /
                       (std::string(prefix) + "-XXXXXX"))
                          .string();
  if (mkdtemp(templ.data()) == nullptr)
    std::abort();
  // Kept outside every static that is destroyed before the handler runs.
  static const std::string *removed_at_exit = nullptr;
  removed_at_exit = new std::string(templ);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(*removed_at_exit, ec);
  });
  return std::filesystem::path(templ);
}

// The shared database at `file`, schema applied and account 42 signed in.
inline Result<storage::Connection>
continuity_workspace_db(const std::filesystem::path &file) {
  auto db = TRY(storage::Connection::open(file.string()));
  TRY(db.apply_recipe());
  TRY(workspace::create_core_tables(db));
  TRY(ondova::migrations::create_ledger(db));
  TRY(ondova::migrations::apply_all(db, ondova::migrations::MIGRATIONS));
  // The lookup indexes every start makes (and the redundant one it drops),
  // so the ledger's writes and reads meet the indexes a user's workspace has.
  TRY(ondova::migrations::ensure_lookup_indexes(db));
  TRY(artifacts::migrations::apply(db));
  TRY(db.execute("INSERT OR REPLACE INTO account_state (id, status, "
                 "account_id, session_credential_id, message, signed_in, "
                 "updated_at) VALUES ('default', 'active', 42, 'cred', 'm', 1, "
                 "'2026-01-01T00:00:00Z')"));
  auto guard = TRY(accounts::authority::transition());
  TRY(accounts::authority::synchronize_with_account_state(db));
  return db;
}

} // namespace talix::bench
