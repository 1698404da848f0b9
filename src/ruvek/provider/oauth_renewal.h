// Renewal of a stored OAuth sign-in. The token payload is the token
// endpoint's answer with a "_talix" object that names the route, the token
// endpoint, the client and the expiry; renewing sends its refresh token to
// that endpoint, rewrites the payload and stores it through the credential
// source. Renewals of one credential are serialised process-wide and begin
// by re-reading the stored payload, so two runs never spend a rotating
// refresh token twice or store an older token over a newer one.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "ruvek/provider/credential_source.h"
#include "ruvek/provider/http_exchange.h"
#include "ruvek/provider/route.h"

namespace talix::ruvek::provider {

// A token this close to its expiry is renewed before it is used.
inline constexpr std::chrono::seconds OAUTH_RENEWAL_MARGIN{60};

// The payload's non-blank "access_token"; else "OAuth token payload did not
// include an access token."
[[nodiscard]] Result<SecretString> oauth_access_token(const json::Value& payload);

// RFC 3339 UTC with milliseconds and "Z", as "_talix" keeps its times.
std::string rfc3339_millis(std::chrono::system_clock::time_point when);

class OAuthSession {
public:
    // `payload_text` is the stored payload as loaded from `source` under
    // (service, reference). `trusted_xai_domain` is the registrable domain
    // every xAI token endpoint must be on.
    [[nodiscard]] static Result<OAuthSession> open(std::shared_ptr<RuvekCredentialSource> source, std::string service,
                                                   std::string reference, SecretString payload_text, ProviderRoute route,
                                                   std::string trusted_xai_domain);

    // The access token in force.
    const SecretString& access_token() const { return m_access_token; }
    // Whether the payload has an expiry within OAUTH_RENEWAL_MARGIN of now.
    bool expires_soon() const;
    // Whether the payload has what a renewal needs (a refresh token and the
    // "_talix" endpoint and client).
    bool renewable() const;

    // Renews unless the stored payload already holds a token other than
    // `stale` that is not about to expire (another run renewed it), in which
    // case that one is adopted and nothing is sent.
    [[nodiscard]] Result<void> renew(const SecretString& stale, const HttpLimits& limits);

    OAuthSession(OAuthSession&&) = default;
    OAuthSession& operator=(OAuthSession&&) = default;

private:
    OAuthSession() = default;
    [[nodiscard]] Result<void> adopt(SecretString payload_text);
    [[nodiscard]] Result<void> renew_locked(const SecretString& stale, const HttpLimits& limits);

    std::shared_ptr<RuvekCredentialSource> m_source;
    std::string m_service;
    std::string m_reference;
    ProviderRoute m_route;
    std::string m_trusted_xai_domain;
    SecretString m_payload_text;
    SecretString m_access_token;
};

}  // namespace talix::ruvek::provider
