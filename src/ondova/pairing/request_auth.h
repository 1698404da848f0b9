// Authentication of a trusted phone's signed request: the body and header
// account binding, the six signature headers, the 300-second freshness
// window, the device session and trusted device, the route's scopes, the
// signature over the nine-member material, and the replay record (one row
// per accepted request id, pruned after 24 hours, capped per session and per
// account). Runs on the caller's thread and connection; opens no
// transaction and takes no lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::pairing {

// Header names in ASCII lower case, values as received.
using RequestHeaders = std::map<std::string, std::string, std::less<>>;

inline constexpr std::int64_t REQUEST_FRESHNESS_SECONDS = 300;
// The bound against a runaway peer, which normal use never meets: a phone
// syncing every few seconds with its uploads and turns sends well under
// 100 signed requests a minute and 100,000 a day.
// New request ids of one session in any 60 seconds (a burst may spend them
// at once); the next is answered 429 with the seconds until a place frees.
// Above the phone-run agent routes' own allowance (60 requests and 600 event
// polls a minute), so their own limits answer first.
inline constexpr std::int64_t SESSION_REQUESTS_PER_MINUTE = 1200;
inline constexpr std::int64_t REQUEST_RATE_WINDOW_SECONDS = 60;
// Rows held (the last 24 hours) before a new id is refused for the day.
inline constexpr std::int64_t SESSION_REQUEST_CAP = 400000;
inline constexpr std::int64_t ACCOUNT_REQUEST_CAP = 1600000;
// Below this many new ids in the window the daily counts are not read: a
// session that never goes faster holds fewer rows than its cap.
inline constexpr std::int64_t DAILY_CAP_CHECK_FROM = SESSION_REQUEST_CAP / (24 * 60);
inline constexpr std::string_view REQUEST_RATE_LIMITED_CODE = "request_rate_limited";
inline constexpr std::string_view SIGNATURE_FAILED =
    "invalid_request_signature: trusted-device request verification failed";
inline constexpr std::string_view REQUEST_REPLAY = "request_replay: signed requestId has already been accepted";
inline constexpr std::string_view REQUEST_CAPACITY =
    "request_capacity: signed request replay protection is temporarily at capacity";

// The header's value trimmed of white space; absent or blank fails with
// "invalid_request_signature: missing <name>".
[[nodiscard]] Result<std::string> required_header(const RequestHeaders& headers, std::string_view name);

[[nodiscard]] Result<json::Value> ondova_v1_request_signature_material(
    std::string_view method, std::string_view path, std::string_view session_id, std::string_view key_id,
    std::string_view request_id, std::string_view requested_at, const std::optional<std::string>& idempotency_key,
    const json::Value& body);

// "logical-v2:" and the SHA-256 hex of the canonical request without its
// time and signature.
[[nodiscard]] Result<std::string> ondova_v1_request_replay_hash(std::string_view method, std::string_view path,
                                                                std::string_view session_id, std::string_view key_id,
                                                                std::string_view request_id,
                                                                const std::optional<std::string>& idempotency_key,
                                                                const json::Value& body);

// Prunes old and dead-session rows, then refuses a new request id past the
// per-minute rate ("request_rate_limited: ... retry after N seconds") or
// the daily caps (REQUEST_CAPACITY).
[[nodiscard]] Result<void> enforce_ondova_session_request_retention(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view session_id, std::string_view request_id);

// The authenticated trusted device's id.
[[nodiscard]] Result<std::string> authorize_ondova_v1_request_scopes_for_authority(
    storage::Connection& db, const RequestHeaders& headers, std::string_view method, std::string_view path,
    const json::Value& body, const std::vector<std::string>& required_scopes, bool allow_idempotent_retry,
    const accounts::authority::ActiveAccountAuthority& authority);

}  // namespace talix::ondova::pairing
