// Verification of the account service's signed transfer approval: a compact
// token of three base64url segments (header, claims, Ed25519 signature),
// checked against a key fetched from the service for the same step. Pure
// computation on the caller's thread; nothing here reads a clock or keeps
// state. The token text is held only in wiping memory once verified.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace talix::account_transfer::service {

inline constexpr std::string_view APPROVAL_AUDIENCE = "talix-account-transfer";
inline constexpr std::size_t MAX_APPROVAL_TOKEN_BYTES = 4096;

inline constexpr std::string_view APPROVAL_KEY_INVALID = "The service approval key is invalid";
inline constexpr std::string_view APPROVAL_TOKEN_INVALID = "The approval token is not valid";
inline constexpr std::string_view APPROVAL_WRONG_AUDIENCE = "The approval token has the wrong audience";
inline constexpr std::string_view APPROVAL_EXPIRED = "The approval token has expired";

// One Ed25519 verifying key in its 32-byte compressed form, known to decode
// to a point on the curve. Whether the point is usable for verification
// (not of small order, canonically encoded) is decided by the verifier.
class PinnedKey {
public:
    // Refuses, with APPROVAL_KEY_INVALID, bytes that are not 32 long or
    // that encode no curve point.
    [[nodiscard]] static Result<PinnedKey> from_bytes(std::span<const std::uint8_t> bytes);

    [[nodiscard]] const std::array<std::uint8_t, 32>& bytes() const noexcept { return m_bytes; }

private:
    explicit PinnedKey(const std::array<std::uint8_t, 32>& bytes) noexcept : m_bytes(bytes) {}
    std::array<std::uint8_t, 32> m_bytes{};
};

// The values the approval must name, borrowed from the caller for one
// verification.
struct ApprovalClaims {
    std::string_view transfer_id;
    std::string_view device_id;     // this desktop's device id, as sent at prepare and confirm
    std::string_view preview_hash;  // 64 lower-case hex digits recorded at prepare
    std::int64_t source_account_id = 0;
    std::int64_t destination_account_id = 0;
};

// A token that passed every check: the expected transfer id and the token
// exactly as received, wiped when dropped. Only verify_approval makes one.
class VerifiedApproval {
public:
    VerifiedApproval(VerifiedApproval&&) noexcept = default;
    VerifiedApproval& operator=(VerifiedApproval&&) noexcept = default;
    VerifiedApproval(const VerifiedApproval&) = delete;
    VerifiedApproval& operator=(const VerifiedApproval&) = delete;

    [[nodiscard]] const std::string& transfer_id() const noexcept { return m_transfer_id; }
    [[nodiscard]] std::string_view token() const noexcept { return m_token.reveal(); }

private:
    friend Result<VerifiedApproval> verify_approval(std::string_view token, const PinnedKey& key,
                                                    const ApprovalClaims& claims, std::int64_t now);
    VerifiedApproval(std::string transfer_id, SecretString token) noexcept
        : m_transfer_id(std::move(transfer_id)), m_token(std::move(token)) {}
    std::string m_transfer_id;
    SecretString m_token;
};

// Checks, in order: size (1 to 4,096 bytes), three non-empty segments, the
// exact header {"alg":"EdDSA","typ":"JWT"}, a 64-byte signature that
// verifies strictly under `key` over "header.payload" as they stand (before
// any claim is read), "aud", an integer "exp" later than `now` (Unix
// seconds), then "transferId", "sourceAccountId", "destinationAccountId",
// "deviceId" and "previewHash" against `claims`, byte for byte.
// Failures: APPROVAL_TOKEN_INVALID for the first six checks,
// APPROVAL_WRONG_AUDIENCE, APPROVAL_EXPIRED, or
// "The approval token does not match this transfer (<claim>)".
[[nodiscard]] Result<VerifiedApproval> verify_approval(std::string_view token, const PinnedKey& key,
                                                       const ApprovalClaims& claims, std::int64_t now);

}  // namespace talix::account_transfer::service
