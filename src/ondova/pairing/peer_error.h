// The phone link's last peer error (one slot in the account's sync-state
// row): recorded after a failed phone request as a short code and a bounded
// detail with secret-shaped words removed, cleared after a clean exchange or
// by the user. Also the redaction of credential members in pairing values.
// Runs on the caller's thread and connection; no lock of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::pairing {

inline constexpr std::string_view FALLBACK_PEER_ERROR_CODE = "peer_request_rejected";
inline constexpr std::string_view EMPTY_PEER_ERROR_DETAIL = "No further detail was returned to the phone.";
inline constexpr std::size_t PEER_ERROR_DETAIL_LIMIT = 240;

// 3 to 64 characters: a lower-case letter, then lower-case letters, digits
// and "_".
[[nodiscard]] bool ondova_peer_error_code_is_valid(std::string_view code);
[[nodiscard]] bool ondova_peer_error_word_is_secret_shaped(std::string_view word);
// The words of the detail joined by single spaces, each secret-shaped word
// replaced whole by "[REDACTED]".
[[nodiscard]] std::string redact_ondova_peer_error_detail(std::string_view detail);

struct PeerErrorSlot {
    std::string code;
    std::string detail;
    std::optional<std::string> device_id;
};
// What recording `error_text` for `device_id` stores.
[[nodiscard]] PeerErrorSlot reduce_ondova_peer_error(std::string_view error_text,
                                                     std::optional<std::string_view> device_id);

// Never fails towards the caller: with nobody signed in, or when the row
// cannot be written, the slot keeps what it held. Only the peer-error
// columns and updated_at are written.
void record_ondova_peer_error(storage::Connection& db, std::string_view error_text,
                              std::optional<std::string_view> device_id);
void clear_ondova_peer_error_state(storage::Connection& db);
// The same clear, with its failure: the command reports it.
[[nodiscard]] Result<void> clear_ondova_peer_error_slot(storage::Connection& db);

// The command: opens the workspace, clears the slot and rewrites the
// snapshots; {"ok": true}, or the error of the open or of the clear.
[[nodiscard]] Result<json::Ordered> clear_ondova_peer_error();

// A copy with every sensitively named member's value replaced by
// "[REDACTED]", members in byte order.
[[nodiscard]] json::Value redact_ondova_pairing_value(const json::Value& value);

}  // namespace talix::ondova::pairing
