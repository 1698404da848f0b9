#include "ondova/pairing/request_auth.h"

#include <algorithm>
#include <chrono>

#include "base/unicode.h"
#include "common/ids.h"
#include "common/rfc3339.h"
#include "crypto/sha256.h"
#include "ondova/identity/signature.h"
#include "ondova/pairing/consume_request.h"
#include "storage/sqlite.h"

namespace talix::ondova::pairing {

namespace {

namespace authority = accounts::authority;

constexpr std::string_view RETENTION_MODIFIER = "-24 hours";

struct TrustedSessionRow {
    std::string device_id;
    identity::OndovaPublicKey key;
    std::string trust_scopes_json;
    std::string trust_state;
    bool trust_revoked = false;
    std::string binding_key_id;
    std::string session_scopes_json;
    std::string session_expires_at;
    bool session_revoked = false;
    std::string trust_owner;
    std::string session_owner;
};

std::optional<std::string> trimmed_optional_header(const RequestHeaders& headers, std::string_view name) {
    const auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return std::string(unicode::trim_whitespace(found->second));
}

std::string ascii_upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

json::Value optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return std::string(unicode::trim_whitespace(*text));
}

Result<std::vector<std::string>> read_scopes(const std::string& text) {
    const auto parsed = TRY(json::parse_strict(text));
    if (!parsed.is_array()) return fail("invalid type: expected a JSON array of scope names");
    std::vector<std::string> scopes;
    for (const auto& entry : parsed) {
        if (!entry.is_string()) return fail("invalid type: expected a JSON array of scope names");
        scopes.push_back(entry.get<std::string>());
    }
    return scopes;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

Result<std::int64_t> count_rows(storage::Connection& db, std::string_view sql, std::string_view prefix,
                                std::string_view owner, std::optional<std::string_view> session_id) {
    const auto count = [](const storage::Statement& row) { return row.column_int64(0); };
    auto counted =
        session_id ? db.query_one_cached(sql, count, owner, *session_id) : db.query_one_cached(sql, count, owner);
    if (!counted) return fail(std::string(prefix) + counted.error());
    return counted->value_or(0);
}

bool holds_number_text(const json::Value& value) {
    if (json::number_text_of(value)) return true;
    if (value.is_array() || value.is_object())
        for (const auto& member : value)
            if (holds_number_text(member)) return true;
    return false;
}

void number_texts_to_doubles(json::Value& value) {
    if (json::number_text_of(value)) {
        value = json::number_as_double(value).value_or(0.0);
        return;
    }
    if (value.is_array() || value.is_object())
        for (auto& member : value) number_texts_to_doubles(member);
}

// The body as the peers read it: an integer literal past both 64-bit ranges
// is the nearest double, as in an event's content hash, so the body hash
// and the replay hash match the phone's whichever reader parsed the body.
const json::Value& as_read_by_peers(const json::Value& body, std::optional<json::Value>& converted) {
    if (!holds_number_text(body)) return body;
    converted = body;
    number_texts_to_doubles(*converted);
    return *converted;
}

}  // namespace

Result<std::string> required_header(const RequestHeaders& headers, std::string_view name) {
    const auto found = headers.find(name);
    if (found != headers.end()) {
        const auto trimmed = unicode::trim_whitespace(found->second);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return fail("invalid_request_signature: missing " + std::string(name));
}

namespace {

// The body's canonical bytes as the peers read it.
Result<std::string> canonical_peer_body(const json::Value& body) {
    std::optional<json::Value> converted;
    return identity::canonical_json_bytes(as_read_by_peers(body, converted));
}

json::Value signature_material_of(const json::Value& account, std::string_view canonical_body,
                                  std::string_view method, std::string_view path, std::string_view session_id,
                                  std::string_view key_id, std::string_view request_id,
                                  std::string_view requested_at, const std::optional<std::string>& idempotency_key) {
    return json::Value{{"accountRef", account},
                       {"bodyHash", sha256_hex(canonical_body)},
                       {"idempotencyKey", optional_text(idempotency_key)},
                       {"keyId", key_id},
                       {"method", ascii_upper(method)},
                       {"path", path},
                       {"requestId", request_id},
                       {"requestedAt", requested_at},
                       {"sessionId", session_id}};
}

// The canonical text of {"body": <body>, "idempotencyKey": ..., ...} is
// '{"body":', the body's own canonical bytes, then the other members ("body"
// sorts before them all): so a body (a phone chunk is 1.4 MB of it) is
// serialised once for both of a request's hashes, and not copied.
Result<std::string> replay_hash_of(std::string_view canonical_body, std::string_view method, std::string_view path,
                                   std::string_view session_id, std::string_view key_id, std::string_view request_id,
                                   const std::optional<std::string>& idempotency_key) {
    const json::Value rest{{"idempotencyKey", optional_text(idempotency_key)},
                           {"keyId", key_id},
                           {"method", ascii_upper(method)},
                           {"path", path},
                           {"requestId", request_id},
                           {"sessionId", session_id},
                           {"version", 2}};
    const std::string tail = TRY(identity::canonical_json_bytes(rest));
    talix::crypto::Sha256 hash;
    hash.update(std::string_view("{\"body\":"));
    hash.update(canonical_body);
    hash.update(std::string_view(","));
    hash.update(std::string_view(tail).substr(1));
    const auto digest = hash.finish();
    return "logical-v2:" + talix::crypto::hex_lower(talix::crypto::ByteView(digest.data(), digest.size()));
}

}  // namespace

Result<json::Value> ondova_v1_request_signature_material(std::string_view method, std::string_view path,
                                                         std::string_view session_id, std::string_view key_id,
                                                         std::string_view request_id, std::string_view requested_at,
                                                         const std::optional<std::string>& idempotency_key,
                                                         const json::Value& body) {
    const auto account = body.is_object() ? body.find("accountRef") : body.end();
    if (!body.is_object() || account == body.end() || !account->is_string())
        return fail("invalid_request_signature: body accountRef is required");
    const std::string canonical_body = TRY(canonical_peer_body(body));
    return signature_material_of(*account, canonical_body, method, path, session_id, key_id, request_id,
                                 requested_at, idempotency_key);
}

Result<std::string> ondova_v1_request_replay_hash(std::string_view method, std::string_view path,
                                                  std::string_view session_id, std::string_view key_id,
                                                  std::string_view request_id,
                                                  const std::optional<std::string>& idempotency_key,
                                                  const json::Value& body) {
    const std::string canonical_body = TRY(canonical_peer_body(body));
    return replay_hash_of(canonical_body, method, path, session_id, key_id, request_id, idempotency_key);
}

Result<void> enforce_ondova_session_request_retention(storage::Connection& db,
                                                      const authority::ActiveAccountAuthority& account,
                                                      std::string_view session_id, std::string_view request_id) {
    TRY(authority::assert_unchanged(db, account));
    const std::string& owner = account.owner_account_ref;
    // Two statements, so that each finds its rows through an index: the
    // old ones through the acceptance-day index, the ended sessions' ones
    // through the session index. As one OR, every row's date was evaluated.
    if (auto pruned = db.execute_cached("DELETE FROM ondova_session_requests WHERE owner_account_ref = ?1 AND "
                                        "julianday(accepted_at) < julianday('now', ?2)",
                                        owner, RETENTION_MODIFIER);
        !pruned)
        return fail("Unable to prune signed request replay records: " + pruned.error());
    if (auto pruned = db.execute_cached(
            "DELETE FROM ondova_session_requests WHERE owner_account_ref = ?1 AND session_id IN ("
            "SELECT session_id FROM ondova_device_sessions WHERE owner_account_ref = ?1 AND "
            "(revoked_at IS NOT NULL OR julianday(expires_at) <= julianday('now')))",
            owner);
        !pruned)
        return fail("Unable to prune signed request replay records: " + pruned.error());
    auto existing = db.query_one_cached(
        "SELECT 1 FROM ondova_session_requests WHERE owner_account_ref = ?1 AND session_id = ?2 AND request_id = ?3",
        [](const storage::Statement&) { return true; }, owner, session_id, request_id);
    if (!existing) return fail("Unable to inspect signed request capacity: " + existing.error());
    if (*existing) return {};
    // The short window first: it is what a flood meets, and it is cheap (an
    // index range of at most one minute's rows).
    const auto now = std::chrono::system_clock::now();
    const std::string window_start =
        rfc3339_from(now - std::chrono::seconds(REQUEST_RATE_WINDOW_SECONDS));
    const auto window = db.query_one_cached(
        "SELECT COUNT(*), MIN(accepted_at) FROM ondova_session_requests WHERE owner_account_ref = ?1 AND "
        "session_id = ?2 AND accepted_at >= ?3",
        [](const storage::Statement& row) { return std::pair(row.column_int64(0), row.column_optional_text(1)); },
        owner, session_id, window_start);
    if (!window) return fail("Unable to inspect session request rate: " + window.error());
    const auto [recent, oldest] = window->value_or(std::pair(std::int64_t{0}, std::optional<std::string>()));
    if (recent >= SESSION_REQUESTS_PER_MINUTE) {
        // A place frees when the oldest request of the window leaves it.
        std::int64_t wait = REQUEST_RATE_WINDOW_SECONDS;
        if (const auto at = oldest ? common::parse_rfc3339(*oldest) : std::nullopt) {
            const auto left = std::chrono::ceil<std::chrono::seconds>(
                *at + std::chrono::seconds(REQUEST_RATE_WINDOW_SECONDS) - now);
            wait = std::clamp<std::int64_t>(left.count(), 1, REQUEST_RATE_WINDOW_SECONDS);
        }
        return fail(std::string(REQUEST_RATE_LIMITED_CODE) +
                    ": too many signed requests from this device; retry after " + std::to_string(wait) + " seconds");
    }
    if (recent < DAILY_CAP_CHECK_FROM) return {};
    const auto in_session = TRY(count_rows(
        db, "SELECT COUNT(*) FROM ondova_session_requests WHERE owner_account_ref = ?1 AND session_id = ?2",
        "Unable to inspect session request capacity: ", owner, session_id));
    const auto in_account =
        TRY(count_rows(db, "SELECT COUNT(*) FROM ondova_session_requests WHERE owner_account_ref = ?1",
                       "Unable to inspect account request capacity: ", owner, std::nullopt));
    if (in_session <= SESSION_REQUEST_CAP && in_account < ACCOUNT_REQUEST_CAP) return {};
    return fail(std::string(REQUEST_CAPACITY));
}

Result<std::string> authorize_ondova_v1_request_scopes_for_authority(
    storage::Connection& db, const RequestHeaders& headers, std::string_view method, std::string_view path,
    const json::Value& body, const std::vector<std::string>& required_scopes, bool allow_idempotent_retry,
    const authority::ActiveAccountAuthority& account) {
    const std::string& owner = account.owner_account_ref;
    const auto body_account = body.is_object() ? body.find("accountRef") : body.end();
    if (!body.is_object() || body_account == body.end() || !body_account->is_string())
        return fail("account_authority_denied: request accountRef is required");
    const auto& body_ref = body_account->get_ref<const std::string&>();
    TRY(accounts::ref::validate_account_ref(body_ref));
    if (body_ref != owner) return fail(std::string(authority::OTHER_ACCOUNT));
    const std::string header_ref = TRY(required_header(headers, "x-corvantis-account-ref"));
    TRY(accounts::ref::validate_account_ref(header_ref));
    if (header_ref != owner) return fail(std::string(authority::OTHER_ACCOUNT));

    const std::string session_id = TRY(required_header(headers, "x-corvantis-session-id"));
    const std::string key_id = TRY(required_header(headers, "x-corvantis-key-id"));
    const std::string request_id = TRY(required_header(headers, "x-corvantis-request-id"));
    const std::string requested_at = TRY(required_header(headers, "x-corvantis-requested-at"));
    const std::string signature = TRY(required_header(headers, "x-corvantis-signature"));
    if (!valid_contract_id(session_id) || !valid_contract_id(key_id) || !valid_contract_id(request_id))
        return fail("invalid_request_signature: request binding identifiers are invalid");
    const auto requested = common::parse_rfc3339_instant(requested_at);
    if (!requested) return fail("invalid_request_signature: requested timestamp is invalid");
    {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        // Whole seconds of the difference, truncated toward zero; in 128 bits
        // so far-off years cannot overflow.
        const __int128 delta_ns = static_cast<__int128>(now_ns) -
                                  (static_cast<__int128>(requested->seconds) * 1'000'000'000 + requested->nanoseconds);
        const __int128 delta_s = delta_ns / 1'000'000'000;
        if (delta_s > REQUEST_FRESHNESS_SECONDS || delta_s < -REQUEST_FRESHNESS_SECONDS)
            return fail("invalid_request_signature: request timestamp is outside the allowed window");
    }

    auto found = db.query_one_cached(
        "SELECT td.device_id, td.public_key_algorithm, td.public_key_id, td.public_key_value, "
        "td.public_key_thumbprint, td.scopes_json, td.state, td.revoked_at, s.device_binding_key_id, s.scopes_json, "
        "s.expires_at, s.revoked_at, td.owner_account_ref, s.owner_account_ref "
        "FROM ondova_device_sessions s JOIN ondova_trusted_devices td "
        "ON td.owner_account_ref = s.owner_account_ref AND td.trust_id = s.trust_id "
        "WHERE s.owner_account_ref = ?1 AND s.session_id = ?2",
        [](const storage::Statement& row) {
            return TrustedSessionRow{row.column_text(0),
                                     {row.column_text(1), row.column_text(2), row.column_text(3), row.column_text(4)},
                                     row.column_text(5),
                                     row.column_text(6),
                                     !row.is_null(7),
                                     row.column_text(8),
                                     row.column_text(9),
                                     row.column_text(10),
                                     !row.is_null(11),
                                     row.column_text(12),
                                     row.column_text(13)};
        },
        owner, session_id);
    if (!found) return fail(std::move(found).error());
    if (!*found) return fail("unauthorized_session: device-bound session was not found");
    const TrustedSessionRow trusted = std::move(**found);
    TRY(authority::require_account_ref(account, trusted.trust_owner));
    TRY(authority::require_account_ref(account, trusted.session_owner));
    if (trusted.trust_state != "trusted" || trusted.trust_revoked || trusted.session_revoked)
        return fail("revoked_session: trusted device or session has been revoked");
    const auto expires = common::parse_rfc3339(trusted.session_expires_at);
    if (!expires) return fail("pairing_repair_required: session expiry is invalid");
    if (!(std::chrono::system_clock::now() < *expires)) return fail("expired_session: device-bound session has expired");
    if (key_id != trusted.binding_key_id || key_id != trusted.key.key_id)
        return fail("invalid_request_signature: session key binding mismatch");
    const auto trust_scopes = TRY(read_scopes(trusted.trust_scopes_json));
    const auto session_scopes = TRY(read_scopes(trusted.session_scopes_json));
    for (const auto& scope : required_scopes) {
        if (!contains(trust_scopes, scope) || !contains(session_scopes, scope))
            return fail("forbidden_scope: session does not grant the required capability");
    }
    const auto idempotency_key = trimmed_optional_header(headers, "idempotency-key");
    const std::string canonical_body = TRY(canonical_peer_body(body));
    const auto material = signature_material_of(*body_account, canonical_body, method, path, session_id, key_id,
                                                request_id, requested_at, idempotency_key);
    if (!identity::verify_ondova_signature(trusted.key, material, signature)) return fail(std::string(SIGNATURE_FAILED));

    const std::string replay_hash =
        TRY(replay_hash_of(canonical_body, method, path, session_id, key_id, request_id, idempotency_key));
    TRY(enforce_ondova_session_request_retention(db, account, session_id, request_id));
    TRY(authority::assert_unchanged(db, account));
    if (auto inserted = db.execute_cached("INSERT INTO ondova_session_requests (owner_account_ref, session_id, "
                                          "request_id, request_hash, accepted_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                                          owner, session_id, request_id, replay_hash, now_rfc3339());
        !inserted) {
        if (inserted.error().find("UNIQUE constraint failed") == std::string::npos)
            return fail("Unable to record signed request: " + inserted.error());
        auto stored = db.query_one_cached(
            "SELECT request_hash FROM ondova_session_requests WHERE owner_account_ref = ?1 AND session_id = ?2 "
            "AND request_id = ?3",
            [](const storage::Statement& row) { return row.column_text(0); }, owner, session_id, request_id);
        if (!stored) return fail("Unable to inspect signed request replay: " + stored.error());
        if (!allow_idempotent_retry || !*stored || **stored != replay_hash) return fail(std::string(REQUEST_REPLAY));
    }
    const std::string seen = now_rfc3339();
    TRY(db.execute_cached(
        "UPDATE ondova_device_sessions SET last_seen_at = ?3 WHERE owner_account_ref = ?1 AND session_id = ?2", owner,
        session_id, seen));
    TRY(db.execute_cached("UPDATE ondova_trusted_devices SET last_seen_at = ?3 "
                          "WHERE owner_account_ref = ?1 AND device_id = ?2 AND state = 'trusted'",
                          owner, trusted.device_id, seen));
    TRY(authority::assert_unchanged(db, account));
    return trusted.device_id;
}

}  // namespace talix::ondova::pairing
