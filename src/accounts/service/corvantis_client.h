// The desktop's speaker of the Corvantis account service's session calls:
// sign-in, refresh, server sign-out and the session probe of the connection
// check. Every call builds its own blocking libcurl handle, sends one request
// and keeps nothing, so any thread may call; calls block for up to their
// time-out. Passwords and tokens travel only in the request and never reach
// an error sentence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "accounts/account_session_secret.h"

namespace talix::accounts::service {

inline constexpr std::string_view DEFAULT_ACCOUNT_SERVICE_URL = "https://accounts.corvantis.com";
// Overrides the account service's base address for this process.
inline constexpr std::string_view ACCOUNT_SERVICE_URL_VARIABLE = "TALIX_ACCOUNT_SERVICE_URL";
// A PEM file of certificate authorities to trust for the account service in
// addition to the system's roots (a private or test deployment).
inline constexpr std::string_view ACCOUNT_SERVICE_CA_VARIABLE = "TALIX_ACCOUNT_SERVICE_CA_FILE";

inline constexpr std::string_view USER_AGENT = "TALIX-OS/0.1";
inline constexpr std::string_view DEVICE_ID = "talix-os-desktop";
inline constexpr std::string_view DEVICE_NAME = "TALIX OS Desktop";

inline constexpr std::string_view LOGIN_PATH = "/api/v1/auth/login";
inline constexpr std::string_view REFRESH_PATH = "/api/v1/auth/refresh";
inline constexpr std::string_view LOGOUT_PATH = "/api/v1/auth/logout";
// Any authenticated GET that answers 2xx for a live session and 401 for an
// expired or revoked one serves as the probe; this is the session read.
inline constexpr std::string_view SESSION_PROBE_PATH = "/api/v1/auth/session";

inline constexpr std::string_view TOKEN_EXPIRED_BEFORE_SIGN_OUT = "Corvantis access token expired before sign-out.";
inline constexpr std::string_view DIFFERENT_ACCOUNT_AUTHORITY =
    "Corvantis refresh returned a different account authority.";
inline constexpr std::string_view ADDRESS_NOT_HTTPS =
    "the account service address must be an https origin (scheme and host only)";

// Where and how the client talks to the service.
struct ServiceSettings {
    // Origin of the service, "https://host[:port]" with no path; plain
    // "http" is accepted only for a loopback host (local stand-ins).
    std::string base_url = std::string(DEFAULT_ACCOUNT_SERVICE_URL);
    // Extra trust anchors (PEM) for a service with a private CA, trusted
    // together with the system's roots; empty means the system's roots alone.
    // Certificate checks are never turned off.
    std::filesystem::path ca_file;
    // Total time of one request, from connecting to the reply's last byte.
    std::chrono::milliseconds request_timeout{20'000};
    std::chrono::milliseconds probe_timeout{15'000};
    // Replies are read up to this size; a larger one fails as a body read
    // failure ("the reply is larger than 1 MiB").
    std::size_t max_reply_bytes = 1024 * 1024;
    // When set, a request ends at once (failing as one that was not
    // answered) as soon as it reads true: the exit does not wait for a
    // service that stalls.
    const std::atomic<bool>* cancel = nullptr;
};

// The default settings with the base address taken from
// TALIX_ACCOUNT_SERVICE_URL when that is set and not empty.
ServiceSettings service_settings_from_environment();

// The base address as the client speaks it: parsed once, the scheme in lower
// case (it is matched without regard to case), the host normalised, one
// trailing "/" dropped. ADDRESS_NOT_HTTPS when it is not "scheme://authority"
// with an https scheme (or http with a host on 127.0.0.0/8, ::1 or
// localhost), or carries a user, path, query, fragment, zone or port 0.
[[nodiscard]] Result<std::string> validate_base_url(std::string_view base_url);

// "401 Unauthorized": the status, a space and its standard reason phrase
// (the number alone when the status has none).
std::string status_text(long status);

// The classified answer to a server sign-out.
struct Revoked {
    friend bool operator==(const Revoked&, const Revoked&) = default;
};
struct AccessTokenExpired {
    friend bool operator==(const AccessTokenExpired&, const AccessTokenExpired&) = default;
};
struct Rejected {
    std::string message;
    friend bool operator==(const Rejected&, const Rejected&) = default;
};
using LogoutDisposition = std::variant<Revoked, AccessTokenExpired, Rejected>;

// A successful refresh: the service's reply (it holds the new refresh token
// and lifetimes for the session record), the stored session's account id and
// the new access token. The session record is built from these three.
struct RefreshedSession {
    json::Value reply;
    std::int64_t account_id = 0;
    SecretString access_token;
};

// Fails with "Unable to create Corvantis API client: {error}" when the
// settings cannot make a client (a refused base address included). Used by
// each call below; exposed so callers can check settings up front.
[[nodiscard]] Result<void> corvantis_client(const ServiceSettings& settings);

// Builds, on the caller's thread, what the client's first request would
// build while it connects (the certificate store of the system's roots and
// the configured authority); for the session renewal's thread, so the first
// renewal after a start does not pay it. Fails as corvantis_client does.
[[nodiscard]] Result<void> corvantis_prepare(const ServiceSettings& settings);

// Signs in with an e-mail address or user name and a password; the parsed
// reply of a successful sign-in, or the error sentence.
[[nodiscard]] Result<json::Value> corvantis_login(const ServiceSettings& settings, std::string_view handle,
                                                  const SecretString& password);

// Refreshes the session of `account_id` with its refresh token. Fails with
// DIFFERENT_ACCOUNT_AUTHORITY when the reply's "/account/id" names another
// account, and with "Corvantis response did not include access_token." when
// the reply has no usable access token.
[[nodiscard]] Result<RefreshedSession> corvantis_refresh_reply(const ServiceSettings& settings,
                                                               std::int64_t account_id,
                                                               const SecretString& refresh_token);

// corvantis_refresh_reply for a stored session, then the new session record
// built from the reply (which also needs a usable refresh_token). Stores
// nothing: storing belongs to the caller.
[[nodiscard]] Result<accounts::session::AccountSessionSecret> corvantis_refresh_account_session(
    const ServiceSettings& settings, const accounts::session::AccountSessionSecret& session);

// Why a refresh of the signed-in account's stored session did not give a new
// session: `refused` when the service answered and would not renew it (a 4xx
// status, "ok": false, or a reply naming another account), so only a new
// sign-in helps; otherwise the service could not be reached or answered in a
// way that may pass (time-out, 5xx, a reply it could not finish), and a later
// attempt may succeed.
struct SessionRefreshFailure {
    bool refused = false;
    std::string message;
};

// corvantis_refresh_account_session with the failure classified.
[[nodiscard]] std::expected<accounts::session::AccountSessionSecret, SessionRefreshFailure>
corvantis_refresh_account_session_classified(const ServiceSettings& settings,
                                             const accounts::session::AccountSessionSecret& session);

// Refreshes a session whose account is not known here (a session the
// cleanup holds only by its tokens): the parsed reply of a successful
// refresh, checked against no account. Transport failures begin "Unable to
// refresh unbound Corvantis session for sign-out: ".
[[nodiscard]] Result<json::Value> corvantis_refresh_unbound_reply(const ServiceSettings& settings,
                                                                  const SecretString& refresh_token);

// Signs the session out at the service. Transport, body and JSON failures
// are errors; the service's own answers are dispositions.
[[nodiscard]] Result<LogoutDisposition> corvantis_logout_disposition(const ServiceSettings& settings,
                                                                     const SecretString& access_token);

// corvantis_logout_disposition with Revoked as success, AccessTokenExpired as
// TOKEN_EXPIRED_BEFORE_SIGN_OUT and Rejected as its message.
[[nodiscard]] Result<void> corvantis_logout(const ServiceSettings& settings, const SecretString& access_token);

// The readers of the service's replies, apart from the exchange that brought
// them: the HTTP status and the body as received, with the results and
// errors of the calls above. Exposed so that replies no test server would
// send (the fuzz targets' inputs) can reach them.
// Sign-in and refresh: the parsed reply of a 2xx status without "ok": false.
[[nodiscard]] Result<json::Value> read_api_reply(long status, std::string_view body);
// Refresh, for the stored session of `account_id`.
[[nodiscard]] Result<RefreshedSession> read_refresh_reply(long status, std::string_view body,
                                                          std::int64_t account_id);
// Sign-out.
[[nodiscard]] Result<LogoutDisposition> read_logout_reply(long status, std::string_view body);

// The probe of the connection check: a GET of SESSION_PROBE_PATH with the
// bearer token, no User-Agent, the probe time-out, no redirects followed. Its
// reply body is read only up to the cap and thrown away.
struct ProbeAnswer {
    // The HTTP status, or none when the request could not be sent or answered.
    std::optional<long> status;
};
// Fails only when no probe client can be built from the settings.
[[nodiscard]] Result<ProbeAnswer> probe_session(const ServiceSettings& settings, const SecretString& access_token);

}  // namespace talix::accounts::service
