// The network seam of the account-service transfer client: one operation that
// sends one request and returns the status and parsed JSON body, and its
// production form over HTTPS. A transport lives for one control-channel
// action and is used by one thread at a time; tokens and request bodies are
// held in wiping memory and are never copied into growing buffers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"

namespace talix::account_transfer::service {

inline constexpr std::string_view CLIENT_UNAVAILABLE = "Unable to create the account service client";
inline constexpr std::string_view INVALID_METHOD = "Invalid request method";
inline constexpr std::string_view SERVICE_UNREACHABLE = "Unable to reach the TALIX account service";
inline constexpr std::string_view RESPONSE_UNREAD = "Unable to read the account service response";
inline constexpr std::string_view RESPONSE_TOO_LARGE = "The account service response was too large";
inline constexpr std::size_t MAX_RESPONSE_BYTES = 1'048'576;

// One request to the account service.
struct Call {
    std::string path;    // always begins with "/api/v1/"
    std::string method;  // "GET" or "POST"
    // Compact JSON text sent as application/json; it may hold a password.
    std::optional<SecretString> body;
    // Sent as "Authorization: Bearer <token>".
    std::optional<SecretString> bearer;
    // Sent as "X-Account-Transfer-Approval".
    std::optional<SecretString> approval;
};

// Any HTTP status is a reply; only failures to reach, read or parse are errors.
struct Reply {
    std::uint16_t status = 0;
    json::Value body;
};

class Transport {
public:
    virtual ~Transport() = default;
    [[nodiscard]] virtual Result<Reply> send(const Call& call) = 0;
};

// HTTPS to the account service whose origin and extra certificate authority
// are the sign-in's settings (TALIX_ACCOUNT_SERVICE_URL,
// TALIX_ACCOUNT_SERVICE_CA_FILE). Each request: 20 seconds in all, user
// agent "TALIX-OS/0.1", no redirect followed, https only, certificates
// always checked, replies up to MAX_RESPONSE_BYTES.
class HttpTransport final : public Transport {
public:
    // CLIENT_UNAVAILABLE when the settings or libcurl cannot make a client.
    [[nodiscard]] static Result<HttpTransport> production();

    HttpTransport(HttpTransport&&) noexcept;
    HttpTransport& operator=(HttpTransport&&) noexcept;
    ~HttpTransport() override;

    // The origin requests go to, "https://host[:port]" with no trailing slash.
    [[nodiscard]] const std::string& base_address() const noexcept;

    [[nodiscard]] Result<Reply> send(const Call& call) override;

private:
    struct Client;
    explicit HttpTransport(std::unique_ptr<Client> client) noexcept;
    std::unique_ptr<Client> m_client;
};

}  // namespace talix::account_transfer::service
