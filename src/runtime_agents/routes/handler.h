// The front door of the phone's runtime-agent routes on the continuity
// listener: one chain for every route (route, body, protocol, identifiers,
// database, authentication under the account transition lock, the per-key
// rate limit, the phone-agents switch), then the route operation, then the
// reply stamped and signed with the installation key. Error replies are
// neither stamped nor signed.
//
// Threads: runs on the listener's connection threads, one request each.
// Lock order: the account-authority transition lock is held only around
// authentication; the limiter's lock is a leaf held for one check.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"
#include "runtime_agents/api_error.h"

namespace talix::storage {
class Connection;
}
namespace talix::runtime_agents {
class RuntimeAgentsEnv;
}

namespace talix::runtime_agents::routes {

inline constexpr std::string_view PROTOCOL_ID = "talix.runtime-agents.v1";
inline constexpr std::string_view RENEWAL_PROTOCOL_ID = "corvantis.continuity.pairing.v1";
inline constexpr std::string_view BASE_PATH = "/v1/continuity/runtime-agents/";
inline constexpr std::string_view PAIRING_RENEW_PATH = "/v1/continuity/pairing/renew";
inline constexpr std::string_view METHOD_NOT_ALLOWED = "method_not_allowed: runtime agent routes require POST";
inline constexpr std::string_view RATE_LIMITED = "Too many requests from this phone. Wait a minute and try again.";
inline constexpr std::uint32_t REQUEST_LIMIT = 60;
inline constexpr std::uint32_t EVENTS_LIMIT = 600;
inline constexpr std::chrono::seconds RATE_WINDOW{60};

enum class Route { catalog, connect, disconnect, submit, events, cancel, renew };

struct RouteSpec {
    std::string_view name;  // after BASE_PATH
    Route route;
    std::string_view scope;
    bool switch_checked;
};

// A fixed window per key: (start, count). Not thread-safe by itself; the
// process-wide one sits behind its lock.
class RateLimiter {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // Drops every window 60 s or older, then counts the request against
    // `key` when it is under `limit`; a refused request is not counted.
    [[nodiscard]] bool check(std::string_view key, std::uint32_t limit, Instant now);
    [[nodiscard]] std::size_t size() const { return m_windows.size(); }

private:
    std::unordered_map<std::string, std::pair<Instant, std::uint32_t>> m_windows;
};

inline constexpr std::string_view LIMITER_POISONED = "The runtime-agent rate limiter is unusable.";
// The process-wide limiter, created empty on first use.
Poisonable<RateLimiter>& limiter();

// The route a path names, none for an unknown one.
[[nodiscard]] const RouteSpec* match_route(std::string_view path);

// What the chain knows before it opens the database.
struct CheckedRequest {
    const RouteSpec* route = nullptr;
    json::Value body;
    std::string request_id;
    std::optional<std::string> protocol_id;  // the body's string "protocolId"
};

// Route, body, protocol and identifier checks, in the chain's order. Pure.
[[nodiscard]] ApiResult<CheckedRequest> check_request(std::string_view path, std::string_view body);

// The error reply: {"error": {"code", "message"}} with the error's status.
[[nodiscard]] ondova::listener::RouteReply error_response(const ApiError& error);

// Sets "responderDeviceId" to the installation's device id and "signature"
// to the installation key's signature over the rest of the object.
[[nodiscard]] Result<void> sign_with_installation_key(storage::Connection& database, json::Value& reply);

// The listener's entry: the chain with the process-wide environment.
[[nodiscard]] ondova::listener::RouteReply handle(const ondova::listener::HttpRequest& request,
                                                  std::string_view path);
// The chain with the environment given (or its failure).
[[nodiscard]] ondova::listener::RouteReply handle_inner(const Result<std::shared_ptr<RuntimeAgentsEnv>>& env,
                                                        const ondova::listener::HttpRequest& request,
                                                        std::string_view path);

}  // namespace talix::runtime_agents::routes
