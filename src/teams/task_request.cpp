#include "teams/task_request.h"

namespace talix::teams {

const dispatcher::RecordTable& record_table(const TeamTaskExecutionRequest*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = TeamTaskExecutionRequest;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::team_id>("teamId", Presence::required),
        field<&R::agent_id>("agentId", Presence::required),
        field<&R::task_id>("taskId", Presence::required),
        field<&R::task_title>("taskTitle", Presence::required),
        field<&R::runtime_id>("runtimeId", Presence::required),
        field<&R::runtime_kind>("runtimeKind", Presence::required),
        field<&R::runtime_label>("runtimeLabel", Presence::required),
        field<&R::model_id>("modelId", Presence::required),
        field<&R::role_contract>("roleContract", Presence::optional),
        field<&R::difficulty>("difficulty", Presence::optional),
        field<&R::instruction>("instruction", Presence::required),
        field<&R::working_directory>("workingDirectory", Presence::required),
        field<&R::ssh_host>("sshHost", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"TeamTaskExecutionRequest", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, TeamTaskExecutionRequest& out) {
    out = dispatcher::read_or_throw<TeamTaskExecutionRequest>(value);
}

bool delegation_busy(std::string_view state) { return state == DELEGATION_ASSIGNED || state == DELEGATION_RUNNING; }

}  // namespace talix::teams
