// The four runtime-provider tables of the shared database: what each tool
// offered each account at its last discovery (with the principal of the
// tool's account and the revision of the account's binding), the account's
// chosen tool, the revision of its latest choice, and the proofs that a
// model answered while the tool was signed in as a given principal. Every
// operation runs on the caller's connection and thread (a blocking worker or
// a lane thread); each write is one statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ruvek/model_catalog/provider_model.h"
#include "ruvek/runtime_provider/records.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::runtime_provider {

// The table batch, one text; run by the operations that create the tables.
extern const std::string_view RUNTIME_TABLES_SQL;

// What a reading statement answers when it finds no row.
inline constexpr std::string_view NO_ROW = "Query returned no rows";

// The batch, failing with "Unable to initialize runtime providers: <error>".
[[nodiscard]] Result<void> ensure_runtime_tables(storage::Connection& db);

// Upserts the option (without its principal). Same principal: only the
// catalog changes. New principal: a new binding revision, the binding (if
// any) turned unverified, the principal replaced.
[[nodiscard]] Result<void> save_catalog(storage::Connection& db, std::string_view account_ref,
                                        const CoreRuntimeProviderOption& option);

// The stored models of the tool, not execution-ready, source "cache"; empty
// when nothing was saved; "Unknown runtime provider" for another provider id.
[[nodiscard]] Result<std::vector<model_catalog::ProviderModel>> runtime_models(storage::Connection& db,
                                                                               std::string_view account_ref,
                                                                               std::string_view provider_id);

// Records (or refreshes) the proof of `model_id` under the stored principal.
[[nodiscard]] Result<void> mark_runtime_verified(storage::Connection& db, std::string_view account_ref,
                                                 std::string_view provider_id, std::string_view model_id);

// Whether a proof of the model counts under the tool's current principal.
[[nodiscard]] Result<bool> runtime_model_verified(storage::Connection& db, std::string_view account_ref,
                                                  std::string_view provider_id, std::string_view model_id);

// The binding of the account's chosen runtime; none without a choice or a
// binding; "Stored runtime binding is malformed" for an unreadable one.
[[nodiscard]] Result<std::optional<CoreRuntimeProviderBinding>> selected(storage::Connection& db,
                                                                         std::string_view account_ref);

// The current UTC time, RFC 3339 with three fractional digits and "Z".
[[nodiscard]] std::string timestamp();

}  // namespace talix::ruvek::runtime_provider
