#include "app_wipe/pending_wipe.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "workspace/workspace_root.h"

namespace talix::app_wipe {
namespace {

namespace fs = std::filesystem;

std::string normal_text(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::optional<std::string> apply_pending_wipe_at(const fs::path& root,
                                                 const std::function<void(std::chrono::milliseconds)>& pause) {
    const fs::path marker = marker_path(root);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(marker, ec))) return std::nullopt;

    // The marker lies beside every profile's folder, and the root can change
    // between the request and this start (a profile switch, the workspace
    // variable): only the workspace the request was made for is removed.
    auto text = files::read_file_trusted(marker, MARKER_MAX_BYTES);
    Result<WipeMarker> parsed = text ? parse_marker(*text) : Result<WipeMarker>(fail(text.error()));
    if (!parsed)
        return "Wipe everything kept the workspace at " + root.string() + ": the wipe request could not be read (" +
               parsed.error() + ").";
    if (normal_text(parsed->workspace_root) != normal_text(root))
        return "Wipe everything kept the workspace at " + root.string() + ": the pending wipe was requested for " +
               parsed->workspace_root + ".";

    if (fs::is_directory(fs::symlink_status(root, ec))) {
        std::string last_error;
        bool removed = false;
        for (int attempt = 1; attempt <= REMOVAL_ATTEMPTS && !removed; ++attempt) {
            std::error_code removal;
            fs::remove_all(root, removal);
            if (!removal) {
                removed = true;
                break;
            }
            last_error = removal.message();
            pause(REMOVAL_PAUSE_STEP * attempt);
        }
        if (!removed)
            return "Wipe everything could not remove the previous workspace at " + root.string() + ": " + last_error +
                   ". It will be retried on the next launch.";
    }
    fs::remove(marker, ec);
    return std::string(WIPE_COMPLETED);
}

std::optional<std::string> apply_pending_wipe_if_requested() {
    // Start-up has not checked the keyring yet: a first start must not
    // create the profile registry here.
    auto root = workspace::workspace_root_read_only();
    if (!root) return std::nullopt;
    return apply_pending_wipe_at(*root, [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); });
}

}  // namespace talix::app_wipe
