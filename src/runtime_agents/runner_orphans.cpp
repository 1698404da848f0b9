// Recognising a turn process a previous run of the program left behind: the
// group leader's /proc stat and command line, then the polite stop of its
// whole tree.
#include <signal.h>

#include <charconv>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/leftover.h"
#include "runtime_agents/runner.h"

namespace talix::runtime_agents::runner {

namespace {

// A stat line is short; a command line is bounded by the kernel's argument
// limit, and nothing of ours comes near this cap.
constexpr std::size_t STAT_READ_LIMIT = 4096;
constexpr std::size_t CMDLINE_READ_LIMIT = 4 * 1024 * 1024;

std::optional<std::string> read_proc_file(const std::string& path, std::size_t limit) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text(limit, '\0');
    file.read(text.data(), static_cast<std::streamsize>(limit));
    if (file.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text;
}

std::optional<std::int32_t> parse_signed_32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The process is alive (not a zombie) and leads the group `id`.
bool leads_its_group(std::int32_t id) {
    const auto stat = read_proc_file("/proc/" + std::to_string(id) + "/stat", STAT_READ_LIMIT);
    if (!stat) return false;
    const std::size_t paren = stat->rfind(')');
    if (paren == std::string::npos) return false;
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(*stat).substr(paren + 1);
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \t\n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = rest.find_first_of(" \t\n");
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    if (fields.size() < 3 || fields[0] == "Z") return false;
    const auto group = parse_signed_32(fields[2]);
    return group && *group == id;
}

std::vector<std::string> split_arguments(std::string_view cmdline) {
    std::vector<std::string> arguments;
    while (!cmdline.empty()) {
        const std::size_t nul = cmdline.find('\0');
        arguments.emplace_back(cmdline.substr(0, nul));
        if (nul == std::string_view::npos) break;
        cmdline.remove_prefix(nul + 1);
    }
    return arguments;
}

bool file_name_starts_with(const std::string& argument, std::string_view prefix) {
    return std::filesystem::path(argument).filename().string().starts_with(prefix);
}

bool any_of_first(const std::vector<std::string>& arguments, std::size_t count, std::string_view prefix) {
    for (std::size_t i = 0; i < arguments.size() && i < count; ++i)
        if (file_name_starts_with(arguments[i], prefix)) return true;
    return false;
}

bool has_argument(const std::vector<std::string>& arguments, std::string_view wanted) {
    for (const std::string& argument : arguments)
        if (argument == wanted) return true;
    return false;
}

bool claude_turn(const std::vector<std::string>& arguments) {
    bool prompt_marked = false;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "--append-system-prompt" && arguments[i + 1].find(TURN_COMMAND_MARKER) != std::string::npos)
            prompt_marked = true;
    return has_argument(arguments, "stream-json") && prompt_marked && any_of_first(arguments, 3, "claude");
}

bool codex_turn(const std::vector<std::string>& arguments) {
    constexpr std::string_view INSTRUCTIONS = "developer_instructions=";
    bool instructions_marked = false;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        const std::string& next = arguments[i + 1];
        if (arguments[i] == "-c" && next.starts_with(INSTRUCTIONS) &&
            next.find(TURN_COMMAND_MARKER, INSTRUCTIONS.size()) != std::string::npos)
            instructions_marked = true;
    }
    return has_argument(arguments, "--json") && instructions_marked && any_of_first(arguments, 6, "codex");
}

}  // namespace

bool recognised_turn_command(const std::vector<std::string>& arguments) {
    return claude_turn(arguments) || codex_turn(arguments);
}

bool stop_orphaned_group(std::int64_t process_group) {
    if (process_group <= 1 || process_group > INT32_MAX) return false;
    const auto id = static_cast<std::int32_t>(process_group);
    if (!leads_its_group(id)) return false;
    const auto cmdline = read_proc_file("/proc/" + std::to_string(id) + "/cmdline", CMDLINE_READ_LIMIT);
    if (!cmdline || !recognised_turn_command(split_arguments(*cmdline))) return false;
    // The whole tree, not only the group: Claude Code runs its Bash tool's
    // commands in sessions of their own, which a signal to the group misses.
    const auto identity = process::identify_process(id);
    if (!identity) return false;
    return process::stop_process_trees({*identity}, KILL_GRACE).signalled;
}

}  // namespace talix::runtime_agents::runner
