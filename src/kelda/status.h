// The Kelda connection status of the four detectable runtimes (installed,
// connected and verified) and the start-up refresh that re-checks connected
// runtimes and re-runs their configuration. Both hold kelda_connect_lock
// while they drive the setup tool; the key list is read under the
// account-authority transition lock and never across a tool run. The status
// read runs on a blocking worker or a local control request thread; the
// start-up task on a thread of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_authority.h"
#include "base/result.h"
#include "kelda/connect.h"

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::vault {

inline constexpr std::chrono::seconds STATUS_DEADLINE{100};
inline constexpr std::string_view STATUS_LOCK_EXPIRED =
    "KELDA status deadline expired while waiting for another operation";
inline constexpr std::string_view STARTUP_ACCOUNT_CHANGED = "KELDA startup refresh aborted: account changed";
inline constexpr std::string_view REFRESH_NO_HOME = "Home directory unavailable";
inline constexpr std::string_view NOT_VERIFYING_PREFIX = "Active Vault key or grant does not verify";
inline constexpr int STARTUP_RETRIES = 30;

[[nodiscard]] Result<std::vector<KeldaConnectionResult>> read_kelda_connection_status_at(
    const std::optional<std::filesystem::path>& resource_dir,
    const std::optional<accounts::authority::ActiveAccountAuthority>& expected);

[[nodiscard]] Result<void> refresh_existing_kelda_runtimes_on_startup(
    const std::optional<std::filesystem::path>& resource_dir,
    const accounts::authority::ActiveAccountAuthority& expected, std::vector<std::string> runtime_ids,
    const std::function<void(std::string_view)>& print_line);

// The start-up task's body: up to 31 status reads `pause` apart, then one
// refresh of the runtimes that verified. Lines go to `print_line`.
// A stop requested in `stop` ends the task at its next step without a line
// (a tool run is cut short).
struct KeldaStartupRefreshOptions {
    std::chrono::milliseconds pause{3000};
    std::function<void(std::string_view)> print_line;
    std::stop_token stop;
};
void run_kelda_startup_refresh(const std::optional<std::filesystem::path>& resource_dir,
                               const KeldaStartupRefreshOptions& options);

// Starts the start-up task on a thread of its own
// ("talix-kelda-startup-refresh"); returns at once. Its lines go to standard
// error only.
void refresh_connected_kelda_runtimes_on_startup(dispatcher::AppHandle& app);
// The exit's step: stops the start-up task and joins it; it ends within
// the tool runner's poll (a running tool's group is killed). Safe to call
// when none runs.
void stop_kelda_startup_refresh();

}  // namespace talix::vault
