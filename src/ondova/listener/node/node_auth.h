// Node key authorization for the node-agent routes: the bearer key read from
// the request headers, its authentication for exactly one of the twelve node
// scopes, and the per-key fixed-window rate limit (60 requests in 60 s, wall
// clock, kept only in memory). Also the two workspace-folder helpers the
// journal and projects routes share. Any connection thread; the limiter's
// lock is taken inside the account-authority transition lock and held only
// while a window is counted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "ondova/listener/http_request.h"
#include "vault/node_key_auth.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::listener::node {

inline constexpr std::string_view MISSING_BEARER = "unauthorized_node_key: missing bearer key";
inline constexpr std::string_view INVALID_BEARER = "unauthorized_node_key: invalid bearer key";
inline constexpr std::string_view RATE_LIMITED = "rate_limit_node_key: per-key request limit exceeded";
inline constexpr std::string_view LIMITER_UNAVAILABLE = "request_capacity_node_key: rate limiter unavailable";
inline constexpr std::string_view WORKSPACE_HOME_MISSING =
    "workspace_repair_required: TALIX OS could not find the home folder that holds ~/TALIX OS";
inline constexpr std::string_view WORKSPACE_REPAIR =
    "workspace_repair_required: TALIX OS could not read or update ~/TALIX OS; check that the folder exists and is "
    "writable";

inline constexpr std::size_t MAX_BEARER_BYTES = 256;
inline constexpr std::uint32_t RATE_LIMIT_REQUESTS = 60;
inline constexpr std::uint64_t RATE_WINDOW_SECONDS = 60;

// The scopes the node routes require; each route passes exactly one.
namespace scope {
inline constexpr std::string_view NODE_READ = "node:read";
inline constexpr std::string_view NODE_WRITE = "node:write";
inline constexpr std::string_view NODE_HEALTH = "node:health";
inline constexpr std::string_view BRAIN_READ = "brain:read";
inline constexpr std::string_view BRAIN_SEARCH = "brain:search";
inline constexpr std::string_view BRAIN_PROPOSE = "brain:propose";
inline constexpr std::string_view SKILLS_LIST = "skills:list";
inline constexpr std::string_view SKILLS_READ = "skills:read";
inline constexpr std::string_view SKILLS_PROPOSE = "skills:propose";
inline constexpr std::string_view SKILLS_PUBLISH = "skills:publish";
inline constexpr std::string_view RULES_READ = "rules:read";
inline constexpr std::string_view RULES_PROPOSE = "rules:propose";
}  // namespace scope

// The trimmed bearer token of the "authorization" header: a scheme word
// equal to "bearer" in any letter case, one space, then 1 to 256 bytes.
[[nodiscard]] Result<std::string> node_bearer(const HeaderMap& headers);

struct NodeAgentRateWindow {
    std::uint64_t window_start = 0;  // whole seconds since the epoch
    std::uint32_t count = 0;
};

// Fixed 60-second windows per key id. A refused request leaves its window
// unchanged; every admission prunes the windows of all keys that lapsed.
// The clock reads whole seconds since the epoch.
class NodeAgentRateLimiter {
public:
    using Clock = std::function<std::uint64_t()>;

    NodeAgentRateLimiter();
    explicit NodeAgentRateLimiter(Clock clock);

    // Counts one request of `key_id` at the clock's now, or refuses it.
    [[nodiscard]] Result<void> admit(std::string_view key_id);
    // The same at a given now.
    [[nodiscard]] Result<void> admit_at(std::string_view key_id, std::uint64_t now);

    // Replaces the clock (tests step it by hand); a null clock restores the
    // system clock.
    void set_clock(Clock clock);
    // Forgets every window.
    void clear();
    [[nodiscard]] std::map<std::string, NodeAgentRateWindow, std::less<>> windows();
    // The lock itself, so a test can poison it.
    [[nodiscard]] PoisonableMutex& mutex() { return m_mutex; }

private:
    [[nodiscard]] std::uint64_t now();

    PoisonableMutex m_mutex;
    std::mutex m_clock_mutex;
    Clock m_clock;
    std::map<std::string, NodeAgentRateWindow, std::less<>> m_windows;
};

// Seconds since the epoch from the system clock, 0 before the epoch.
[[nodiscard]] std::uint64_t system_epoch_seconds();

// The one process-wide limiter, created empty on first use.
[[nodiscard]] NodeAgentRateLimiter& node_agent_rate_limiter();

// The bearer key authenticated for `required_scope` under
// `owner_account_ref`, then counted against its rate window. Errors are the
// final texts the route returns.
[[nodiscard]] Result<vault::AuthenticatedNodeAgentKey> authorize_node_request(storage::Connection& db,
                                                                            std::string_view owner_account_ref,
                                                                            const HeaderMap& headers,
                                                                            std::string_view required_scope);

// authorize_node_request for a route that writes the key's receipt with
// vault::record_node_agent_key_use: the key's last use is stamped with the
// receipt under one commit rather than in a commit of its own.
[[nodiscard]] Result<vault::AuthenticatedNodeAgentKey> authorize_node_request_for_receipt(storage::Connection& db,
                                                                                        std::string_view owner_account_ref,
                                                                                        const HeaderMap& headers,
                                                                                        std::string_view required_scope);

// What a node route may tell the agent about a failed workspace-folder
// operation: request and not-found errors as they are, anything else
// logged to standard error and replaced by WORKSPACE_REPAIR.
[[nodiscard]] std::string safe_workspace_error(std::string_view error);

// The home folder that holds "~/TALIX OS".
[[nodiscard]] Result<std::string> workspace_home();

}  // namespace talix::ondova::listener::node
