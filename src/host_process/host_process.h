// The clean child-process launcher: every child of the core is built here.
// On an ordinary installation a command is just the named program with the
// inherited environment. Run from an AppImage package (APPIMAGE or APPDIR
// set), host programs are looked up outside the package folder (APPDIR) and
// get an environment without the package's interpreter, library and data
// search entries; programs shipped inside the package keep the package
// environment. Nothing is cached: the process environment is read at every
// call. Every function may run on any thread; none starts a process except
// appimage_self_test, and none fails.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "process/command.h"

namespace talix::host_process {

// Folder name, inside the package folder, of the path given for a host
// program that cannot be found outside the package: it does not exist, so
// starting the command fails with "No such file or directory" instead of
// running the package's copy.
inline constexpr std::string_view NOT_FOUND_FOLDER = "__talix_host_command_not_found__";
// Search path used when no usable one is given.
inline constexpr std::string_view DEFAULT_SEARCH_PATH = "/usr/bin:/bin";

struct PackageVariable {
    std::string_view name;
    bool path_list;  // ":"-separated list of paths; otherwise a single path
};

// The variables a package may point into its folder, in the order visited.
inline constexpr std::array<PackageVariable, 10> PACKAGE_SENSITIVE_VARIABLES{{
    {"PYTHONHOME", false},
    {"PYTHONPATH", true},
    {"PERLLIB", true},
    {"LD_LIBRARY_PATH", true},
    {"PATH", true},
    {"QT_PLUGIN_PATH", true},
    {"GIO_EXTRA_MODULES", true},
    {"GDK_PIXBUF_MODULE_FILE", false},
    {"GSETTINGS_SCHEMA_DIR", false},
    {"XDG_DATA_DIRS", true},
}};

// A not yet started command for `program`, searched on the process's PATH.
// The caller adds arguments, working folder, environment and streams.
[[nodiscard]] process::Command host_command(std::string_view program);

// As host_command, with `search_path` (PATH syntax) steering the lookup of a
// program named without "/" in a packaged run. The child's PATH is always the
// process's PATH, cleaned.
[[nodiscard]] process::Command host_command_with_path(std::string_view program,
                                                      std::optional<std::string_view> search_path);

// The value a host child should receive for the variable, or absent when the
// variable is to be left out. For callers that clear a child's environment
// and pass variables one by one.
[[nodiscard]] std::optional<std::string> host_environment_value(std::string_view name, std::string_view value);

// True when APPDIR is set and `program` lies inside it.
[[nodiscard]] bool is_bundled_program(std::string_view program);

// Finds a program named without "/" outside the package folder: the first
// executable regular file on the search path (cleaned of package entries;
// DEFAULT_SEARCH_PATH when nothing usable is left) whose real location is not
// inside the package. Absent for a program with "/" (use it unchanged); the
// NOT_FOUND_FOLDER path when nothing qualifies.
[[nodiscard]] std::optional<std::string> resolve_host_program(std::string_view program,
                                                              std::string_view package_folder,
                                                              std::optional<std::string_view> search_path);

// A package-sensitive variable's value without the package's entries, or
// absent when the variable should be removed. Single-path variables are kept
// or dropped whole; any other name is treated as a ":"-separated list.
[[nodiscard]] std::optional<std::string> cleaned_value(std::string_view name, std::string_view value,
                                                       std::string_view package_folder);

// True when the folder's path components are a leading run of the path's.
// Whole components: "/opt/pkg" holds "/opt/pkg/usr" but not "/opt/pkgs";
// repeated or trailing "/" and inner "." components do not count; ".." is not
// resolved; a relative path never lies inside an absolute folder.
[[nodiscard]] bool lies_inside(std::string_view path, std::string_view folder);

// Checks, from inside a package, that the host python3 starts with a clean
// environment and that the packaged command-line tool answers "help" under
// the host sh. Writes its verdict (stdout on success, stderr on failure) and
// returns the process exit code, 0 or 1.
int appimage_self_test();

}  // namespace talix::host_process
