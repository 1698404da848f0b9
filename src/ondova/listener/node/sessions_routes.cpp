#include "ondova/listener/node/sessions_routes.h"

#include <cstdlib>
#include <filesystem>

#include "ondova/listener/node/node_auth.h"
#include "ondova/listener/node/node_bodies.h"
#include "ondova/listener/node/node_frame.h"
#include "sessions/reading.h"
#include "sessions/schema.h"
#include "sessions/sources.h"
#include "storage/sqlite.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::listener::node {

namespace {

const json::Value* session_member(const json::Value& body, std::string_view name) {
    if (!body.is_object()) return nullptr;
    const auto found = body.find(std::string(name));
    return found == body.end() ? nullptr : &*found;
}

std::optional<std::string> session_text(const json::Value& body, std::string_view name) {
    const json::Value* member = session_member(body, name);
    if (!member || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

std::optional<std::uint64_t> session_unsigned(const json::Value& body, std::string_view name) {
    const json::Value* member = session_member(body, name);
    if (!member || !member->is_number_unsigned()) return std::nullopt;
    return member->get<std::uint64_t>();
}

std::optional<std::int64_t> session_integer(const json::Value& body, std::string_view name) {
    const json::Value* member = session_member(body, name);
    if (!member || !member->is_number_integer()) return std::nullopt;
    // An unsigned value above the signed range does not fit.
    if (member->is_number_unsigned() && member->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return member->get<std::int64_t>();
}

// The session index of the account, opened for this request alone.
Result<storage::Connection> open_session_index(std::string_view owner_account_ref) {
    auto root = workspace::workspace_root();
    if (!root) return fail(std::string(SESSION_INDEX_UNAVAILABLE));
    const std::filesystem::path folder = *root / "system" / "memory" / "accounts" / std::string(owner_account_ref);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    auto db = storage::Connection::open((folder / "talix.db").string());
    if (!db || !db->set_busy_timeout(5000) || !sessions::migrate(*db)) return fail(std::string(SESSION_INDEX_UNAVAILABLE));
    return std::move(*db);
}

}  // namespace

SessionsParameters read_sessions_parameters(const json::Value& body, std::string_view path) {
    SessionsParameters out;
    out.runtime = session_text(body, "runtime");
    out.project = session_text(body, "project");
    out.since = session_text(body, "since");
    out.limit = session_unsigned(body, "limit").value_or(path == SESSIONS_SEARCH_PATH ? 10 : 25);
    out.query = session_text(body, "query").value_or("");
    out.id = session_text(body, "id").value_or("");
    out.from_turn = session_integer(body, "fromTurn").value_or(1);
    out.max_turns = session_unsigned(body, "maxTurns").value_or(30);
    out.max_chars = session_unsigned(body, "maxChars").value_or(12000);
    const json::Value* tools = session_member(body, "includeTools");
    out.include_tools = tools && tools->is_boolean() && tools->get<bool>();
    out.source_runtime = out.runtime.value_or("");
    out.root_path = session_text(body, "rootPath");
    out.action = session_text(body, "action");
    return out;
}

Result<RouteReply> route_sessions_request(std::string_view bind_host, const HttpRequest& request,
                                          std::string_view path) {
    TRY(workspace::workspace_root());
    const char* home_value = std::getenv("HOME");
    if (!home_value) return fail(std::string(HOME_UNAVAILABLE));
    const std::filesystem::path home(home_value);
    TRY(check_brain_loopback(bind_host));
    const bool source_write = path == SESSIONS_SOURCES_PATH && request.method == "POST";
    const std::string_view required = path == SESSIONS_SEARCH_PATH ? scope::BRAIN_SEARCH
                                      : source_write               ? scope::BRAIN_PROPOSE
                                                                   : scope::BRAIN_READ;
    const std::string segment(path.substr(path.rfind('/') + 1));
    return run_node_route_frame(
        request.headers, {required, false}, [&](NodeFrameContext& frame) -> Result<NodeOperationOutcome> {
            // The body is read once the key is known, as every node route reads it.
            json::Value body = json::Value::object();
            if (request.method != "GET") {
                if (request.body.size() > SESSIONS_BODY_LIMIT)
                    return fail("invalid_brain_request: request body exceeds " +
                                std::to_string(SESSIONS_BODY_LIMIT / 1024) + " KiB");
                body = TRY(json_body(request.body));
            }
            const SessionsParameters p = read_sessions_parameters(body, path);
            auto index = TRY(open_session_index(frame.authority.owner_account_ref));
            json::Value result;
            if (path == SESSIONS_SEARCH_PATH) {
                result = TRY(sessions::search_filtered(index, p.query, p.runtime, p.project, p.since, p.limit));
            } else if (path == SESSIONS_LIST_PATH) {
                result = TRY(sessions::list_filtered(index, p.runtime, p.project, p.since, p.limit));
            } else if (path == SESSIONS_READ_PATH) {
                // The sessions module screens every text it reads from a
                // transcript, the titles and excerpts of the other two
                // routes as much as these turns.
                result = TRY(sessions::read_with_tools(index, p.id, p.from_turn, p.max_turns, p.max_chars,
                                                       p.include_tools));
            } else if (path == SESSIONS_SOURCES_PATH && !source_write) {
                result = TRY(sessions::sources(index));
            } else if (source_write) {
                std::optional<std::filesystem::path> requested;
                if (p.root_path) requested = std::filesystem::path(*p.root_path);
                const auto root = TRY(sessions::agent_root(home, p.source_runtime, requested));
                if (p.action == "attach")
                    result = TRY(sessions::attach(index, p.source_runtime, root, "agent:" + frame.key.agent_id));
                else if (p.action == "detach")
                    result = TRY(sessions::detach(index, p.source_runtime, root));
                else
                    return fail(std::string(UNKNOWN_SOURCE_ACTION));
            } else {
                return fail(std::string(UNKNOWN_SESSION_ROUTE));
            }
            NodeOperationOutcome out{200, json::Value::object(), "sessions." + segment, source_write ? "write" : "read",
                                     "session_request_completed"};
            out.reply["result"] = std::move(result);
            return out;
        });
}

}  // namespace talix::ondova::listener::node
