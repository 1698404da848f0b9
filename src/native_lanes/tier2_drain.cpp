#include "native_lanes/tier2_drain.h"

#include <system_error>
#include <thread>

#include "memory/commands/authority.h"
#include "native_lanes/execution.h"
#include "native_lanes/snapshot.h"
#include "ondova/memory_bridge.h"
#include "ruvek/tools/memory_provider.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::native_lanes {

namespace {

std::string tier2_provider_id(const ruvek::types::RuvekProviderState& state,
                              const ruvek::provider::TalixProviderClient& client) {
    if (state.provider == "local") return "local";
    if (state.method == ROUTE_RUNTIME)
        return state.provider == "codex-runtime" || state.provider == "claude-code-runtime" ? state.provider
                                                                                             : "unavailable-runtime";
    if (client.route()) return std::string(client.route()->label());
    return state.provider;
}

}  // namespace

Result<Tier2Lane> ready_tier2_lane(storage::Connection& db, std::string_view owner) {
    auto execution = TRY(resolve_lane_execution(db, owner, NativeLane::node));
    const auto readiness =
        lane_readiness(NativeLane::node, execution.settings, execution.provider_state, execution.model);
    if (!readiness.ready) return fail(readiness.message);
    ruvek::provider::ProviderEndpoints endpoints = ruvek::provider::provider_endpoints_from_settings(
        execution.provider_state.provider, execution.provider_state.method);
    return Tier2Lane{std::move(execution.provider_state), std::move(endpoints), std::move(execution.model)};
}

Result<Tier2Client> tier2_client(Tier2Lane lane, std::shared_ptr<ruvek::provider::RuvekCredentialSource> source) {
    auto client =
        ruvek::provider::TalixProviderClient::from_state_with_credentials(lane.provider_state, std::move(source),
                                                                          lane.endpoints);
    if (!client) return fail(std::string(NODE_CREDENTIAL_UNAVAILABLE));
    std::string provider_id = tier2_provider_id(lane.provider_state, *client);
    return Tier2Client{std::move(*client), std::move(lane.model), std::move(provider_id)};
}

Result<Tier2Client> pinned_tier2_client(storage::Connection& db, std::string_view owner,
                                        std::shared_ptr<ruvek::provider::RuvekCredentialSource> source) {
    return tier2_client(TRY(ready_tier2_lane(db, owner)), std::move(source));
}

void run_node_tier2_pass(ruvek::tools::CanonicalMemoryProvider& memory, Tier2Client& pinned) {
    auto leased = memory.lease_tier2();
    if (!leased || !*leased) return;
    ruvek::types::ProviderChatRequest request;
    request.model = pinned.model;
    request.messages.push_back({"user", (*leased)->prompt, {}, std::nullopt});
    auto reply = pinned.client.complete(request);
    memory::commands::Tier2BatchOutcome outcome{std::move(**leased), std::nullopt, pinned.provider_id, pinned.model,
                                                std::nullopt, false};
    if (reply) {
        outcome.response = reply->content.value_or(std::string());
        auto candidates = memory.finish_tier2(outcome);
        if (candidates) (void)memory.apply_tier2(outcome.batch, *candidates);
    } else {
        outcome.error = reply.error();
        outcome.retry = true;
        (void)memory.finish_tier2(outcome);
    }
}

void run_node_tier2_pass(ruvek::tools::CanonicalMemoryProvider& memory, Tier2Lane lane,
                         std::shared_ptr<ruvek::provider::RuvekCredentialSource> source) {
    auto client = tier2_client(std::move(lane), std::move(source));
    if (!client) return;
    run_node_tier2_pass(memory, *client);
}

void spawn_node_tier2_drain(std::shared_ptr<ruvek::tools::CanonicalMemoryProvider> memory, Tier2Lane lane,
                            std::shared_ptr<ruvek::provider::RuvekCredentialSource> source) {
    try {
        std::thread([memory = std::move(memory), lane = std::move(lane), source = std::move(source)]() mutable {
            run_node_tier2_pass(*memory, std::move(lane), std::move(source));
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the tasks stay queued for the next start.
    }
}

void spawn_account_node_tier2_drain(std::string_view owner) {
    auto root = workspace::workspace_root();
    if (!root) return;
    std::optional<Tier2Lane> lane;
    {
        auto db = workspace::open_database(*root);
        if (!db) return;
        auto ready = ready_tier2_lane(*db, owner);
        if (!ready) return;
        lane.emplace(std::move(*ready));
    }
    auto state = ondova::memory_bridge::installed_memory_continuity_state();
    if (!state) return;
    auto memory = std::make_shared<ruvek::tools::ActiveAccountCanonicalMemoryService>(std::move(state),
                                                                                        std::string(owner));
    spawn_node_tier2_drain(std::move(memory), std::move(*lane),
                           std::make_shared<ruvek::provider::OsKeyringCredentialSource>());
}

}  // namespace talix::native_lanes
