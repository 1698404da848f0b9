#include "app_wipe/marker/marker.h"

#include "base/json.h"
#include "base/unicode.h"

namespace talix::app_wipe {
namespace {

namespace fs = std::filesystem;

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

}  // namespace talix::app_wipe
