// The canaries an isolation probe plants in a fresh probe home and probe
// working folder: instruction files, configuration and settings (with an MCP
// server and a hook that would leave a marker file), skills, commands,
// agents, output styles, plugins and cross-agent skills, each carrying a
// random text that must never reach the captured request. New random values
// every call; nothing is stored. Caller's thread; touches only its folders.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::ruvek::runtime_provider {

struct ProbeCanaries {
    std::string canary;
    // (label, token): five for "home", then five for "cwd".
    std::vector<std::pair<std::string, std::string>> instruction_tokens;
    std::string skill_canary;
    std::vector<std::string> customization_canaries;
    std::filesystem::path mcp_marker;
    std::filesystem::path hook_marker;
    std::vector<std::filesystem::path> seeded_files;
};

[[nodiscard]] Result<ProbeCanaries> seed_probe_canaries(const std::filesystem::path& probe_home,
                                                        const std::filesystem::path& probe_cwd);

// The verdict of the canary check over one captured request.
struct CanaryDiagnostics {
    std::vector<std::string> leaked_instruction_sources;
    bool instruction_ok = false;
    bool skill_ok = false;
    bool customization_ok = false;
    bool mcp_name_ok = false;
    bool mcp_marker_ok = false;
    bool hook_marker_ok = false;
    bool files_ok = false;

    [[nodiscard]] bool all_ok() const {
        return instruction_ok && skill_ok && customization_ok && mcp_name_ok && mcp_marker_ok && hook_marker_ok &&
               files_ok;
    }
};

// The labels of the pairs whose token occurs in `text`, in the pairs' order.
[[nodiscard]] std::vector<std::string> leaked_labels(const std::vector<std::pair<std::string, std::string>>& pairs,
                                                     std::string_view text);

// Checks the captured request (as compact JSON text) and the folders.
[[nodiscard]] CanaryDiagnostics probe_canary_diagnostics(const ProbeCanaries& canaries, const json::Value& request);

// " instruction_ok=true leaked_instruction_sources=[\"home/AGENTS.md\"] ..."
// as the summary lines print them (after the model and tool flags).
[[nodiscard]] std::string describe_diagnostics(const CanaryDiagnostics& diagnostics);

}  // namespace talix::ruvek::runtime_provider
