// The client side of the OAuth device authorization grant (RFC 8628) and of
// the refresh-token grant against xAI's authorization server: discovery, the
// device code request, token polls and session refresh, each answer sorted
// into an outcome. Holds no state and touches no storage; every URL used
// after discovery or shown to the user passes the trusted-endpoint rule.
// Blocking; any thread (the callers' command thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::providers::xai_device {

inline constexpr std::string_view XAI_DEVICE_GRANT_SCOPE =
    "openid profile email offline_access grok-cli:access api:access";
inline constexpr std::string_view UNTRUSTED_ENDPOINT = "Untrusted xAI OAuth endpoint";
// Bounds on the device-code reply's "interval" and "expires_in" (seconds).
inline constexpr std::uint64_t MIN_DEVICE_INTERVAL_SECONDS = 1;
inline constexpr std::uint64_t MAX_DEVICE_INTERVAL_SECONDS = 60;
inline constexpr std::uint64_t MAX_DEVICE_EXPIRY_SECONDS = 3600;

struct XaiOAuthHttpRequest {
    enum class Method { get, post };
    std::string url;
    std::vector<std::pair<std::string, std::string>> form;
    Method method = Method::get;
};

struct XaiOAuthHttpResponse {
    std::uint16_t status = 0;
    std::string body;
};

// The one network seam: any completed exchange is a response, whatever its
// status; only a failure to get one is an error.
class XaiOAuthHttpClient {
public:
    virtual ~XaiOAuthHttpClient() = default;
    [[nodiscard]] virtual Result<XaiOAuthHttpResponse> execute(const XaiOAuthHttpRequest& request) = 0;
};

// libcurl, 15 s to connect, 30 s in all, replies read through the bounded
// reader, "Accept: application/json" on every request, and the extra CA of
// TALIX_XAI_OAUTH_CA_FILE when set.
class ReqwestXaiOAuthHttpClient final : public XaiOAuthHttpClient {
public:
    [[nodiscard]] static Result<std::unique_ptr<ReqwestXaiOAuthHttpClient>> create();
    [[nodiscard]] Result<XaiOAuthHttpResponse> execute(const XaiOAuthHttpRequest& request) override;

private:
    ReqwestXaiOAuthHttpClient() = default;
};

struct XaiOidcDiscovery {
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string device_authorization_endpoint;
};

struct XaiDeviceCodeSession {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;
    XaiOidcDiscovery discovery;
    std::uint64_t expires_in_seconds = 600;
    std::uint64_t interval_seconds = 5;
};

struct XaiDeviceTokenPoll {
    struct Authorized {
        json::Value token;
    };
    struct Pending {
        std::uint64_t interval_seconds = 1;
        bool slow_down = false;
    };
    struct Failed {
        std::string error;
        std::string error_description;
    };
    std::variant<Authorized, Pending, Failed> outcome;
};

struct XaiOAuthRefreshOutcome {
    struct Refreshed {
        json::Value token;
    };
    struct RenewalRefused {
        std::string error;
    };
    struct PlanDenied {
        std::string text;
    };
    struct Failed {
        std::string message;
        std::uint16_t status = 0;
    };
    std::variant<Refreshed, RenewalRefused, PlanDenied, Failed> outcome;
    std::size_t tag() const { return outcome.index(); }
};

// The origin setting plus "/.well-known/openid-configuration" and
// "/oauth2/device/code".
std::string xai_discovery_url();
std::string xai_default_device_authorization_url();

// The same text when it is an https URL on the trusted domain or one of its
// subdomains; else "Untrusted xAI OAuth endpoint".
[[nodiscard]] Result<std::string> trusted_xai_endpoint(std::string_view url);

[[nodiscard]] Result<XaiDeviceCodeSession> request_xai_device_code(XaiOAuthHttpClient& client);
XaiDeviceTokenPoll poll_xai_device_token(XaiOAuthHttpClient& client, const XaiDeviceCodeSession& session,
                                         std::uint64_t interval_seconds);
XaiOAuthRefreshOutcome refresh_xai_oauth_session(XaiOAuthHttpClient& client, std::string_view refresh_token,
                                                 std::string_view token_endpoint);

// ------------------------------------------------------------ helpers
[[nodiscard]] Result<json::Value> json_object(std::string_view body, std::string_view failure);
[[nodiscard]] Result<std::string> required_string(const json::Value& object, std::string_view name,
                                                  std::string_view failure);
std::string optional_string(const json::Value& object, std::string_view name);
std::uint64_t positive_seconds(const json::Value& object, std::string_view name, std::uint64_t fallback);

struct NonEmptyString {
    static std::string pipe_nonempty(std::string_view text, std::string_view fallback) {
        return std::string(text.empty() ? fallback : text);
    }
};

}  // namespace talix::providers::xai_device
