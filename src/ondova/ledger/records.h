// The continuity wire records exchanged with the paired phone: the signed,
// hash-chained event envelope and its five member blocks, the blob batch of a
// push, and the push, pull, acknowledgement, cursor, gap and receipt records.
// Plain values; each record declares its members once (record codec tables)
// in declaration order, which is the order of the array form, of "missing
// field" reports and of the direct text. Reading is in decode.h, hashing in
// hashing.h. Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::ondova::ledger {

inline constexpr std::string_view PROTOCOL_ID = "corvantis.continuity.sync.v1";
inline constexpr std::int64_t PROTOCOL_VERSION = 1;
inline constexpr std::string_view HASH_ALGORITHM_SHA256 = "sha256";

// The contract identifier: 3 to 128 bytes, the first a lower-case ASCII
// letter, the rest lower-case ASCII letters, digits, "-", ".", ":" or "_".
// Nothing is trimmed. Fails with "Continuity {field} is not a contract
// identifier".
[[nodiscard]] bool is_contract_identifier(std::string_view value);
[[nodiscard]] Result<void> validate_continuity_id(std::string_view value, std::string_view field);

// ------------------------------------------------------------ envelope

struct ContinuityHlc {
    std::string wall_time;
    std::int64_t counter = 0;
    std::string node_id;

    friend bool operator==(const ContinuityHlc&, const ContinuityHlc&) = default;
};
const dispatcher::RecordTable& record_table(const ContinuityHlc*);

struct ContinuityOrigin {
    std::string account_ref;
    std::string product;  // "talix" or "ondova"; proves nothing about authorship
    std::string device_id;
    std::string runtime_id;

    friend bool operator==(const ContinuityOrigin&, const ContinuityOrigin&) = default;
};
const dispatcher::RecordTable& record_table(const ContinuityOrigin*);

struct ContinuityDomainEvent {
    std::string domain;
    std::string event_type;
    std::string entity_id;
    json::Value data;  // any value; null counts as present

    friend bool operator==(const ContinuityDomainEvent&, const ContinuityDomainEvent&) = default;
};
const dispatcher::RecordTable& record_table(const ContinuityDomainEvent*);

struct ContinuityIntegrity {
    std::string hash_algorithm;
    std::string content_hash;
    std::optional<std::string> previous_event_hash;  // absent or null: none; written as null

    friend bool operator==(const ContinuityIntegrity&, const ContinuityIntegrity&) = default;
};
const dispatcher::RecordTable& record_table(const ContinuityIntegrity*);

struct ContinuitySignatureMetadata {
    std::string algorithm;
    std::string key_id;
    std::string value;

    friend bool operator==(const ContinuitySignatureMetadata&, const ContinuitySignatureMetadata&) = default;
};
const dispatcher::RecordTable& record_table(const ContinuitySignatureMetadata*);

struct ContinuityEventEnvelope {
    std::string event_id;
    std::string stream_id;
    std::int64_t stream_sequence = 0;
    ContinuityHlc hlc;
    std::string occurred_at;
    std::string entity_id;
    std::int64_t revision = 0;
    bool tombstone = false;
    ContinuityOrigin origin;
    std::string correlation_id;
    std::string causation_id;
    ContinuityDomainEvent payload;
    ContinuityIntegrity integrity;
    ContinuitySignatureMetadata signature;

    friend bool operator==(const ContinuityEventEnvelope&, const ContinuityEventEnvelope&) = default;
};
const dispatcher::RecordTable& record_table(const ContinuityEventEnvelope*);

struct ContinuityBlobBatch {
    std::vector<json::Value> manifests;
    std::vector<json::Value> chunks;

    friend bool operator==(const ContinuityBlobBatch&, const ContinuityBlobBatch&) = default;
};
const dispatcher::RecordTable& record_table(const ContinuityBlobBatch*);

// ------------------------------------------------------------ exchange records

struct ContinuityCursor {
    std::string stream_id;
    std::int64_t last_sequence = 0;
    std::optional<std::string> last_event_id;
    std::optional<ContinuityHlc> last_hlc;
    std::string opaque;

    friend bool operator==(const ContinuityCursor&, const ContinuityCursor&) = default;
};
const dispatcher::RecordTable& record_table(const ContinuityCursor*);

// Read with six members; written with five (`account_ref` never leaves the
// desktop: the store fills it with the account it read the gap for).
struct ContinuityGap {
    std::string account_ref;
    std::string stream_id;
    std::int64_t expected_sequence = 0;
    std::int64_t observed_sequence = 0;
    std::int64_t missing_from = 0;
    std::int64_t missing_through = 0;

    friend bool operator==(const ContinuityGap&, const ContinuityGap&) = default;
};
// The reading table (six members) and the writing table (five).
const dispatcher::RecordTable& gap_read_table();
const dispatcher::RecordTable& gap_write_table();

struct ContinuityPush {
    std::string protocol_id;
    std::int64_t version = 0;
    std::string message_type;
    std::string account_ref;
    std::string request_id;
    std::string source_device_id;
    std::string stream_id;
    std::optional<ContinuityCursor> base_cursor;  // absent or null: none
    std::vector<ContinuityEventEnvelope> events;
    ContinuityBlobBatch blobs;  // absent: empty batch; null refused

    friend bool operator==(const ContinuityPush&, const ContinuityPush&) = default;
};
const dispatcher::RecordTable& record_table(const ContinuityPush*);

struct ContinuityPullRequest {
    std::string protocol_id;
    std::int64_t version = 0;
    std::string message_type;
    std::string account_ref;
    std::string request_id;
    std::string requesting_device_id;
    std::vector<ContinuityCursor> cursors;
    std::int64_t limit = 0;

    friend bool operator==(const ContinuityPullRequest&, const ContinuityPullRequest&) = default;
};
const dispatcher::RecordTable& record_table(const ContinuityPullRequest*);

struct ContinuityConflictReceipt {
    std::string conflict_id;
    std::string kind;
    std::string entity_id;
    std::int64_t revision = 0;
    std::vector<std::string> candidate_event_ids;
    std::string winner_event_id;
    std::string rule;
    bool retained = false;
    json::Value detail;  // null counts as present

    friend bool operator==(const ContinuityConflictReceipt&, const ContinuityConflictReceipt&) = default;
};
const dispatcher::RecordTable& record_table(const ContinuityConflictReceipt*);

// Output only: the desktop's answer to a pull.
struct ContinuityPullPage {
    std::string account_ref;
    std::string request_id;
    std::string responder_device_id;
    std::string sync_state;  // "gap-detected", "offline-recovered" or "current"
    std::vector<ContinuityEventEnvelope> events;
    std::vector<ContinuityCursor> cursors;
    std::vector<ContinuityGap> gaps;
    std::vector<ContinuityConflictReceipt> conflicts;
    std::vector<json::Value> blob_manifests;
    bool has_more = false;

    friend bool operator==(const ContinuityPullPage&, const ContinuityPullPage&) = default;
};
const dispatcher::RecordTable& record_table(const ContinuityPullPage*);

struct ContinuityAck {
    std::string protocol_id;
    std::int64_t version = 0;
    std::string message_type;
    std::string account_ref;
    std::string ack_id;
    std::string device_id;
    std::string stream_id;
    std::int64_t accepted_through_sequence = 0;
    std::vector<std::string> event_ids;
    ContinuityCursor cursor;           // null refused
    std::vector<ContinuityGap> gaps;  // absent: empty; null refused

    // Equality over every member decides between a replay and a reused ackId.
    friend bool operator==(const ContinuityAck&, const ContinuityAck&) = default;
};
const dispatcher::RecordTable& record_table(const ContinuityAck*);

struct ContinuityAppendReceipt {
    std::string account_ref;
    std::string receipt_id;
    std::string request_id;
    std::string trusted_device_id;
    std::string stream_id;  // absent: empty
    std::string status;
    std::vector<std::string> accepted_event_ids;
    std::vector<std::string> replayed_event_ids;
    std::vector<ContinuityGap> gaps;
    std::vector<ContinuityConflictReceipt> conflicts;
    bool baseline_adopted = false;               // absent: false
    std::optional<std::int64_t> adopted_sequence;  // absent or null: none
    std::string created_at;

    friend bool operator==(const ContinuityAppendReceipt&, const ContinuityAppendReceipt&) = default;
};
const dispatcher::RecordTable& record_table(const ContinuityAppendReceipt*);

// The receipt's status word, decided in this order: "gap-detected" when there
// are gaps; "accepted-with-conflicts" when conflicts and accepted ids; then
// "conflict"; then "accepted"; else "replayed".
[[nodiscard]] std::string_view append_receipt_status(const ContinuityAppendReceipt& receipt);

// ------------------------------------------------------------ writing

// The JSON value form: members in name order (json::Value), every member
// present, optional ones as null. Hashes, request signatures and replies.
template <class R>
[[nodiscard]] json::Value to_value(const R& record) {
    return dispatcher::to_plain(record);
}

// The direct text: compact, members in declaration order, every member
// present, optional ones as null. Fails only for text that is not UTF-8,
// which no decoded record holds.
template <class R>
[[nodiscard]] Result<std::string> to_direct_text(const R& record) {
    return dispatcher::write_text(record);
}

}  // namespace talix::ondova::ledger

namespace talix::dispatcher {

// A gap reads six members and writes five.
template <>
struct Codec<ondova::ledger::ContinuityGap> {
    using Gap = ondova::ledger::ContinuityGap;
    static bool read(const json::Value& v, Gap& out, ReadState& s) {
        return read_record(v, &out, ondova::ledger::gap_read_table(), s);
    }
    static bool read_stream(TextReader& r, Gap& out, ReadState& s) {
        return read_record_stream(r, &out, ondova::ledger::gap_read_table(), s);
    }
    static bool write(std::string& out, const Gap& value) {
        return write_record(out, &value, ondova::ledger::gap_write_table());
    }
    template <class J>
    static J tree(const Gap& value) {
        if constexpr (std::is_same_v<J, json::Ordered>) {
            return record_ordered(&value, ondova::ledger::gap_write_table());
        } else {
            return record_plain(&value, ondova::ledger::gap_write_table());
        }
    }
};

}  // namespace talix::dispatcher
