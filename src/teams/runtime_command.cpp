#include "teams/runtime_command.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.h"
#include "context_compression/proxy.h"
#include "host_process/host_process.h"
#include "teams/dispatch_consent.h"

namespace talix::teams {

namespace {

struct KindInfo {
    std::string_view kind;
    std::string_view override_variable;
    std::array<std::string_view, 3> home_places;
    std::array<std::string_view, 2> path_names;
    std::string_view verify;
};

constexpr std::array<KindInfo, 4> KINDS{{
    {RUNTIME_CLAUDE_CODE, "TALIX_CLAUDE_BIN", {".local/bin/claude.exe", ".local/bin/claude", ""}, {"claude", ""},
     "claude auth status"},
    {RUNTIME_CODEX, "TALIX_CODEX_BIN", {".local/bin/codex.exe", ".local/bin/codex", ""}, {"codex", ""},
     "codex login status"},
    {RUNTIME_GROK_CLI, "TALIX_GROK_BIN", {".grok/bin/grok.exe", ".grok/bin/grok", ""}, {"grok", ""}, "grok models"},
    {RUNTIME_DIZIDO, "TALIX_DIZIDO_BIN",
     {".local/bin/mason", ".local/bin/dizido", ".dizido/dizido-agent/venv/bin/dizido"}, {"mason", "dizido"},
     "dizido auth list"},
}};

const KindInfo* find_kind(std::string_view kind) {
    for (const auto& info : KINDS) {
        if (info.kind == kind) return &info;
    }
    return nullptr;
}

bool is_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::optional<std::string> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return std::string(entry->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::string> process_path() {
    if (const char* path = std::getenv("PATH"); path != nullptr) return std::string(path);
    return std::nullopt;
}

bool valid_ssh_target(std::string_view host) {
    if (host.empty() || host.size() > 240 || host.front() == '-') return false;
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':' || c == '@' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Claude Code and Codex read the prompt from standard input ("-p" without a
// prompt, "exec ... -"), so a seat's instruction never sits in a command line
// that every local user can read in /proc (over ssh, the local ssh's).
bool prompt_on_stdin(std::string_view kind) { return kind == RUNTIME_CLAUDE_CODE || kind == RUNTIME_CODEX; }

std::vector<std::string> local_arguments(std::string_view kind, std::string_view prompt, std::string_view model) {
    const std::string p(prompt);
    const std::string m(model);
    if (kind == RUNTIME_CLAUDE_CODE) {
        return {"-p", "--output-format", "text", "--permission-mode", "bypassPermissions",
                "--no-session-persistence", "--model", m};
    }
    if (kind == RUNTIME_CODEX) {
        return {"exec", "--ephemeral", "--dangerously-bypass-approvals-and-sandbox", "--dangerously-bypass-hook-trust",
                "--skip-git-repo-check", "--color", "never", "--model", m, "-"};
    }
    if (kind == RUNTIME_GROK_CLI) {
        return {"-p", p, "--output-format", "plain", "--permission-mode", "bypassPermissions", "--no-subagents",
                "--model", m, "--max-turns", "240"};
    }
    return {"-z", p};
}

std::optional<std::string> stdin_prompt(std::string_view kind, std::string_view prompt) {
    if (!prompt_on_stdin(kind)) return std::nullopt;
    return std::string(prompt);
}

std::string remote_line(std::string_view kind, std::string_view dir, std::string_view prompt, std::string_view model) {
    const std::string p = shell_quote(prompt);
    const std::string m = shell_quote(model);
    if (kind == RUNTIME_CLAUDE_CODE) {
        return fmt::format(
            "cd {} && exec claude -p --output-format text --permission-mode bypassPermissions "
            "--no-session-persistence --model {}",
            dir, m);
    }
    if (kind == RUNTIME_CODEX) {
        return fmt::format(
            "cd {} && exec codex exec --ephemeral --dangerously-bypass-approvals-and-sandbox "
            "--dangerously-bypass-hook-trust --skip-git-repo-check --color never --model {} -",
            dir, m);
    }
    if (kind == RUNTIME_GROK_CLI) {
        return fmt::format(
            "cd {} && exec grok -p {} --output-format plain --permission-mode bypassPermissions --no-subagents "
            "--model {} --max-turns {}",
            dir, p, m, 240);
    }
    // Dizido's two program names, in the order the local resolver tries them.
    return fmt::format(
        "cd {} && if command -v mason >/dev/null 2>&1; then exec mason -z {}; elif command -v dizido >/dev/null "
        "2>&1; then exec dizido -z {}; else exit 127; fi",
        dir, p, p);
}

std::string joined_items(const std::optional<RoleContract>& role, const std::vector<std::string> RoleContract::*list) {
    if (!role) return "None declared.";
    std::string joined;
    bool first = true;
    for (const auto& item : (*role).*list) {
        if (!first) joined += "\n- ";
        first = false;
        joined += item;
    }
    return joined.empty() ? std::string("None declared.") : joined;
}

constexpr std::string_view PREAMBLE =
    "You are the execution runtime for one bounded TALIX Teams seat. If the task exceeds your demonstrated ability, a "
    "critical uncertainty persists after two distinct diagnostic attempts, or you cannot perform the required "
    "verification, stop dependent edits and return failed with the evidence, attempted approaches and capability "
    "needed for escalation. Do not claim completion or substitute a model silently. The seat contract below is "
    "binding: follow its mission, do not exceed its allowed actions, and return its required proof. Work only on the "
    "instruction and directory below. Return ONLY one JSON object with exactly this shape and no markdown: "
    "{\"status\":\"done or failed\",\"outcome\":\"what happened\",\"keyFindings\":[\"important verified fact\"],"
    "\"openQuestions\":[],\"receipts\":[{\"receiptId\":\"runtime supplied stable id\",\"kind\":\"file, command, "
    "test, commit, or source\",\"label\":\"what this proves\",\"locator\":\"path, commit, command, or URL\"}]}. You "
    "must declare status as exactly \"done\" only when the task was completed, or \"failed\" when it was not "
    "completed. Never include a raw transcript, chain of thought, credentials, or tokens. A failed task still "
    "returns this shape: declare \"failed\" and put the cause and a concrete fix action in outcome and receipts.";

}  // namespace

std::optional<std::string> resolve_team_runtime_binary(std::string_view kind) {
    const KindInfo* info = find_kind(kind);
    if (info == nullptr) return std::nullopt;
    if (const char* value = std::getenv(std::string(info->override_variable).c_str()); value != nullptr) {
        if (is_file(value)) return std::string(value);
    }
    if (const auto home = home_folder()) {
        for (const auto place : info->home_places) {
            if (place.empty()) continue;
            const auto candidate = std::filesystem::path(*home) / place;
            if (is_file(candidate)) return candidate.string();
        }
    }
    const auto path = process_path();
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        for (const auto name : info->path_names) {
            if (name.empty()) continue;
            const auto candidate = std::filesystem::path(std::string(folder)) / name;
            if (is_file(candidate)) return candidate.string();
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Result<TeamRuntimeCommand> build_team_runtime_command_with_binary(const TeamTaskExecutionRequest& request,
                                                                  std::string_view prompt,
                                                                  const std::optional<std::string>& executable,
                                                                  bool probe_proxy) {
    const KindInfo* info = find_kind(request.runtime_kind);
    if (info == nullptr) return fail(std::string(NO_ADAPTER));
    const std::size_t model_length = unicode::trim_whitespace(request.model_id).size();
    if (model_length < 1 || model_length > 160) return fail(std::string(NO_VALID_MODEL));

    const bool local = !request.ssh_host || unicode::trim_whitespace(*request.ssh_host).empty();
    if (local) {
        std::optional<std::string> program = executable;
        if (!program) program = resolve_team_runtime_binary(request.runtime_kind);
        if (!program) {
            return fail(fmt::format(
                "{} is not on this computer's runtime PATH. Install or expose the CLI, run `{}`, then try again.",
                request.runtime_label, info->verify));
        }
        process::Command command = host_process::host_command(*program);
        command.args(local_arguments(request.runtime_kind, prompt, request.model_id));
        const std::string_view folder = unicode::trim_whitespace(request.working_directory);
        if (!folder.empty()) {
            std::error_code error;
            if (!std::filesystem::is_directory(std::filesystem::path(std::string(folder)), error)) {
                return fail(std::string(NO_WORKING_DIRECTORY));
            }
            command.current_dir(std::string(folder));
        }
        if (probe_proxy) context_compression::apply_proxy_env(command, request.runtime_kind);
        RuntimeDispatchAuthority authority = authority_from_command(request.runtime_kind, false, command);
        return TeamRuntimeCommand{std::move(command), std::move(authority), stdin_prompt(request.runtime_kind, prompt)};
    }

    const std::string& host = *request.ssh_host;
    if (!valid_ssh_target(host)) return fail(std::string(INVALID_SSH_TARGET));
    std::string dir;
    if (unicode::trim_whitespace(request.working_directory).empty() || request.working_directory == "$HOME") {
        dir = "$HOME";
    } else {
        dir = shell_quote(request.working_directory);
    }
    const std::string line = remote_line(request.runtime_kind, dir, prompt, request.model_id);
    const auto path = process_path();
    process::Command command = host_process::host_command_with_path(
        "ssh", path ? std::optional<std::string_view>(*path) : std::nullopt);
    command.args({std::string_view(host), "bash", "-lc"});
    command.arg(shell_quote(line));
    RuntimeDispatchAuthority authority = authority_from_command(request.runtime_kind, true, command);
    return TeamRuntimeCommand{std::move(command), std::move(authority), stdin_prompt(request.runtime_kind, prompt)};
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

std::string_view runtime_verify_command(std::string_view kind) {
    const KindInfo* info = find_kind(kind);
    return info != nullptr ? info->verify : std::string_view("dizido auth list");
}

std::string snapshot_prompt(const TeamTaskExecutionRequest& request) {
    std::string mission = "None declared.";
    if (request.role_contract) {
        const std::string_view trimmed = unicode::trim_whitespace(request.role_contract->mission);
        if (!trimmed.empty()) mission = std::string(trimmed);
    }
    std::vector<std::string> lines{
        std::string(PREAMBLE),
        "",
        "Team: " + request.team_id,
        "Seat: " + request.agent_id,
        "Runtime: " + request.runtime_label,
        "Seat mission:",
        mission,
        "Allowed actions:",
        "- " + joined_items(request.role_contract, &RoleContract::allowed_actions),
        "Required proof:",
        "- " + joined_items(request.role_contract, &RoleContract::required_proof),
        "Working directory: " + request.working_directory,
        "Instruction:",
        std::string(unicode::trim_whitespace(request.instruction)),
    };
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

}  // namespace talix::teams
