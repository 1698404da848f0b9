// The append of the work-event ledger: the identifier check, stable ids, the
// canonical request text and its hash, the idempotent append itself (checks
// and redaction first, then one immediate transaction: the lookup by key, the
// per-account sequence, the insert and the replay) and the terminal receipt.
// The store holds no lock of its own; SQLite's write lock serialises appends
// from every connection and process. On the caller's connection and thread;
// the connection must not be inside a transaction.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "zurirorer/values.h"

namespace talix::storage {
class Connection;
}

namespace talix::zurirorer {

inline constexpr std::size_t MAX_IDENTIFIER_BYTES = 200;
inline constexpr std::size_t MAX_TEXT_BYTES = 8192;
inline constexpr std::string_view TEXT_TOO_LONG = "zurirorer event text is too long";
inline constexpr std::string_view OCCURRED_AT_INVALID = "occurredAt must be an RFC 3339 timestamp";
inline constexpr std::string_view IDEMPOTENCY_CONFLICT =
    "zurirorer_idempotency_conflict: key was already used for a different event";
inline constexpr std::string_view REQUEST_SCHEMA = "talix.zurirorer.append.v1";

struct AppendWorkEventRequest {
    std::string work_id;
    std::string idempotency_key;
    std::optional<std::string> occurred_at;
    std::string actor_id;
    WorkEventBody event;
};

struct AppendWorkEventOutcome {
    bool inserted = false;
    WorkEvent event;
    WorkSnapshot snapshot;
};

void to_json(json::Ordered& out, const AppendWorkEventOutcome& outcome);

// The request from its object form (keys workId, idempotencyKey, occurredAt,
// actorId, event; others ignored) or its array form (the five values in that
// order).
[[nodiscard]] Result<AppendWorkEventRequest> read_append_request(const json::Value& value);
// For the dispatcher's argument conversion: read_append_request, throwing
// its error text.
void from_json(const json::Value& value, AppendWorkEventRequest& out);

// The value trimmed of Unicode white space, or "<field> must contain 1 to 200
// characters" (empty, or over 200 bytes) or "<field> cannot contain control
// characters" (U+0000..U+001F, U+007F..U+009F).
[[nodiscard]] Result<std::string> validate_identifier(std::string_view field, std::string_view value);

// "zurirorer.<prefix>." and the SHA-256 hex of "talix-zurirorer-v1", NUL, the
// prefix, then NUL and each part.
[[nodiscard]] std::string stable_id(std::string_view prefix, std::initializer_list<std::string_view> parts);

// What the request hash covers, already checked and redacted.
struct RequestFields {
    std::string_view owner_account_ref;
    std::string_view work_id;
    std::string_view idempotency_key;
    std::optional<std::string_view> occurred_at;
    EventAuthorityKind authority_kind;
    std::string_view authority_id;
    std::string_view payload_json;  // the redacted body's compact text
};
[[nodiscard]] Result<std::string> canonical_request_text(const RequestFields& fields);
[[nodiscard]] Result<std::string> request_hash(const RequestFields& fields);

// The receipt of a terminal_reported body (already redacted); none for every
// other kind.
[[nodiscard]] Result<std::optional<TerminalReceipt>> make_terminal_receipt(const WorkEventBody& body,
                                                                           std::uint64_t redaction_count,
                                                                           std::string_view event_id,
                                                                           std::string_view work_id,
                                                                           std::int64_t local_sequence);

// The current UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction
// digits, as few as the clock value needs.
[[nodiscard]] std::string received_at_now();

// Appends one event for the account, or returns the event a repeat of the
// same request stored before (inserted false). Nothing is written when it
// fails.
[[nodiscard]] Result<AppendWorkEventOutcome> append_work_event(storage::Connection& db,
                                                               std::string_view owner_account_ref,
                                                               const AppendWorkEventRequest& request,
                                                               EventAuthorityKind authority_kind,
                                                               std::string_view authority_id);

}  // namespace talix::zurirorer
