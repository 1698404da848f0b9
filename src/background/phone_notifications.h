// The companion's side of accepted phone events: desktop notifications for
// new phone messages and work transitions while the window is hidden, the
// pending work transitions the interface takes with the debounced
// "ondova://messages-updated" event, and "ondova://pairing-revoked".
// Phone text is never trusted for display: ids become short digests and
// previews are screened, collapsed to one line and cut. Any thread; nothing
// here reports an error (failures end in the activity row or nothing).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace talix::ondova::ledger {
struct ContinuityEventEnvelope;
}

namespace talix::background {

inline constexpr std::size_t PREVIEW_CHARACTERS = 120;
inline constexpr std::size_t PENDING_ZURIRORER_LIMIT = 64;
inline constexpr std::string_view SENSITIVE_PREVIEW = "Sensitive message received; preview hidden.";
inline constexpr std::string_view EMPTY_PREVIEW = "New message received.";
inline constexpr std::string_view NOTIFICATION_FAILED = "A desktop notification could not be displayed.";

enum class ZurirorerTransition { blocked, waiting_on_you, verified_done, evidence_rejected, terminal, observation_lost };

// "blocked", "waitingOnYou", …
[[nodiscard]] std::string_view transition_json(ZurirorerTransition transition);
// "Blocked", "Waiting on you", …
[[nodiscard]] std::string_view transition_label(ZurirorerTransition transition);

struct ZurirorerSignal {
    std::string work_identity;
    std::string preview;
    ZurirorerTransition transition = ZurirorerTransition::terminal;

    friend bool operator==(const ZurirorerSignal&, const ZurirorerSignal&) = default;
};

struct MessageSignal {
    std::string identity;
    std::string preview;

    friend bool operator==(const MessageSignal&, const MessageSignal&) = default;
};

using ContinuityNotificationSignal = std::variant<MessageSignal, ZurirorerSignal>;

// The signal of one envelope, or none (tombstones, other domains, blank ids,
// work bodies outside the transition table).
[[nodiscard]] std::optional<ContinuityNotificationSignal> notification_signal(
    const ondova::ledger::ContinuityEventEnvelope& envelope);

// prefix + " " + the first 8 hex digits of SHA-256(value).
[[nodiscard]] std::string compact_identity(std::string_view prefix, std::string_view value);

// Screened for credentials, white space collapsed, cut to 120 characters
// with "..." appended when longer.
[[nodiscard]] std::string safe_notification_preview(std::string_view text);

// Queues a batch's work signals (one per work, the later wins) on the
// process-wide pending list, keeping the newest 64.
void queue_zurirorer_signals(const std::vector<ZurirorerSignal>& batch);

// Empties the pending list into {"zurirorer": [...] (only when any), "reason": reason}
// with its keys in sorted order.
[[nodiscard]] json::Value messages_updated_payload(std::string_view reason);

// Escapes "&", "<" and ">", since notification servers read bodies and
// titles as markup.
[[nodiscard]] std::string notification_markup_escape(std::string_view text);

}  // namespace talix::background
