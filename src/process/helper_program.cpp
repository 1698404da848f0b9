#include "process/helper_program.h"

#include <unistd.h>

namespace talix::process {
namespace {

bool is_executable_program(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

void HelperProgram::set(std::filesystem::path program) {
    std::lock_guard lock(m_mutex);
    m_given = std::move(program);
}

std::optional<std::filesystem::path> HelperProgram::find() const {
    {
        std::lock_guard lock(m_mutex);
        if (m_given) {
            if (is_executable_program(*m_given)) return m_given;
            return std::nullopt;
        }
    }
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return std::nullopt;
    const auto beside = (self.parent_path() / ".." / "lib" / "talix-os" / m_file_name).lexically_normal();
    if (!is_executable_program(beside)) return std::nullopt;
    return beside;
}

}  // namespace talix::process
