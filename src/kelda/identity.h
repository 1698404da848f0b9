// Kelda agent identities and runtime detection: the computer's stable
// installation id (system/kelda-installation-id in the workspace), the agent
// id bases of a runtime on this computer, how agent ids are matched and the
// next one chosen, and which agent runtimes are installed. No state in
// memory; any thread (the callers hold their connect lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::kelda {

inline constexpr std::string_view INSTALLATION_ID_FILE = "system/kelda-installation-id";
inline constexpr std::size_t SEARCH_WALK_DEPTH = 7;

// The runtimes detection knows, with the executable names searched for each.
struct DetectableRuntime {
    std::string_view id;
    std::vector<std::string_view> executables;
};
[[nodiscard]] const std::vector<DetectableRuntime>& detectable_runtimes();

[[nodiscard]] bool is_installation_id(std::string_view text);
[[nodiscard]] Result<std::string> kelda_installation_id_at(const std::filesystem::path& root);
// The id newly made when none is stored: from `machine_id` when it holds
// anything but white space, else random.
[[nodiscard]] std::string derive_installation_id(const std::optional<std::string>& machine_id);

[[nodiscard]] std::string safe_kelda_hostname(std::string_view host);

// What the base list is built from; kelda_agent_bases reads the machine.
struct HostFacts {
    std::optional<std::string> os_hostname;
    std::optional<std::string> hostname_variable;
    std::optional<std::string> machine_id;
};
[[nodiscard]] HostFacts current_host_facts();
[[nodiscard]] std::vector<std::string> kelda_agent_bases_from(std::string_view runtime_id,
                                                              std::string_view installation_id,
                                                              const HostFacts& facts);
[[nodiscard]] std::vector<std::string> kelda_agent_bases(std::string_view runtime_id,
                                                         std::string_view installation_id);

[[nodiscard]] std::optional<std::string> kelda_retry_suffix(std::string_view base, std::string_view candidate);
[[nodiscard]] bool kelda_agent_id_matches(std::string_view candidate, std::string_view base);
[[nodiscard]] bool kelda_agent_id_matches_any(std::string_view candidate, const std::vector<std::string>& bases);
// The agent id for a new key over all the owner's agent ids (any state).
[[nodiscard]] std::string next_kelda_agent_id(const std::vector<std::string>& agent_ids,
                                              std::string_view primary_base);

// The runtime ids a detection report marks installed; nothing when the
// text is not a JSON object with an object "runtimes".
[[nodiscard]] std::optional<std::set<std::string>> read_detection_report(std::string_view text);
// The first executable of the runtime in the usual install places.
[[nodiscard]] std::optional<std::filesystem::path> kelda_runtime_path_fallback(
    const std::filesystem::path& home, const std::vector<std::string_view>& names,
    const std::optional<std::string>& path_variable);
[[nodiscard]] std::set<std::string> kelda_runtime_installations(const std::filesystem::path& tool,
                                                                const std::filesystem::path& home);

}  // namespace talix::kelda
