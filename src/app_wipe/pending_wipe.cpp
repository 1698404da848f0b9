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

Result<std::string> marker_text_member(const json::Value& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fail(std::string("wipe marker has no text \"") + key + "\"");
    return it->get<std::string>();
}

}  // namespace

fs::path marker_path(const fs::path& workspace_root) {
    return workspace_root.parent_path() / "talix-wipe-pending.json";
}

Result<std::string> encode_marker(const WipeMarker& marker) {
    json::Ordered out = json::Ordered::object();
    out["schemaVersion"] = marker.schema_version;
    out["requestedAt"] = marker.requested_at;
    out["workspaceRoot"] = marker.workspace_root;
    out["backupPath"] = marker.backup_path;
    return json::write_pretty(out);
}

Result<WipeMarker> parse_marker(std::string_view text) {
    if (text.size() > MARKER_MAX_BYTES) return fail(std::string("wipe marker is too large"));
    if (!unicode::is_valid_utf8(text)) return fail(std::string("wipe marker is not valid UTF-8"));
    auto value = json::parse_strict(text);
    if (!value) return fail("wipe marker is not JSON: " + value.error());
    if (!value->is_object()) return fail(std::string("wipe marker is not a JSON object"));
    const auto version = value->find("schemaVersion");
    if (version == value->end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
        return fail(std::string("wipe marker has an unknown schemaVersion"));
    WipeMarker out;
    out.requested_at = TRY(marker_text_member(*value, "requestedAt"));
    out.workspace_root = TRY(marker_text_member(*value, "workspaceRoot"));
    out.backup_path = TRY(marker_text_member(*value, "backupPath"));
    return out;
}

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
    auto root = workspace::workspace_root();
    if (!root) return std::nullopt;
    return apply_pending_wipe_at(*root, [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); });
}

}  // namespace talix::app_wipe
