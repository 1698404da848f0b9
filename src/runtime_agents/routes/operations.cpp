// The route operations.
#include "runtime_agents/routes/operations.h"

#include <limits>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "runtime_agents/connect.h"
#include "runtime_agents/environment.h"
#include "runtime_agents/route_errors.h"
#include "runtime_agents/routes/request_rules.h"
#include "runtime_agents/runner.h"
#include "runtime_agents/schedule.h"
#include "storage/sqlite.h"

namespace talix::runtime_agents::routes {

namespace {

using Clock = std::chrono::steady_clock;

json::Value turn_summary(std::string_view turn_id, std::string_view state) {
    return json::Value{{"turnId", std::string(turn_id)}, {"state", std::string(state)}};
}

// The agent as the catalog shows it: its wire form, its folder and the
// folder its turns run in.
json::Value catalog_agent(const RuntimeAgentsEnv& env, const store::AgentRecord& agent) {
    json::Value out = agent.wire();
    out["folder"] = (env.agents_root() / agent.folder_name).string();
    out["workingDirectory"] = agent.working_directory ? *agent.working_directory : (env.home / "TALIX OS").string();
    return out;
}

// A non-negative JSON integer; none for any other value.
std::optional<std::uint64_t> whole_number(const json::Value& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    }
    return std::nullopt;
}

const json::Value* optional_member(const json::Value& body, std::string_view name) {
    const auto found = body.find(name);
    if (found == body.end() || found->is_null()) return nullptr;
    return &*found;
}

}  // namespace

ApiResult<json::Value> catalog(RuntimeAgentsEnv& env, storage::Connection& database, std::string_view account_ref) {
    auto agents = store::list_agents(database, account_ref, false);
    if (!agents) return std::unexpected(storage(agents.error()));
    json::Value listed = json::Value::array();
    for (const store::AgentRecord& agent : *agents) listed.push_back(catalog_agent(env, agent));
    ondova::identity::OsOndovaSigningKeyStore keys;
    auto installation = ondova::identity::ensure_ondova_installation_identity_with_store(database, keys);
    if (!installation) return std::unexpected(storage(installation.error()));
    auto enabled = store::phone_agents_enabled(database, account_ref);
    if (!enabled) return std::unexpected(storage(enabled.error()));
    json::Value runtimes = json::Value::array();
    for (const ProbeResult& probed : env.probe_runtimes())
        runtimes.push_back(runtime_entry(probed.runtime_id, probed.installed, probed.ready));
    json::Value out = json::Value::object();
    out["desktop"] = json::Value{{"deviceId", installation->device_id}, {"label", env.host_label}};
    out["phoneAgentsEnabled"] = *enabled;
    out["features"] = json::Value::array({"runtime-agents.v1"});
    out["runtimes"] = std::move(runtimes);
    out["agents"] = std::move(listed);
    return out;
}

ApiResult<ConnectRequest> read_connect(const json::Value& body) {
    auto runtime = body_str(body, "runtimeId");
    if (!runtime) return std::unexpected(runtime.error());
    if (!store::known_runtime_id(*runtime)) return std::unexpected(ApiError::invalid(UNKNOWN_RUNTIME));
    auto client = wire_id(body, "clientConnectionId");
    if (!client) return std::unexpected(client.error());
    std::optional<std::string_view> requested_name;
    const auto name = body.find("displayName");
    if (name != body.end() && name->is_string()) requested_name = name->get_ref<const std::string&>();
    auto display_name = store::validate_display_name(requested_name, *runtime);
    if (!display_name) return std::unexpected(display_name.error());
    return ConnectRequest{std::move(*runtime), std::move(*client), std::move(*display_name)};
}

ApiResult<json::Value> connect(RuntimeAgentsEnv& env, storage::Connection& database, std::string_view account_ref,
                               std::string_view device_id, const json::Value& body) {
    auto request = read_connect(body);
    if (!request) return std::unexpected(request.error());
    store::ConnectInput input{request->display_name, std::nullopt, request->runtime_id,
                              request->client_connection_id, std::string(account_ref), std::string(device_id)};
    auto connected = connect_for_account(env, database, account_ref, std::move(input));
    if (!connected) return std::unexpected(connected.error());
    return json::Value{{"agent", connected->first.wire()}, {"created", connected->second}};
}

ApiResult<json::Value> disconnect(const std::shared_ptr<RuntimeAgentsEnv>& env, storage::Connection& database,
                                  std::string_view account_ref, const json::Value& body) {
    auto id = agent_id(body);
    if (!id) return std::unexpected(id.error());
    auto stopped = store::disconnect_agent(database, account_ref, *id);
    if (!stopped) return std::unexpected(storage(stopped.error()));
    if (!*stopped) return std::unexpected(ApiError::make(404, "agent_not_found", NO_SUCH_AGENT));
    runner::stop_turns(account_ref, **stopped);
    runner::notify_events();
    runner::kick(env);
    return json::Value{{"agentId", *id}, {"state", "disconnected"}};
}

ApiResult<SubmitRequest> read_submit(const json::Value& body) {
    auto agent = agent_id(body);
    if (!agent) return std::unexpected(agent.error());
    auto conversation = wire_id(body, "conversationId");
    if (!conversation) return std::unexpected(conversation.error());
    auto turn = wire_id(body, "turnId");
    if (!turn) return std::unexpected(turn.error());
    auto message = wire_id(body, "messageId");
    if (!message) return std::unexpected(message.error());
    auto text = body_str(body, "text");
    if (!text) return std::unexpected(text.error());
    if (const auto attachments = body.find("attachments");
        attachments != body.end() && attachments->is_array() && !attachments->empty())
        return std::unexpected(ApiError::make(
            422, "attachments_unsupported",
            "Attachments can't be sent to desktop agents yet. Send the message without them."));
    if (text->size() > TURN_TEXT_LIMIT)
        return std::unexpected(ApiError::invalid("That message is too long for a desktop agent (64 KB at most)."));
    if (unicode::is_blank(*text)) return std::unexpected(ApiError::invalid("The message is empty."));
    return SubmitRequest{std::move(*agent), std::move(*conversation), std::move(*turn), std::move(*message),
                         std::move(*text)};
}

ApiResult<json::Value> submit(const std::shared_ptr<RuntimeAgentsEnv>& env, storage::Connection& database,
                              const accounts::authority::ActiveAccountAuthority& authority, std::string_view device_id,
                              const json::Value& body) {
    auto request = read_submit(body);
    if (!request) return std::unexpected(request.error());
    const store::SubmitTurnInput input{request->agent_id,   request->conversation_id, request->turn_id,
                                       request->message_id, request->text,            device_id};
    auto submitted = store::submit_turn_for_authority(database, authority, input);
    if (!submitted) return std::unexpected(submitted.error());
    const auto& [record, fresh] = *submitted;
    if (fresh) runner::kick(env);
    return json::Value{{"turn", turn_summary(record.turn_id, record.state)}, {"duplicate", !fresh}};
}

ApiResult<EventsRequest> read_events(const json::Value& body) {
    auto turn_id = wire_id(body, "turnId");
    if (!turn_id) return std::unexpected(turn_id.error());
    EventsRequest request;
    request.turn_id = std::move(*turn_id);
    if (const json::Value* member = optional_member(body, "afterSequence")) {
        const auto number = whole_number(*member);
        if (!number || *number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(ApiError::invalid("afterSequence must be a whole number."));
        request.after_sequence = static_cast<std::int64_t>(*number);
    }
    if (const json::Value* member = optional_member(body, "waitMs")) {
        const auto number = whole_number(*member);
        if (!number) return std::unexpected(ApiError::invalid("waitMs must be a whole number."));
        request.wait = std::chrono::milliseconds(
            std::min<std::uint64_t>(*number, static_cast<std::uint64_t>(LONG_POLL_LIMIT.count())));
    }
    return request;
}

ApiResult<json::Value> events(storage::Connection& database,
                              const accounts::authority::ActiveAccountAuthority& authority,
                              std::string_view session_id, const json::Value& body) {
    auto request = read_events(body);
    if (!request) return std::unexpected(request.error());
    const std::string* turn_id = &request->turn_id;
    const std::int64_t after = request->after_sequence;
    const std::chrono::milliseconds wait = request->wait;
    const std::string& owner = authority.owner_account_ref;
    const Clock::time_point deadline = Clock::now() + wait;
    std::optional<Clock::time_point> batch_deadline;
    for (;;) {
        const std::uint64_t seen = runner::generation();
        auto trusted = store::session_still_trusted(database, owner, session_id);
        if (!trusted) return std::unexpected(storage(trusted.error()));
        if (!*trusted) return std::unexpected(auth_error("revoked_session: trusted device or session has been revoked"));
        auto loaded = store::load_turn(database, owner, *turn_id);
        if (!loaded) return std::unexpected(storage(loaded.error()));
        if (!*loaded)
            return std::unexpected(ApiError::make(
                404, "turn_not_found", "TALIX OS has no turn with that id. It is safe to send the message again."));
        const store::TurnRecord& turn = **loaded;
        auto read = store::events_after(database, owner, *turn_id, after, EVENT_PAGE + 1);
        if (!read) return std::unexpected(storage(read.error()));
        const auto count = static_cast<std::int64_t>(read->size());
        const bool has_more = count >= EVENT_PAGE + 1;
        if (has_more) read->resize(static_cast<std::size_t>(EVENT_PAGE));
        const bool terminal = turn.terminal();
        const bool final_page = terminal && count <= EVENT_PAGE;
        bool answer = false;
        const Clock::time_point now = Clock::now();
        if (count >= EVENT_PAGE || count == 0 || terminal) {
            if (!read->empty() || final_page || now >= deadline)
                answer = true;
            else
                runner::wait_for_change(seen, std::min<Clock::duration>(deadline - now, EMPTY_WAIT_LIMIT));
        } else {
            if (!batch_deadline) batch_deadline = std::min(now + EVENT_BATCH_WINDOW, deadline);
            if (now < *batch_deadline)
                runner::wait_for_change(seen, *batch_deadline - now);
            else
                answer = true;
        }
        if (!answer) continue;
        if (auto unchanged = accounts::authority::assert_unchanged(database, authority); !unchanged)
            return std::unexpected(auth_error(unchanged.error()));
        json::Value out = json::Value::object();
        out["turn"] = turn_summary(turn.turn_id, terminal && !final_page ? "running" : turn.state);
        out["terminal"] = final_page;
        out["hasMore"] = has_more;
        out["events"] = json::Value::array();
        for (json::Value& event : *read) out["events"].push_back(std::move(event));
        out["final"] = final_page ? final_object(turn) : json::Value(nullptr);
        return out;
    }
}

ApiResult<json::Value> cancel(const std::shared_ptr<RuntimeAgentsEnv>& env, storage::Connection& database,
                              std::string_view account_ref, const json::Value& body) {
    auto turn_id = wire_id(body, "turnId");
    if (!turn_id) return std::unexpected(turn_id.error());
    auto loaded = store::load_turn(database, account_ref, *turn_id);
    if (!loaded) return std::unexpected(storage(loaded.error()));
    if (!*loaded) return std::unexpected(ApiError::make(404, "turn_not_found", NO_SUCH_TURN));
    std::string state = (*loaded)->state;
    bool changed = false;
    if (!(*loaded)->terminal()) {
        store::TerminalUpdate update;
        update.state = "cancelled";
        update.detail = "You cancelled this turn.";
        auto written = store::terminate_turn(database, account_ref, *turn_id, update);
        if (!written) return std::unexpected(storage(written.error()));
        changed = *written;
    }
    if (changed) {
        runner::stop_turns(account_ref, {*turn_id});
        runner::notify_events();
        if (env->ring_doorbell) env->ring_doorbell(*turn_id);
        runner::kick(env);
        state = "cancelled";
    } else {
        auto current = store::turn_state(database, account_ref, *turn_id);
        if (!current) return std::unexpected(storage(current.error()));
        if (*current) state = **current;
    }
    return json::Value{{"turnId", *turn_id}, {"state", state}};
}

ApiResult<json::Value> renew(storage::Connection& database, std::string_view account_ref,
                             const VerifiedCaller& caller, const json::Value& body) {
    if (const auto named = body.find("sessionId"); named != body.end()) {
        if (!named->is_string() || named->get_ref<const std::string&>() != caller.session_id)
            return std::unexpected(ApiError::invalid("A phone can renew only the session it signed with."));
    }
    const auto now = std::chrono::system_clock::now();
    const std::string expires_at = rfc3339_from(now + SESSION_RENEWAL);
    auto changed = database.execute(
        "UPDATE ondova_device_sessions SET expires_at = ?1, last_seen_at = ?2 "
        "WHERE owner_account_ref = ?3 AND session_id = ?4 AND revoked_at IS NULL",
        expires_at, rfc3339_from(now), account_ref, caller.session_id);
    if (!changed) return std::unexpected(storage(changed.error()));
    if (database.changes() != 1) return std::unexpected(ApiError::make(403, "revoked_session", PHONE_REMOVED));
    return json::Value{{"sessionId", caller.session_id}, {"expiresAt", expires_at}};
}

json::Value final_object(const store::TurnRecord& turn) {
    if (turn.state == "completed")
        return json::Value{{"text", turn.final_text.value_or("")},
                           {"summaryState", turn.summary_state.value_or("completed")}};
    if (turn.state == "failed" || turn.state == "cancelled" || turn.state == "execution_uncertain")
        return json::Value{{"text", turn.detail.value_or("")}, {"summaryState", "completed"}};
    return nullptr;
}

}  // namespace talix::runtime_agents::routes
