// Renewal of the per-account cache of a provider's discovered models. The
// live discovery never runs under the account transition lock: the account
// is captured under the lock, the provider is asked without it, and the
// cache is written only after the account is re-asserted under the lock.
// A background refresh runs on a detached thread named
// "talix-model-catalog-refresh", at most one per account, provider and
// sign-in method; its set of running keys is process-wide and never freed,
// so threads still running at exit touch nothing destroyed.
//
// Lock order: the in-flight set's lock is a leaf, held only to insert or
// remove a key, never together with the transition lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ruvek/model_catalog/provider_model.h"
#include "ruvek/types/provider_state.h"

namespace talix::storage {
class Connection;
}

namespace talix::native_lanes {

inline constexpr std::string_view CATALOG_REFRESH_THREAD = "talix-model-catalog-refresh";
inline constexpr std::string_view ACCOUNT_CHANGED_DURING_REFRESH =
    "The signed-in account changed before the catalog refresh finished";

// account, U+001F, provider, U+001F, method.
[[nodiscard]] std::string refresh_key(std::string_view owner_account_ref, const ruvek::types::RuvekProviderState& state);

// One live discovery of the state's provider; "<provider> returned an empty
// model catalog." when it finds nothing. No lock, no database.
[[nodiscard]] Result<std::vector<ruvek::model_catalog::ProviderModel>> discover_provider_catalog(
    const ruvek::types::RuvekProviderState& state);

// Discovery and cache write on the caller's connection (the caller holds
// whatever lock it needs); the number of models cached.
[[nodiscard]] Result<std::size_t> refresh_provider_model_catalog(storage::Connection& db,
                                                                 std::string_view owner_account_ref,
                                                                 const ruvek::types::RuvekProviderState& state);

// The fenced refresh of `owner_account_ref`'s cache at `root`: the account
// checked under the lock, the discovery without it, the write under it after
// the account is asserted unchanged.
[[nodiscard]] Result<std::size_t> refresh_provider_model_catalog_fenced(const std::filesystem::path& root,
                                                                        std::string_view owner_account_ref,
                                                                        const ruvek::types::RuvekProviderState& state);

// Starts the fenced refresh on its named thread unless one for the same key
// runs; a failure is one line on standard error.
void spawn_background_catalog_refresh(std::string_view owner_account_ref, const ruvek::types::RuvekProviderState& state);

// Whether a background refresh for the key is running.
[[nodiscard]] bool catalog_refresh_in_flight(std::string_view key);

}  // namespace talix::native_lanes
