// The sessions routes of the node-agent API: list, search and read the
// coding-agent transcripts the account's session index keeps, and list,
// attach or detach its transcript roots. The body is read leniently: a
// member that is missing or of another type takes its default, and the
// values go to the index unchanged (its own bounds apply there). Turn text
// leaves only after the free-text credential screen. On the connection's
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"

namespace talix::ondova::listener::node {

inline constexpr std::string_view SESSIONS_LIST_PATH = "/v1/sessions/list";
inline constexpr std::string_view SESSIONS_SEARCH_PATH = "/v1/sessions/search";
inline constexpr std::string_view SESSIONS_READ_PATH = "/v1/sessions/read";
inline constexpr std::string_view SESSIONS_SOURCES_PATH = "/v1/sessions/sources";

inline constexpr std::size_t SESSIONS_BODY_LIMIT = 8192;
inline constexpr std::string_view SESSION_INDEX_UNAVAILABLE = "session index unavailable";
inline constexpr std::string_view UNKNOWN_SOURCE_ACTION = "unknown source action";
inline constexpr std::string_view UNKNOWN_SESSION_ROUTE = "unknown session route";
inline constexpr std::string_view HOME_UNAVAILABLE = "home unavailable";

// The parameters of every sessions route, each with its route's default
// already in place when the body lacks it or gives another type.
struct SessionsParameters {
    std::optional<std::string> runtime;
    std::optional<std::string> project;
    std::optional<std::string> since;
    std::uint64_t limit = 25;
    std::string query;
    std::string id;
    std::int64_t from_turn = 1;
    std::uint64_t max_turns = 30;
    std::uint64_t max_chars = 12000;
    bool include_tools = false;
    std::string source_runtime;
    std::optional<std::string> root_path;
    std::optional<std::string> action;
};

// The parameters of `body` (any JSON value) for the route at `path`; the
// search route's limit defaults to 10, every other to 25.
[[nodiscard]] SessionsParameters read_sessions_parameters(const json::Value& body, std::string_view path);

[[nodiscard]] Result<RouteReply> route_sessions_request(std::string_view bind_host, const HttpRequest& request,
                                                        std::string_view path);

}  // namespace talix::ondova::listener::node
