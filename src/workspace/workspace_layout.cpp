#include "workspace/workspace_layout.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "base/unicode.h"

namespace talix::workspace {

Result<void> create_workspace_folders(const std::filesystem::path& root) {
    for (std::string_view folder : WORKSPACE_FOLDERS) {
        std::error_code error;
        std::filesystem::create_directories(root / folder, error);
        if (error) return fail(error.message());
    }
    return {};
}

std::string normalize_memory_path(std::string_view path) {
    std::string text(unicode::trim_whitespace(path));
    while (!text.empty() && text.back() == '/') text.pop_back();
    while (!text.empty() && text.back() == '\\') text.pop_back();
    std::ranges::replace(text, '\\', '/');
    return text;
}

bool path_is_under_root(std::string_view path, std::string_view root) {
    const std::string normalized_path = normalize_memory_path(path);
    const std::string normalized_root = normalize_memory_path(root);
    if (normalized_path == normalized_root) return true;
    return normalized_path.starts_with(normalized_root + "/");
}

Result<std::filesystem::path> validate_workspace_path_under(const std::filesystem::path& root,
                                                            std::string_view folder) {
    const std::string_view trimmed = unicode::trim_whitespace(folder);
    if (trimmed.empty()) return fail("Folder path is blank.");
    const std::filesystem::path path{std::string(trimmed)};
    if (!path.is_absolute()) return fail("Folder shell actions require an absolute TALIX OS path.");

    std::error_code error;
    const std::filesystem::path canonical_root = std::filesystem::canonical(root, error);
    if (error) return fail("Unable to resolve TALIX workspace root: " + error.message());
    const std::filesystem::path canonical_path = std::filesystem::canonical(path, error);
    if (error) return fail("Unable to resolve folder path: " + error.message());

    // Component by component, so "/w/root-other" is not under "/w/root".
    auto root_it = canonical_root.begin();
    auto path_it = canonical_path.begin();
    for (; root_it != canonical_root.end(); ++root_it, ++path_it) {
        if (path_it == canonical_path.end() || *path_it != *root_it)
            return fail("Folder shell actions are limited to the TALIX OS workspace.");
    }
    return canonical_path;
}

}  // namespace talix::workspace
