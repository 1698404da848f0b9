// Connecting agent runtimes to the local brain: per selected runtime it keeps
// a verifying key of this installation (refreshing its configuration) or
// mints a key of its own, has the setup tool configure the runtime, verifies
// the grant through the local listener, revokes keys that were rejected or
// superseded and puts back a prior working grant when a new one fails. Every
// read or change of node keys is one authorized vault command; the setup
// tool never runs under the transition lock. One flow at a time holds
// kelda_connect_lock (also taken by the status read and the start-up
// refresh). Runs on a blocking worker or a local control request thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"
#include "kelda/runner.h"

namespace talix::vault {

class VaultStore;
struct VaultAuthorityIntent;

inline constexpr std::string_view SELECT_RUNTIMES = "Select one or more supported runtimes";
inline constexpr std::string_view NO_HOME = "This account has no home directory";
inline constexpr std::string_view UNSUPPORTED_RUNTIME = "Unsupported runtime";
inline constexpr std::string_view CONNECT_LOCK_EXPIRED =
    "KELDA connect deadline expired while waiting for another operation";
inline constexpr std::size_t MAX_CONNECT_RUNTIMES = 5;
// A brain configuration larger than this is not kept as a prior grant.
inline constexpr std::size_t BRAIN_CONFIG_LIMIT = 1024 * 1024;
inline constexpr std::string_view LISTENER_URL_FILE = ".config/talix-brain/desktop-url";

struct KeldaConnectionResult {
    std::string runtime_id;
    std::string state;
    std::string detail;
    friend bool operator==(const KeldaConnectionResult&, const KeldaConnectionResult&) = default;
};
void to_json(json::Ordered& out, const KeldaConnectionResult& result);

// Serialises the connect flow, the status read and the start-up refresh. A
// plain mutex: a holder that ended abnormally leaves nothing to distrust.
std::mutex& kelda_connect_lock();

// The display name of a supported runtime id (compared exactly).
[[nodiscard]] std::optional<std::string_view> kelda_runtime_display_name(std::string_view runtime_id);
[[nodiscard]] std::filesystem::path kelda_brain_config_path(const std::filesystem::path& home,
                                                            std::string_view runtime_id);
// Writes the listener's loopback base URL to LISTENER_URL_FILE under `home`
// (0600 in a 0700 folder), where the setup tool reads it. Starts the
// listener when this process has not published it yet.
[[nodiscard]] Result<void> publish_kelda_listener_url(const std::filesystem::path& home);

[[nodiscard]] Result<std::vector<KeldaConnectionResult>> connect_kelda_runtimes_inner(
    const std::optional<std::filesystem::path>& resource_dir, const std::vector<std::string>& runtime_ids,
    bool requested_by_agent);

[[nodiscard]] Result<std::vector<KeldaConnectionResult>> connect_kelda_runtimes_at_deadline(
    const std::filesystem::path& root, const std::filesystem::path& tool, const std::filesystem::path& home,
    const accounts::authority::ActiveAccountAuthority& authority, const std::vector<std::string>& runtime_ids,
    bool requested_by_agent, kelda::Clock::time_point deadline);

[[nodiscard]] Result<void> revoke_failed_kelda_mint(VaultStore& store, std::string_view key_id,
                                                    std::int64_t expected_revision);
[[nodiscard]] Result<void> revoke_superseded_kelda_keys(const std::filesystem::path& root,
                                                        const accounts::authority::ActiveAccountAuthority& authority,
                                                        const std::vector<std::string>& bases,
                                                        std::string_view kept_key_id);
// Replaces the file atomically with `bytes` (0600), following no link: the
// folder is opened without following one and the rename happens inside it.
[[nodiscard]] Result<void> restore_kelda_grant(const std::filesystem::path& config_path, std::string_view bytes);
// Re-runs the tool's configuration with the grant already in place: true
// when it changed something, false when it was already correct.
[[nodiscard]] Result<bool> refresh_existing_kelda_config(const std::filesystem::path& tool,
                                                         const std::filesystem::path& home,
                                                         const std::filesystem::path& config_path,
                                                         std::string_view runtime_id);
// The bytes of the brain configuration when it is a regular file of at most
// BRAIN_CONFIG_LIMIT bytes, read without following a link.
[[nodiscard]] std::optional<std::string> read_prior_kelda_grant(const std::filesystem::path& config_path);
// The detail of a configuration run that did not confirm the runtime.
[[nodiscard]] std::string kelda_not_configured_message(const Result<kelda::KeldaChildOutput>& run,
                                                       std::string_view display_name);

}  // namespace talix::vault
