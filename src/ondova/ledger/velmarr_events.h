// The "velmarr" domain of the continuity protocol: the member rules of its
// seven event types (one table-driven checker, first failure wins), the
// value readers the phone bridge shares with it, and the bridge's derived
// ids and payload hash. Lives beside the ledger's gate so the gate can call
// it without depending on the bridge. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ondova/ledger/records.h"

namespace talix::ondova::velmarr_bridge {

inline constexpr std::string_view VELMARR_DOMAIN = "velmarr";
inline constexpr std::string_view VELMARR_AGENT_ID = "velmarr";
inline constexpr std::string_view THREAD_UPSERTED = "velmarr.thread.upserted";
inline constexpr std::string_view THREAD_TOMBSTONED = "velmarr.thread.tombstoned";
inline constexpr std::string_view ACTIVATION_REQUESTED = "velmarr.activation.requested";
inline constexpr std::string_view ACTIVATION_RECEIPTED = "velmarr.activation.receipted";
inline constexpr std::string_view TURN_REQUESTED = "velmarr.turn.requested";
inline constexpr std::string_view TURN_STATUS = "velmarr.turn.status";
inline constexpr std::string_view TURN_MILESTONE = "velmarr.turn.milestone";

inline constexpr std::int64_t MAX_ACCOUNT_GENERATION = 9007199254740991;  // 2^53 - 1
inline constexpr std::size_t MAX_ID_LIST = 32;

// ------------------------------------------------------------ value rules
// Each takes the payload object (or a nested object, reported under the same
// "payload.data.<name>" label) and a member name.

// A string of at least one byte: "Continuity Velmarr requires payload.data.{}".
[[nodiscard]] Result<std::string> required_string(const json::Value& object, std::string_view name);
// A text from `allowed`, compared exactly.
[[nodiscard]] Result<std::string> enum_string(const json::Value& object, std::string_view name,
                                              std::initializer_list<std::string_view> allowed);
// A text of at most `max_bytes` UTF-8 bytes.
[[nodiscard]] Result<std::string> bounded_string(const json::Value& object, std::string_view name,
                                                 std::size_t max_bytes);
// An integer number within the signed 64-bit range (never a float such as
// 1.0), then within [min, max].
[[nodiscard]] Result<std::int64_t> bounded_integer(const json::Value& object, std::string_view name,
                                                   std::int64_t min, std::int64_t max);
[[nodiscard]] Result<bool> required_bool(const json::Value& object, std::string_view name);
// A contract identifier under the label "payload.data.<name>".
[[nodiscard]] Result<std::string> validate_id_value(const json::Value& object, std::string_view name);
// An array of at most 32 distinct contract identifiers (empty allowed).
[[nodiscard]] Result<void> validate_id_array(const json::Value& object, std::string_view name);
// Every member name of the object is in `allowed`.
[[nodiscard]] Result<void> exact_fields(const json::Value& object, std::initializer_list<std::string_view> allowed);
// `id` equals both the envelope's and the payload's entity id.
[[nodiscard]] Result<void> require_entity(const ledger::ContinuityEventEnvelope& envelope, std::string_view id);

// ------------------------------------------------------------ checks

// Is this a well-formed Velmarr event of its type, whoever wrote it. Other
// domains pass.
[[nodiscard]] Result<void> validate_velmarr_event_shape(const ledger::ContinuityEventEnvelope& envelope);

// ------------------------------------------------------------ derivations

// prefix + "." + the first 24 hex digits of SHA-256 over
// "corvantis.talix.velmarr-remote.v1" NUL a NUL b NUL c.
[[nodiscard]] std::string deterministic_velmarr_id(std::string_view prefix, std::string_view a, std::string_view b,
                                                   std::string_view c);
// SHA-256 (64 hex digits) of the canonical JSON of payload.data.
[[nodiscard]] Result<std::string> velmarr_payload_hash(const ledger::ContinuityEventEnvelope& envelope);
// The signed 64-bit lastSequence of watermarks.<stream> ("native" or
// "zurirorer"), else "Continuity Velmarr activation is missing {} watermark".
[[nodiscard]] Result<std::int64_t> activation_watermark(const json::Value& payload, std::string_view stream);

// The longest run of the text's leading whole UTF-8 characters that fits in
// `max_bytes` bytes.
[[nodiscard]] std::string_view cut_utf8_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace talix::ondova::velmarr_bridge
