#include "shell/window_zoom.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

#include "base/files.h"
#include "base/json.h"

namespace talix::shell {

// The file is a few bytes; anything larger is not ours.
constexpr std::size_t SETTINGS_LIMIT = 4096;

namespace {
std::filesystem::path& settings_file() {
    static std::filesystem::path file;
    return file;
}
}  // namespace

void set_zoom_settings_file(std::filesystem::path file) { settings_file() = std::move(file); }
const std::filesystem::path& zoom_settings_file() { return settings_file(); }

std::filesystem::path zoom_settings_path() {
    const char* program = g_get_prgname();
    const char* base = g_get_user_data_dir();
    if (program == nullptr || *program == '\0' || base == nullptr || *base == '\0') return {};
    return std::filesystem::path(base) / program / ZOOM_SETTINGS_FILE;
}

double bounded_zoom(double level) {
    if (!std::isfinite(level)) return 1.0;
    return std::clamp(level, MIN_ZOOM, MAX_ZOOM);
}

double read_saved_zoom(const std::filesystem::path& file) {
    if (file.empty()) return 1.0;
    auto text = files::read_file_trusted(file, SETTINGS_LIMIT);
    if (!text) return 1.0;
    auto value = json::parse_strict(*text);
    if (!value || !value->is_object()) return 1.0;
    const auto found = value->find("zoom");
    if (found == value->end() || !found->is_number()) return 1.0;
    const double level = found->get<double>();
    if (!std::isfinite(level) || level < MIN_ZOOM || level > MAX_ZOOM) return 1.0;
    return level;
}

Result<void> save_zoom(const std::filesystem::path& file, double level) {
    if (file.empty()) return {};
    TRY(files::ensure_private_dir(file.parent_path()));
    json::Ordered out = json::Ordered::object();
    out["zoom"] = bounded_zoom(level);
    return files::atomic_write(file, TRY(json::write_compact(out)) + "\n", 0600);
}

}  // namespace talix::shell
