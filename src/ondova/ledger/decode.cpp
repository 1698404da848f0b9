#include "ondova/ledger/decode.h"

#include <algorithm>

#include "dispatcher/record_stream.h"

namespace talix::ondova::ledger {

namespace {

using dispatcher::StreamOptions;
using dispatcher::Wording;

// Envelopes, member blocks, pushes, pulls and cursors: a skipped unknown
// member may nest however deeply.
constexpr StreamOptions SKIP_UNCOUNTED{.wording = Wording::wire, .max_depth = 127, .count_skipped_depth = false};
// Receipts and acknowledgements: every open container counts.
constexpr StreamOptions SKIP_COUNTED{.wording = Wording::wire, .max_depth = 127, .count_skipped_depth = true};

}  // namespace

Result<ContinuityEventEnvelope> decode_envelope_text(std::string_view text) {
    return dispatcher::read_stream_text<ContinuityEventEnvelope>(text, SKIP_UNCOUNTED);
}

Result<ContinuityEventEnvelope> decode_envelope_tree(const json::Value& value) {
    return dispatcher::read_tree<ContinuityEventEnvelope>(value);
}

Result<std::vector<ContinuityEventEnvelope>> decode_envelope_list_bytes(std::string_view bytes) {
    return dispatcher::read_stream_text<std::vector<ContinuityEventEnvelope>>(bytes, SKIP_UNCOUNTED);
}

Result<ContinuitySignatureMetadata> decode_signature_metadata_tree(const json::Value& value) {
    return dispatcher::read_tree<ContinuitySignatureMetadata>(value);
}

Result<ContinuityHlc> decode_hlc_tree(const json::Value& value) { return dispatcher::read_tree<ContinuityHlc>(value); }

Result<ContinuityPush> decode_push_bytes(std::string_view bytes) {
    return dispatcher::read_stream_text<ContinuityPush>(bytes, SKIP_UNCOUNTED);
}

Result<ContinuityPush> decode_push_tree(const json::Value& value) { return dispatcher::read_tree<ContinuityPush>(value); }

Result<ContinuityPullRequest> decode_pull_request_tree(const json::Value& value) {
    return dispatcher::read_tree<ContinuityPullRequest>(value);
}

Result<ContinuityCursor> decode_cursor_text(std::string_view text) {
    return dispatcher::read_stream_text<ContinuityCursor>(text, SKIP_UNCOUNTED);
}

Result<ContinuityCursor> decode_cursor_tree(const json::Value& value) {
    return dispatcher::read_tree<ContinuityCursor>(value);
}

Result<ContinuityAppendReceipt> decode_append_receipt_text(std::string_view text) {
    return dispatcher::read_stream_text<ContinuityAppendReceipt>(text, SKIP_COUNTED);
}

Result<ContinuityConflictReceipt> decode_conflict_receipt_text(std::string_view text) {
    return dispatcher::read_stream_text<ContinuityConflictReceipt>(text, SKIP_COUNTED);
}

Result<ContinuityAck> decode_ack_text(std::string_view text) {
    return dispatcher::read_stream_text<ContinuityAck>(text, SKIP_COUNTED);
}

Result<ContinuityAck> decode_ack_tree(const json::Value& value) { return dispatcher::read_tree<ContinuityAck>(value); }

bool pull_page_before(const ContinuityEventEnvelope& a, const ContinuityEventEnvelope& b) {
    // std::string compares as unsigned bytes (char_traits<char>::compare is
    // memcmp), a proper prefix first.
    if (const int c = a.stream_id.compare(b.stream_id); c != 0) return c < 0;
    if (a.stream_sequence != b.stream_sequence) return a.stream_sequence < b.stream_sequence;
    if (const int c = a.occurred_at.compare(b.occurred_at); c != 0) return c < 0;
    return a.event_id.compare(b.event_id) < 0;
}

void sort_pull_page(std::vector<ContinuityEventEnvelope>& events) {
    std::stable_sort(events.begin(), events.end(), pull_page_before);
}

std::vector<ContinuityEventEnvelope> select_by_event_id(std::vector<ContinuityEventEnvelope> events,
                                                        const std::set<std::string, std::less<>>& event_ids) {
    std::erase_if(events, [&](const ContinuityEventEnvelope& e) { return !event_ids.contains(e.event_id); });
    return events;
}

}  // namespace talix::ondova::ledger
