#include "startup/repair_status.h"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "app_reset/start_fresh.h"
#include "app_wipe/pending_wipe.h"
#include "base/files.h"
#include "dispatcher/state_registry.h"
#include "user_profiles/commands/profile_removal.h"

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

namespace {

bool is_stopped(const WorkspaceRepairStatus& status) {
    return status.message == STOPPED_MESSAGE || status.message == STOPPED_BEFORE_WORKSPACE_MESSAGE ||
           status.message == STOPPED_WITH_EMPTY_FOLDERS_MESSAGE ||
           status.message == STOPPED_NOTHING_COULD_BE_MADE_MESSAGE;
}

bool is_continuity_locked_line(std::string_view line) {
    return line.starts_with(CONTINUITY_LOCKED_LINE_PREFIX) || line.starts_with(CONTINUITY_DAMAGED_LINE_PREFIX);
}

// Whether `line` reports work left over from the last run that is done now.
bool reports_finished_work(std::string_view line) {
    const std::string resuming(app_reset::START_FRESH_RESUMING);
    return line == app_reset::START_FRESH_FINISHED_SINCE || line == app_wipe::WIPE_COMPLETED ||
           line.ends_with(user_profiles::commands::REMOVAL_FINISHED_ENDING) ||
           (line.starts_with(resuming) && !line.starts_with(resuming + ", but it could not"));
}

// The finished status of `lines` as they read now.
WorkspaceRepairStatus restated(std::vector<std::string> lines) {
    std::size_t finished = 0;
    for (const std::string& line : lines)
        if (reports_finished_work(line)) ++finished;
    return finished_status(std::move(lines), finished);
}

}  // namespace

WorkspaceRepairStatus with_continuity_lock_now(WorkspaceRepairStatus status, const std::optional<std::string>& locked) {
    if (is_stopped(status)) return status;
    const auto line = std::find_if(status.details.begin(), status.details.end(),
                                   [](const std::string& l) { return is_continuity_locked_line(l); });
    if (line == status.details.end()) return status;
    if (locked) {
        std::string now = continuity_locked_line(*locked);
        if (*line == now) return status;
        *line = std::move(now);
        return status;
    }
    status.details.erase(line);
    return restated(std::move(status.details));
}

WorkspaceRepairStatus with_start_fresh_now(WorkspaceRepairStatus status, bool waiting) {
    if (is_stopped(status)) return status;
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
    for (std::string& line : status.details) {
        if (line.starts_with(could_not)) {
            line = std::string(app_reset::START_FRESH_FINISHED_SINCE);
            changed = true;
        }
    }
    if (changed) return restated(std::move(status.details));
    return status;
}

WorkspaceRepairStatus stopped_status(std::string error, WorkspaceMade made) {
    std::string_view message = STOPPED_MESSAGE;
    if (made != WorkspaceMade::workspace && files::names_full_disk(error))
        message = STOPPED_NOTHING_COULD_BE_MADE_MESSAGE;
    else if (made == WorkspaceMade::empty_folders)
        message = STOPPED_WITH_EMPTY_FOLDERS_MESSAGE;
    else if (made == WorkspaceMade::nothing)
        message = STOPPED_BEFORE_WORKSPACE_MESSAGE;
    return {true, std::string(message), {std::move(error)}};
}

bool publish_workspace_repair_status(dispatcher::StateRegistry& states, WorkspaceRepairStatus status) {
    return states.manage(std::make_shared<WorkspaceRepairStatus>(std::move(status)));
}

}  // namespace talix::startup
