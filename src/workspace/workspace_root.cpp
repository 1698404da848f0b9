#include "workspace/workspace_root.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "user_profiles/active_workspace.h"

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

namespace {

std::optional<std::filesystem::path> root_from_variable() {
    if (const char* value = std::getenv(WORKSPACE_ROOT_VARIABLE); value != nullptr) {
        const std::string_view raw(value);
        if (unicode::is_valid_utf8(raw)) {
            const std::string_view trimmed = unicode::trim_whitespace(raw);
            if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
        }
    }
    return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> workspace_root() {
    if (auto named = root_from_variable()) return *named;
    const auto install = TRY(install_root());
    return user_profiles::active_workspace_root(install);
}

Result<std::filesystem::path> workspace_root_read_only() {
    if (auto named = root_from_variable()) return *named;
    const auto install = TRY(install_root());
    return user_profiles::active_workspace_root_read_only(install);
}

}  // namespace talix::workspace
