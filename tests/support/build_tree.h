// Where a test (or benchmark) program finds the files of its checkout and of
// its build tree at run time. The build passes their places relative to the
// top of each tree (e.g. TALIX_OS_BINARY is "src/talix-os"), never as
// absolute paths: an absolute path compiled in would differ in every clone
// and cost a compiler-cache miss on each file that names it.
//
// The build tree is the nearest folder above the running program that holds
// CMakeCache.txt; the checkout is the source folder that cache names.
// Header-only, so programs that do not link the test support can use it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace talix::test {
namespace build_tree_detail {

[[noreturn]] inline void give_up(const std::string& why) {
    std::fprintf(stderr, "build tree: %s\n", why.c_str());
    std::abort();
}

inline const std::filesystem::path& build_root() {
    static const std::filesystem::path root = [] {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) give_up("cannot read /proc/self/exe: " + ec.message());
        for (auto dir = self.parent_path(); !dir.empty(); dir = dir.parent_path()) {
            if (std::filesystem::is_regular_file(dir / "CMakeCache.txt", ec)) return dir;
            if (dir == dir.root_path()) break;
        }
        give_up(self.string() + " does not run from inside a CMake build tree");
    }();
    return root;
}

inline const std::filesystem::path& source_root() {
    static const std::filesystem::path root = [] {
        const auto cache = build_root() / "CMakeCache.txt";
        std::ifstream in(cache);
        constexpr std::string_view KEY = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(KEY)) return std::filesystem::path(line.substr(KEY.size()));
        }
        give_up(cache.string() + " names no source folder");
    }();
    return root;
}

}  // namespace build_tree_detail

// `relative` (a path from the top of the build tree), made absolute.
inline std::string in_build_tree(std::string_view relative) {
    return (build_tree_detail::build_root() / relative).string();
}

// `relative` (a path from the top of the checkout), made absolute.
inline std::string in_source_tree(std::string_view relative) {
    return (build_tree_detail::source_root() / relative).string();
}

}  // namespace talix::test
