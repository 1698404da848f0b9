// The frame of every control-channel transfer action: the production
// account-service transport, the workspace root, the transfer state folder
// and the action's one clock reading, built once per control request on the
// request's thread and dropped when the action returns.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "account_transfer/service/transport.h"
#include "base/json.h"
#include "base/result.h"

namespace talix::account_transfer::requests {

struct ProductionContext {
    service::Transport* transport = nullptr;
    std::filesystem::path workspace_root;
    std::filesystem::path state_folder;
    // The current UTC time in whole seconds, read once.
    std::chrono::system_clock::time_point now;
};

using ActionBody = std::function<Result<json::Value>(const ProductionContext& context)>;

// Builds, in this order, the transport, the workspace root, the state folder
// and now, stopping at the first failure with its sentence unchanged; then
// runs `body` with them and answers what it answers.
[[nodiscard]] Result<json::Value> with_production(const ActionBody& body);

}  // namespace talix::account_transfer::requests
