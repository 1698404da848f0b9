// The per-request verifier of a paired phone's signed continuity request:
// the five signed headers, the 300-second clock window, the trusted session
// of the signed-in account (binding, revocation, expiry, key binding,
// scopes), the request signature checked once by the pairing module, and
// the signatures of pushed events. The ledger reaches the trusted device
// through it. Built per request by the route and dropped with it; it
// borrows the route's database connection and runs on the route's thread
// under the route's account transition lock. Nothing is written before the
// signature step.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"
#include "ondova/ledger/validation.h"
#include "ondova/identity/signature.h"
#include "ondova/listener/http_request.h"
#include "ondova/public_key.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::listener {

inline constexpr std::int64_t SIGNED_REQUEST_WINDOW_SECONDS = 300;

// One row of the trusted-session query.
struct ContinuityTrustedSession {
    std::string owner_account_ref;
    std::string device_id;
    identity::OndovaPublicKey public_key;
    std::vector<std::string> device_scopes;
    std::string device_state;
    std::string device_binding_key_id;
    std::vector<std::string> session_scopes;
    std::string expires_at;
    std::optional<std::string> device_revoked_at;
    std::optional<std::string> session_revoked_at;
};

// The session `session_id` of the signed-in account joined to its trusted
// device; a session of another account is not found.
[[nodiscard]] Result<ContinuityTrustedSession> load_continuity_trusted_session_for_authority(
    storage::Connection& db, std::string_view session_id, const accounts::authority::ActiveAccountAuthority& authority);

class ProductionContinuityTrustedDeviceVerifier final : public ledger::ContinuityTrustedDeviceVerifier {
public:
    using Clock = std::chrono::system_clock;

    // Reads and checks the signed headers against `expected_request_id` and
    // the clock, re-asserts the authority and loads the session. `path` is
    // the route path the phone signed; `body` the value it signed.
    [[nodiscard]] static Result<ProductionContinuityTrustedDeviceVerifier> from_request(
        storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
        const HttpRequest& request, std::string_view path, json::Value body, std::vector<std::string> required_scopes,
        std::string_view expected_request_id);
    // The same at a given current time (the window and the expiry use it).
    [[nodiscard]] static Result<ProductionContinuityTrustedDeviceVerifier> from_request_at(
        storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
        const HttpRequest& request, std::string_view path, json::Value body, std::vector<std::string> required_scopes,
        std::string_view expected_request_id, Clock::time_point now);

    // Lets an identical repeat of an already accepted request id through the
    // signature step (push and ack); set before authenticate_request.
    void allow_replay() { m_replay_allowed = true; }

    // authorize_session with `auth`, then the signature checked once for
    // the block's trusted device; afterwards the ledger's request signature
    // call does nothing.
    [[nodiscard]] Result<void> authenticate_request(const ledger::ContinuityAuthContext& auth);
    // The pairing module's signature check (which also records the request
    // id and stamps last-seen times); its device must be `expected_device_id`.
    [[nodiscard]] Result<void> verify_request_signature_once(std::string_view expected_device_id);

    Result<void> authorize_session(const ledger::ContinuityAuthContext& auth) override;
    Result<void> verify_request_signature(const ledger::ContinuityAuthContext& auth,
                                          std::string_view signed_bytes) override;
    Result<void> verify_event_signature(const ledger::ContinuityAuthContext& auth,
                                        const ledger::ContinuityEventEnvelope& envelope,
                                        std::string_view signed_bytes) override;
    Result<void> verify_canonical_event_signature(const ledger::ContinuityAuthContext& auth,
                                                  const ledger::ContinuityEventEnvelope& envelope,
                                                  std::string_view canonical_bytes) override;

    [[nodiscard]] const ledger::ContinuityAuthContext& auth_context() const { return m_auth_context; }
    [[nodiscard]] const ContinuityTrustedSession& session() const { return m_session; }
    [[nodiscard]] bool request_verified() const { return m_request_verified; }

private:
    ProductionContinuityTrustedDeviceVerifier(storage::Connection& db) : m_db(&db) {}
    // The event's signature block against the session, and the session's key
    // prepared once.
    Result<void> check_event_binding(const ledger::ContinuityAuthContext& auth,
                                     const ledger::ContinuityEventEnvelope& envelope);

    accounts::authority::ActiveAccountAuthority m_authority;
    std::string m_method;
    std::string m_path;
    std::vector<std::string> m_required_scopes;
    std::string m_session_id;
    ContinuityTrustedSession m_session;
    json::Value m_body;
    storage::Connection* m_db;
    HeaderMap m_headers;
    bool m_replay_allowed = false;
    bool m_request_verified = false;
    ledger::ContinuityAuthContext m_auth_context;
    Clock::time_point m_now;
    // The session key as the event signatures are checked with it, made at
    // the first event: a push checks up to a thousand under the same key.
    std::optional<identity::PreparedOndovaPublicKey> m_event_key;
};

struct AuthenticatedContinuityDevice {
    std::string trusted_device_id;
    std::string session_id;
    std::string device_binding_key_id;
};

// A runtime-agent request: the verifier built over `headers` for POST
// `path` with the one `scope`, its own auth block authorised and the
// signature checked once (repeats refused).
[[nodiscard]] Result<AuthenticatedContinuityDevice> authenticate_signed_continuity_request(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority, const HeaderMap& headers,
    std::string_view path, const json::Value& body, std::string_view scope, std::string_view request_id);

}  // namespace talix::ondova::listener
