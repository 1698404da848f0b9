// The node routes that are not the brain's: conversation context sent in
// for capture and tier-2 extraction, the bounded memory context card, and
// the key health check. They take no peer address, so they make no
// loopback check. On the connection's thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"

namespace talix::ondova::listener::node {

inline constexpr std::string_view NODE_CONTEXT_PATH = "/v1/node/context";
inline constexpr std::string_view NODE_CARD_PATH = "/v1/node/card";
inline constexpr std::string_view NODE_HEALTH_PATH = "/v1/node/health";
inline constexpr std::size_t CARD_FACT_LIMIT = 8;
inline constexpr std::size_t CARD_CHAR_BUDGET = 1600;

[[nodiscard]] Result<RouteReply> route_node_context_request(const HttpRequest& request);
[[nodiscard]] Result<RouteReply> route_node_card_request(const HeaderMap& headers, const QueryMap& query);
[[nodiscard]] Result<RouteReply> route_node_health_request(const HeaderMap& headers);

// What the context route calls to start the account's tier-2 drain once
// per served request; the native lanes' starter unless a test put another
// in its place (null restores it).
using Tier2DrainStarter = std::function<void(std::string_view owner_account_ref)>;
void set_node_tier2_drain_starter(Tier2DrainStarter starter);

// "external-message-" and 24 hex digits over conversationRef, the
// message's position and its stored text.
[[nodiscard]] std::string derived_node_message_ref(std::string_view conversation_ref, std::size_t position,
                                                   std::string_view stored_text);
// "external-activity-" and 24 hex digits over key id, conversationRef and
// the message reference.
[[nodiscard]] std::string node_tier2_message_id(std::string_view key_id, std::string_view conversation_ref,
                                                std::string_view message_ref);

}  // namespace talix::ondova::listener::node
