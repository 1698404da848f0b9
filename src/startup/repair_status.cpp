#include "startup/repair_status.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "dispatcher/state_registry.h"

namespace talix::startup {

void to_json(nlohmann::ordered_json& json, const WorkspaceRepairStatus& status) {
    json = nlohmann::ordered_json::object();
    json["required"] = status.required;
    json["message"] = status.message;
    json["details"] = status.details;
}

std::string continuity_locked_line(std::string_view sentence) {
    const bool key = sentence.starts_with("continuity_crypto.key_missing:") ||
                     sentence.starts_with("continuity_crypto.keyring_unavailable:");
    std::string line(key ? CONTINUITY_LOCKED_LINE_PREFIX : CONTINUITY_DAMAGED_LINE_PREFIX);
    line += sentence;
    return line;
}

WorkspaceRepairStatus finished_status(std::vector<std::string> lines) {
    if (lines.empty()) return {false, std::string(READY_MESSAGE), {}};
    return {true, std::string(STARTED_SAFELY_MESSAGE), std::move(lines)};
}

WorkspaceRepairStatus finished_status(std::vector<std::string> lines, std::size_t finished_notes) {
    if (!lines.empty() && finished_notes == lines.size())
        return {true, std::string(FINISHED_LEFTOVER_MESSAGE), std::move(lines)};
    return finished_status(std::move(lines));
}

WorkspaceRepairStatus stopped_status(std::string error) {
    return {true, std::string(STOPPED_MESSAGE), {std::move(error)}};
}

bool publish_workspace_repair_status(dispatcher::StateRegistry& states, WorkspaceRepairStatus status) {
    return states.manage(std::make_shared<WorkspaceRepairStatus>(std::move(status)));
}

}  // namespace talix::startup
