// The seven operations behind the phone's runtime-agent routes: the catalog,
// connecting and disconnecting an agent, submitting a turn, the long-poll of
// a turn's events, cancelling a turn and renewing the phone's session. Each
// runs on its request's listener thread with the request's own connection,
// after the route chain (handler.h) has authenticated the phone; the chain
// stamps and signs what they return. A long-poll blocks only its own
// connection, for at most 25 seconds plus its last iteration.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/json.h"
#include "runtime_agents/api_error.h"
#include "runtime_agents/store.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::runtime_agents {
class RuntimeAgentsEnv;
}

namespace talix::runtime_agents::routes {

inline constexpr std::size_t TURN_TEXT_LIMIT = 65'536;
inline constexpr std::chrono::milliseconds LONG_POLL_LIMIT{25'000};
inline constexpr std::chrono::milliseconds EVENT_BATCH_WINDOW{300};
inline constexpr std::chrono::seconds EMPTY_WAIT_LIMIT{1};
inline constexpr std::int64_t EVENT_PAGE = 200;
inline constexpr std::chrono::seconds SESSION_RENEWAL{7'776'000};
inline constexpr std::string_view NO_SUCH_TURN = "TALIX OS has no turn with that id.";
inline constexpr std::string_view PHONE_REMOVED = "This phone was removed from TALIX OS. Pair it again to continue.";

// What the operations read from their bodies, checked in their order;
// pure, so the readers can be exercised alone.
struct ConnectRequest {
    std::string runtime_id;
    std::string client_connection_id;
    std::string display_name;  // validated
};
struct SubmitRequest {
    std::string agent_id;
    std::string conversation_id;
    std::string turn_id;
    std::string message_id;
    std::string text;  // as sent, untrimmed
};
struct EventsRequest {
    std::string turn_id;
    std::int64_t after_sequence = 0;
    std::chrono::milliseconds wait{0};  // at most LONG_POLL_LIMIT
};
[[nodiscard]] ApiResult<ConnectRequest> read_connect(const json::Value& body);
[[nodiscard]] ApiResult<SubmitRequest> read_submit(const json::Value& body);
[[nodiscard]] ApiResult<EventsRequest> read_events(const json::Value& body);

// The phone that signed the request.
struct VerifiedCaller {
    std::string device_id;
    std::string session_id;
    std::string key_id;
};

[[nodiscard]] ApiResult<json::Value> catalog(RuntimeAgentsEnv& env, storage::Connection& database,
                                             std::string_view account_ref);
[[nodiscard]] ApiResult<json::Value> connect(RuntimeAgentsEnv& env, storage::Connection& database,
                                             std::string_view account_ref, std::string_view device_id,
                                             const json::Value& body);
[[nodiscard]] ApiResult<json::Value> disconnect(const std::shared_ptr<RuntimeAgentsEnv>& env,
                                                storage::Connection& database, std::string_view account_ref,
                                                const json::Value& body);
[[nodiscard]] ApiResult<json::Value> submit(const std::shared_ptr<RuntimeAgentsEnv>& env,
                                            storage::Connection& database,
                                            const accounts::authority::ActiveAccountAuthority& authority,
                                            std::string_view device_id, const json::Value& body);
[[nodiscard]] ApiResult<json::Value> events(storage::Connection& database,
                                            const accounts::authority::ActiveAccountAuthority& authority,
                                            std::string_view session_id, const json::Value& body);
[[nodiscard]] ApiResult<json::Value> cancel(const std::shared_ptr<RuntimeAgentsEnv>& env,
                                            storage::Connection& database, std::string_view account_ref,
                                            const json::Value& body);
[[nodiscard]] ApiResult<json::Value> renew(storage::Connection& database, std::string_view account_ref,
                                           const VerifiedCaller& caller, const json::Value& body);

// The "final" object of a terminal turn, null for any other state.
[[nodiscard]] json::Value final_object(const store::TurnRecord& turn);

}  // namespace talix::runtime_agents::routes
