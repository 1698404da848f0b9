#include "shell/render_path.h"

#include <string_view>
#include <system_error>

namespace talix::shell {
namespace {

// Mesa reads the variable as a boolean: these spell "no".
bool asks_for_software(const char* value) {
    if (value == nullptr) return false;
    const std::string_view text(value);
    return !(text.empty() || text == "0" || text == "false" || text == "no" || text == "n" || text == "f");
}

bool has_render_node(const std::filesystem::path& dev) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dev / "dri", error))
        if (entry.path().filename().string().starts_with("renderD")) return true;
    return false;
}

}  // namespace

bool gl_is_software_only(const std::filesystem::path& dev, const char* always_software) {
    if (asks_for_software(always_software)) return true;
    std::error_code error;
    if (std::filesystem::exists(dev / "nvidiactl", error)) return false;
    return !has_render_node(dev);
}

}  // namespace talix::shell
