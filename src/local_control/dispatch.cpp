#include "local_control/dispatch.h"

#include <unistd.h>

#include <type_traits>

#include "account_transfer/requests/control_actions.h"
#include "base/unique_fd.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/record_codec.h"
#include "kelda/connect.h"
#include "kelda/status.h"
#include "local_control/approvals.h"
#include "local_control/session_actions.h"
#include "memory/commands/records.h"
#include "memory/commands/sealed.h"
#include "ondova/memory_bridge.h"
#include "reflex/client.h"
#include "reflex/reflex.h"
#include "ruvek/local_engine/local_engine.h"
#include "ruvek/runtime_provider/core_selection.h"
#include "runtime_agents/local/local_actions.h"
#include "skills_catalog/commands/commands.h"

namespace talix::local_control {

namespace {

namespace transfer = account_transfer::requests;
namespace runtime_provider = ruvek::runtime_provider;

constexpr std::string_view NO_RUNTIME_MODEL = "No available runtime model; check runtime sign-in";

Result<json::Value> plain(const json::Ordered& value) {
    const auto text = TRY(json::write_compact(value));
    return json::parse_strict(text);
}

Result<json::Value> kelda_results(const std::vector<vault::KeldaConnectionResult>& results) {
    json::Value out = json::Value::array();
    for (const auto& result : results)
        out.push_back({{"detail", result.detail}, {"runtimeId", result.runtime_id}, {"state", result.state}});
    return out;
}

Result<json::Value> diag_value(const reflex::Diag& diag) { return json::parse_strict(reflex::diag_json(diag)); }

Result<json::Value> catalog_value(const runtime_provider::CoreRuntimeProviderCatalog& catalog) {
    return plain(runtime_provider::to_json(catalog));
}

Result<std::shared_ptr<memory::commands::MemoryCommandState>> memory_state() {
    auto memory = ondova::memory_bridge::installed_memory_continuity_state();
    if (!memory) return fail(std::string(MEMORY_UNAVAILABLE));
    return memory;
}

Result<json::Value> use_core_runtime(const CoreUse& use, dispatcher::AppHandle& app, int connection) {
    const std::string provider = use.runtime == "claude" ? "claude-code" : "codex";
    auto intent = TRY(runtime_provider::begin_core_runtime_selection());
    UniqueFd watch(::dup(connection));
    if (!watch) return fail(std::string(COULD_NOT_MONITOR_CLIENT));
    std::string model;
    if (use.model) {
        model = *use.model;
    } else {
        auto first = runtime_provider::first_runtime_model_for_socket(provider, intent, watch.get());
        if (!first) {
            if (first.error() == NO_RUNTIME_MODEL)
                return fail("No available " + use.runtime + " model; check runtime sign-in");
            return fail(std::move(first).error());
        }
        model = std::move(*first);
    }
    const runtime_provider::SetCoreRuntimeProviderInput input{.runtime_id = provider, .model_id = model};
    // The apply step closes the watched handle when it ends.
    auto catalog = TRY(runtime_provider::set_core_runtime_provider_from_socket(input, intent, watch.release()));
    app.emit(SELECTION_CHANGED_EVENT, json::Ordered::object());
    return catalog_value(catalog);
}

Result<json::Value> set_reflex_enabled(bool enabled) {
    const auto diag = TRY(reflex::reflex_diag());
    if (enabled && !diag.key_present) return fail(std::string(PEL_KEY_FIRST));
    return diag_value(TRY(reflex::reflex_save_config(enabled, diag.model, diag.filming_mode)));
}

Result<json::Value> test_reflex() {
    const auto call = TRY(reflex::reflex_test());
    if (!call) return json::Value{{"connected", false}, {"error", nullptr}, {"ms", nullptr}};
    return json::Value{{"connected", !call->error.has_value()},
                       {"error", call->error ? json::Value(*call->error) : json::Value(nullptr)},
                       {"ms", call->ms}};
}

Result<json::Value> request_unseal(const std::string& item_id, dispatcher::AppHandle& app) {
    auto memory = TRY(memory_state());
    const auto revision = TRY(memory::commands::record_revision(*memory, item_id));
    if (!revision) return fail(std::string(MEMORY_RECORD_NOT_FOUND));
    return create_sensitivity_approval(app, KIND_MEMORY_UNSEAL, item_id, revision, std::nullopt);
}

Result<json::Value> request_unmark(const std::string& item_id, dispatcher::AppHandle& app) {
    auto digest = TRY(skills_catalog::local_current_sensitivity_digest(item_id));
    if (!digest) return fail(std::string(SKILL_NOT_FOUND));
    return create_sensitivity_approval(app, KIND_SKILL_UNMARK, item_id, std::nullopt, std::move(digest));
}

Result<json::Value> run_transfer_step(TransferWithLogin step) {
    switch (step.step) {
        case TransferStep::execute:
            return transfer::control_execute(std::move(step.params));
        case TransferStep::rollback:
            return transfer::control_rollback(std::move(step.params));
        case TransferStep::complete:
            return transfer::control_complete(std::move(step.params));
    }
    return fail(std::string(UNSUPPORTED_ACTION));
}

const std::optional<std::string> LOCAL_CLI_ACTOR{std::string(LOCAL_CLI)};

}  // namespace

Result<json::Value> dispatch(Action action, dispatcher::AppHandle& app, int connection) {
    return std::visit(
        [&](auto&& a) -> Result<json::Value> {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, KeldaConnect>) {
                return kelda_results(
                    TRY(vault::connect_kelda_runtimes_inner(ruvek::local_engine::resource_dir(), a.runtimes, true)));
            } else if constexpr (std::is_same_v<A, KeldaStatus>) {
                return kelda_results(
                    TRY(vault::read_kelda_connection_status_at(ruvek::local_engine::resource_dir(), std::nullopt)));
            } else if constexpr (std::is_same_v<A, CoreStatus>) {
                return catalog_value(TRY(runtime_provider::core_runtime_provider_catalog()));
            } else if constexpr (std::is_same_v<A, CoreUse>) {
                return use_core_runtime(a, app, connection);
            } else if constexpr (std::is_same_v<A, ReflexStatus>) {
                return diag_value(TRY(reflex::reflex_diag()));
            } else if constexpr (std::is_same_v<A, ReflexEnabled>) {
                return set_reflex_enabled(a.enabled);
            } else if constexpr (std::is_same_v<A, ReflexTest>) {
                return test_reflex();
            } else if constexpr (std::is_same_v<A, ReflexSetKey>) {
                return diag_value(TRY(reflex::reflex_set_key(a.key.reveal())));
            } else if constexpr (std::is_same_v<A, OndovaRuntimes>) {
                return runtime_agents::local_runtimes();
            } else if constexpr (std::is_same_v<A, OndovaAgentsList>) {
                return runtime_agents::local_agents();
            } else if constexpr (std::is_same_v<A, OndovaAgentsConnect>) {
                return runtime_agents::local_connect(a.runtime, a.name, a.cwd);
            } else if constexpr (std::is_same_v<A, OndovaAgentsDisconnect>) {
                return runtime_agents::local_disconnect(a.agent_id);
            } else if constexpr (std::is_same_v<A, OndovaAgentsEnabled>) {
                return runtime_agents::local_set_enabled(a.enabled);
            } else if constexpr (std::is_same_v<A, OndovaPairCreate>) {
                return runtime_agents::local_pair_create();
            } else if constexpr (std::is_same_v<A, OndovaPairStatus>) {
                return runtime_agents::local_pair_status();
            } else if constexpr (std::is_same_v<A, MemorySensitiveList>) {
                auto memory = TRY(memory_state());
                return memory::commands::list_sealed_records(*memory);
            } else if constexpr (std::is_same_v<A, MemorySensitiveMark>) {
                auto memory = TRY(memory_state());
                const auto outcome =
                    TRY(memory::commands::mark_record_sensitive_by_agent(*memory, a.item_id, LOCAL_CLI));
                return dispatcher::record_plain(&outcome, dispatcher::table_of<memory::types::MemorySensitiveMarkOutcome>());
            } else if constexpr (std::is_same_v<A, MemorySensitiveUnseal>) {
                return request_unseal(a.item_id, app);
            } else if constexpr (std::is_same_v<A, SkillsWithdraw>) {
                return skills_catalog::local_withdraw(a.item_id, LOCAL_CLI_ACTOR);
            } else if constexpr (std::is_same_v<A, SkillsMarkSensitive>) {
                return skills_catalog::local_set_sensitive(a.item_id, true, LOCAL_CLI_ACTOR);
            } else if constexpr (std::is_same_v<A, SkillsUnmarkSensitive>) {
                return request_unmark(a.item_id, app);
            } else if constexpr (std::is_same_v<A, TransferPreview>) {
                return transfer::control_preview(std::move(a.source));
            } else if constexpr (std::is_same_v<A, TransferPrepare>) {
                return transfer::control_prepare(std::move(a.params));
            } else if constexpr (std::is_same_v<A, TransferWithLogin>) {
                return run_transfer_step(std::move(a));
            } else if constexpr (std::is_same_v<A, TransferStatus>) {
                return transfer::control_status(std::move(a.params));
            } else {
                static_assert(std::is_same_v<A, Sessions>);
                return local_session_action(a.action, a.arguments);
            }
        },
        std::move(action));
}

}  // namespace talix::local_control
