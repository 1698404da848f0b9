// The brain routes of the node-agent API: read one record, search, the
// brain's status and contributions. Only standard records leave; sensitive
// ones are counted, reported as held back, and a contribution marked
// sensitive is stored sealed on the desktop at once. Every request check
// (loopback binding, size, shape, values) runs before any database or key
// work. On the connection's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "memory/brain/brain.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"
#include "ondova/listener/node/node_frame.h"
#include "second_brain/review.h"

namespace talix::memory::commands {
class MemoryCommandState;
}

namespace talix::ondova::listener::node {

inline constexpr std::string_view BRAIN_READ_PATH = "/v1/brain/read";
inline constexpr std::string_view BRAIN_SEARCH_PATH = "/v1/brain/search";
inline constexpr std::string_view BRAIN_STATUS_PATH = "/v1/brain/status";
inline constexpr std::string_view BRAIN_CONTRIBUTE_PATH = "/v1/brain/contribute";

// How long the status route waits for the runtime usage report, after the
// transition lock is released; "usage" is null past it.
inline constexpr std::chrono::milliseconds USAGE_DEADLINE{2000};

[[nodiscard]] Result<RouteReply> route_brain_read_request(std::string_view bind_host, const HttpRequest& request);
[[nodiscard]] Result<RouteReply> route_brain_search_request(std::string_view bind_host, const HttpRequest& request);
[[nodiscard]] Result<RouteReply> route_brain_status_request(std::string_view bind_host, const HeaderMap& headers);
[[nodiscard]] Result<RouteReply> route_brain_contribute_request(std::string_view bind_host,
                                                                const HttpRequest& request);

// Stores a contribution marked sensitive as a sealed sensitive record of
// the owner's memory, inside the route's frame (after the key check); the
// held reply's members and receipt.
[[nodiscard]] Result<NodeOperationOutcome> held_sensitive_contribution(
    NodeFrameContext& frame, const memory::brain::ValidatedBrainContribution& contribution);

// The usage report source the status route asks; the runtime usage poller
// unless a test put another in its place (null restores it).
using UsageSource = std::function<Result<json::Value>()>;
void set_brain_usage_source(UsageSource source);

// The usage report of `source`, or null when it fails or has not answered
// within `deadline`. A source still running past the deadline finishes on
// its own thread and its answer is dropped.
[[nodiscard]] json::Value usage_within(const UsageSource& source, std::chrono::milliseconds deadline);

// The second brain's claim sink for one contribution: the review turn
// becomes one tier-2 message of the owner's memory.
class PairedBrainContributeSink final : public second_brain::review::ClaimSink {
public:
    PairedBrainContributeSink(memory::commands::MemoryCommandState& memory, std::string owner_account_ref,
                              std::string agent_id)
        : m_memory(memory), m_owner_account_ref(std::move(owner_account_ref)), m_agent_id(std::move(agent_id)) {}

    [[nodiscard]] Result<void> queue(const second_brain::review::ReviewTurn& turn,
                                     const second_brain::review::ReviewClaim& claim) override;

private:
    memory::commands::MemoryCommandState& m_memory;
    std::string m_owner_account_ref;
    std::string m_agent_id;
};

}  // namespace talix::ondova::listener::node
