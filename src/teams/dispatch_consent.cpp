#include "teams/dispatch_consent.h"

#include <set>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "process/lossy_utf8.h"
#include "storage/sqlite.h"
#include "teams/runtime_command.h"
#include "teams/store.h"
#include "velmarr/backends/cli_runtime.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::teams {

namespace auth = accounts::authority;

std::string dispatch_host_key(std::optional<std::string_view> ssh_host) {
    if (!ssh_host) return "local";
    const std::string_view trimmed = unicode::trim_whitespace(*ssh_host);
    if (trimmed.empty()) return "local";
    return "ssh:" + unicode::to_lower_full(trimmed);
}

std::string dispatch_host_key(const std::optional<std::string>& ssh_host) {
    return dispatch_host_key(ssh_host ? std::optional<std::string_view>(*ssh_host) : std::nullopt);
}

Result<bool> dispatch_acknowledged(const std::optional<std::string>& ssh_host) {
    // Start-up made the workspace and its tables; every turn start asks this,
    // so it reads the Teams store as it is instead of initialising again.
    const auto root = TRY(workspace::workspace_root());
    auto transition = TRY(auth::transition());
    auto db = TRY(workspace::open_database(root));
    auto authority = TRY(auth::current(db));
    if (!authority) return fail(std::string(auth::NO_ACTIVE_ACCOUNT));
    Result<bool> answer = [&]() -> Result<bool> {
        const TeamsState state = TRY(read_state_for(db, authority->owner_account_ref));
        const std::string key = dispatch_host_key(ssh_host);
        for (const auto& ack : state.dispatch_acknowledgments) {
            if (ack.host_key == key) return true;
        }
        return false;
    }();
    TRY(auth::assert_unchanged(db, *authority));
    return answer;
}

Result<bool> local_dispatch_acknowledged() { return dispatch_acknowledged(std::nullopt); }

std::vector<std::string> unacknowledged_dispatch_hosts(const std::vector<HostDispatchAcknowledgment>& acknowledgments,
                                                       const std::vector<TeamTaskExecutionRequest>& batch) {
    std::set<std::string_view> acknowledged;
    for (const auto& ack : acknowledgments) acknowledged.insert(ack.host_key);
    std::vector<std::string> labels;
    for (const auto& request : batch) {
        const std::string_view trimmed =
            request.ssh_host ? unicode::trim_whitespace(*request.ssh_host) : std::string_view();
        const std::string label = trimmed.empty() ? std::string("this computer") : std::string(trimmed);
        const std::string key = dispatch_host_key(std::optional<std::string_view>(trimmed));
        if (acknowledged.contains(key)) continue;
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
    }
    return labels;
}

RuntimeDispatchAuthority authority_from_command(std::string_view runtime_kind, bool remote,
                                                const process::Command& command) {
    std::string joined;
    bool first = true;
    for (const auto& argument : command.arguments()) {
        if (!first) joined.push_back(' ');
        first = false;
        joined += process::lossy_utf8(argument);
    }
    const auto has = [&](std::string_view needle) { return joined.find(needle) != std::string::npos; };
    const bool bypass = (has("--permission-mode") && has("bypassPermissions")) ||
                        has("--dangerously-skip-permissions") || has("--dangerously-bypass-approvals-and-sandbox");
    return RuntimeDispatchAuthority{std::string(runtime_kind), remote, bypass, bypass,
                                    has("--dangerously-bypass-hook-trust")};
}

std::vector<RuntimeDispatchAuthority> dispatch_authorities() {
    std::vector<RuntimeDispatchAuthority> out;
    for (const std::string_view kind : {RUNTIME_CLAUDE_CODE, RUNTIME_CODEX, RUNTIME_GROK_CLI, RUNTIME_DIZIDO}) {
        for (const bool remote : {false, true}) {
            TeamTaskExecutionRequest request;
            request.team_id = request.task_id = request.agent_id = "authority.preview";
            request.task_title = request.instruction = "Authority preview";
            request.runtime_id = "authority:" + std::string(kind);
            request.runtime_kind = request.runtime_label = std::string(kind);
            request.model_id = "authority-preview";
            if (remote) request.ssh_host = "authority-preview-host";
            auto built = build_team_runtime_command_with_binary(request, "authority preview", std::string(kind), false);
            if (built) out.push_back(std::move(built->authority));
        }
    }
    return out;
}

std::vector<RuntimeDispatchAuthority> orchestrator_dispatch_authorities() {
    // The persona's own turn arguments, as build_turn_command_with_binary
    // gives them to its child (no session to resume, no identity file); its
    // environment (the proxy probe among it) plays no part in the flags.
    std::vector<RuntimeDispatchAuthority> out;
    const auto turn = [](std::string_view kind_text, velmarr::RuntimeKind kind, std::string_view model) {
        process::Command command{std::string(kind_text)};
        command.args(velmarr::cli_runtime::turn_args(kind, velmarr::cli_model(model), std::nullopt,
                                                     velmarr::cli_runtime::ThreadPolicy::active(), std::nullopt));
        return authority_from_command("velmarr:" + std::string(kind_text), false, command);
    };
    out.push_back(turn("claude-code", velmarr::RuntimeKind::ClaudeCode, "claude-fable-5"));
    out.push_back(turn("codex", velmarr::RuntimeKind::Codex, "gpt-5.6-ziz"));
    process::Command grok("grok-cli");
    grok.args(velmarr::grok_cli_launch_args("grok-4.6", ""));
    out.push_back(authority_from_command("velmarr:grok-cli", false, grok));
    process::Command dizido("dizido");
    dizido.args({"-z", ""});
    out.push_back(authority_from_command("velmarr:dizido", false, dizido));
    return out;
}

TeamsState with_dispatch_authorities(TeamsState state) {
    std::vector<RuntimeDispatchAuthority> list = dispatch_authorities();
    for (auto& entry : orchestrator_dispatch_authorities()) list.push_back(std::move(entry));
    state.dispatch_authorities.items = std::move(list);
    return state;
}

}  // namespace talix::teams
