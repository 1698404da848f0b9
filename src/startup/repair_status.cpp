#include "startup/repair_status.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "app_reset/start_fresh.h"
#include "app_wipe/pending_wipe.h"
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

WorkspaceRepairStatus with_start_fresh_now(WorkspaceRepairStatus status, bool waiting) {
    if (status.message == STOPPED_MESSAGE || status.message == STOPPED_BEFORE_WORKSPACE_MESSAGE) return status;
    const std::string resuming(app_reset::START_FRESH_RESUMING);
    const std::string could_not = resuming + ", but it could not";
    if (waiting) {
        for (const std::string& line : status.details)
            if (line.starts_with(resuming) || line == app_reset::START_FRESH_WAITING) return status;
        status.details.emplace_back(app_reset::START_FRESH_WAITING);
        status.required = true;
        status.message = std::string(STARTED_SAFELY_MESSAGE);
        return status;
    }
    bool changed = false;
    std::size_t finished = 0;
    for (std::string& line : status.details) {
        if (line.starts_with(could_not)) {
            line = std::string(app_reset::START_FRESH_FINISHED_SINCE);
            changed = true;
        }
        if (line == app_reset::START_FRESH_FINISHED_SINCE || line == app_wipe::WIPE_COMPLETED ||
            (line.starts_with(resuming) && !line.starts_with(could_not)))
            ++finished;
    }
    if (changed) return finished_status(std::move(status.details), finished);
    return status;
}

WorkspaceRepairStatus stopped_status(std::string error, bool workspace_made) {
    return {true, std::string(workspace_made ? STOPPED_MESSAGE : STOPPED_BEFORE_WORKSPACE_MESSAGE), {std::move(error)}};
}

bool publish_workspace_repair_status(dispatcher::StateRegistry& states, WorkspaceRepairStatus status) {
    return states.manage(std::make_shared<WorkspaceRepairStatus>(std::move(status)));
}

}  // namespace talix::startup
