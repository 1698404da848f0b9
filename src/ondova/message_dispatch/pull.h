// The phone's dispatch pull body as read before any database work: the set
// of agents the phone runs and its receipts, with the first receipt refusal
// kept for the step that applies receipts (inside the pull's transaction,
// after the authority check). Pure; any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::ondova::message_dispatch {

struct DispatchReceipt {
    std::string request_id;
    std::string state;  // "accepted", "completed", "failed" or "blocked"
};

struct DispatchPullBody {
    std::set<std::string> agents;
    std::vector<DispatchReceipt> receipts;
    // The sentence that refuses the receipts, when one does.
    std::optional<std::string> receipts_refusal;
};

// Refuses a body whose protocol or account is not this one's, or whose
// agent list is missing, not a list or longer than 256, with the pull's
// sentences; reads at most 32 receipts (more, or a receipt without a text
// request id or with another state, leaves no receipt and the refusal).
[[nodiscard]] Result<DispatchPullBody> read_dispatch_pull_body(const json::Value& body, std::string_view account_ref);

}  // namespace talix::ondova::message_dispatch
