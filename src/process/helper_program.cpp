#include "process/helper_program.h"

#include <unistd.h>

#include <string>

namespace talix::process {

bool is_executable_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> installed_helper(std::string_view name) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return std::nullopt;
    const auto beside = (self.parent_path() / ".." / "lib" / "talix-os" / std::string(name)).lexically_normal();
    if (!is_executable_file(beside)) return std::nullopt;
    return beside;
}

void HelperProgram::set(std::filesystem::path program) {
    std::lock_guard lock(m_mutex);
    m_program = std::move(program);
}

std::optional<std::filesystem::path> HelperProgram::find() const {
    {
        std::lock_guard lock(m_mutex);
        if (m_program) {
            if (is_executable_file(*m_program)) return m_program;
            return std::nullopt;
        }
    }
    return installed_helper(m_name);
}

}  // namespace talix::process
