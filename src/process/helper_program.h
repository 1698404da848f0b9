// Where a helper program the program starts is found: one a caller set
// (tests run from their own folders), else lib/talix-os/<name> beside the
// running program's folder (bin/ installed, src/ in the build tree). Any
// thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace talix::process {

[[nodiscard]] bool is_executable_file(const std::filesystem::path& path);

// lib/talix-os/<name> beside the running program's folder, when it is an
// executable file there.
[[nodiscard]] std::optional<std::filesystem::path> installed_helper(std::string_view name);

// One helper's place: the one set (an empty path: none), else the installed
// one.
class HelperProgram {
public:
    explicit HelperProgram(std::string_view name) : m_name(name) {}
    void set(std::filesystem::path program);
    [[nodiscard]] std::optional<std::filesystem::path> find() const;

private:
    std::string_view m_name;
    mutable std::mutex m_mutex;  // leaf
    std::optional<std::filesystem::path> m_program;
};

}  // namespace talix::process
