#include "ondova/listener/avatar_routes.h"

#include <optional>
#include <vector>

#include "accounts/account_authority.h"
#include "background/companion.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "crypto/base64.h"
#include "ondova/ledger/records.h"
#include "ondova/listener/trusted_device_verifier.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::listener {

namespace authority = accounts::authority;

namespace {

constexpr std::string_view AVATAR_REF_PREFIX = "avatar.";
constexpr std::string_view AVATAR_FETCH_TYPE = "avatarAssetRequest";
constexpr std::string_view AVATAR_CONTENT_TYPE = "image/jpeg";

Result<RouteReply> avatar_route(storage::Connection& db, const HttpRequest& request, std::string_view path,
                                const authority::ActiveAccountAuthority& account) {
    if (!path.starts_with(AVATAR_PATH_PREFIX)) return fail("invalid_avatar_ref: avatar asset path is malformed");
    const std::string ref(path.substr(AVATAR_PATH_PREFIX.size()));
    if (!is_avatar_ref(ref)) return fail("invalid_avatar_ref: reference must be avatar.<12 lowercase hex>");
    const json::Value body = TRY(json_body(request.body));
    const std::string body_ref = TRY(avatar_wire_string(body, "ref", "reference"));
    if (body_ref != ref) return fail("invalid_avatar_ref: body ref does not match the request path");
    const auto request_id = body.is_object() && body.contains("requestId") && body["requestId"].is_string()
                                ? std::optional(body["requestId"].get<std::string>())
                                : std::nullopt;
    if (!request_id || unicode::trim_whitespace(*request_id).empty())
        return fail("invalid_avatar_asset: requestId is required");
    const bool fetch = body.is_object() && body.contains("messageType") && body["messageType"].is_string() &&
                       body["messageType"].get<std::string>() == AVATAR_FETCH_TYPE;

    auto verifier = TRY(ProductionContinuityTrustedDeviceVerifier::from_request(
        db, account, request, path, body, {fetch ? "sync.pull" : "sync.push"}, *request_id));
    TRY(verifier.authenticate_request(verifier.auth_context()));
    TRY(authority::assert_unchanged(db, account));

    if (fetch) {
        auto stored = TRY(db.query_one(
            "SELECT bytes FROM ondova_continuity_avatar_assets WHERE owner_account_ref=?1 AND ref=?2",
            [](const storage::Statement& row) {
                const auto blob = row.column_blob(0);
                return std::string(blob.begin(), blob.end());
            }, account.owner_account_ref, ref));
        if (!stored) return RouteReply{404, {{"ok", false}, {"error", "avatar_asset_unavailable"}}};
        const std::string& bytes = *stored;
        const std::string digest = sha256_hex(bytes);
        if (bytes.size() > MAX_AVATAR_BYTES || digest.substr(0, 12) != ref.substr(AVATAR_REF_PREFIX.size()))
            return fail("invalid_avatar_asset: stored asset failed integrity verification");
        return RouteReply{200,
                          {{"ok", true},
                           {"messageType", "avatarAssetResponse"},
                           {"requestId", *request_id},
                           {"accountRef", account.owner_account_ref},
                           {"reference", ref},
                           {"contentType", AVATAR_CONTENT_TYPE},
                           {"sha256", digest},
                           {"bytesBase64", talix::crypto::base64_encode(std::string_view(bytes))}}};
    }

    const std::string bytes = TRY(avatar_upload_bytes(body, ref));
    auto written = db.execute(
        "INSERT INTO ondova_continuity_avatar_assets ( owner_account_ref, ref, content_type, byte_length, bytes, "
        "updated_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(owner_account_ref, ref) DO UPDATE SET "
        "content_type = excluded.content_type, byte_length = excluded.byte_length, bytes = excluded.bytes, "
        "updated_at = excluded.updated_at",
        account.owner_account_ref, ref, AVATAR_CONTENT_TYPE, static_cast<std::int64_t>(bytes.size()),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        now_rfc3339());
    if (!written) return fail("invalid_avatar_asset: unable to store avatar: " + written.error());
    TRY(authority::assert_unchanged(db, account));
    background::notify_messages_updated_debounced("continuity-avatar-asset");
    return RouteReply{202,
                      {{"ok", true},
                       {"protocolId", ledger::PROTOCOL_ID},
                       {"version", ledger::PROTOCOL_VERSION},
                       {"messageType", "avatarAssetReceipt"},
                       {"ref", ref},
                       {"byteLength", bytes.size()}}};
}

}  // namespace

bool is_avatar_ref(std::string_view ref) {
    if (ref.size() != AVATAR_REF_PREFIX.size() + 12 || !ref.starts_with(AVATAR_REF_PREFIX)) return false;
    for (const char c : ref.substr(AVATAR_REF_PREFIX.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<std::string> avatar_wire_string(const json::Value& body, std::string_view name, std::string_view alias) {
    const auto string_member = [&](std::string_view member) -> std::optional<std::string> {
        if (!body.is_object()) return std::nullopt;
        const auto found = body.find(member);
        if (found == body.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    const auto first = string_member(name);
    const auto second = string_member(alias);
    if (first && second && *first != *second)
        return fail("invalid_avatar_asset: conflicting " + std::string(name) + "/" + std::string(alias));
    if (first) return *first;
    if (second) return *second;
    return fail("invalid_avatar_asset: " + std::string(name) + " is required");
}

Result<std::string> avatar_upload_bytes(const json::Value& body, std::string_view ref) {
    const std::string text = TRY(avatar_wire_string(body, "bytes", "bytesBase64"));
    if (text.size() > MAX_AVATAR_BASE64_CHARS) return fail("invalid_avatar_asset: encoded avatar exceeds the 2 MB cap");
    auto decoded = talix::crypto::base64_decode(unicode::trim_whitespace(text));
    if (!decoded) return fail("invalid_avatar_asset: bytes are not valid base64");
    if (decoded->size() > MAX_AVATAR_BYTES) return fail("invalid_avatar_asset: avatar exceeds the 2 MB cap");
    std::string bytes(decoded->begin(), decoded->end());
    if (bytes.size() < 3 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
        static_cast<unsigned char>(bytes[1]) != 0xD8 || static_cast<unsigned char>(bytes[2]) != 0xFF)
        return fail("invalid_avatar_asset: avatar bytes are not JPEG");
    if (!ref.starts_with(AVATAR_REF_PREFIX) || sha256_hex(bytes).substr(0, 12) != ref.substr(AVATAR_REF_PREFIX.size()))
        return fail("invalid_avatar_ref: avatar bytes do not match the content address");
    return bytes;
}

Result<RouteReply> route_ondova_continuity_avatar_asset_request(const HttpRequest& request, std::string_view path) {
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    const auto lock = TRY(authority::transition());
    const auto account = TRY(authority::active(db));
    TRY(authority::assert_unchanged(db, account));
    auto reply = avatar_route(db, request, path, account);
    // Every reply, the 404 one included, is for the account still signed in.
    if (reply) TRY(authority::assert_unchanged(db, account));
    return reply;
}

}  // namespace talix::ondova::listener
