#include "host_process/host_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace talix::host_process {

namespace {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// A path's components: "/" for the root, then the names between separators.
// Empty names and "." are skipped, except a leading "." of a relative path,
// which is a component of its own ("./a" and "a" differ).
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    bool rooted = !path.empty() && path.front() == '/';
    if (rooted) parts.emplace_back("/");
    std::size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view name = path.substr(start, end - start);
        if (name == "." && first && !rooted) {
            parts.push_back(name);
        } else if (!name.empty() && name != ".") {
            parts.push_back(name);
        }
        first = false;
        start = end + 1;
    }
    return parts;
}

// Appends `tail` to `base` with one separator; an absolute tail replaces
// the base and an empty base yields the tail alone.
std::string join(std::string_view base, std::string_view tail) {
    if (!tail.empty() && tail.front() == '/') return std::string(tail);
    if (base.empty()) return std::string(tail);
    std::string joined(base);
    if (joined.back() != '/') joined.push_back('/');
    joined.append(tail);
    return joined;
}

std::vector<std::string_view> split_list(std::string_view list) {
    std::vector<std::string_view> entries;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = list.find(':', start);
        if (end == std::string_view::npos) {
            entries.push_back(list.substr(start));
            return entries;
        }
        entries.push_back(list.substr(start, end - start));
        start = end + 1;
    }
}

bool is_single_path_variable(std::string_view name) {
    for (const auto& variable : PACKAGE_SENSITIVE_VARIABLES) {
        if (variable.name == name) return !variable.path_list;
    }
    return false;
}

bool is_package_sensitive(std::string_view name) {
    for (const auto& variable : PACKAGE_SENSITIVE_VARIABLES) {
        if (variable.name == name) return true;
    }
    return false;
}

std::optional<std::string> current_folder() {
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(std::strlen(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

// The real location of `path` with every symbolic link resolved.
std::optional<std::string> canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// The three single-path variables that point at the package's interpreter
// home and module caches; with only APPIMAGE set these are dropped whole.
constexpr std::string_view APPIMAGE_ONLY_REMOVED[] = {"PYTHONHOME", "GDK_PIXBUF_MODULE_FILE",
                                                      "GSETTINGS_SCHEMA_DIR"};

}  // namespace

bool lies_inside(std::string_view path, std::string_view folder) {
    std::vector<std::string_view> path_parts = components(path);
    std::vector<std::string_view> folder_parts = components(folder);
    if (folder_parts.size() > path_parts.size()) return false;
    for (std::size_t i = 0; i < folder_parts.size(); ++i) {
        if (folder_parts[i] != path_parts[i]) return false;
    }
    return true;
}

std::optional<std::string> cleaned_value(std::string_view name, std::string_view value,
                                         std::string_view package_folder) {
    if (is_single_path_variable(name)) {
        if (lies_inside(value, package_folder)) return std::nullopt;
        return std::string(value);
    }
    std::string joined;
    bool any = false;
    for (std::string_view entry : split_list(value)) {
        if (lies_inside(entry, package_folder)) continue;
        if (any) joined.push_back(':');
        joined.append(entry);
        any = true;
    }
    if (!any || joined.empty()) return std::nullopt;
    return joined;
}

std::optional<std::string> resolve_host_program(std::string_view program, std::string_view package_folder,
                                                std::optional<std::string_view> search_path) {
    if (program.find('/') != std::string_view::npos) return std::nullopt;

    std::string directories(DEFAULT_SEARCH_PATH);
    if (search_path) {
        if (auto cleaned = cleaned_value("PATH", *search_path, package_folder)) directories = std::move(*cleaned);
    }

    for (std::string_view entry : split_list(directories)) {
        std::string candidate = join(entry, program);
        struct stat info {};
        if (::stat(candidate.c_str(), &info) != 0) continue;
        if (!S_ISREG(info.st_mode) || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) continue;
        std::optional<std::string> real = canonical(candidate);
        if (!real || lies_inside(*real, package_folder)) continue;
        if (!candidate.empty() && candidate.front() == '/') return candidate;
        std::optional<std::string> here = current_folder();
        if (!here) continue;
        return join(*here, candidate);
    }
    return join(join(package_folder, NOT_FOUND_FOLDER), program);
}

bool is_bundled_program(std::string_view program) {
    std::optional<std::string> package_folder = env_var("APPDIR");
    return package_folder && lies_inside(program, *package_folder);
}

std::optional<std::string> host_environment_value(std::string_view name, std::string_view value) {
    std::optional<std::string> package_folder = env_var("APPDIR");
    if (package_folder) {
        if (is_package_sensitive(name)) return cleaned_value(name, value, *package_folder);
        return std::string(value);
    }
    if (std::getenv("APPIMAGE") != nullptr) {
        for (std::string_view removed : APPIMAGE_ONLY_REMOVED) {
            if (removed == name) return std::nullopt;
        }
    }
    return std::string(value);
}

process::Command host_command(std::string_view program) {
    std::optional<std::string> path = env_var("PATH");
    return host_command_with_path(program, path ? std::optional<std::string_view>(*path) : std::nullopt);
}

process::Command host_command_with_path(std::string_view program, std::optional<std::string_view> search_path) {
    std::optional<std::string> package_folder = env_var("APPDIR");
    const bool packaged = package_folder || std::getenv("APPIMAGE") != nullptr;
    const bool inside = package_folder && lies_inside(program, *package_folder);

    std::string chosen(program);
    if (package_folder && !inside) {
        if (auto resolved = resolve_host_program(program, *package_folder, search_path)) chosen = std::move(*resolved);
    }
    process::Command command(std::move(chosen));

    if (!packaged) return command;
    if (!package_folder) {
        // Only APPIMAGE: no folder to compare with, so the path lists stay as
        // they are and only the single-path variables go.
        for (std::string_view removed : APPIMAGE_ONLY_REMOVED) command.env_remove(std::string(removed));
        return command;
    }
    if (inside) return command;

    for (const auto& variable : PACKAGE_SENSITIVE_VARIABLES) {
        std::string name(variable.name);
        std::optional<std::string> current = env_var(name.c_str());
        if (!current) continue;
        std::optional<std::string> cleaned = cleaned_value(variable.name, *current, *package_folder);
        if (!cleaned) {
            command.env_remove(std::move(name));
        } else if (*cleaned != *current) {
            command.env(std::move(name), std::move(*cleaned));
        }
    }
    return command;
}

}  // namespace talix::host_process
