// The doorbell's production parts: the libcurl transport that posts notices
// to the account service, the session provider that reads (and after a 401
// refreshes) the signed-in account's token from the keyring under the
// account-authority transition lock, and the two token helpers other
// account-service callers share. Nothing here keeps state between calls
// beyond its settings; any thread may call, and calls block on the network
// or the keyring.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/service/corvantis_client.h"
#include "ondova/outbound/doorbell.h"

namespace talix::accounts::session {
struct AccountSessionSecret;
}

namespace talix::ondova::outbound {

inline constexpr std::string_view DOORBELL_USER_AGENT = "TALIX-OS/0.1";
inline constexpr std::chrono::milliseconds DOORBELL_REQUEST_TIMEOUT{2'000};
// A receipt is a few hundred bytes; a reply past this is not one.
inline constexpr std::size_t DOORBELL_MAX_REPLY_BYTES = 64 * 1024;

inline constexpr std::string_view DOORBELL_REQUEST_FAILED = "continuity doorbell request failed";
inline constexpr std::string_view DOORBELL_RECEIPT_UNREADABLE = "unable to read continuity doorbell receipt";
inline constexpr std::string_view DOORBELL_CLIENT_UNAVAILABLE = "unable to create continuity doorbell client";
inline constexpr std::string_view DOORBELL_AUTHORIZATION_UNAVAILABLE =
    "continuity doorbell authorization is unavailable";
inline constexpr std::string_view DOORBELL_AUTHORITY_CHANGED = "continuity doorbell account authority changed";
inline constexpr std::string_view DOORBELL_REFRESH_FAILED = "continuity doorbell session refresh failed";
// The account service did not answer the renewal (or the program is closing):
// nothing is said of the session.
inline constexpr std::string_view DOORBELL_REFRESH_UNANSWERED =
    "continuity doorbell could not renew the session: the Corvantis account service did not answer";
inline constexpr std::string_view DOORBELL_REFRESH_CHANGED_AUTHORITY =
    "continuity doorbell refresh changed account authority";
inline constexpr std::string_view DOORBELL_REFRESH_NOT_STORED =
    "continuity doorbell refreshed session could not be stored";

struct DoorbellClientSettings {
    // The account service's origin; https, or http only for a loopback host.
    std::string base_url;
    // Extra trust anchors for a private or test deployment (empty: none).
    std::filesystem::path ca_file;
    std::chrono::milliseconds request_timeout = DOORBELL_REQUEST_TIMEOUT;
    std::size_t max_reply_bytes = DOORBELL_MAX_REPLY_BYTES;
};

// The settings the account service's other calls use (TALIX_ACCOUNT_SERVICE_URL
// and TALIX_ACCOUNT_SERVICE_CA_FILE) with the doorbell's time-out.
DoorbellClientSettings doorbell_settings_from_environment();

// Posts each notice with a libcurl handle of its own, under the settings
// checked once at creation. The access token goes only to the configured
// origin: no redirect is followed and only the origin's scheme is spoken,
// so it never crosses plain http off loopback.
class HttpDoorbellTransport final : public DoorbellTransport {
public:
    // DOORBELL_CLIENT_UNAVAILABLE when the base address is refused or the CA
    // file cannot be read.
    [[nodiscard]] static Result<std::shared_ptr<HttpDoorbellTransport>> create(DoorbellClientSettings settings);

    [[nodiscard]] Result<DoorbellResponse> post(std::string_view endpoint, const SecretString& access_token,
                                                std::string_view idempotency_key,
                                                const PeerSyncNotice& notice) override;

    // The checked origin, e.g. "https://accounts.example".
    const std::string& origin() const { return m_origin; }

    ~HttpDoorbellTransport() override;

private:
    struct Trust;
    HttpDoorbellTransport() = default;
    DoorbellClientSettings m_settings;
    std::string m_origin;
    bool m_plain_http = false;
    std::unique_ptr<Trust> m_trust;
};

// The signed-in account's session read from the keyring at every call. The
// token read and the whole refresh run under the account-authority
// transition lock, so they never meet an account change; the refresh's call
// to the account service is bounded by the account client's request
// time-out, which is therefore the longest a hung service can hold sign-in
// and sign-out back.
class ProductionDoorbellSessionProvider final : public DoorbellSessionProvider {
public:
    explicit ProductionDoorbellSessionProvider(accounts::service::ServiceSettings service);

    [[nodiscard]] Result<SecretString> access_token() override;
    [[nodiscard]] Result<SecretString> refresh_after_unauthorized(const SecretString& refused) override;

    // The stored session of the signed-in account, checked against the
    // authority: same account id, non-blank tokens, token type "bearer" in
    // any case. Call under the transition lock.
    [[nodiscard]] Result<accounts::session::AccountSessionSecret> load_bound_session();

private:
    accounts::service::ServiceSettings m_service;
};

// The production doorbell for `source_device_id`, from `settings`, with a
// session provider refreshing through `service`.
[[nodiscard]] Result<std::shared_ptr<AuthenticatedPeerSyncDoorbell>> make_production_doorbell(
    std::string source_device_id, DoorbellClientSettings settings, accounts::service::ServiceSettings service);

// The signed-in account's access token for any call to the account service,
// trimmed; none on any failure or a blank token.
[[nodiscard]] std::optional<SecretString> bound_account_access_token();

// The token to retry with after the account service refused `refused` with
// 401 (the stored one when another caller refreshed meanwhile); none on any
// failure.
[[nodiscard]] std::optional<SecretString> refresh_bound_account_access_token(const SecretString& refused);

}  // namespace talix::ondova::outbound
