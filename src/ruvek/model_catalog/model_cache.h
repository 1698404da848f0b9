// The per-account cache of live model discoveries in `ruvek_provider_models`
// of the workspace database: one list per (account, provider, sign-in
// method), kept in the provider's own order. The table belongs to the
// assistant's store, which creates it. Runs on the caller's connection and
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ruvek/model_catalog/provider_model.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::model_catalog {

// Replaces the cached list of (account, provider, auth mode) by `models` in
// one BEGIN IMMEDIATE transaction: a failure or a crash at any point leaves
// the previous list whole. Each row keeps the model's discovery time (now
// when it has none), its origin and its place in `models` as rank. A model id
// listed twice is stored once, at its first place. Errors begin "Unable to
// refresh Ruvek model cache: " (the transaction, the removal) or "Unable to
// persist a discovered Ruvek model: " (a row).
[[nodiscard]] Result<void> cache_discovered_provider_models(storage::Connection& db, std::string_view account_ref,
                                                            std::string_view provider, std::string_view auth_mode,
                                                            const std::vector<ProviderModel>& models);

// The latest discovery time among the cached models of (account, provider,
// auth mode); none when nothing is cached. Errors begin "Unable to read the
// Ruvek model cache age: ".
[[nodiscard]] Result<std::optional<std::string>> provider_models_cached_at(storage::Connection& db,
                                                                           std::string_view account_ref,
                                                                           std::string_view provider,
                                                                           std::string_view auth_mode);

// The cached models of (account, provider, auth mode) in rank order: source
// "cache", selectable, not default, not execution-ready, the one auth mode,
// with their discovery time and origin. Errors begin "Unable to read the
// Ruvek model cache: ".
[[nodiscard]] Result<std::vector<ProviderModel>> cached_provider_models(storage::Connection& db,
                                                                        std::string_view account_ref,
                                                                        std::string_view provider,
                                                                        std::string_view auth_mode);

}  // namespace talix::ruvek::model_catalog
