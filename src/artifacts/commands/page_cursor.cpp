#include "artifacts/commands/page_cursor.h"

#include "base/json.h"
#include "crypto/base64.h"
#include "crypto/sha256.h"

namespace talix::artifacts::commands {

namespace {

constexpr std::string_view CURSOR_PREFIX = "ap1.";

// Which account a position belongs to, without writing its reference out.
std::string account_tag(std::string_view owner_account_ref) {
    return crypto::sha256_hex("artifact-page:" + std::string(owner_account_ref)).substr(0, 16);
}

}  // namespace

std::optional<std::string> encode_page_cursor(const ArtifactRecordPlace& place, std::string_view owner_account_ref) {
    json::Value parts = json::Value::array({account_tag(owner_account_ref), place.created_at, place.artifact_id});
    auto text = json::write_compact(parts);
    if (!text) return std::nullopt;
    std::string cursor = std::string(CURSOR_PREFIX) + crypto::base64url_encode(*text);
    if (cursor.size() > PAGE_CURSOR_MAX_LENGTH) return std::nullopt;
    return cursor;
}

Result<ArtifactRecordPlace> decode_page_cursor(std::string_view text, std::string_view owner_account_ref) {
    const auto malformed = [] { return fail(std::string(PAGE_CURSOR_MALFORMED)); };
    if (text.size() > PAGE_CURSOR_MAX_LENGTH || !text.starts_with(CURSOR_PREFIX)) return malformed();
    auto bytes = crypto::base64url_decode(text.substr(CURSOR_PREFIX.size()));
    if (!bytes) return malformed();
    const std::string_view inner(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto parts = json::parse_strict(inner);
    if (!parts || !parts->is_array() || parts->size() != 3) return malformed();
    for (const auto& part : *parts) {
        if (!part.is_string() || part.get_ref<const std::string&>().empty()) return malformed();
    }
    if ((*parts)[0].get_ref<const std::string&>() != account_tag(owner_account_ref)) {
        return fail(std::string(PAGE_CURSOR_FOREIGN));
    }
    return ArtifactRecordPlace{.created_at = (*parts)[1].get<std::string>(),
                               .artifact_id = (*parts)[2].get<std::string>()};
}

}  // namespace talix::artifacts::commands
