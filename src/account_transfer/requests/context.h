// What one transfer step runs with: the borrowed account-service transport
// and cipher provider, the workspace and the transfer state folder, the
// preview of the signed-in account and the step's single clock reading. Built
// once per control request and used on that request's thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "account_transfer/plan.h"
#include "account_transfer/preview/model.h"
#include "base/result.h"

namespace talix::account_transfer::service {
class Transport;
}  // namespace talix::account_transfer::service

namespace talix::account_transfer::requests {

using PreviewFunction = std::function<Result<preview::TransferPreview>(std::string_view source)>;

struct TransferContext {
    // Pause between two attempts to record completion at the service.
    std::chrono::milliseconds retry_delay{1000};
    service::Transport* transport = nullptr;
    const migrate::CipherProvider* ciphers = nullptr;
    std::filesystem::path workspace_root;
    std::filesystem::path state_folder;
    PreviewFunction preview;
    // Every time the step checks or writes is this instant.
    std::chrono::system_clock::time_point now;
};

}  // namespace talix::account_transfer::requests
