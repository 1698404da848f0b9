#include "runtime_agents/connect.h"

#include <filesystem>
#include <system_error>

#include "runtime_agents/environment.h"

namespace talix::runtime_agents {

namespace {

// The folder's parent is the agents root, compared component by component.
bool directly_under(const std::filesystem::path& root, const std::filesystem::path& folder) {
    const std::filesystem::path parent = folder.parent_path();
    auto a = parent.begin();
    auto b = root.begin();
    for (; a != parent.end() && b != root.end(); ++a, ++b)
        if (*a != *b) return false;
    return a == parent.end() && b == root.end() && folder.filename() != "." && folder.filename() != ".." &&
           !folder.filename().empty();
}

// Creates the folder and its missing parents with 0777 less the process's
// file-mode mask (what create_directories does); an existing folder is fine.
bool ensure_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return false;
    return std::filesystem::is_directory(folder, error) && !error;
}

std::string runtime_sentence(std::string_view runtime_id, std::string_view tail) {
    std::string sentence(runtime_product(runtime_id));
    sentence += tail;
    return sentence;
}

}  // namespace

ApiResult<std::pair<store::AgentRecord, bool>> connect_for_account(RuntimeAgentsEnv& env,
                                                                   storage::Connection& database,
                                                                   std::string_view owner_account_ref,
                                                                   store::ConnectInput input) {
    const std::string agent_id = input.agent_id();
    auto known = store::load_agent(database, owner_account_ref, agent_id);
    if (!known) return std::unexpected(ApiError::busy(READ_AGENTS_FAILED));

    std::string folder;
    if (*known) {
        folder = (*known)->folder_name;
    } else {
        if (input.runtime_id == "grok")
            return std::unexpected(ApiError::make(422, "runtime_not_supported_yet",
                                                  runtime_sentence(input.runtime_id, " agents are coming soon.")));
        if (input.runtime_id != "claude" && input.runtime_id != "codex")
            return std::unexpected(ApiError::invalid(UNKNOWN_RUNTIME));
        std::optional<ProbeResult> probe;
        for (const ProbeResult& result : env.probe_runtimes())
            if (result.runtime_id == input.runtime_id) probe = result;
        if (probe && probe->installed && !probe->ready) {
            env.forget_probe_cache();
            return std::unexpected(
                ApiError::make(422, "runtime_signed_out",
                               runtime_sentence(input.runtime_id, " on this computer needs you to sign in first.")));
        }
        if (!probe || !probe->installed) {
            env.forget_probe_cache();
            return std::unexpected(ApiError::make(
                422, "runtime_not_installed", runtime_sentence(input.runtime_id, " is not installed on this computer.")));
        }
        folder = store::folder_name(input.display_name);
    }

    const std::filesystem::path root = env.agents_root();
    const std::filesystem::path path = root / folder;
    if (!directly_under(root, path)) return std::unexpected(ApiError::busy(AGENT_FOLDER_INVALID));
    if (!ensure_folder(path)) return std::unexpected(ApiError::busy(AGENT_FOLDER_FAILED));

    auto connected = store::connect_agent(database, owner_account_ref, input);
    if (!connected) return std::unexpected(ApiError::busy(SAVE_AGENT_FAILED));
    return std::move(*connected);
}

}  // namespace talix::runtime_agents
