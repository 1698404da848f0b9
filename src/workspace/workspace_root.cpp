#include "workspace/workspace_root.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "user_profiles/active_workspace.h"
#include "workspace/root_override.h"

namespace talix::workspace {
namespace {

std::optional<std::filesystem::path> xdg_data_home() {
    if (const char* value = std::getenv("XDG_DATA_HOME"); value != nullptr) {
        std::filesystem::path path(value);
        if (path.is_absolute()) return path;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> install_root() {
    auto data = xdg_data_home();
    if (!data) return fail("Unable to resolve application data directory");
    return *data / "com.corvantis.zirivuv" / "TALIX_OS";
}

std::optional<std::filesystem::path> workspace_root_override() {
    const char* value = std::getenv(WORKSPACE_ROOT_VARIABLE);
    if (value == nullptr) return std::nullopt;
    const std::string_view raw(value);
    if (!unicode::is_valid_utf8(raw)) return std::nullopt;
    const std::string_view trimmed = unicode::trim_whitespace(raw);
    if (trimmed.empty()) return std::nullopt;
    return std::filesystem::path(std::string(trimmed));
}

Result<std::filesystem::path> workspace_root() {
    if (auto chosen = workspace_root_override()) return std::move(*chosen);
    const auto install = TRY(install_root());
    return user_profiles::active_workspace_root(install);
}

Result<std::filesystem::path> workspace_root_read_only() {
    if (auto named = workspace_root_override()) return *named;
    const auto install = TRY(install_root());
    return user_profiles::active_workspace_root_read_only(install);
}

}  // namespace talix::workspace
