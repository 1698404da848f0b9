// Running a helper script of the checkout as another local user (uid and gid
// 65534, through setpriv; needs root). The checkout may sit where that user
// cannot enter (root's home folder, a folder made by mktemp -d: both 0700),
// so the script runs from a copy in a folder of the test's own that the
// other user can read. Header-only; any thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "support/build_tree.h"

namespace talix::test {

inline constexpr unsigned OTHER_UID = 65534;

// Copies the checkout's `relative` file into `folder` and opens the way to it
// for the other user: the folder 0755, the copy 0644. `folder` must already
// be reachable from the root down (as a folder under /tmp is). The copy's path.
[[nodiscard]] inline Result<std::string> copy_for_other_user(std::string_view relative,
                                                             const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail("could not make " + folder.string() + ": " + error.message());
    if (::chmod(folder.c_str(), 0755) != 0) return fail("could not open " + folder.string() + " to the other user");
    const std::filesystem::path copy = folder / std::filesystem::path(relative).filename();
    std::filesystem::copy_file(in_source_tree(relative), copy, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) return fail("could not copy " + std::string(relative) + ": " + error.message());
    if (::chmod(copy.c_str(), 0644) != 0) return fail("could not open " + copy.string() + " to the other user");
    return copy.string();
}

// The command line that runs `script` (a copy made above) with Python as the
// other user, followed by `arguments`.
inline std::vector<std::string> python_as_other_user(const std::string& script, std::vector<std::string> arguments) {
    std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(OTHER_UID),
                                     "--regid=" + std::to_string(OTHER_UID), "--clear-groups", "/usr/bin/python3",
                                     script};
    for (std::string& argument : arguments) argv.push_back(std::move(argument));
    return argv;
}

}  // namespace talix::test
