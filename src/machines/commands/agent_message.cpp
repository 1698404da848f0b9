// send_agent_message: runs an agent's configured message command with the
// message quoted into it, here or on its SSH machine (optionally under sudo
// with the machine's password from the keyring), once the host has been
// acknowledged in Teams; every run leaves a receipt with its output.
#include <fmt/format.h>

#include "base/secret.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "machines/commands/machine_commands.h"
#include "machines/ssh.h"
#include "storage/sqlite.h"
#include "teams/dispatch_consent.h"
#include "workspace/commands/workspace_commands.h"
#include "workspace/machines.h"
#include "workspace/snapshots.h"

namespace talix::machines::commands {

namespace {

constexpr std::string_view MESSAGE_PLACEHOLDER = "{message}";

constexpr std::string_view LOCAL_CONSENT_SENTENCE =
    "Sending this message runs this agent's configured command on this computer, with the reach of the account "
    "that started TALIX, and you have not acknowledged this machine yet. Open Teams, read what a run started here "
    "is allowed to do, and acknowledge this computer once. We ask once per machine and never ask again.";

std::string remote_consent_sentence(std::string_view host) {
    return fmt::format(
        "Sending this message runs this agent's configured command on {0}, with the reach of the account that "
        "reaches it, and you have not acknowledged that machine yet. Open Teams, read what a run started there is "
        "allowed to do, and acknowledge {0} once. We ask once per machine and never ask again.",
        host);
}

std::string message_report(const CommandOutput& output) {
    return fmt::format("mode=local runtime command\nstdout={}\nstderr={}", output.stdout_text, output.stderr_text);
}

}  // namespace

std::string render_message_command(std::string_view message_template, std::string_view message) {
    const std::string quoted = sh_quote(message);
    if (message_template.find(MESSAGE_PLACEHOLDER) == std::string_view::npos)
        return std::string(message_template) + " " + quoted;
    std::string out;
    std::string_view rest = message_template;
    for (std::size_t at = rest.find(MESSAGE_PLACEHOLDER); at != std::string_view::npos;
         at = rest.find(MESSAGE_PLACEHOLDER)) {
        out.append(rest.substr(0, at));
        out += quoted;
        rest.remove_prefix(at + MESSAGE_PLACEHOLDER.size());
    }
    out.append(rest);
    return out;
}

Result<void> require_agent_message_consent(const std::optional<std::string>& ssh_host,
                                           const AcknowledgmentCheck& check) {
    const bool acknowledged = TRY(check(ssh_host));
    if (acknowledged) return {};
    if (ssh_host) return fail(remote_consent_sentence(*ssh_host));
    return fail(std::string(LOCAL_CONSENT_SENTENCE));
}

std::string sudo_remote_command(std::string_view command) {
    const std::string quoted = sh_quote(command);
    return fmt::format("if sudo -n true 2>/dev/null; then sudo -n sh -lc {0} </dev/null; else sudo -S -p '' sh -lc {0}; fi",
                       quoted);
}

Result<workspace::AppState> send_agent_message(const std::string& agent_id, const std::string& message,
                                               std::optional<bool> allow_sudo_arg) {
    const bool allow_sudo = allow_sudo_arg.value_or(false);
    std::filesystem::path root;
    storage::Connection db = TRY(workspace::commands::prepare_workspace(root));
    const workspace::AppState state = TRY(workspace::load_state(db, root));

    const workspace::AgentProfile* agent = nullptr;
    for (const workspace::AgentProfile& candidate : state.agents) {
        if (candidate.id == agent_id) {
            agent = &candidate;
            break;
        }
    }
    if (agent == nullptr) return fail("Unknown agent id: " + agent_id);
    if (!agent->message_command || unicode::is_blank(*agent->message_command))
        return fail("This agent does not have a message command configured.");
    const std::string rendered = render_message_command(*agent->message_command, message);
    std::optional<std::string> working_dir;
    if (agent->working_directory && !unicode::is_blank(*agent->working_directory))
        working_dir = agent->working_directory;

    const AcknowledgmentCheck check = [](const std::optional<std::string>& host) {
        return teams::dispatch_acknowledged(host);
    };
    const std::optional<workspace::Machine> machine = workspace::machine_for_agent(state.machines, *agent);
    std::string report;
    CommandOutput output;
    if (machine && machine->ssh_host && !unicode::is_blank(*machine->ssh_host)) {
        const std::string& stored = *machine->ssh_host;
        TRY(require_agent_message_consent(stored, check));
        // Checked when the machine was saved; checked again before it reaches ssh.
        const std::string target = TRY(validate_ssh_target(stored));
        const std::string command =
            working_dir ? fmt::format("cd {} && {}", sh_quote(*working_dir), rendered) : rendered;
        std::string mode;
        if (allow_sudo) {
            const SecretString password = TRY(workspace::load_machine_password(*machine));
            std::string line;
            line.reserve(password.size() + 1);
            line.append(password.reveal());
            line.push_back('\n');
            const SecretString input(std::move(line));
            output = TRY(ssh_command_with_stdin(target, sudo_remote_command(command), input.reveal()));
            mode = "remote runtime command with sudo";
        } else {
            output = TRY(ssh_command(target, command));
            mode = "remote runtime command";
        }
        report = fmt::format("target={}\nmode={}\nstdout={}\nstderr={}", stored, mode, output.stdout_text,
                             output.stderr_text);
    } else {
        if (allow_sudo) {
            return fail(machine ? "Sudo vault access is only implemented for SSH-backed machines."
                                : "Sudo vault access requires the agent to be attached to a machine.");
        }
        TRY(require_agent_message_consent(std::nullopt, check));
        output = TRY(local_shell_command(working_dir, rendered));
        report = message_report(output);
    }

    TRY(insert_receipt(db, Receipt{.id = next_id("receipt"),
                                   .timestamp = now_rfc3339(),
                                   .action = "Send Agent Message",
                                   .target = agent->name,
                                   .result = output.success ? "success" : "failed",
                                   .proof = report}));
    workspace::AppState after = TRY(workspace::load_state(db, root));
    TRY(workspace::write_snapshot_files(root, after));
    return after;
}

}  // namespace talix::machines::commands
