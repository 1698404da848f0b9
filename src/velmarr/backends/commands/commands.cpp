#include "velmarr/backends/commands/commands.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "background/runtime_usage.h"
#include "dispatcher/app_handle.h"
#include "host_process/host_process.h"
#include "ruvek/integration.h"
#include "ruvek/provider/client.h"
#include "ruvek/runtime_provider/discovery.h"
#include "ruvek/store/store.h"
#include "velmarr/backends/commands/model_switch.h"
#include "velmarr/model_switch.h"
#include "velmarr/backends/commands/native_provider.h"
#include "velmarr/backends/commands/native_selection.h"
#include "velmarr/backends/commands/native_turn.h"
#include "velmarr/backends/commands/skill_steps.h"
#include "velmarr/backends/commands/store_steps.h"
#include "velmarr/state/commands/access.h"
#include "velmarr/state/commands/worker_fault.h"
#include "velmarr/backends/models.h"
#include "teams/model_catalog.h"
#include "velmarr/backends/output.h"
#include "velmarr/backends/usage.h"
#include "velmarr/backends/usage_probes.h"
#include "velmarr/governor.h"
#include "velmarr/probes.h"
#include "velmarr/prompt.h"
#include "velmarr/routing.h"
#include "velmarr/runtime.h"
#include "velmarr/runtime_inner.h"
#include "memory/commands/lease.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::velmarr::backends {
namespace {

using execution_policy::VelmarrExecutionPolicy;

json::Ordered policy_json(const VelmarrExecutionPolicy& policy) {
    return dispatcher::record_ordered(&policy, execution_policy::record_table(&policy));
}

// The workspace database and the signed-in account's reference.
Result<std::pair<storage::Connection, std::string>> signed_in_workspace() {
    const auto root = TRY(workspace::workspace_root());
    auto database = TRY(workspace::open_database(root));
    const auto authority = TRY(accounts::authority::current(database));
    if (!authority) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    return std::pair{std::move(database), authority->owner_account_ref};
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::optional<std::string_view> search_path() {
    if (const char* path = std::getenv("PATH")) return std::string_view(path);
    return std::nullopt;
}

// Runs `work` on a thread of its own; `get()` gives its result, or none when
// it threw. The thread is joined by `get()` or on destruction.
template <class T>
class ProbeThread {
public:
    explicit ProbeThread(std::function<T()> work)
        : m_thread([this, work = std::move(work)] {
              try {
                  m_result.emplace(work());
              } catch (...) {
                  m_result.reset();
              }
          }) {}
    ProbeThread(const ProbeThread&) = delete;
    ProbeThread& operator=(const ProbeThread&) = delete;
    ~ProbeThread() {
        if (m_thread.joinable()) m_thread.join();
    }
    std::optional<T> get() {
        if (m_thread.joinable()) m_thread.join();
        return std::move(m_result);
    }

private:
    std::optional<T> m_result;
    std::thread m_thread;  // last: starts once m_result exists
};

// The probe of a runtime on this computer. Claude Code and Codex ask their
// status command; Grok CLI and Dizido their own listing.
RuntimeProbe local_probe(RuntimeDiscoveryKind kind) {
    switch (kind) {
        case RuntimeDiscoveryKind::ClaudeCode: return probe_runtime(RuntimeKind::ClaudeCode);
        case RuntimeDiscoveryKind::Codex: return probe_runtime(RuntimeKind::Codex);
        case RuntimeDiscoveryKind::GrokCli: return probe_runtime(RuntimeKind::GrokCli);
        case RuntimeDiscoveryKind::Dizido: return probe_detectable_runtime(RuntimeDiscoveryKind::Dizido);
    }
    return {};
}

// Held while a skill is switched, so that two switches of one account do
// not interleave their reads and writes.
PoisonableMutex g_skill_switch_lock;

NativeSkillServices skill_services(VelmarrRuntime& runtime) {
    NativeSkillServices services;
    services.skill_path = [&runtime](std::string_view id) -> Result<std::filesystem::path> {
        const std::filesystem::path& path = runtime.native_skill_path(id);
        if (path.empty()) return fail("The requested native skill is not installed.");
        return path;
    };
    // The listing takes the delegation summary as the skill prompt does,
    // with delegation on.
    services.delegate_projection = [&runtime](std::string_view model_id) {
        DelegateProjection projection = delegate_projection(runtime, true, model_id);
        return SkillDelegateView{std::move(projection.connected_runtimes), std::move(projection.status.routing_summary),
                                 std::move(projection.usage_summary)};
    };
    return services;
}

std::vector<ModelUsage> rows_or_empty(std::optional<Result<std::vector<ModelUsage>>> probed) {
    if (!probed || !*probed) return {};
    return std::move(**probed);
}

// The canonical prompt of a native turn: the account's skills and model,
// the skill part and the persona's prompt, read under the owner's account
// lease.
NativePromptBuilder native_prompt_builder(VelmarrRuntime* runtime,
                                          std::shared_ptr<memory::commands::MemoryCommandState> memory,
                                          std::shared_ptr<StateStore> store) {
    return [runtime, memory = std::move(memory), store = std::move(store)](
                         std::string_view owner, std::string_view conversation, std::string_view route,
                         const NativeInstruction& instruction) -> Result<std::string> {
        // The account's skills and model, the skill part and the persona's
        // prompt, read under the owner's account lease.
        return memory::commands::with_account_lease(
            *memory, [&](memory::commands::MemoryAccountLease& lease) -> Result<std::string> {
                if (lease.session().account_ref != owner) return fail(std::string(AUTHORITY_CHANGED));
                struct Read {
                    AccountSkillState skills;
                    std::string model_id;
                };
                const Read read = TRY(store->with_locked([&](VelmarrStore& s) -> Result<Read> {
                    return Read{account_skill(s, owner), account_model(s, owner).active_model_id};
                }));
                std::string skills =
                    TRY(native_skill_prompt_context(*runtime, read.skills, read.model_id, instruction.instruction,
                                                    std::nullopt));
                return canonical_prompt_under_lease_for_runtime_key(
                    lease, CanonicalPromptInput{std::string(conversation), std::string(route), std::nullopt,
                                                instruction.instruction, instruction.transcript, false,
                                                std::move(skills)});
            });
    };
}

// One accepted native turn, owned by the thread that runs it: the command's
// states (counted references, so the turn outlives the call's borrow) and
// its arguments.
struct PreparedNativeTurn {
    std::shared_ptr<ruvek::integration::RuvekCommandState> ruvek;
    std::shared_ptr<VelmarrRuntime> runtime;
    std::shared_ptr<dispatcher::AppHandle> app;
    NativeTurnContext context;
    std::string conversation;
    std::string route;
    std::optional<std::string> model_id;
    std::vector<VelmarrNativeMessage> messages;
    std::optional<vision::VisionInput> image;
};

// The command's checks in order and the authority capture; the turn itself
// has not started.
Result<std::unique_ptr<PreparedNativeTurn>> prepare_native_turn(
    const std::string& conversation_id, std::vector<VelmarrNativeMessage>& messages,
    const std::optional<std::string>& runtime_id, std::optional<std::string>& model_id,
    std::optional<vision::VisionInput>& image, const std::shared_ptr<ruvek::integration::RuvekCommandState>& ruvek,
    const std::shared_ptr<commands::VelmarrStateAccess>& access, const std::shared_ptr<VelmarrRuntime>& runtime,
    const std::shared_ptr<dispatcher::AppHandle>& app) {
    std::string route(unicode::trim_whitespace(runtime_id.value_or("")));
    if (route.empty()) route = "provider";
    std::string conversation(unicode::trim_whitespace(conversation_id));
    if (conversation.empty()) return fail(std::string(NATIVE_PROVIDER_NEEDED));
    if (image && route != "claude-code" && route != "codex")
        return fail("Screen and camera images currently require a connected Codex or Claude Code route.");
    auto parts = TRY(access->parts());
    const auto captured = TRY(ruvek->with_active_store(
        [](ruvek::store::RuvekStore&, const accounts::authority::ActiveAccountAuthority& authority)
            -> Result<accounts::authority::ActiveAccountAuthority> { return authority; }));
    auto turn = std::make_unique<PreparedNativeTurn>();
    turn->ruvek = ruvek;
    turn->runtime = runtime;
    turn->app = app;
    NativeTurnContext& context = turn->context;
    context.runtime = runtime.get();
    context.workspace_root = ruvek->workspace_root();
    context.owner_account_ref = captured.owner_account_ref;
    context.prompt = native_prompt_builder(runtime.get(), parts.memory, parts.store);
    context.authority_current = [ruvek = ruvek.get(), captured] { return ruvek->assert_authority_current(captured); };
    context.authority_is = [captured](const accounts::authority::ActiveAccountAuthority& fence) -> Result<void> {
        if (!(fence == captured)) return fail(std::string(accounts::authority::AUTHORITY_CHANGED));
        return {};
    };
    context.consent = [runtime = runtime.get()]() -> Result<void> {
        if (auto consent = runtime->require_session_dispatch_consent(); !consent)
            return fail(std::string(NATIVE_RUNTIME_USER_ERROR) + consent.error());
        return {};
    };
    context.emit = [app = app.get()](const json::Ordered& event) { app->emit(CONVERSATION_EVENT, event); };
    turn->conversation = std::move(conversation);
    turn->route = std::move(route);
    turn->model_id = std::move(model_id);
    turn->messages = std::move(messages);
    turn->image = std::move(image);
    return turn;
}

// Runs the whole turn; its answer is null, the sentence of a stale authority
// at the start, or the fixed sentence when the turn ended abnormally.
Result<json::Ordered> finish_native_turn(PreparedNativeTurn& turn) {
    try {
        commands::pass_worker_fault("velmarr_native_turn");
        TRY(run_native_turn(turn.context, *turn.ruvek, turn.conversation, turn.route, turn.model_id,
                            std::move(turn.messages), turn.image));
        return json::Ordered(nullptr);
    } catch (...) {
        return fail(std::string(NATIVE_PROVIDER_NEEDED));
    }
}

}  // namespace


Result<json::Ordered> read_velmarr_execution_policy() {
    auto [database, account_ref] = TRY(signed_in_workspace());
    (void)database;
    const auto root = TRY(workspace::workspace_root());
    auto connection = TRY(workspace::open_database(root));
    return policy_json(TRY(execution_policy::load_with_conn(connection, account_ref)));
}

Result<json::Ordered> save_velmarr_execution_policy(const VelmarrExecutionPolicy& policy) {
    TRY(execution_policy::validate(policy));
    auto transition = TRY(accounts::authority::transition());
    auto [database, account_ref] = TRY(signed_in_workspace());
    TRY(execution_policy::write_policy(database, account_ref, policy));
    return policy_json(policy);
}

Result<void> velmarr_connect_runtime(const std::string& runtime_id, dispatcher::AppHandle& app, VelmarrRuntime& runtime) {
    const auto kind = runtime_from_id(runtime_id);
    if (!kind) return fail("Velmarr runtime is not supported.");
    const std::string_view label = display_name(discovery_kind(*kind));
    const auto program = resolve_binary(*kind);
    if (!program) return fail(fmt::format("{} is not installed or is not discoverable. Install it, then use Recheck.", label));
    process::Command command = host_process::host_command_with_path(*program, search_path());
    switch (*kind) {
        case RuntimeKind::ClaudeCode: command.args({"auth", "login"}); break;
        case RuntimeKind::Codex: command.args({"login", "--device-auth"}); break;
        case RuntimeKind::GrokCli: command.args({"login", "--oauth"}); break;
    }
    command.set_stdin(process::Stdio::inherit())
        .set_stdout(process::Stdio::inherit())
        .set_stderr(process::Stdio::inherit());
    // The sign-in changes what the next probe finds.
    forget_runtime_probe(runtime, *kind);
    auto child = command.spawn();
    if (!child) return fail(fmt::format("TALIX OS could not open the {} sign-in: {}", label, child.error()));
    // The tool's own browser or device flow takes over; it is reaped when it
    // ends and never waited for here.
    child->detach();
    json::Ordered payload = json::Ordered::object();
    payload["at"] = now_ms();
    app.emit(EXECUTION_AVAILABILITY_EVENT, payload);
    return {};
}

Result<json::Ordered> velmarr_runtime_hosts(const std::optional<std::vector<RuntimeHostRequest>>& machines,
                                            std::optional<bool> force) {
    const std::function<ProbeRows()> probe_locally = [] {
        ProbeRows local;
        for (const RuntimeDiscoveryKind kind : DISCOVERY_KINDS) local.emplace_back(kind, local_probe(kind));
        return local;
    };
    auto hosts = TRY(survey_runtime_hosts(machines.value_or(std::vector<RuntimeHostRequest>{}), probe_locally,
                                          force.value_or(false)));
    json::Ordered out = json::Ordered::array();
    for (const auto& host : hosts) out.push_back(runtime_host_json(host));
    return out;
}

json::Ordered velmarr_models() {
    // The installed Codex's own listing, asked again once the recorded one
    // is ten minutes old; a probe that fails leaves the catalog as it was.
    if (!codex_catalog_younger_than(CODEX_CATALOG_REFRESH_AGE)) {
        try {
            commands::pass_worker_fault("velmarr_models");
            if (auto listed = teams::probe_team_model_catalog()) {
                std::vector<DiscoveredModel> codex;
                for (const auto& model : *listed) codex.push_back({model.id, model.label});
                record_discovered_codex_models(codex);
            }
        } catch (...) {
        }
    }
    json::Ordered models = static_model_objects();
    // Claude Code's own model list names its current models; a discovery
    // that fails or lists nothing leaves the catalog's labels.
    try {
        commands::pass_worker_fault("velmarr_models");
        if (const auto discovered = ruvek::runtime_provider::discovered_runtime_models("claude-code")) {
            std::vector<DiscoveredModel> claude;
            for (const auto& model : *discovered) claude.push_back({model.model_id, model.label});
            apply_discovered_claude_labels(models, claude);
        }
    } catch (...) {
    }
    append_discovered_codex_models(models);
    return models;
}

Result<json::Ordered> velmarr_native_runtime_options(ruvek::integration::RuvekCommandState& ruvek) {
    auto provider = TRY(ruvek.with_active_store(
        [&](ruvek::store::RuvekStore& store,
            const accounts::authority::ActiveAccountAuthority&) -> Result<NativeRuntimeOption> {
            const auto state = TRY(ruvek.provider_state(store));
            const auto models = TRY(store.provider_models());
            bool client_builds = false;
            if (state.configured && state.assistant_available) {
                client_builds = ruvek::provider::TalixProviderClient::from_state_with_credentials(
                                    state, ruvek.credentials(), ruvek.provider_endpoints_for(state.provider, state.method))
                                    .has_value();
            }
            return provider_runtime_option(state, models, client_builds);
        }));
    json::Ordered out = json::Ordered::array();
    out.push_back(native_runtime_option_json(provider));
    const std::vector<std::string> grok_ids = grok_discovered_model_ids();
    for (const RuntimeDiscoveryKind kind : DISCOVERY_KINDS)
        out.push_back(native_runtime_option_json(coding_runtime_option(kind, local_probe(kind), grok_ids)));
    return out;
}

json::Ordered velmarr_usage(VelmarrRuntime& runtime) {
    std::vector<ModelUsage> rows;
    try {
        commands::pass_worker_fault("velmarr_usage");
        ProbeThread<Result<std::vector<ModelUsage>>> claude([] { return probe_claude_usage(); });
        ProbeThread<Result<std::vector<ModelUsage>>> codex([] { return probe_codex_usage(); });
        ProbeThread<Result<std::vector<ModelUsage>>> grok([] { return probe_grok_usage(); });
        std::vector<ModelUsage> claude_rows = rows_or_empty(claude.get());
        if (auto report = runtime_usage::run(false)) merge_usage_rows(rows, usage_from_shared_snapshot(*report));
        merge_usage_rows(rows, std::move(claude_rows));
        merge_usage_rows(rows, rows_or_empty(codex.get()));
        auto grok_rows = grok.get();
        if (!grok_rows) {
            std::fputs("velmarr: the Grok usage probe panicked\n", stderr);
        } else if (!*grok_rows) {
            std::fputs(fmt::format("velmarr: Grok usage was not reported: {}\n",
                                   sanitize_output(grok_rows->error(), 400))
                           .c_str(),
                       stderr);
        } else {
            merge_usage_rows(rows, std::move(**grok_rows));
        }
    } catch (...) {
        // The collection failed as a whole (a probe thread could not start,
        // or it ended abnormally): the answer is an empty list, and the cache
        // still takes it.
        rows.clear();
    }
    cache_usage(runtime, rows);
    return usage_list_json(rows);
}

Result<json::Ordered> velmarr_set_model_policy(const std::string& session_id, const std::string& policy,
                                               commands::VelmarrStateAccess& access) {
    auto parts = TRY(access.parts());
    const CodingSession session = TRY(set_velmarr_model_policy(*parts.memory, *parts.store, session_id, policy));
    return dispatcher::record_ordered(&session, record_table(&session));
}

Result<json::Ordered> velmarr_execution_selection(commands::VelmarrStateAccess& access) {
    auto parts = TRY(access.parts());
    const auto selection = TRY(native_execution_selection(*parts.memory, *parts.store));
    if (!selection) return json::Ordered(nullptr);
    return dispatcher::record_ordered(&*selection, record_table(&*selection));
}

Result<json::Ordered> set_velmarr_execution_selection(const VelmarrExecutionSelection& selection,
                                                      const std::string& account_binding,
                                                      ruvek::integration::RuvekCommandState& ruvek,
                                                      commands::VelmarrStateAccess& access) {
    auto parts = TRY(access.parts());
    const auto stored =
        TRY(velmarr::set_velmarr_execution_selection(ruvek, *parts.memory, *parts.store, selection, account_binding));
    return dispatcher::record_ordered(&stored, record_table(&stored));
}

Result<void> velmarr_set_model(const std::optional<std::string>& session_id, const std::string& model_id,
                               commands::VelmarrStateAccess& access, VelmarrRuntime& runtime) {
    auto parts = TRY(access.parts());
    ModelChangeServices services;
    services.admission = [&runtime] { return runtime.governor().admission(ResourceDemand::Run); };
    services.probe = [&runtime](RuntimeKind kind) { return runtime_probe(runtime, kind); };
    services.start_model_switch = [&runtime](const ModelSwitchRequest& request) {
        return start_model_switch(runtime, ModelSwitchStart{request.owner_account_ref, request.session_id,
                                                            request.previous_model_id, request.model_id,
                                                            request.notice});
    };
    return velmarr::set_velmarr_model(*parts.memory, *parts.store, services, session_id, model_id);
}

Result<json::Ordered> velmarr_native_skills(commands::VelmarrStateAccess& access, VelmarrRuntime& runtime) {
    auto parts = TRY(access.parts());
    return native_skills_for_active_account(*parts.memory, *parts.store, skill_services(runtime));
}

Result<json::Ordered> velmarr_update_native_skill(const std::string& skill_id, const std::string& markdown,
                                                  const std::string& base_hash, commands::VelmarrStateAccess& access,
                                                  VelmarrRuntime& runtime) {
    auto parts = TRY(access.parts());
    return update_native_skill(*parts.memory, *parts.store, skill_services(runtime), skill_id, markdown, base_hash);
}

Result<json::Ordered> velmarr_set_native_skill_enabled(const std::string& skill_id, bool enabled,
                                                       commands::VelmarrStateAccess& access, VelmarrRuntime& runtime) {
    auto parts = TRY(access.parts());
    return set_native_skill_enabled(*parts.memory, *parts.store, skill_services(runtime), g_skill_switch_lock,
                                    skill_id, enabled);
}

void velmarr_native_turn(std::string conversation_id, std::vector<VelmarrNativeMessage> messages,
                         std::optional<std::string> runtime_id, std::optional<std::string> model_id,
                         std::optional<vision::VisionInput> image,
                         std::shared_ptr<ruvek::integration::RuvekCommandState> ruvek,
                         std::shared_ptr<commands::VelmarrStateAccess> access,
                         std::shared_ptr<VelmarrRuntime> runtime, std::shared_ptr<dispatcher::AppHandle> app,
                         dispatcher::Completion done) {
    auto prepared = prepare_native_turn(conversation_id, messages, runtime_id, model_id, image, ruvek, access, runtime, app);
    if (!prepared) {
        (void)done.reject(std::move(prepared).error());
        return;
    }
    // A turn may stream for minutes: it takes a thread of its own rather than
    // one of the blocking pool's, which the interface's reads share.
    auto answer = std::make_shared<dispatcher::Completion>(std::move(done));
    try {
        std::thread([turn = std::move(*prepared), answer] { (void)answer->finish(finish_native_turn(*turn)); })
            .detach();
    } catch (const std::system_error&) {
        (void)answer->reject(std::string(NATIVE_PROVIDER_NEEDED));
    }
}

}  // namespace talix::velmarr::backends

namespace talix::velmarr {

Result<std::string> execute_selected_provider_message(VelmarrRuntime& runtime,
                                                      ruvek::integration::RuvekCommandState& ruvek,
                                                      const accounts::authority::ActiveAccountAuthority& captured,
                                                      std::string_view conversation_id,
                                                      const VelmarrExecutionSelection& selection,
                                                      const std::vector<VelmarrNativeMessage>& messages) {
    auto& inner = runtime.inner();
    if (!inner.memory) return fail(std::string(commands::STATE_NOT_STARTED));
    TRY(ruvek.assert_authority_current(captured));
    // The persona's selection is read again: a change since the dispatch
    // read it means the user chose another route for this request.
    const auto current = TRY(native_execution_selection(*inner.memory, runtime.state()));
    if (!current || !(*current == selection) || selection.runtime_id != "provider")
        return fail(std::string(backends::PROVIDER_SELECTION_CHANGED));
    std::shared_ptr<StateStore> store(runtime.shared_from_this(), &runtime.state());
    NativeTurnContext context;
    context.runtime = &runtime;
    context.workspace_root = ruvek.workspace_root();
    context.owner_account_ref = captured.owner_account_ref;
    context.prompt = backends::native_prompt_builder(&runtime, inner.memory, std::move(store));
    context.authority_current = [&ruvek, captured] { return ruvek.assert_authority_current(captured); };
    context.authority_is = [captured](const accounts::authority::ActiveAccountAuthority& fence) -> Result<void> {
        if (!(fence == captured)) return fail(std::string(accounts::authority::AUTHORITY_CHANGED));
        return {};
    };
    return run_provider_message(context, ruvek, conversation_id, selection.model_id, messages);
}

}  // namespace talix::velmarr
