// Who may read what the program left on disk: the entries below a folder
// that give group or others any access, and the entries another local user
// (uid and gid 65534, in a child process) can open or list. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace talix::e2e {

// Every entry below `root` (the root included, symbolic links left out) that
// group or others may use, as "<path> <octal mode>".
std::vector<std::string> open_to_others(const std::filesystem::path& root);

// Every entry below `root` that a process running as uid and gid 65534 (with
// no supplementary groups) can open for reading, a folder by listing it.
// Needs root, to become that user.
[[nodiscard]] Result<std::vector<std::string>> readable_by_another_user(const std::filesystem::path& root);

}  // namespace talix::e2e
