// Reading the continuity wire records from stored JSON text, from request
// body bytes and from parsed value trees, and the two list operations on
// decoded envelopes (pull-page order, selection by event id).
//
// Decoding checks JSON shape and types only; values are judged afterwards
// (validation.h). Text and bytes are read in one pass (the record codec's
// one-pass reader): a known member named twice fails "duplicate field" before
// its value is read, an over-long array form fails "trailing characters", the
// 128th open container fails "recursion limit exceeded", and every message
// ends " at line <l> column <c>". Value trees hold one value per name (the
// parser kept the last), visit members in name order, refuse an over-long
// array with "invalid length <n>, expected fewer elements in array" and carry
// no position. Containers inside a skipped unknown member do not count
// against the nesting budget for envelopes, their member blocks, pushes,
// pulls and cursors; they do for receipts and acknowledgements. Bytes are the
// same as text here: both must be valid UTF-8 ("invalid unicode code point").
//
// Value trees must come from json::parse_strict with BigIntegers::nearest_double
// (the peers' rule, which the hashes depend on): a number kept as its digits
// inside `data` would hash as digits, not as the double the phone hashed.
//
// Integers: within the signed 64-bit range accepted; above it within the
// unsigned range "invalid value: integer `N`, expected i64"; a fraction, an
// exponent, -0 or an integer beyond both ranges "invalid type: floating point
// ..., expected i64". Pure; any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ondova/ledger/records.h"

namespace talix::ondova::ledger {

// A whole stored envelope (white space may surround it).
[[nodiscard]] Result<ContinuityEventEnvelope> decode_envelope_text(std::string_view text);
[[nodiscard]] Result<ContinuityEventEnvelope> decode_envelope_tree(const json::Value& value);
// A whole document holding a JSON array of envelopes (request bytes).
[[nodiscard]] Result<std::vector<ContinuityEventEnvelope>> decode_envelope_list_bytes(std::string_view bytes);

// The signature block the installation signer returns, as the envelope's.
[[nodiscard]] Result<ContinuitySignatureMetadata> decode_signature_metadata_tree(const json::Value& value);
[[nodiscard]] Result<ContinuityHlc> decode_hlc_tree(const json::Value& value);

[[nodiscard]] Result<ContinuityPush> decode_push_bytes(std::string_view bytes);
[[nodiscard]] Result<ContinuityPush> decode_push_tree(const json::Value& value);
[[nodiscard]] Result<ContinuityPullRequest> decode_pull_request_tree(const json::Value& value);
[[nodiscard]] Result<ContinuityCursor> decode_cursor_text(std::string_view text);
[[nodiscard]] Result<ContinuityCursor> decode_cursor_tree(const json::Value& value);

[[nodiscard]] Result<ContinuityAppendReceipt> decode_append_receipt_text(std::string_view text);
[[nodiscard]] Result<ContinuityConflictReceipt> decode_conflict_receipt_text(std::string_view text);
[[nodiscard]] Result<ContinuityAck> decode_ack_text(std::string_view text);
[[nodiscard]] Result<ContinuityAck> decode_ack_tree(const json::Value& value);

// Pull-page order: `streamId` (bytes), `streamSequence`, `occurredAt`
// (bytes, not as a time), `eventId` (bytes), each ascending.
[[nodiscard]] bool pull_page_before(const ContinuityEventEnvelope& a, const ContinuityEventEnvelope& b);
// Stable sort in pull-page order: envelopes equal on all four keys keep
// their gathering order.
void sort_pull_page(std::vector<ContinuityEventEnvelope>& events);

// The envelopes whose `eventId` is in `event_ids` (byte for byte), in input
// order; repeated ids are all kept. An empty set selects nothing.
[[nodiscard]] std::vector<ContinuityEventEnvelope> select_by_event_id(std::vector<ContinuityEventEnvelope> events,
                                                                      const std::set<std::string, std::less<>>& event_ids);

}  // namespace talix::ondova::ledger
