#include "runtime_agents/local/local_actions.h"

#include <uuid/uuid.h>

#include <filesystem>
#include <memory>

#include "accounts/account_authority.h"
#include "accounts/account_state.h"
#include "base/unicode.h"
#include "ondova/communications/pairing_commands.h"
#include "runtime_agents/connect.h"
#include "runtime_agents/environment.h"
#include "runtime_agents/names.h"
#include "runtime_agents/runner.h"
#include "runtime_agents/schedule.h"
#include "runtime_agents/store.h"
#include "storage/sqlite.h"

namespace talix::runtime_agents {

namespace {

struct LocalContext {
    std::shared_ptr<RuntimeAgentsEnv> env;
    storage::Connection database;
    std::string owner;
};

// Environment, connection and the signed-in account.
Result<LocalContext> local_env_and_conn() {
    auto env = TRY(RuntimeAgentsEnv::production());
    auto database = TRY(env->open_db());
    auto authority = TRY(accounts::authority::current(database));
    if (!authority) return fail(std::string(LOCAL_SIGNED_OUT));
    return LocalContext{std::move(env), std::move(database), authority->owner_account_ref};
}

json::Value local_agent(const RuntimeAgentsEnv& env, const store::AgentRecord& agent) {
    json::Value out = agent.wire();
    out["folder"] = (env.agents_root() / agent.folder_name).string();
    out["workingDirectory"] = agent.working_directory ? *agent.working_directory : (env.home / "TALIX OS").string();
    return out;
}

bool has_control_character(std::string_view text) {
    bool found = false;
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) found = true;
    });
    return found;
}

// "conn.local." and a random version-4 UUID, lower-case and hyphenated.
std::string new_local_connection_id() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return "conn.local." + std::string(text);
}

}  // namespace

Result<std::string> validate_local_cwd(std::string_view path) {
    const std::filesystem::path given{std::string(path)};
    if (!given.is_absolute() || has_control_character(path)) return fail("Use an absolute folder path for --cwd.");
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::canonical(given, error);
    if (error) return fail("That --cwd folder does not exist.");
    if (!std::filesystem::is_directory(canonical, error)) return fail("That --cwd path is not a folder.");
    std::string text = canonical.string();
    if (!unicode::is_valid_utf8(text)) return fail("That --cwd path is not valid text.");
    return text;
}

std::string pairing_error_text(std::string_view error) {
    if (error.starts_with("account_authority_denied") || error.starts_with("account_signed_out"))
        return std::string(LOCAL_SIGNED_OUT);
    if (error.find("repair_required") != std::string_view::npos) {
        const auto colon = error.find(':');
        const std::string_view detail =
            unicode::trim_whitespace(colon == std::string_view::npos ? error : error.substr(colon + 1));
        return "transport_repair_required: " + std::string(detail) +
               " Fix: turn on Tailscale Serve for TALIX OS (Settings \u203a Sync), then run `talix ondova pair` "
               "again.";
    }
    return std::string(error);
}

Result<json::Value> local_runtimes() {
    auto context = TRY(local_env_and_conn());
    context.env->forget_probe_cache();
    const bool enabled = TRY(store::phone_agents_enabled(context.database, context.owner));
    json::Value runtimes = json::Value::array();
    for (const ProbeResult& probed : context.env->probe_runtimes())
        runtimes.push_back(runtime_entry(probed.runtime_id, probed.installed, probed.ready));
    return json::Value{{"desktop", json::Value{{"label", context.env->host_label}}},
                       {"phoneAgentsEnabled", enabled},
                       {"runtimes", std::move(runtimes)}};
}

Result<json::Value> local_agents() {
    auto context = TRY(local_env_and_conn());
    const auto agents = TRY(store::list_agents(context.database, context.owner, false));
    const bool enabled = TRY(store::phone_agents_enabled(context.database, context.owner));
    json::Value listed = json::Value::array();
    for (const store::AgentRecord& agent : agents) listed.push_back(local_agent(*context.env, agent));
    return json::Value{{"agents", std::move(listed)}, {"phoneAgentsEnabled", enabled}};
}

Result<json::Value> local_connect(std::string_view runtime_id, std::optional<std::string> name,
                                  std::optional<std::string> cwd) {
    auto context = TRY(local_env_and_conn());
    auto display_name = store::validate_display_name(
        name ? std::optional<std::string_view>(*name) : std::nullopt, runtime_id);
    if (!display_name) return fail(display_name.error().message);
    std::optional<std::string> working_directory;
    if (cwd) working_directory = TRY(validate_local_cwd(*cwd));
    context.env->forget_probe_cache();
    store::ConnectInput input{*display_name, std::move(working_directory), std::string(runtime_id),
                              new_local_connection_id(), context.owner, std::nullopt};
    auto connected = connect_for_account(*context.env, context.database, context.owner, std::move(input));
    if (!connected) return fail(connected.error().text());
    return json::Value{{"agent", local_agent(*context.env, connected->first)}, {"created", connected->second}};
}

Result<json::Value> local_disconnect(std::string_view agent_id) {
    auto context = TRY(local_env_and_conn());
    const auto cancelled = TRY(store::disconnect_agent(context.database, context.owner, agent_id));
    if (!cancelled) return fail("agent_not_found: no agent with that id is connected to this account.");
    runner::stop_turns(context.owner, *cancelled);
    runner::notify_events();
    runner::kick(context.env);
    return json::Value{{"agentId", std::string(agent_id)},
                       {"cancelledTurns", cancelled->size()},
                       {"state", "disconnected"}};
}

Result<json::Value> local_set_enabled(bool enabled) {
    auto context = TRY(local_env_and_conn());
    TRY(store::set_phone_agents_enabled(context.database, context.owner, enabled));
    std::size_t cancelled_count = 0;
    if (!enabled) {
        const auto cancelled =
            TRY(store::cancel_turns_for_account(context.database, context.owner, PHONE_AGENTS_TURNED_OFF));
        runner::stop_turns(context.owner, cancelled);
        runner::notify_events();
        cancelled_count = cancelled.size();
    }
    return json::Value{{"cancelledTurns", cancelled_count}, {"phoneAgentsEnabled", enabled}};
}

Result<json::Value> local_pair_status() {
    auto context = TRY(local_env_and_conn());
    return store::pairing_status(context.database, context.owner);
}

Result<json::Value> local_pair_create() {
    auto env = TRY(RuntimeAgentsEnv::production());
    auto session = ondova::communications::create_ondova_pairing_session();
    if (!session) return fail(pairing_error_text(session.error()));
    auto database = TRY(env->open_db());
    json::Value account_label = nullptr;
    if (auto state = accounts::load_account_state(database)) {
        if (state->display_name && !state->display_name->empty())
            account_label = *state->display_name;
        else if (state->email && !state->email->empty())
            account_label = *state->email;
    }
    const json::Ordered& created = *session;
    json::Value kind = nullptr;
    bool phone_ready = false;
    if (const auto transports = created.find("transports"); transports != created.end() && transports->is_array() &&
                                                            !transports->empty()) {
        phone_ready = true;
        const auto& first = transports->front();
        if (const auto found = first.find("kind"); found != first.end() && found->is_string())
            kind = found->get<std::string>();
    }
    auto member = [&](std::string_view name) -> json::Value {
        const auto found = created.find(name);
        return found == created.end() ? json::Value(nullptr) : json::Value::parse(found->dump());
    };
    return json::Value{{"setupCode", member("setupCode")},
                       {"deepLink", member("qrPayloadText")},
                       {"expiresAt", member("expiresAt")},
                       {"desktop", json::Value{{"label", env->host_label}}},
                       {"transport", json::Value{{"kind", kind}, {"phoneReady", phone_ready}}},
                       {"accountLabel", account_label}};
}

}  // namespace talix::runtime_agents
