// SystemProbe: what this computer says about itself, its host name and a
// readable operating-system label, read fresh from the system files and the
// environment at every call. The sources are replaceable so tests can use
// their own files; a probe is immutable and may be used from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace talix::machines::local_machine {

class SystemProbe {
public:
    // Where the probe looks. An empty `environment` reads the process
    // environment.
    struct Sources {
        std::string hostname_file = "/etc/hostname";
        std::string os_release_file = "/etc/os-release";
        std::function<std::optional<std::string>(const std::string& name)> environment;
    };

    // The real files and the process environment.
    SystemProbe() = default;
    explicit SystemProbe(Sources sources) : m_sources(std::move(sources)) {}

    // The first non-empty of: the host name file, HOSTNAME, COMPUTERNAME,
    // each trimmed of white space; absent when all are empty or missing.
    [[nodiscard]] std::optional<std::string> hostname() const;

    // The value of the first PRETTY_NAME= line of the os-release file that is
    // not empty once trimmed and stripped of surrounding double quotes;
    // "Linux" when there is none.
    [[nodiscard]] std::string os_label() const;

private:
    [[nodiscard]] std::optional<std::string> env(const std::string& name) const;

    Sources m_sources;
};

}  // namespace talix::machines::local_machine
