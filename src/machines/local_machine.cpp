#include "machines/local_machine.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/files.h"
#include "base/unicode.h"
#include "host_process/host_process.h"
#include "process/capture.h"
#include "process/command.h"
#include "process/lossy_utf8.h"

namespace talix::machines::local_machine {

namespace {

// Reads at most `limit` bytes; a longer file, like a missing one, is absent.
// Reads in a loop rather than by the reported size, which the kernel's
// tables give as 0.
std::optional<std::string> bounded_file(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
        if (bytes.size() > limit) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return bytes;
}

// A missing or unreadable file counts as empty: the next source is asked.
std::string file_text(const std::string& path) {
    auto bytes = bounded_file(path, PROBE_FILE_LIMIT);
    return bytes ? process::lossy_utf8(*bytes) : std::string();
}

bool is_probe_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

constexpr std::array<std::string_view, 5> SYSTEMCTL_READ_VERBS = {"cat", "show", "status", "is-active",
                                                                   "list-units"};

}  // namespace

std::string probe_tool_name(std::string_view program) {
    std::string_view name = program;
    if (unicode::is_valid_utf8(program)) {
        const std::size_t slash = program.rfind('/');
        if (slash != std::string_view::npos && slash + 1 < program.size()) name = program.substr(slash + 1);
    }
    while (name.ends_with(".exe")) name.remove_suffix(4);
    return unicode::ascii_lower(name);
}

bool probe_run_allowed(std::string_view program, const std::vector<std::string>& args) {
    const std::string tool = probe_tool_name(program);
    if (tool == "ss" || tool == "netstat") return true;
    if (tool == "systemctl") {
        for (const std::string& arg : args) {
            if (arg.empty()) return false;
            if (arg.starts_with('-')) continue;
            return std::find(SYSTEMCTL_READ_VERBS.begin(), SYSTEMCTL_READ_VERBS.end(), arg) !=
                   SYSTEMCTL_READ_VERBS.end();
        }
        return false;
    }
    return std::all_of(args.begin(), args.end(),
                       [](const std::string& arg) { return !arg.empty() && arg.starts_with('-'); });
}

std::string flag_value(std::string_view token) {
    auto trimmed = [](char c) { return c == '"' || c == '\'' || c == ';'; };
    while (!token.empty() && trimmed(token.front())) token.remove_prefix(1);
    while (!token.empty() && trimmed(token.back())) token.remove_suffix(1);
    return std::string(token);
}

std::optional<std::string> SystemProbe::env(const std::string& name) const {
    if (m_sources.environment) return m_sources.environment(name);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> SystemProbe::hostname() const {
    std::string from_file = file_text(m_sources.hostname_file);
    if (auto name = unicode::trim_whitespace(from_file); !name.empty()) return std::string(name);
    for (const char* variable : {"HOSTNAME", "COMPUTERNAME"}) {
        std::optional<std::string> value = env(variable);
        if (!value) continue;
        std::string text = process::lossy_utf8(*value);
        if (auto name = unicode::trim_whitespace(text); !name.empty()) return std::string(name);
    }
    return std::nullopt;
}

std::string SystemProbe::os_label() const {
    constexpr std::string_view KEY = "PRETTY_NAME=";
    const std::string text = file_text(m_sources.os_release_file);
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with(KEY)) continue;
        std::string_view value = unicode::trim_whitespace(line.substr(KEY.size()));
        while (value.starts_with('"')) value.remove_prefix(1);
        while (value.ends_with('"')) value.remove_suffix(1);
        if (!value.empty()) return std::string(value);
    }
    return "Linux";
}

std::optional<std::string> SystemProbe::home_dir() const {
    if (std::optional<std::string> home = env("HOME"); home && !home->empty()) return process::lossy_utf8(*home);
    // A test's own environment stands for the whole environment: it has no
    // account entry to fall back to.
    if (m_sources.environment) return std::nullopt;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::array<char, 16 * 1024> buffer{};
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return process::lossy_utf8(found->pw_dir);
}

std::optional<std::string> SystemProbe::find_binary(const std::vector<std::string>& names) const {
    if (names.empty()) return std::nullopt;
    std::vector<std::string> folders;
    if (std::optional<std::string> home = home_dir()) {
        folders.push_back((std::filesystem::path(*home) / ".local/bin").string());
        folders.push_back((std::filesystem::path(*home) / "bin").string());
    }
    if (std::optional<std::string> path = env("PATH")) {
        std::string_view rest = *path;
        for (;;) {
            const std::size_t colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            if (entry.starts_with('/')) folders.emplace_back(entry);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const std::string& fixed : m_sources.fixed_binary_dirs) folders.push_back(fixed);
    for (const std::string& folder : folders) {
        for (const std::string& name : names) {
            if (name.empty()) continue;
            const std::filesystem::path candidate = std::filesystem::path(folder) / name;
            if (is_probe_file(candidate)) return process::lossy_utf8(candidate.string());
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> SystemProbe::read_dir_names(const std::string& path) const {
    std::error_code error;
    std::filesystem::directory_iterator it(path, error);
    if (error) return std::nullopt;
    std::vector<std::string> names;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        std::error_code entry_error;
        // The entry's own type: a link to a folder is a link.
        if (!it->is_directory(entry_error) || it->is_symlink(entry_error)) continue;
        names.push_back(process::lossy_utf8(it->path().filename().string()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> SystemProbe::read_file(const std::string& path) const {
    std::optional<std::string> bytes = bounded_file(path, PROBE_FILE_LIMIT);
    if (!bytes || !unicode::is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

std::optional<std::string> SystemProbe::run(const std::string& program, const std::vector<std::string>& args) const {
    if (!probe_run_allowed(program, args)) return std::nullopt;
    const std::optional<std::string> path = env("PATH");
    process::Command command = host_process::host_command_with_path(
        program, path ? std::optional<std::string_view>(*path) : std::nullopt);
    command.args(args);
    command.set_stdin(process::Stdio::null());
    process::CaptureLimits limits;
    limits.stdout_cap = PROBE_OUTPUT_LIMIT;
    limits.stderr_cap = 64 * 1024;
    limits.deadline = std::chrono::steady_clock::now() + m_sources.run_deadline;
    limits.grace = std::chrono::milliseconds(500);
    auto captured = process::run_captured(command, limits);
    if (!captured || captured->timed_out || captured->stdout_truncated || !captured->status.success())
        return std::nullopt;
    return process::lossy_utf8(captured->stdout_bytes);
}

}  // namespace talix::machines::local_machine
