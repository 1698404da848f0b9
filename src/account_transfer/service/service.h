// The one client of the account service's sign-in and transfer calls. Each
// operation checks its inputs, makes exactly one request through the
// borrowed Transport, checks the reply and returns a typed result or the
// owner's sentence; nothing is retried and nothing is kept between calls.
// Blocks the calling thread for up to the transport's time limit.
// Passwords go only into the request body; tokens are held in wiping memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account_transfer/consent/consent.h"
#include "account_transfer/service/approval.h"
#include "account_transfer/service/transport.h"
#include "base/result.h"
#include "base/secret.h"

namespace talix::account_transfer::service {

// Sent by this desktop at sign-in, prepare and confirm, and expected in the
// approval's "deviceId".
inline constexpr std::string_view DEVICE_ID = "talix-os-desktop";
inline constexpr std::string_view DEVICE_NAME = "TALIX OS Desktop";

inline constexpr std::string_view LOGIN_PATH = "/api/v1/auth/login";
inline constexpr std::string_view TRANSFERS_PATH = "/api/v1/account/transfers/";
inline constexpr std::string_view APPROVAL_HEADER = "X-Account-Transfer-Approval";

inline constexpr std::string_view PREVIEW_HASH_INVALID = "The preview hash is not valid";
inline constexpr std::string_view RECEIPT_HASH_INVALID = "The receipt hash is not valid";
inline constexpr std::string_view TRANSFER_ID_INVALID = "Invalid transfer id";
inline constexpr std::string_view NOT_BOTH_CONFIRMED = "The service did not record both confirmations";
inline constexpr std::string_view NOT_COMPLETED = "The service did not record completion";
inline constexpr std::string_view KEY_ALGORITHM_MISMATCH =
    "The service approval key has an unexpected algorithm or audience";
inline constexpr std::string_view NO_SESSION = "Sign-in did not return a session";
inline constexpr std::string_view NO_ACCOUNT_ID = "Sign-in did not return a stable account identifier";

// A signed-in session: the access token (wiped when dropped) and the
// account id, always greater than 0.
class Session {
public:
    Session(SecretString access_token, std::int64_t account_id) noexcept
        : m_access_token(std::move(access_token)), m_account_id(account_id) {}
    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;

    [[nodiscard]] std::int64_t account_id() const noexcept { return m_account_id; }
    [[nodiscard]] const SecretString& access_token() const noexcept { return m_access_token; }

private:
    SecretString m_access_token;
    std::int64_t m_account_id = 0;
};

// Times and status words are the service's texts, passed on unread.
struct PreparedTransfer {
    std::string transfer_id;
    std::string status;
    std::string expires_at;
};

struct Confirmed {
    SecretString approval_token;  // wiped when dropped
    std::string approval_expires_at;
};

struct TransferStatus {
    std::string transfer_id;
    std::string status;
    std::optional<std::string> expires_at;
    std::optional<std::string> approval_expires_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> retention_until;
};

struct Completed {
    std::string completed_at;
    std::string retention_until;
};

class Service {
public:
    explicit Service(Transport& transport) noexcept : m_transport(&transport) {}

    // GET the approval key; it must be labelled "Ed25519" for
    // "talix-account-transfer" and decode to 32 bytes of a curve point.
    [[nodiscard]] Result<PinnedKey> public_key() const;
    // POST the sign-in; no authorization.
    [[nodiscard]] Result<Session> login(std::string_view login, const consent::Password& password) const;
    // Registers a transfer from the session's account to `destination_login`.
    [[nodiscard]] Result<PreparedTransfer> prepare(const Session& session, std::string_view destination_login,
                                                   std::string_view preview_hash,
                                                   const consent::Password& password) const;
    // Confirms as the session's account; the service must answer
    // "both_confirmed" with an approval token.
    [[nodiscard]] Result<Confirmed> confirm(const Session& session, std::string_view transfer_id,
                                            std::string_view preview_hash, const consent::Password& password) const;
    [[nodiscard]] Result<TransferStatus> status(const Session& session, std::string_view transfer_id) const;
    [[nodiscard]] Result<void> cancel(const Session& session, std::string_view transfer_id) const;
    // Reports completion of the approval's transfer, sending the approval
    // token in APPROVAL_HEADER (the only call that does).
    [[nodiscard]] Result<Completed> complete(const Session& session, const VerifiedApproval& approval,
                                             std::string_view receipt_hash) const;

private:
    Transport* m_transport;
};

}  // namespace talix::account_transfer::service
