#include "native_lanes/catalog_refresh.h"

#include <cstdio>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "accounts/fenced_publish.h"
#include "base/poisonable_mutex.h"
#include "base/thread.h"
#include "ruvek/model_catalog/model_cache.h"
#include "ruvek/provider/client.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::native_lanes {

namespace {

constexpr std::string_view IN_FLIGHT_POISONED = "model catalog refresh set is poisoned";

// Never destroyed: detached refresh threads may still remove their key while
// the process exits.
Poisonable<std::set<std::string, std::less<>>>& in_flight() {
    static auto* keys = new Poisonable<std::set<std::string, std::less<>>>();
    return *keys;
}

void remove_key(const std::string& key) {
    if (auto locked = in_flight().lock(IN_FLIGHT_POISONED)) (*locked)->erase(key);
}

}  // namespace

std::string refresh_key(std::string_view owner, const ruvek::types::RuvekProviderState& state) {
    return fmt::format("{}\x1f{}\x1f{}", owner, state.provider, state.method);
}

Result<std::vector<ruvek::model_catalog::ProviderModel>> discover_provider_catalog(
    const ruvek::types::RuvekProviderState& state) {
    auto client = TRY(ruvek::provider::TalixProviderClient::from_state_with_credentials(
        state, std::make_shared<ruvek::provider::OsKeyringCredentialSource>(),
        ruvek::provider::provider_endpoints_from_settings(state.provider, state.method)));
    auto models = TRY(client.discover_provider_models());
    if (models.empty()) return fail(fmt::format("{} returned an empty model catalog.", state.provider));
    return models;
}

Result<std::size_t> refresh_provider_model_catalog(storage::Connection& db, std::string_view owner,
                                                   const ruvek::types::RuvekProviderState& state) {
    const auto models = TRY(discover_provider_catalog(state));
    TRY(ruvek::model_catalog::cache_discovered_provider_models(db, owner, state.provider, state.method, models));
    return models.size();
}

Result<std::size_t> refresh_provider_model_catalog_fenced(const std::filesystem::path& root, std::string_view owner,
                                                          const ruvek::types::RuvekProviderState& state) {
    auto refreshed = accounts::run_account_scoped_io_with_fenced_publish(
        root, std::nullopt,
        [&](const accounts::authority::AccountAuthorityLease& lease)
            -> Result<std::vector<ruvek::model_catalog::ProviderModel>> {
            if (!lease.authority) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
            if (lease.authority->owner_account_ref != owner) return fail(std::string(ACCOUNT_CHANGED_DURING_REFRESH));
            return discover_provider_catalog(state);
        },
        [&](std::vector<ruvek::model_catalog::ProviderModel>&& models) -> Result<std::size_t> {
            auto db = TRY(workspace::open_database(root));
            TRY(ruvek::model_catalog::cache_discovered_provider_models(db, owner, state.provider, state.method,
                                                                        models));
            return models.size();
        });
    if (!refreshed && refreshed.error() == accounts::ACCOUNT_AUTHORITY_REQUIRED)
        return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    if (!refreshed && refreshed.error() == accounts::authority::AUTHORITY_CHANGED)
        return fail(std::string(ACCOUNT_CHANGED_DURING_REFRESH));
    return refreshed;
}

void spawn_background_catalog_refresh(std::string_view owner, const ruvek::types::RuvekProviderState& state) {
    std::string key = refresh_key(owner, state);
    {
        auto locked = in_flight().lock(IN_FLIGHT_POISONED);
        if (!locked) return;
        if (!(*locked)->insert(key).second) return;
    }
    try {
        std::thread([owner = std::string(owner), state, key]() {
            set_current_thread_name(CATALOG_REFRESH_THREAD);
            auto refreshed = [&]() -> Result<std::size_t> {
                const auto root = TRY(workspace::workspace_root());
                return refresh_provider_model_catalog_fenced(root, owner, state);
            }();
            if (!refreshed)
                std::fprintf(stderr, "talix: background model catalog refresh failed: %s\n", refreshed.error().c_str());
            remove_key(key);
        }).detach();
    } catch (const std::system_error&) {
        remove_key(key);
    }
}

bool catalog_refresh_in_flight(std::string_view key) {
    auto locked = in_flight().lock(IN_FLIGHT_POISONED);
    return locked && (*locked)->contains(key);
}

}  // namespace talix::native_lanes
