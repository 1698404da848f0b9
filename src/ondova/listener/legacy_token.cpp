#include "ondova/listener/legacy_token.h"

#include <vector>

#include "base/unicode.h"
#include "common/ids.h"
#include "ondova/listener/http_reply.h"
#include "storage/sqlite.h"

namespace talix::ondova::listener {

namespace {

struct LegacyDeviceRow {
    std::string id;
    std::string status;
    std::string metadata_json;
};

}  // namespace

std::optional<std::string> legacy_bearer_token(const HeaderMap& headers, const json::Value& body) {
    if (const auto found = headers.find("authorization"); found != headers.end()) {
        const std::string_view value = found->second;
        if (value.size() >= 7 && (value.starts_with("Bearer ") || value.starts_with("bearer "))) {
            const std::string_view token = unicode::trim_whitespace(value.substr(7));
            if (!token.empty()) return std::string(token);
        }
    }
    if (auto token = json_string(body, "token")) return token;
    return json_string(body, "syncToken");
}

std::optional<std::string> legacy_pairing_nonce(const HeaderMap& headers, const json::Value& body) {
    if (const auto found = headers.find("x-ondova-pairing-nonce"); found != headers.end())
        return std::string(unicode::trim_whitespace(found->second));
    if (auto nonce = json_string(body, "nonce")) return nonce;
    return json_string(body, "pairingNonce");
}

Result<std::string> authorize_legacy_ondova_device_token_for_authority(
    storage::Connection& db, const HeaderMap& headers, const json::Value& body,
    const accounts::authority::ActiveAccountAuthority& authority) {
    const auto token = legacy_bearer_token(headers, body);
    if (!token) return fail("unauthorized_legacy: missing Android bearer token");
    const auto nonce = legacy_pairing_nonce(headers, body);
    const std::string token_hash = sha256_hex(*token);
    const std::optional<std::string> nonce_hash = nonce ? std::optional(sha256_hex(*nonce)) : std::nullopt;

    const auto rows = TRY(db.query_all(
        "SELECT id, status, metadata_json FROM ondova_devices WHERE owner_account_ref = ?1",
        [](const storage::Statement& row) {
            return LegacyDeviceRow{row.column_text(0), row.column_text(1), row.column_text(2)};
        },
        authority.owner_account_ref));
    for (const LegacyDeviceRow& row : rows) {
        auto metadata = json::parse_strict(row.metadata_json);
        const json::Value fields = metadata ? std::move(*metadata) : json::Value::object();
        const auto stored_token = json_string(fields, "tokenHash");
        if (!stored_token || *stored_token != token_hash) continue;
        if (row.status == "revoked") return fail("revoked_legacy: Android bearer belongs to a revoked device");
        if (row.status != "paired" && row.status != "sync_recent") continue;
        const auto stored_nonce = json_string(fields, "nonceHash");
        if (!stored_nonce) continue;
        if (!nonce_hash || *nonce_hash != *stored_nonce)
            return fail("unauthorized_legacy: Android pairing nonce was not accepted");
        return row.id;
    }
    return fail("unauthorized_legacy: Android bearer token was not accepted");
}

Result<void> touch_ondova_device_seen_for_authority(storage::Connection& db, std::string_view device_id,
                                                    const accounts::authority::ActiveAccountAuthority& authority) {
    return db.execute(
        "UPDATE ondova_devices SET last_seen_at = ?1, status = 'sync_recent' WHERE owner_account_ref = ?2 AND id = ?3 "
        "AND status <> 'revoked'",
        now_rfc3339(), authority.owner_account_ref, device_id);
}

}  // namespace talix::ondova::listener
