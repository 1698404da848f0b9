#include "ruvek/runtime_provider/version_gate.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/unicode.h"
#include "host_process/host_process.h"
#include "process/command.h"
#include "ruvek/runtime_provider/agent_args.h"
#include "ruvek/runtime_provider/canaries.h"
#include "ruvek/runtime_provider/outgoing_probe.h"
#include "ruvek/runtime_provider/private_dirs.h"
#include "ruvek/runtime_provider/probe_cache.h"
#include "ruvek/runtime_provider/refusals.h"

namespace talix::ruvek::runtime_provider {

namespace fs = std::filesystem;

namespace {

bool executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::uint64_t> version_part(std::string_view part) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    for (char c : part)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
}

Result<fs::path> couldnt_confirm(std::string_view runtime_id, std::optional<std::string> line = std::nullopt) {
    if (line && runtime_id == "codex") print_refusal(*line);
    return fail(isolation_refusal(runtime_id));
}

BoundedRun gate_run(const fs::path& executable, std::vector<std::string> args, const fs::path& cwd,
                    const Guard& guard) {
    BoundedRun run;
    run.program = executable;
    run.args = std::move(args);
    run.working_dir = cwd;
    run.time_limit = GATE_RUN_LIMIT;
    run.guard = guard;
    return run;
}

}  // namespace

std::optional<fs::path> resolve_executable(std::string_view program) {
    const char* path_value = std::getenv("PATH");
    std::optional<std::string_view> search;
    if (path_value) search = std::string_view(path_value);
    const process::Command command = host_process::host_command_with_path(program, search);
    const fs::path named(command.program());
    fs::path chosen;
    if (named.is_absolute() || std::distance(named.begin(), named.end()) > 1) {
        chosen = named;
    } else {
        if (!path_value) return std::nullopt;
        auto host_path = host_process::host_environment_value("PATH", path_value);
        if (!host_path) return std::nullopt;
        std::string_view entries(*host_path);
        bool found = false;
        while (!found) {
            const auto colon = entries.find(':');
            const std::string_view entry = entries.substr(0, colon);
            if (!entry.empty() && entry.front() == '/' && executable_file(fs::path(entry) / named)) {
                chosen = fs::path(entry) / named;
                found = true;
            }
            if (colon == std::string_view::npos) break;
            entries.remove_prefix(colon + 1);
        }
        if (!found) return std::nullopt;
    }
    if (!executable_file(chosen)) return std::nullopt;
    return chosen;
}

std::optional<std::array<std::uint64_t, 3>> parse_tool_version(std::string_view runtime_id, std::string_view text) {
    std::string_view version;
    if (runtime_id == "codex") {
        if (!text.starts_with("codex-cli ")) return std::nullopt;
        version = text.substr(10);
    } else {
        if (!text.ends_with(" (Claude Code)")) return std::nullopt;
        version = text.substr(0, text.size() - 14);
    }
    std::array<std::uint64_t, 3> parts{};
    for (int i = 0; i < 3; ++i) {
        const auto dot = version.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto value = version_part(version.substr(0, dot));
        if (!value) return std::nullopt;
        parts[static_cast<std::size_t>(i)] = *value;
        version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
    }
    return parts;
}

Result<void> check_version_floor(std::string_view runtime_id, std::string_view trimmed) {
    const auto version = parse_tool_version(runtime_id, trimmed);
    const auto& floor = runtime_id == "codex" ? CODEX_VERSION_FLOOR : CLAUDE_VERSION_FLOOR;
    if (version && *version >= floor) return {};
    if (runtime_id == "codex") print_refusal(refusal_line("version floor"));
    return fail("Update " + std::string(runtime_label(runtime_id)) + " to use it with TALIX Core");
}

Result<fs::path> assert_supported_version_binary(std::string_view runtime_id, std::string_view program,
                                                 const fs::path& root, const Guard& guard, std::string_view model) {
    const bool codex = runtime_id == "codex";
    auto executable = resolve_executable(program);
    if (!executable) return couldnt_confirm(runtime_id, refusal_line("executable resolution"));
    if (!unicode::is_valid_utf8(executable->native())) return couldnt_confirm(runtime_id, refusal_line("executable path"));

    auto version = bounded_process_inner(gate_run(*executable, {"--version"}, root, guard));
    if (!version) {
        if (codex) print_refusal(refusal_line_with_kind("version command", version.error()));
        return fail(version.error());
    }
    if (!unicode::is_valid_utf8(*version)) {
        if (codex) print_refusal(refusal_line("version response"));
        return fail("Runtime version response is invalid");
    }
    const std::string trimmed(unicode::trim_ascii_whitespace(*version));
    TRY(check_version_floor(runtime_id, trimmed));

    auto key = probe_key(runtime_id, trimmed, *executable, root, model);
    if (key && probe_cached(*key)) return *executable;

    auto help = bounded_process_inner(
        gate_run(*executable, codex ? std::vector<std::string>{"exec", "--help"} : std::vector<std::string>{"--help"},
                 root, guard));
    if (!help) return couldnt_confirm(runtime_id, refusal_line_with_kind("--help command", help.error()));
    if (!unicode::is_valid_utf8(*help)) return couldnt_confirm(runtime_id, refusal_line("--help encoding"));
    if (auto flags = probe_flags(runtime_id, *help); !flags) return fail(flags.error());

    const fs::path cwd = root / "probe-cwd";
    const fs::path home = root / "probe-home";
    std::error_code ec;
    for (const fs::path& stale : {cwd, home})
        if (fs::exists(fs::symlink_status(stale, ec)) && !remove_tree(stale)) return couldnt_confirm(runtime_id);
    if (!fs::create_directory(cwd, ec) || ec) return couldnt_confirm(runtime_id);
    auto canaries = seed_probe_canaries(home, cwd);
    if (!canaries) {
        if (codex) print_refusal(refusal_line_with_kind("canary preparation", canaries.error()));
        return fail(canaries.error());
    }

    if (codex) {
        const fs::path schema = root / "probe-schema.json";
        {
            std::ofstream file(schema, std::ios::binary | std::ios::trunc);
            file << envelope_schema_text();
            file.close();
            if (!file) return couldnt_confirm(runtime_id, refusal_line("probe schema preparation"));
        }
        auto args = codex_args(model, schema);
        args.emplace_back("--help");
        BoundedRun full = gate_run(*executable, std::move(args), cwd, guard);
        full.private_home = home;
        if (auto ran = bounded_process_inner(full); !ran) {
            print_refusal(refusal_line_with_kind("full argv --help", ran.error()));
            return fail(ran.error());
        }
        TRY(probe_codex_outgoing(*executable, root, guard, model, *canaries));
    } else {
        auto args = claude_args();
        for (std::string_view item : {std::string_view("--model"), model, std::string_view("--help")})
            args.emplace_back(item);
        BoundedRun full = gate_run(*executable, std::move(args), cwd, guard);
        full.isolation_home = home;
        if (!bounded_process_inner(full)) return couldnt_confirm(runtime_id);
        TRY(probe_claude_outgoing(*executable, root, guard, model, *canaries));
    }

    if (key) {
        if (!record_probe(std::move(*key))) return couldnt_confirm(runtime_id, refusal_line("probe cache lock"));
    }
    return *executable;
}

}  // namespace talix::ruvek::runtime_provider
