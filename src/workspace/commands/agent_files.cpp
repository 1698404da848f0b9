// The agent soul and file commands. A file lives on the agent's machine when
// that machine has an SSH host, else on this computer; paths are used as the
// user gave them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "background/local_files.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "common/ids.h"
#include "workspace/machines.h"
#include "workspace/snapshots.h"
#include "workspace/commands/workspace_commands.h"
#include "machines/ssh.h"
#include "storage/sqlite.h"

namespace talix::workspace::commands {

namespace {

constexpr std::string_view LOCAL_SOURCE = "local filesystem";
constexpr std::string_view NO_SOUL_PATH = "This agent does not have a default file path configured.";

// The workspace, its state and the agent, shared by the four commands.
struct AgentContext {
    std::filesystem::path root;
    storage::Connection db;
    AppState state;
    AgentProfile agent;
};

Result<AgentContext> open_agent(const std::string& agent_id, WorkspaceUse use = WorkspaceUse::writing) {
    std::filesystem::path root;
    storage::Connection db = TRY(prepare_workspace(root, use));
    AppState state = TRY(load_state(db, root));
    const auto found = std::ranges::find(state.agents, agent_id, &AgentProfile::id);
    if (found == state.agents.end()) return fail("Unknown agent id: " + agent_id);
    AgentProfile agent = *found;
    return AgentContext{std::move(root), std::move(db), std::move(state), std::move(agent)};
}

// The machine's SSH host as stored, when the agent's files live there.
std::optional<std::string> remote_host(const AgentContext& context) {
    const std::optional<Machine> machine = machine_for_agent(context.state.machines, context.agent);
    if (!machine || !machine->ssh_host || unicode::trim_whitespace(*machine->ssh_host).empty()) return std::nullopt;
    return machine->ssh_host;
}

// A stored host was checked when its machine was saved; it is checked again
// here because the row may come from an older version or another writer, and
// ssh must never read it as an option.
Result<std::string> checked_target(const std::string& stored) { return machines::validate_ssh_target(stored); }

Result<std::string> soul_path_of(const AgentProfile& agent) {
    if (!agent.soul_path || unicode::trim_whitespace(*agent.soul_path).empty()) return fail(std::string(NO_SOUL_PATH));
    return *agent.soul_path;
}

std::string local_read_failure(const std::string& path, std::string_view reason) {
    return "Unable to read local file at " + path + ": " + std::string(reason);
}

// Reads a whole regular file as UTF-8 text. Opening does not block on a FIFO
// or device, and anything but a regular file, or a file above the size limit,
// is refused before a byte is read.
Result<std::string> read_local_text(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail(local_read_failure(path, std::strerror(errno)));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(local_read_failure(path, std::strerror(errno)));
    if (!S_ISREG(info.st_mode)) return fail(local_read_failure(path, "not a regular file"));
    if (static_cast<std::uintmax_t>(info.st_size) > MAX_LOCAL_AGENT_FILE_BYTES)
        return fail(local_read_failure(path, "the file is larger than the 16 MiB limit for agent files"));

    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(local_read_failure(path, std::strerror(errno)));
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
        if (content.size() > MAX_LOCAL_AGENT_FILE_BYTES)
            return fail(local_read_failure(path, "the file is larger than the 16 MiB limit for agent files"));
    }
    if (!unicode::is_valid_utf8(content)) return fail(local_read_failure(path, "stream did not contain valid UTF-8"));
    return content;
}

enum class RemoteRead { trimmed, raw };

Result<AgentFileResult> read_file(const AgentContext& context, const std::string& path, RemoteRead mode) {
    if (const auto host = remote_host(context)) {
        const std::string target = TRY(checked_target(*host));
        const std::string command = "cat -- " + machines::sh_quote(path);
        const machines::CommandOutput output = TRY(mode == RemoteRead::raw ? machines::ssh_command_raw(target, command)
                                                                           : machines::ssh_command(target, command));
        if (!output.success) return fail("Unable to read remote file: " + output.stderr_text);
        return AgentFileResult{output.stdout_text, path, *host};
    }
    return AgentFileResult{TRY(read_local_text(path)), path, std::string(LOCAL_SOURCE)};
}

// Writes the file, records the receipt and answers the reloaded state. The
// proof of a file other than the soul carries the line "sudo=false".
Result<AppState> write_file(AgentContext& context, const std::string& path, const std::string& content,
                            bool with_sudo_line) {
    const std::string sudo_line = with_sudo_line ? "\nsudo=false" : "";
    std::string result;
    std::string proof;
    if (const auto host = remote_host(context)) {
        const std::string target = TRY(checked_target(*host));
        const machines::CommandOutput output =
            TRY(machines::ssh_command_with_stdin(target, "cat > " + machines::sh_quote(path), content));
        result = output.success ? "success" : "failed";
        proof = "target=" + *host + "\npath=" + path + "\nmode=remote file write" + sudo_line +
                "\nstdout=" + output.stdout_text + "\nstderr=" + output.stderr_text;
    } else {
        TRY(background::write_local_file(path, content));
        result = "success";
        proof = "path=" + path + "\nmode=local file write" + sudo_line;
    }

    TRY(insert_receipt(context.db, Receipt{.id = next_id("receipt"),
                                           .timestamp = now_rfc3339(),
                                           .action = "Save Agent File",
                                           .target = context.agent.name,
                                           .result = std::move(result),
                                           .proof = std::move(proof)}));
    AppState state = TRY(load_state(context.db, context.root));
    TRY(write_snapshot_files(context.root, state));
    return state;
}

}  // namespace

Result<AgentFileResult> read_agent_soul(const std::string& agent_id) {
    const AgentContext context = TRY(open_agent(agent_id, WorkspaceUse::reading));
    const std::string path = TRY(soul_path_of(context.agent));
    return read_file(context, path, RemoteRead::trimmed);
}

Result<AgentFileResult> read_agent_file(const std::string& agent_id, const std::string& path) {
    const AgentContext context = TRY(open_agent(agent_id, WorkspaceUse::reading));
    const std::string trimmed_path(unicode::trim_whitespace(path));
    if (trimmed_path.empty()) return fail("Choose a file path to load.");
    return read_file(context, trimmed_path, RemoteRead::raw);
}

Result<AppState> save_agent_soul(const std::string& agent_id, const std::string& content) {
    AgentContext context = TRY(open_agent(agent_id));
    const std::string path = TRY(soul_path_of(context.agent));
    return write_file(context, path, content, false);
}

Result<AppState> save_agent_file(const std::string& agent_id, const std::string& path, const std::string& content) {
    AgentContext context = TRY(open_agent(agent_id));
    const std::string trimmed_path(unicode::trim_whitespace(path));
    if (trimmed_path.empty()) return fail("Choose a file path to save.");
    return write_file(context, trimmed_path, content, true);
}

}  // namespace talix::workspace::commands
