// The peer sync doorbell: the content-free notice the desktop posts to the
// account service so that it wakes the paired phone, the service's receipt
// and its checks, the retry and token-refresh policy of one ring, and the
// process-wide slot that holds the one installed doorbell. The doorbell, its
// transport and its session provider are immutable once built and shared by
// every thread that rings; any thread may call everything here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace talix::ondova::outbound {

// Why a caller asks for a sync.
enum class PeerSyncTrigger {
    Startup,
    Background,
    SyncNow,
    OutboxEnqueued,
    CloseRequested,
    Exit,
    StateChanged,
};

// The reason as the account service reads it.
enum class DoorbellReason {
    MessageAvailable,
    SyncRequested,
    StateChanged,
    Wake,
};

// "message_available", "sync_requested", "state_changed" or "wake".
std::string_view doorbell_reason_text(DoorbellReason reason);

// The fixed reason of each trigger: Startup rings "wake", SyncNow
// "sync_requested", OutboxEnqueued "message_available", every other trigger
// "state_changed".
DoorbellReason doorbell_reason_for(PeerSyncTrigger trigger);

inline constexpr std::string_view DOORBELL_PATH = "/api/v1/ondova/continuity-doorbells";
inline constexpr std::string_view DOORBELL_ID_PREFIX = "doorbell.talix.";
inline constexpr std::string_view DOORBELL_HASH_DOMAIN = "corvantis.talix.continuity-doorbell.v1";
inline constexpr std::size_t DOORBELL_IDENTIFIER_MAX_BYTES = 160;
inline constexpr std::size_t DISPATCH_STATUS_MAX_BYTES = 160;

inline constexpr int DOORBELL_ATTEMPTS = 3;
// The pauses before the second and the third attempt.
inline constexpr std::chrono::milliseconds DOORBELL_FIRST_PAUSE{125};
inline constexpr std::chrono::milliseconds DOORBELL_SECOND_PAUSE{300};

inline constexpr std::string_view DOORBELL_RETRY_EXHAUSTED = "continuity doorbell retry budget exhausted";
inline constexpr std::string_view DOORBELL_OCCURRED_AT_INVALID = "continuity doorbell occurred_at is invalid";
inline constexpr std::string_view DOORBELL_SOURCE_CHANGED = "continuity doorbell source device changed";
inline constexpr std::string_view DOORBELL_MALFORMED_RECEIPT = "continuity doorbell returned a malformed receipt";
inline constexpr std::string_view DOORBELL_IDEMPOTENCY_MISMATCH = "continuity doorbell receipt idempotency mismatch";
inline constexpr std::string_view DOORBELL_STATUS_NOT_RECEIVED = "continuity doorbell receipt status is not received";
inline constexpr std::string_view DOORBELL_FALSE_DELIVERY =
    "continuity doorbell receipt falsely claimed content delivery";
inline constexpr std::string_view DOORBELL_RECEIPT_TIME_INVALID = "continuity doorbell receipt timestamp is invalid";
inline constexpr std::string_view DOORBELL_DISPATCH_STATUS_INVALID = "continuity doorbell dispatch status is invalid";
inline constexpr std::string_view DOORBELL_ALREADY_INSTALLED = "peer sync doorbell is already installed";

// One ring's body. Sent as compact JSON with the members in this order.
struct PeerSyncNotice {
    std::string client_doorbell_id;
    std::string source_device_id;
    DoorbellReason reason = DoorbellReason::Wake;
    std::string occurred_at;
};

// The account service's answer to a ring.
struct PeerSyncReceipt {
    std::string receipt_id;
    std::string client_doorbell_id;
    std::string status;
    std::string received_at;
    bool duplicate = false;
    bool coalesced = false;
    std::string dispatch_status;
    bool delivery_acknowledged = false;
};

// What came back for any HTTP status.
struct DoorbellResponse {
    std::uint16_t status = 0;
    std::string body;
};

// 1 to 160 bytes, each an ASCII letter or digit or one of "-", ".", ":", "_".
bool is_doorbell_safe_identifier(std::string_view text);

// "continuity doorbell <name> is invalid".
std::string doorbell_invalid(std::string_view name);

// "continuity doorbell was rejected (404 Not Found)".
std::string doorbell_rejected(std::uint16_t status);

// The notice of `trigger` for `source_device_id`, stamped now. The id is
// "doorbell.talix." and the first 40 hex digits of the SHA-256 of the hash
// domain, NUL, the device id, NUL and the seed; without a seed a fresh
// random UUID stands in, so such a ring is always new.
PeerSyncNotice build_notice(std::string_view source_device_id, PeerSyncTrigger trigger,
                            const std::optional<std::string>& seed = std::nullopt);

// The request body: {"client_doorbell_id":…,"source_device_id":…,"reason":…,
// "occurred_at":…}, compact, in that order. Fails only for text that is not
// valid UTF-8.
[[nodiscard]] Result<std::string> notice_body(const PeerSyncNotice& notice);

// Reads a receipt strictly: one JSON object of exactly the eight members (any
// order) with their types, no member repeated or unknown, nothing but white
// space after it. Fails with DOORBELL_MALFORMED_RECEIPT.
[[nodiscard]] Result<PeerSyncReceipt> parse_peer_sync_receipt(std::string_view body);

class PeerSyncDoorbell {
public:
    virtual ~PeerSyncDoorbell() = default;
    // Rings once (with retries); true after a valid receipt, never false.
    [[nodiscard]] virtual Result<bool> notify(const PeerSyncNotice& notice) = 0;
};

class DoorbellTransport {
public:
    virtual ~DoorbellTransport() = default;
    // One request; a response for any status, or an error sentence when no
    // response came or its body could not be read.
    [[nodiscard]] virtual Result<DoorbellResponse> post(std::string_view endpoint, const SecretString& access_token,
                                                        std::string_view idempotency_key,
                                                        const PeerSyncNotice& notice) = 0;
};

class DoorbellSessionProvider {
public:
    virtual ~DoorbellSessionProvider() = default;
    [[nodiscard]] virtual Result<SecretString> access_token() = 0;
    // A token to retry with after the service refused `refused` with 401.
    [[nodiscard]] virtual Result<SecretString> refresh_after_unauthorized(const SecretString& refused) = 0;
};

// The one doorbell implementation: checks the notice, takes the token, then
// at most three attempts (pauses of 125 ms and 300 ms) under one idempotency
// key; 401 refreshes the token, 429 and 5xx retry, the last transport
// failure is returned as itself, any other status goes to validate_receipt.
// No lock is held while it sends or pauses.
class AuthenticatedPeerSyncDoorbell final : public PeerSyncDoorbell {
public:
    AuthenticatedPeerSyncDoorbell(std::string endpoint, std::string source_device_id,
                                  std::shared_ptr<DoorbellSessionProvider> sessions,
                                  std::shared_ptr<DoorbellTransport> transport);

    [[nodiscard]] Result<bool> notify(const PeerSyncNotice& notice) override;

    // The receipt of a response to the ring `expected_doorbell_id`, after
    // nine checks in order (status, form, the two identifiers, the echo,
    // "received", no delivery claim, the time, the dispatch status).
    [[nodiscard]] static Result<PeerSyncReceipt> validate_receipt(std::string_view expected_doorbell_id,
                                                                  const DoorbellResponse& response);

    const std::string& endpoint() const { return m_endpoint; }
    const std::string& source_device_id() const { return m_source_device_id; }

private:
    std::string m_endpoint;
    std::string m_source_device_id;
    std::shared_ptr<DoorbellSessionProvider> m_sessions;
    std::shared_ptr<DoorbellTransport> m_transport;
};

// Puts `doorbell` in the process-wide slot. The slot is filled once: a
// second call keeps the first doorbell and fails with
// DOORBELL_ALREADY_INSTALLED.
[[nodiscard]] Result<void> install_peer_sync_doorbell(std::shared_ptr<PeerSyncDoorbell> doorbell);

// The installed doorbell, or null before the installation.
[[nodiscard]] std::shared_ptr<PeerSyncDoorbell> installed_peer_sync_doorbell();

}  // namespace talix::ondova::outbound
