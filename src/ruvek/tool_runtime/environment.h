// The executor of the built-in workspace tools over one permitted workspace
// folder: path confinement, the file tools and the approval previews. It
// never asks for approval and never reads the registry or permissions; the
// caller decides whether a call may run. Immutable after opening and shared
// by reference; calls may overlap on any thread and block for their work.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/tool_runtime/execution.h"
#include "ruvek/types/records.h"

namespace talix::ruvek::tool_runtime {

class RuvekToolEnvironment {
public:
    // Opens the environment over `workspace`, resolved to its canonical path,
    // with a time-out ceiling of 120 seconds.
    [[nodiscard]] static Result<RuvekToolEnvironment> open(const std::filesystem::path& workspace);

    const std::filesystem::path& root() const { return m_root; }
    std::chrono::milliseconds max_timeout() const { return m_max_timeout; }
    // Set by the run before any tool runs (its tool time-out).
    void set_max_timeout(std::chrono::milliseconds timeout) { m_max_timeout = timeout; }

    // The canonical form of a path that must exist inside the workspace,
    // for reading.
    [[nodiscard]] Result<std::filesystem::path> validate_existing_path(std::string_view path) const;
    // The path a file write would replace or create inside the workspace.
    [[nodiscard]] Result<std::filesystem::path> validate_write_target(std::string_view path) const;

    // Runs one built-in tool by its registry id.
    [[nodiscard]] Result<RuvekToolExecution> execute(std::string_view tool_id, const json::Value& arguments) const;

    // The side-effect-free approval card of a call, chosen by the entry's id.
    [[nodiscard]] Result<json::Value> preview(const types::RuvekToolSpec& tool, const json::Value& arguments) const;

private:
    explicit RuvekToolEnvironment(std::filesystem::path root) : m_root(std::move(root)) {}

    // validate_existing_path, or for a write or a shell working folder.
    [[nodiscard]] Result<std::filesystem::path> validate_existing(std::string_view path, bool for_writing) const;
    Result<RuvekToolExecution> read_file(const json::Value& arguments) const;
    Result<RuvekToolExecution> list_directory(const json::Value& arguments) const;
    Result<RuvekToolExecution> write_file(const json::Value& arguments) const;
    Result<RuvekToolExecution> execute_shell(const json::Value& arguments) const;
    Result<RuvekToolExecution> fetch(const json::Value& arguments) const;
    Result<json::Value> network_preview(const json::Value& arguments) const;
    Result<json::Value> file_diff_preview(const json::Value& arguments) const;
    Result<json::Value> shell_preview(const json::Value& arguments) const;

    std::filesystem::path m_root;
    std::chrono::milliseconds m_max_timeout{std::chrono::seconds(120)};
};

// The variables a shell command keeps from the application's environment
// (executable path, temporary folders, language), as name and value.
std::vector<std::pair<std::string, std::string>> retain_minimal_shell_environment();

// The generic request card of a registered tool: never the arguments
// themselves, only their hash.
json::Value generic_tool_preview(const types::RuvekToolSpec& tool, const json::Value& arguments);

}  // namespace talix::ruvek::tool_runtime
