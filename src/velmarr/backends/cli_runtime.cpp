#include "velmarr/backends/cli_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "context_compression/proxy.h"
#include "host_process/host_process.h"
#include "process/lossy_utf8.h"
#include "velmarr/backends/discovery.h"
#include "velmarr/backends/prompt_pieces.h"

namespace talix::velmarr {
namespace {

constexpr std::string_view CODEX_IDENTITY_NOTE =
    "This file is maintained by TALIX OS and rewritten before every Codex turn on the Velmarr page. It is not meant "
    "to be hand-edited.";
constexpr std::string_view AGENTS_MD_LINK =
    "AGENTS.md in the Velmarr launch directory is a symlink; refusing to write through it";

std::optional<std::string_view> process_path() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    return std::string_view(path);
}

void governed_rewrite(RuntimeKind kind, LaunchMode mode, std::vector<std::string>& args) {
    std::erase_if(args, [](const std::string& arg) {
        return arg == "--dangerously-skip-permissions" || arg == "--dangerously-bypass-hook-trust" ||
               arg == "--dangerously-bypass-approvals-and-sandbox";
    });
    const bool stdin_marker = !args.empty() && args.back() == "-";
    if (stdin_marker) args.pop_back();
    if (kind == RuntimeKind::Codex) {
        const char* sandbox = mode == LaunchMode::ReadOnly    ? "read-only"
                              : mode == LaunchMode::Workspace ? "workspace-write"
                                                              : "danger-full-access";
        for (const char* arg : {"--ignore-user-config", "--ignore-rules", "-c", "project_doc_max_bytes=0", "-c",
                                R"(cli_auth_credentials_store="file")", "-c", "project_root_markers=[]", "-c",
                                R"(approval_policy="never")", "--sandbox"}) {
            args.emplace_back(arg);
        }
        args.emplace_back(sandbox);
    } else {
        for (const char* arg : {"--safe-mode", "--disable-slash-commands", "--strict-mcp-config", "--mcp-config",
                                R"({"mcpServers":{}})"}) {
            args.emplace_back(arg);
        }
        switch (mode) {
            case LaunchMode::ReadOnly:
                for (const char* arg : {"--restricted", "--permission-mode", "dontAsk", "--tools", "Read,Glob,Grep"})
                    args.emplace_back(arg);
                break;
            case LaunchMode::Workspace:
                for (const char* arg : {"--restricted", "--permission-mode", "acceptEdits"}) args.emplace_back(arg);
                break;
            case LaunchMode::Full: args.emplace_back("--dangerously-skip-permissions"); break;
        }
    }
    if (stdin_marker) args.emplace_back("-");
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string cli_model(std::string_view model_id) {
    if (model_id == "claude-opus-5") return "opus";
    if (model_id == "claude-fable-5") return "fable";
    if (model_id == "claude-sonnet-5") return "sonnet";
    if (model_id == "claude-haiku-4-5") return "haiku";
    return std::string(model_id);
}

std::vector<std::string> grok_cli_launch_args(std::string_view model, std::string_view prompt) {
    const std::string grok_model = model == "grok-4.5" ? "grok-4.5" : "grok-4.6";
    std::vector<std::string> args = {"-p",
                                     std::string(prompt),
                                     "--output-format",
                                     "plain",
                                     "--permission-mode",
                                     "bypassPermissions",
                                     "--no-subagents",
                                     "--model",
                                     grok_model,
                                     "--rules",
                                     velmarr_identity_pin("Grok CLI", grok_model)};
    if (grok_model == "grok-4.6") {
        args.emplace_back("--max-turns");
        args.emplace_back("240");
    }
    return args;
}

namespace cli_runtime {

std::vector<std::string> turn_args(RuntimeKind kind, std::string_view model,
                                   const std::optional<std::string>& native_session_id, bool keep_native_session,
                                   std::optional<LaunchMode> launch_mode) {
    std::vector<std::string> args;
    if (kind == RuntimeKind::Codex) {
        args.emplace_back("exec");
        if (native_session_id) args.emplace_back("resume");
        args.emplace_back("--json");
        if (!keep_native_session) args.emplace_back("--ephemeral");
        args.emplace_back("--dangerously-bypass-approvals-and-sandbox");
        args.emplace_back("--dangerously-bypass-hook-trust");
        args.emplace_back("--skip-git-repo-check");
        args.emplace_back("-m");
        args.emplace_back(model);
        if (native_session_id) args.push_back(*native_session_id);
        args.emplace_back("-");
    } else {
        args = {"-p",        "--output-format",          "stream-json", "--verbose", "--include-partial-messages",
                "--dangerously-skip-permissions", "--model", std::string(model), "--append-system-prompt",
                velmarr_identity_pin("Claude Code", model)};
        if (native_session_id) {
            args.emplace_back("--resume");
            args.push_back(*native_session_id);
        } else if (!keep_native_session) {
            args.emplace_back("--no-session-persistence");
        }
    }
    if (launch_mode) governed_rewrite(kind, *launch_mode, args);
    return args;
}

std::vector<std::string> with_codex_project_doc_max_bytes(std::vector<std::string> args, std::size_t n) {
    for (std::string& arg : args) {
        if (arg.starts_with("project_doc_max_bytes=")) {
            arg = fmt::format("project_doc_max_bytes={}", n);
            break;
        }
    }
    return args;
}

bool ThreadPolicy::active() {
    const char* value = std::getenv("TALIX_VELMARR_NATIVE_THREAD_CONTINUITY");
    if (value == nullptr) return false;
    const std::string_view text(value);
    if (!unicode::is_valid_utf8(text)) return false;
    const std::string_view trimmed = unicode::trim_whitespace(text);
    return trimmed == "1" || trimmed == "yes" || trimmed == "true";
}

std::optional<std::pair<std::string, std::size_t>> codex_identity_for_surface(bool suppress,
                                                                             std::string_view identity) {
    if (suppress) return std::nullopt;
    std::string content = fmt::format("{}\n\n{}\n", identity, CODEX_IDENTITY_NOTE);
    const std::size_t limit = content.size() + 512;
    return std::make_pair(std::move(content), limit);
}

Result<bool> write_codex_identity_agents_md(const std::filesystem::path& folder, std::string_view content) {
    const std::filesystem::path path = folder / "AGENTS.md";
    auto fd = files::open_regular_file_nofollow(path, O_RDWR | O_CREAT, 0644);
    if (!fd) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(std::string(AGENTS_MD_LINK));
        return fail(std::move(fd).error());
    }
    // Compare what is there, reading one byte more than the content so a
    // longer file never counts as equal.
    std::string existing(content.size() + 1, '\0');
    std::size_t have = 0;
    while (have < existing.size()) {
        const ssize_t n = ::pread(fd->get(), existing.data() + have, existing.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have == content.size() && std::string_view(existing.data(), have) == content) return false;

    if (::ftruncate(fd->get(), 0) != 0) {
        return fail(fmt::format("Unable to write {}: {}", path.string(), files::describe_os_error(errno)));
    }
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n =
            ::pwrite(fd->get(), content.data() + written, content.size() - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(fmt::format("Unable to write {}: {}", path.string(), files::describe_os_error(errno)));
        written += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<std::string> paired_agent_turn_args_with(const std::optional<std::string>& native_session_id,
                                                     std::string_view system_prompt, bool thinking_display) {
    std::vector<std::string> args = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"};
    if (thinking_display) {
        args.emplace_back("--thinking-display");
        args.emplace_back("summarized");
    }
    args.emplace_back("--append-system-prompt");
    args.emplace_back(system_prompt);
    if (native_session_id && valid_native_session_id(*native_session_id)) {
        args.emplace_back("--resume");
        args.push_back(*native_session_id);
    }
    return args;
}

std::vector<std::string> paired_codex_turn_args(const std::optional<std::string>& native_session_id,
                                                const std::optional<std::string>& developer_instructions) {
    const bool valid = native_session_id && valid_native_session_id(*native_session_id);
    std::vector<std::string> args = {"exec"};
    if (valid) args.emplace_back("resume");
    args.emplace_back("--json");
    args.emplace_back("--skip-git-repo-check");
    if (developer_instructions) {
        std::string quoted;
        if (!json::append_string_literal(quoted, *developer_instructions)) {
            quoted.clear();
            (void)json::append_string_literal(quoted, process::lossy_utf8(*developer_instructions));
        }
        std::string escaped;
        for (char c : quoted) {
            if (c == '\x7f') {
                escaped += "\\u007F";
            } else {
                escaped.push_back(c);
            }
        }
        args.emplace_back("-c");
        args.push_back("developer_instructions=" + escaped);
    }
    if (valid) args.push_back(*native_session_id);
    args.emplace_back("-");
    return args;
}

std::filesystem::path paired_agent_working_directory(const std::filesystem::path& base,
                                                     const std::optional<std::string>& requested) {
    if (requested && std::filesystem::path(*requested).is_absolute()) return std::filesystem::path(*requested);
    return base / "TALIX OS";
}

bool valid_native_session_id(std::string_view id) {
    static constexpr std::size_t GROUPS[] = {8, 4, 4, 4, 12};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        if (i > 0) {
            if (pos >= id.size() || id[pos] != '-') return false;
            ++pos;
        }
        for (std::size_t j = 0; j < GROUPS[i]; ++j, ++pos) {
            if (pos >= id.size() || !is_hex(id[pos])) return false;
        }
    }
    return pos == id.size();
}

}  // namespace cli_runtime

process::Command build_turn_command_with_binary(const std::string& program, RuntimeKind kind, std::string_view model,
                                                const std::optional<std::string>& native_session_id,
                                                const std::filesystem::path& working_folder,
                                                std::string_view session_id, const std::filesystem::path& job_folder,
                                                std::optional<LaunchMode> launch_mode, bool codex_identity_in_use,
                                                std::size_t project_doc_max_bytes) {
    process::Command command = host_process::host_command_with_path(program, process_path());
    std::vector<std::string> args =
        cli_runtime::turn_args(kind, cli_model(model), native_session_id, cli_runtime::ThreadPolicy::active(),
                               launch_mode);
    if (kind == RuntimeKind::Codex && codex_identity_in_use) {
        args = cli_runtime::with_codex_project_doc_max_bytes(std::move(args), project_doc_max_bytes);
    }
    command.args(args);
    command.current_dir(working_folder.string());
    command.env("TALIX_SESSION_ID", std::string(session_id));
    command.env("TALIX_JOB_DIR", job_folder.string());
    context_compression::apply_proxy_env(command, runtime_id(kind));
    return command;
}

Result<process::Command> build_turn_command(RuntimeKind kind, std::string_view model,
                                            const std::filesystem::path& working_folder, std::string_view session_id,
                                            const std::filesystem::path& job_folder,
                                            std::optional<LaunchMode> launch_mode, bool codex_identity_in_use,
                                            std::size_t project_doc_max_bytes) {
    auto program = resolve_binary(kind);
    if (!program) return fail(fmt::format("{} CLI is not installed or not on PATH.", runtime_id(kind)));
    return build_turn_command_with_binary(*program, kind, model, std::nullopt, working_folder, session_id, job_folder,
                                          launch_mode, codex_identity_in_use, project_doc_max_bytes);
}

Result<process::Command> build_session_command_for_prompt(RuntimeKind kind, std::string_view model,
                                                          const std::optional<std::filesystem::path>& target_local_folder,
                                                          std::string_view session_id,
                                                          const std::filesystem::path& state_folder,
                                                          std::string_view prompt) {
    const std::filesystem::path job_folder = TRY(jobs_dir_for_session(state_folder, session_id));
    const std::filesystem::path working_folder = target_local_folder.value_or(state_folder);
    if (kind != RuntimeKind::GrokCli) {
        return build_turn_command(kind, model, working_folder, session_id, job_folder, std::nullopt, false, 0);
    }
    const auto program = resolve_discovery_binary(RuntimeDiscoveryKind::GrokCli);
    if (!program) return fail("grok-cli CLI is not installed or not on PATH.");
    process::Command command = host_process::host_command(*program);
    command.args(grok_cli_launch_args(model, prompt));
    command.current_dir(working_folder.string());
    command.env("TALIX_SESSION_ID", std::string(session_id));
    command.env("TALIX_JOB_DIR", job_folder.string());
    return command;
}

}  // namespace talix::velmarr
