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
#include "kelda/text/agent_ids.h"

namespace talix::kelda {

inline constexpr std::string_view INSTALLATION_ID_FILE = "system/kelda-installation-id";
inline constexpr std::size_t SEARCH_WALK_DEPTH = 7;

// The runtimes detection knows, with the executable names searched for each.
struct DetectableRuntime {
    std::string_view id;
    std::vector<std::string_view> executables;
};
[[nodiscard]] const std::vector<DetectableRuntime>& detectable_runtimes();

[[nodiscard]] Result<std::string> kelda_installation_id_at(const std::filesystem::path& root);
// The id newly made when none is stored: from `machine_id` when it holds
// anything but white space, else random.
[[nodiscard]] std::string derive_installation_id(const std::optional<std::string>& machine_id);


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


// The first executable of the runtime in the usual install places.
[[nodiscard]] std::optional<std::filesystem::path> kelda_runtime_path_fallback(
    const std::filesystem::path& home, const std::vector<std::string_view>& names,
    const std::optional<std::string>& path_variable);
[[nodiscard]] std::set<std::string> kelda_runtime_installations(const std::filesystem::path& tool,
                                                                const std::filesystem::path& home);

}  // namespace talix::kelda
