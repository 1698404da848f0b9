#include "ondova/listener/trusted_device_verifier.h"

#include <algorithm>

#include "common/rfc3339.h"
#include "ondova/identity/signature.h"
#include "ondova/listener/request_helpers.h"
#include "ondova/pairing/request_auth.h"
#include "storage/sqlite.h"

namespace talix::ondova::listener {

namespace authority = accounts::authority;

namespace {

constexpr std::string_view SESSION_HEADERS[] = {"x-corvantis-session-id", "x-corvantis-key-id",
                                                "x-corvantis-request-id", "x-corvantis-requested-at",
                                                "x-corvantis-signature"};

Result<std::vector<std::string>> scope_list(const std::string& text, std::string_view failure) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_array()) return fail(std::string(failure));
    std::vector<std::string> scopes;
    for (const auto& entry : *parsed) {
        if (!entry.is_string()) return fail(std::string(failure));
        scopes.push_back(entry.get<std::string>());
    }
    return scopes;
}

bool grants(const std::vector<std::string>& scopes, const std::string& scope) {
    return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

struct SessionRow {
    ContinuityTrustedSession session;
    std::string device_scopes_json;
    std::string session_scopes_json;
};

std::optional<std::string> optional_column(const storage::Statement& row, int column) {
    if (row.is_null(column)) return std::nullopt;
    return row.column_text(column);
}

common::Rfc3339Instant instant_of(std::chrono::system_clock::time_point at) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    std::int64_t seconds = ns / 1'000'000'000;
    std::int64_t rest = ns % 1'000'000'000;
    if (rest < 0) {
        rest += 1'000'000'000;
        --seconds;
    }
    return {seconds, static_cast<std::int32_t>(rest)};
}

}  // namespace

Result<ContinuityTrustedSession> load_continuity_trusted_session_for_authority(
    storage::Connection& db, std::string_view session_id, const authority::ActiveAccountAuthority& account) {
    TRY(authority::assert_unchanged(db, account));
    auto found = db.query_one_cached(
        "SELECT td.device_id, td.public_key_algorithm, td.public_key_id, td.public_key_value, "
        "td.public_key_thumbprint, td.scopes_json, td.state, td.revoked_at, s.device_binding_key_id, s.scopes_json, "
        "s.expires_at, s.revoked_at, s.owner_account_ref "
        "FROM ondova_device_sessions s JOIN ondova_trusted_devices td "
        "ON td.owner_account_ref = s.owner_account_ref AND td.trust_id = s.trust_id "
        "WHERE s.owner_account_ref = ?1 AND s.session_id = ?2",
        [](const storage::Statement& row) {
            SessionRow read;
            read.session.device_id = row.column_text(0);
            read.session.public_key = {row.column_text(1), row.column_text(2), row.column_text(3), row.column_text(4)};
            read.device_scopes_json = row.column_text(5);
            read.session.device_state = row.column_text(6);
            read.session.device_revoked_at = optional_column(row, 7);
            read.session.device_binding_key_id = row.column_text(8);
            read.session_scopes_json = row.column_text(9);
            read.session.expires_at = row.column_text(10);
            read.session.session_revoked_at = optional_column(row, 11);
            read.session.owner_account_ref = row.column_text(12);
            return read;
        },
        account.owner_account_ref, session_id);
    if (!found) return fail("continuity_auth_error: unable to read trusted session");
    if (!*found) return fail("unauthorized_session: device-bound session was not found");
    SessionRow row = std::move(**found);
    row.session.device_scopes =
        TRY(scope_list(row.device_scopes_json, "pairing_repair_required: trusted-device scopes are invalid"));
    row.session.session_scopes =
        TRY(scope_list(row.session_scopes_json, "pairing_repair_required: session scopes are invalid"));
    return std::move(row.session);
}

Result<ProductionContinuityTrustedDeviceVerifier> ProductionContinuityTrustedDeviceVerifier::from_request(
    storage::Connection& db, const authority::ActiveAccountAuthority& account, const HttpRequest& request,
    std::string_view path, json::Value body, std::vector<std::string> required_scopes,
    std::string_view expected_request_id) {
    return from_request_at(db, account, request, path, std::move(body), std::move(required_scopes),
                           expected_request_id, Clock::now());
}

Result<ProductionContinuityTrustedDeviceVerifier> ProductionContinuityTrustedDeviceVerifier::from_request_at(
    storage::Connection& db, const authority::ActiveAccountAuthority& account, const HttpRequest& request,
    std::string_view path, json::Value body, std::vector<std::string> required_scopes,
    std::string_view expected_request_id, Clock::time_point now) {
    std::string values[std::size(SESSION_HEADERS)];
    for (std::size_t i = 0; i < std::size(SESSION_HEADERS); ++i)
        values[i] = TRY(signed_continuity_header(request.headers, SESSION_HEADERS[i]));
    const std::string& session_id = values[0];
    const std::string& key_id = values[1];
    const std::string& request_id = values[2];
    if (!continuity_header_id_is_valid(session_id) || !continuity_header_id_is_valid(key_id) ||
        !continuity_header_id_is_valid(request_id))
        return fail("invalid_request_signature: signed request identifiers are invalid");
    if (request_id != expected_request_id)
        return fail("invalid_request_signature: signed request id does not match the body");
    const auto requested = common::parse_rfc3339_instant(values[3]);
    if (!requested) return fail("invalid_request_signature: requested timestamp is invalid");
    {
        const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        // Whole seconds, truncated toward zero; 128 bits so no year overflows.
        const __int128 delta_ns = static_cast<__int128>(now_ns) -
                                  (static_cast<__int128>(requested->seconds) * 1'000'000'000 + requested->nanoseconds);
        const __int128 delta_s = delta_ns / 1'000'000'000;
        if (delta_s > SIGNED_REQUEST_WINDOW_SECONDS || delta_s < -SIGNED_REQUEST_WINDOW_SECONDS)
            return fail("invalid_request_signature: request timestamp is outside the allowed window");
    }
    TRY(authority::assert_unchanged(db, account));
    ContinuityTrustedSession session = TRY(load_continuity_trusted_session_for_authority(db, session_id, account));

    ProductionContinuityTrustedDeviceVerifier verifier(db);
    verifier.m_authority = account;
    verifier.m_method = request.method;
    verifier.m_path = std::string(path);
    verifier.m_required_scopes = std::move(required_scopes);
    verifier.m_session_id = session_id;
    verifier.m_auth_context = {session.device_id, session_id, key_id, values[4]};
    verifier.m_session = std::move(session);
    verifier.m_body = std::move(body);
    verifier.m_headers = request.headers;
    verifier.m_now = now;
    return verifier;
}

Result<void> ProductionContinuityTrustedDeviceVerifier::authorize_session(const ledger::ContinuityAuthContext& auth) {
    if (auth.session_id != m_session_id || auth.trusted_device_id != m_session.device_id)
        return fail("unauthorized_session: session identity binding failed");
    if (m_session.device_state != "trusted" || m_session.device_revoked_at || m_session.session_revoked_at)
        return fail("revoked_session: trusted device or session has been revoked");
    const auto expires = common::parse_rfc3339_instant(m_session.expires_at);
    if (!expires) return fail("pairing_repair_required: session expiry is invalid");
    if (!(instant_of(m_now) < *expires)) return fail("expired_session: device-bound session has expired");
    const auto& algorithm = m_session.public_key.algorithm;
    if ((algorithm != "Ed25519" && algorithm != "ES256") ||
        auth.device_binding_key_id != m_session.device_binding_key_id ||
        m_session.device_binding_key_id != m_session.public_key.key_id)
        return fail("invalid_request_signature: session key binding mismatch");
    for (const auto& scope : m_required_scopes)
        if (!grants(m_session.device_scopes, scope) || !grants(m_session.session_scopes, scope))
            return fail("forbidden_scope: session does not grant the required continuity scope");
    return {};
}

Result<void> ProductionContinuityTrustedDeviceVerifier::verify_request_signature_once(
    std::string_view expected_device_id) {
    const std::string device = TRY(pairing::authorize_ondova_v1_request_scopes_for_authority(
        *m_db, m_headers, m_method, m_path, m_body, m_required_scopes, m_replay_allowed, m_authority));
    if (device != expected_device_id) return fail("unauthorized_session: signed request device binding failed");
    return {};
}

Result<void> ProductionContinuityTrustedDeviceVerifier::authenticate_request(const ledger::ContinuityAuthContext& auth) {
    TRY(authorize_session(auth));
    TRY(verify_request_signature_once(auth.trusted_device_id));
    m_request_verified = true;
    return {};
}

Result<void> ProductionContinuityTrustedDeviceVerifier::verify_request_signature(
    const ledger::ContinuityAuthContext& auth, std::string_view) {
    if (m_request_verified) return {};
    return verify_request_signature_once(auth.trusted_device_id);
}

Result<void> ProductionContinuityTrustedDeviceVerifier::check_event_binding(
    const ledger::ContinuityAuthContext& auth, const ledger::ContinuityEventEnvelope& envelope) {
    if (envelope.signature.algorithm != m_session.public_key.algorithm)
        return fail("invalid_event_signature: event algorithm does not match the trusted session");
    if (envelope.signature.key_id != auth.device_binding_key_id ||
        auth.device_binding_key_id != m_session.public_key.key_id)
        return fail("invalid_event_signature: event key does not match the trusted session");
    if (!m_event_key) m_event_key.emplace(m_session.public_key);
    return {};
}

Result<void> ProductionContinuityTrustedDeviceVerifier::verify_event_signature(
    const ledger::ContinuityAuthContext& auth, const ledger::ContinuityEventEnvelope& envelope,
    std::string_view signed_bytes) {
    TRY(check_event_binding(auth, envelope));
    const auto material = json::parse_strict(signed_bytes);
    if (!material) return fail("invalid_event_signature: signed event material is not valid JSON");
    if (!m_event_key->check(*material, envelope.signature.value))
        return fail("invalid_event_signature: trusted-device event verification failed");
    return {};
}

Result<void> ProductionContinuityTrustedDeviceVerifier::verify_canonical_event_signature(
    const ledger::ContinuityAuthContext& auth, const ledger::ContinuityEventEnvelope& envelope,
    std::string_view canonical_bytes) {
    TRY(check_event_binding(auth, envelope));
    // Read back and written canonically again these bytes come out the same,
    // so they are checked as they are.
    if (!m_event_key->check_canonical(canonical_bytes, envelope.signature.value))
        return fail("invalid_event_signature: trusted-device event verification failed");
    return {};
}

Result<AuthenticatedContinuityDevice> authenticate_signed_continuity_request(
    storage::Connection& db, const authority::ActiveAccountAuthority& account, const HeaderMap& headers,
    std::string_view path, const json::Value& body, std::string_view scope, std::string_view request_id) {
    const HttpRequest request{"POST", std::string(path), headers, {}};
    auto verifier = TRY(ProductionContinuityTrustedDeviceVerifier::from_request(
        db, account, request, path, body, {std::string(scope)}, request_id));
    TRY(verifier.authorize_session(verifier.auth_context()));
    TRY(verifier.verify_request_signature_once(verifier.session().device_id));
    return AuthenticatedContinuityDevice{verifier.session().device_id, verifier.auth_context().session_id,
                                         verifier.auth_context().device_binding_key_id};
}

}  // namespace talix::ondova::listener
