// The probe through which local discovery observes this computer: its host
// name, an operating-system label, the home folder, executables, folder
// listings, files and the output of a few read-only programs. `LocalProbe` is
// the interface discovery is written against; `SystemProbe` reads the live
// system afresh at every call. A SystemProbe is immutable and may be used
// from any thread; `run` blocks its thread until the child has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talix::machines::local_machine {

// Seven observations; an absent result means the observation failed or found
// nothing, and callers treat it as not found.
class LocalProbe {
public:
    virtual ~LocalProbe() = default;
    [[nodiscard]] virtual std::optional<std::string> hostname() const = 0;
    [[nodiscard]] virtual std::string os_label() const = 0;
    [[nodiscard]] virtual std::optional<std::string> home_dir() const = 0;
    [[nodiscard]] virtual std::optional<std::string> find_binary(const std::vector<std::string>& names) const = 0;
    [[nodiscard]] virtual std::optional<std::vector<std::string>> read_dir_names(const std::string& path) const = 0;
    [[nodiscard]] virtual std::optional<std::string> read_file(const std::string& path) const = 0;
    [[nodiscard]] virtual std::optional<std::string> run(const std::string& program,
                                                         const std::vector<std::string>& args) const = 0;
};

// A program run past this is stopped with its group and counts as absent.
inline constexpr std::chrono::milliseconds PROBE_RUN_DEADLINE{std::chrono::seconds(5)};
// A standard output larger than this counts as absent.
inline constexpr std::size_t PROBE_OUTPUT_LIMIT = 1024 * 1024;
// A file larger than this counts as absent.
inline constexpr std::size_t PROBE_FILE_LIMIT = 16 * 1024 * 1024;

// The tool name of a program: its last path component, every trailing ".exe"
// removed, lower-cased in ASCII.
[[nodiscard]] std::string probe_tool_name(std::string_view program);

// The read-only allow-list: "ss" and "netstat" with anything; "systemctl"
// only with one of its read verbs as first non-option argument and no empty
// argument; any other tool only with options (each non-empty, starting "-").
[[nodiscard]] bool probe_run_allowed(std::string_view program, const std::vector<std::string>& args);

// A flag value from a start command with every leading and trailing double
// quote, single quote and semicolon removed.
[[nodiscard]] std::string flag_value(std::string_view token);

class SystemProbe final : public LocalProbe {
public:
    // Where the probe looks. An empty `environment` reads the process
    // environment (HOME and PATH included).
    struct Sources {
        std::string hostname_file = "/etc/hostname";
        std::string os_release_file = "/etc/os-release";
        std::function<std::optional<std::string>(const std::string& name)> environment;
        // The fixed folders searched after PATH.
        std::vector<std::string> fixed_binary_dirs = {"/usr/local/bin", "/usr/bin", "/bin", "/opt/homebrew/bin"};
        std::chrono::milliseconds run_deadline = PROBE_RUN_DEADLINE;
    };

    // The real files and the process environment.
    SystemProbe() = default;
    explicit SystemProbe(Sources sources) : m_sources(std::move(sources)) {}

    // The first non-empty of: the host name file, HOSTNAME, COMPUTERNAME,
    // each trimmed of white space; absent when all are empty or missing.
    [[nodiscard]] std::optional<std::string> hostname() const override;

    // The value of the first PRETTY_NAME= line of the os-release file that is
    // not empty once trimmed and stripped of surrounding double quotes;
    // "Linux" when there is none.
    [[nodiscard]] std::string os_label() const override;

    // HOME when set and not empty, else the password database's entry.
    [[nodiscard]] std::optional<std::string> home_dir() const override;

    // ~/.local/bin, ~/bin, the PATH entries, then the fixed folders; the first
    // folder holding any of the names as a regular file wins. Empty and
    // relative PATH entries are skipped: they name the working folder, and a
    // program found there would be run.
    [[nodiscard]] std::optional<std::string> find_binary(const std::vector<std::string>& names) const override;

    // The names of the real sub-folders (no links), sorted by bytes.
    [[nodiscard]] std::optional<std::vector<std::string>> read_dir_names(const std::string& path) const override;

    // The whole file when it is valid UTF-8 and at most PROBE_FILE_LIMIT.
    [[nodiscard]] std::optional<std::string> read_file(const std::string& path) const override;

    // The standard output of an allowed program that exits with status 0
    // within the run deadline; a refused call starts nothing.
    [[nodiscard]] std::optional<std::string> run(const std::string& program,
                                                 const std::vector<std::string>& args) const override;

private:
    [[nodiscard]] std::optional<std::string> env(const std::string& name) const;

    Sources m_sources;
};

}  // namespace talix::machines::local_machine
