#include "velmarr/backends/discovery.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/unicode.h"
#include "host_process/host_process.h"
#include "process/capture.h"
#include "process/command.h"

namespace talix::velmarr {
namespace {

namespace fs = std::filesystem;

// A probe's answer is a few lines; anything beyond is dropped unread.
constexpr std::size_t PROBE_OUTPUT_CAP = 256 * 1024;
// Time a stopped probe gets between SIGTERM and SIGKILL.
constexpr std::chrono::milliseconds PROBE_STOP_GRACE{200};

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> home_folder() {
    auto home = env("HOME");
    if (!home || home->empty()) return std::nullopt;
    return home;
}

bool exists_as_file(const std::string& path) {
    std::error_code error;
    return !path.empty() && fs::is_regular_file(path, error);
}

std::optional<std::string> override_path(const char* variable) {
    auto value = env(variable);
    if (value && exists_as_file(*value)) return value;
    return std::nullopt;
}

std::optional<std::string> first_existing(const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates) {
        if (exists_as_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> on_search_path(std::string_view name) {
    auto path = env("PATH");
    if (!path) return std::nullopt;
    return cli_runtime::resolve_binary_in(*path, {std::string(name)});
}

struct ProbeRun {
    bool finished = false;  // exited before the deadline
    bool success = false;   // exited with status 0
    std::string output;     // standard output
    std::string errors;     // standard error
};

ProbeRun run_probe(const std::string& program, std::initializer_list<std::string_view> args,
                   std::chrono::seconds deadline) {
    process::Command command = host_process::host_command(program);
    command.args(args);
    command.set_stdin(process::Stdio::null());
    process::CaptureLimits limits;
    limits.stdout_cap = PROBE_OUTPUT_CAP;
    limits.stderr_cap = PROBE_OUTPUT_CAP;
    limits.deadline = std::chrono::steady_clock::now() + deadline;
    limits.grace = PROBE_STOP_GRACE;
    auto captured = process::run_captured(command, limits);
    ProbeRun run;
    if (!captured || captured->timed_out) return run;
    run.finished = true;
    run.success = captured->status.success();
    run.output = std::move(captured->stdout_bytes);
    run.errors = std::move(captured->stderr_bytes);
    return run;
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

}  // namespace

std::string_view display_name(RuntimeDiscoveryKind kind) {
    switch (kind) {
        case RuntimeDiscoveryKind::ClaudeCode: return "Claude Code";
        case RuntimeDiscoveryKind::Codex: return "Codex";
        case RuntimeDiscoveryKind::GrokCli: return "Grok CLI";
        case RuntimeDiscoveryKind::Dizido: return "Dizido";
    }
    return "Claude Code";
}

std::string_view discovery_id(RuntimeDiscoveryKind kind) {
    switch (kind) {
        case RuntimeDiscoveryKind::ClaudeCode: return "claude-code";
        case RuntimeDiscoveryKind::Codex: return "codex";
        case RuntimeDiscoveryKind::GrokCli: return "grok-cli";
        case RuntimeDiscoveryKind::Dizido: return "dizido";
    }
    return "claude-code";
}

RuntimeDiscoveryKind discovery_kind(RuntimeKind kind) {
    switch (kind) {
        case RuntimeKind::ClaudeCode: return RuntimeDiscoveryKind::ClaudeCode;
        case RuntimeKind::Codex: return RuntimeDiscoveryKind::Codex;
        case RuntimeKind::GrokCli: return RuntimeDiscoveryKind::GrokCli;
    }
    return RuntimeDiscoveryKind::ClaudeCode;
}

namespace cli_runtime {

std::vector<std::string> well_known_paths(RuntimeKind kind, std::optional<std::string_view> home) {
    std::vector<std::string> paths;
    if (kind == RuntimeKind::ClaudeCode && home) {
        paths.push_back((fs::path(*home) / ".local" / "bin" / "claude.exe").string());
        paths.push_back((fs::path(*home) / ".local" / "bin" / "claude").string());
    } else if (kind == RuntimeKind::Codex) {
        if (auto nvm = env("NVM_SYMLINK")) paths.push_back((fs::path(*nvm) / "codex.cmd").string());
    }
    return paths;
}

std::optional<std::string> resolve_binary_in(std::string_view search_path, const std::vector<std::string>& names) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = search_path.find(':', start);
        const std::string_view folder = search_path.substr(start, end == std::string_view::npos ? end : end - start);
        for (const std::string& name : names) {
            const std::string candidate = (fs::path(folder) / name).string();
            if (exists_as_file(candidate)) return candidate;
        }
        if (end == std::string_view::npos) return std::nullopt;
        start = end + 1;
    }
}

}  // namespace cli_runtime

std::optional<std::string> resolve_binary(RuntimeKind kind) {
    if (kind == RuntimeKind::GrokCli) return resolve_discovery_binary(RuntimeDiscoveryKind::GrokCli);
    const bool claude = kind == RuntimeKind::ClaudeCode;
    if (auto found = override_path(claude ? "TALIX_VELMARR_CLAUDE_BIN" : "TALIX_VELMARR_CODEX_BIN")) return found;
    if (auto found = first_existing(cli_runtime::well_known_paths(kind, home_folder()))) return found;
    return on_search_path(claude ? "claude" : "codex");
}

std::optional<std::string> resolve_codex_binary() {
    if (auto found = override_path("TALIX_VELMARR_CODEX_BIN")) return found;
    return resolve_binary(RuntimeKind::Codex);
}

std::optional<std::string> resolve_discovery_binary(RuntimeDiscoveryKind kind) {
    const auto home = home_folder();
    std::vector<std::string> candidates;
    if (kind == RuntimeDiscoveryKind::GrokCli) {
        if (auto found = override_path("TALIX_GROK_BIN")) return found;
        if (home) {
            candidates.push_back((fs::path(*home) / ".grok" / "bin" / "grok.exe").string());
            candidates.push_back((fs::path(*home) / ".grok" / "bin" / "grok").string());
        }
        if (auto found = first_existing(candidates)) return found;
        return on_search_path("grok");
    }
    if (kind == RuntimeDiscoveryKind::Dizido) {
        if (auto found = override_path("TALIX_DIZIDO_BIN")) return found;
        if (home) {
            candidates.push_back((fs::path(*home) / ".local" / "bin" / "mason").string());
            candidates.push_back((fs::path(*home) / ".local" / "bin" / "dizido").string());
            candidates.push_back((fs::path(*home) / ".dizido" / "dizido-agent" / "venv" / "bin" / "dizido").string());
        }
        if (auto local = env("LOCALAPPDATA")) {
            candidates.push_back(
                (fs::path(*local) / "dizido" / "dizido-agent" / "venv" / "Scripts" / "dizido.exe").string());
        }
        if (auto found = first_existing(candidates)) return found;
        return on_search_path("dizido");
    }
    return std::nullopt;
}

std::string runtime_probe_detail(RuntimeDiscoveryKind kind, std::optional<std::string_view> host, bool installed,
                                 bool signed_in, std::optional<std::size_t> profiles) {
    const std::string_view name = display_name(kind);
    const std::string host_part = host ? fmt::format(" on {}", *host) : std::string();
    std::string profile_part;
    if (profiles && *profiles == 1) profile_part = fmt::format(" with {} profile", *profiles);
    if (profiles && *profiles > 1) profile_part = fmt::format(" with {} profiles", *profiles);
    if (!installed) return fmt::format("{} is not installed{}.", name, host_part);
    if (signed_in) return fmt::format("{} is installed and signed in{}{}.", name, host_part, profile_part);
    return fmt::format("{} is installed{}{} but needs an interactive sign-in{}.", name, host_part, profile_part,
                       host ? " there" : "");
}

RuntimeProbe probe_runtime(RuntimeKind kind) {
    if (kind == RuntimeKind::GrokCli) return probe_detectable_runtime(RuntimeDiscoveryKind::GrokCli);
    const std::string_view name = display_name(discovery_kind(kind));
    auto program = resolve_binary(kind);
    if (!program) return {fmt::format("{} is not installed or is not discoverable on this PC.", name), false, false};
    const ProbeRun run = kind == RuntimeKind::ClaudeCode
                             ? run_probe(*program, {"auth", "status"}, SIGN_IN_PROBE_DEADLINE)
                             : run_probe(*program, {"login", "status"}, SIGN_IN_PROBE_DEADLINE);
    if (run.finished && run.success) {
        return {fmt::format("{} is installed, signed in, and ready for V.E.L.M.A.R.R.", name), true, true};
    }
    return {fmt::format("{} is installed but needs an interactive sign-in.", name), true, false};
}

GrokModelsReading read_grok_models_output(std::string_view output) {
    const std::string lower = unicode::ascii_lower(output);
    const bool header = contains(lower, "available models") || contains(lower, "default model");
    const bool logged_in = contains(lower, "you are logged in") || contains(lower, "logged in with");
    const bool refused = contains(lower, "you are not authenticated");
    GrokModelsReading reading;
    reading.model_ids = parse_grok_models_output(output);
    if (logged_in) {
        reading.signed_in = true;
    } else if (header) {
        reading.signed_in = !(refused && reading.model_ids.empty());
    } else {
        reading.signed_in = !reading.model_ids.empty();
    }
    return reading;
}

bool dizido_auth_list_signed_in(std::string_view output) {
    static constexpr std::array<std::string_view, 5> STALE = {"auth failed", "re-auth", "exhausted", "invalid",
                                                              "expired"};
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        std::string_view line = output.substr(start, end == std::string_view::npos ? end : end - start);
        start = end == std::string_view::npos ? output.size() : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = unicode::trim_start(line);
        if (!line.starts_with('#')) continue;
        const std::string lower = unicode::ascii_lower(line);
        bool stale = false;
        for (std::string_view phrase : STALE) stale = stale || contains(lower, phrase);
        if (!stale) return true;
    }
    return false;
}

std::optional<std::size_t> dizido_profile_count(std::optional<std::string_view> home) {
    if (!home) return std::nullopt;
    std::error_code error;
    const fs::path root = fs::path(*home) / ".dizido";
    if (!fs::is_directory(root, error)) return std::nullopt;
    std::size_t count = 1;
    fs::directory_iterator it(root / "profiles", error);
    if (error) return count;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code entry_error;
        if (it->is_directory(entry_error) && !entry_error) ++count;
    }
    return count;
}

RuntimeProbe probe_detectable_runtime(RuntimeDiscoveryKind kind) {
    if (kind == RuntimeDiscoveryKind::ClaudeCode) return probe_runtime(RuntimeKind::ClaudeCode);
    if (kind == RuntimeDiscoveryKind::Codex) return probe_runtime(RuntimeKind::Codex);
    const auto home = home_folder();
    const std::optional<std::size_t> profiles =
        kind == RuntimeDiscoveryKind::Dizido ? dizido_profile_count(home) : std::nullopt;
    auto program = resolve_discovery_binary(kind);
    if (!program) return {runtime_probe_detail(kind, std::nullopt, false, false, profiles), false, false};

    bool signed_in = false;
    if (kind == RuntimeDiscoveryKind::GrokCli) {
        const ProbeRun run = run_probe(*program, {"models"}, DISCOVERY_PROBE_DEADLINE);
        const std::string output = run.finished ? run.output + "\n" + run.errors : std::string();
        GrokModelsReading reading = read_grok_models_output(output);
        signed_in = run.finished && reading.signed_in;
        remember_grok_model_ids(signed_in ? std::move(reading.model_ids) : std::vector<std::string>{});
    } else {
        const ProbeRun run = run_probe(*program, {"auth", "list"}, DISCOVERY_PROBE_DEADLINE);
        signed_in = run.finished && run.success && dizido_auth_list_signed_in(run.output);
    }
    return {runtime_probe_detail(kind, std::nullopt, true, signed_in, profiles), true, signed_in};
}

std::optional<std::pair<bool, bool>> probe_paired_runtime(std::string_view phone_id) {
    std::optional<RuntimeKind> kind;
    if (phone_id == "claude") kind = RuntimeKind::ClaudeCode;
    if (phone_id == "codex") kind = RuntimeKind::Codex;
    if (phone_id == "grok") kind = RuntimeKind::GrokCli;
    if (!kind) return std::nullopt;
    const RuntimeProbe probe = probe_runtime(*kind);
    return std::make_pair(probe.installed, probe.installed && probe.authenticated);
}

}  // namespace talix::velmarr
