// Where one of the installation's helper programs is: a program the
// supervisors start (the scope program, the model probe) that lies in
// lib/talix-os beside the running program's folder (bin/ installed, src/ in
// the build tree), or wherever a test put its own. Any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace talix::process {

class HelperProgram {
public:
    explicit HelperProgram(std::string_view file_name) : m_file_name(file_name) {}

    // Uses `program` from now on instead of the one beside the running program.
    void set(std::filesystem::path program);
    // The program given, else lib/talix-os/<file name> beside the running
    // program's folder; none when that is no executable file.
    [[nodiscard]] std::optional<std::filesystem::path> find() const;

private:
    std::string m_file_name;
    mutable std::mutex m_mutex;  // leaf
    std::optional<std::filesystem::path> m_given;
};

}  // namespace talix::process
