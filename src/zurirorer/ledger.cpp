#include "zurirorer/ledger.h"

#include <chrono>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "base/canonical_json.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/account_ref.h"
#include "common/ids.h"
#include "common/rfc3339.h"
#include "dispatcher/record_codec.h"
#include "storage/sqlite.h"
#include "zurirorer/redaction.h"
#include "zurirorer/replay.h"
#include "zurirorer/schema.h"

namespace talix::zurirorer {

namespace {

constexpr std::string_view STABLE_ID_DOMAIN = "talix-zurirorer-v1";

constexpr std::string_view ALLOCATE_SEQUENCE =
    "INSERT INTO zurirorer_account_sequences (owner_account_ref, last_sequence, updated_at) VALUES (?1, 1, ?2) "
    "ON CONFLICT(owner_account_ref) DO UPDATE SET last_sequence = last_sequence + 1, updated_at = excluded.updated_at "
    "RETURNING last_sequence";

constexpr std::string_view INSERT_EVENT =
    "INSERT INTO zurirorer_work_events (owner_account_ref, work_id, event_id, idempotency_key, local_sequence, "
    "occurred_at, received_at, event_kind, payload_json, authority_kind, authority_id, redaction_count, "
    "request_hash, terminal_receipt_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

constexpr std::string_view REQUEST_NAME = "AppendWorkEventRequest";

std::string request_type_error(const json::Value& value, std::string_view expectation) {
    return dispatcher::invalid_type(value, expectation, dispatcher::Wording::wire);
}

Result<std::string> request_text(const json::Value* value, std::string_view key) {
    if (value == nullptr) return fail(fmt::format("missing field `{}`", key));
    if (!value->is_string()) return fail(request_type_error(*value, "a string"));
    return value->get<std::string>();
}

Result<std::optional<std::string>> request_optional_text(const json::Value* value) {
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return fail(request_type_error(*value, "a string"));
    return std::optional<std::string>(value->get<std::string>());
}

Result<AppendWorkEventRequest> request_from(const json::Value* work_id, const json::Value* key,
                                            const json::Value* occurred_at, const json::Value* actor_id,
                                            const json::Value* event) {
    AppendWorkEventRequest out;
    out.work_id = TRY(request_text(work_id, "workId"));
    out.idempotency_key = TRY(request_text(key, "idempotencyKey"));
    out.occurred_at = TRY(request_optional_text(occurred_at));
    out.actor_id = TRY(request_text(actor_id, "actorId"));
    if (event == nullptr) return fail(std::string("missing field `event`"));
    out.event = TRY(read_body(*event));
    return out;
}

// Every text of the body within the size limit, and a verdict's claim id a
// valid identifier (checked only: it is stored as given).
Result<void> check_body_texts(const WorkEventBody& body) {
    const auto within = [](const std::optional<std::string>& text) -> Result<void> {
        if (text && text->size() > MAX_TEXT_BYTES) return fail(std::string(TEXT_TOO_LONG));
        return {};
    };
    return std::visit(
        [&](const auto& b) -> Result<void> {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, body::InterruptRequested>) {
                return within(b.reason);
            } else if constexpr (std::is_same_v<B, body::EvidenceClaimed> ||
                                 std::is_same_v<B, body::TerminalReported>) {
                return within(b.summary);
            } else if constexpr (std::is_same_v<B, body::EvidenceVerdict>) {
                TRY(validate_identifier("claimEventId", b.claim_event_id));
                return within(b.summary);
            } else {
                return within(b.detail);
            }
        },
        body.value);
}

std::optional<std::string> redact_optional(const std::optional<std::string>& text, std::uint64_t& count) {
    if (!text) return std::nullopt;
    return sanitize_text(*text, count);
}

WorkEventBody redact_body(const WorkEventBody& body, std::uint64_t& count) {
    WorkEventBody out = body;
    std::visit(
        [&](auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, body::InterruptRequested>) {
                b.reason = redact_optional(b.reason, count);
            } else if constexpr (std::is_same_v<B, body::EvidenceClaimed> ||
                                 std::is_same_v<B, body::EvidenceVerdict> ||
                                 std::is_same_v<B, body::TerminalReported>) {
                b.summary = sanitize_text(b.summary, count);
                b.proof = sanitize_value(b.proof, count);
            } else {
                b.detail = redact_optional(b.detail, count);
            }
        },
        out.value);
    return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

void to_json(json::Ordered& out, const AppendWorkEventOutcome& outcome) {
    out = json::Ordered::object();
    out["inserted"] = outcome.inserted;
    out["event"] = json::Ordered(outcome.event);
    out["snapshot"] = json::Ordered(outcome.snapshot);
}

Result<AppendWorkEventRequest> read_append_request(const json::Value& value) {
    if (value.is_array()) {
        if (value.size() < 5)
            return fail(fmt::format("invalid length {}, expected struct {} with 5 elements", value.size(), REQUEST_NAME));
        if (value.size() > 5) return fail(std::string("invalid length 6, expected fewer elements in array"));
        return request_from(&value[0], &value[1], &value[2], &value[3], &value[4]);
    }
    if (!value.is_object()) return fail(request_type_error(value, fmt::format("struct {}", REQUEST_NAME)));
    const auto member = [&](const char* key) -> const json::Value* {
        const auto found = value.find(key);
        return found == value.end() ? nullptr : &*found;
    };
    return request_from(member("workId"), member("idempotencyKey"), member("occurredAt"), member("actorId"),
                        member("event"));
}

void from_json(const json::Value& value, AppendWorkEventRequest& out) {
    auto read = read_append_request(value);
    if (!read) throw std::invalid_argument(read.error());
    out = std::move(*read);
}

Result<std::string> validate_identifier(std::string_view field, std::string_view value) {
    const std::string_view trimmed = unicode::trim_whitespace(value);
    if (trimmed.empty() || trimmed.size() > MAX_IDENTIFIER_BYTES)
        return fail(fmt::format("{} must contain 1 to 200 characters", field));
    bool control = false;
    unicode::for_each_scalar(trimmed, [&](char32_t c, std::size_t, std::size_t) { control = control || is_control(c); });
    if (control) return fail(fmt::format("{} cannot contain control characters", field));
    return std::string(trimmed);
}

std::string stable_id(std::string_view prefix, std::initializer_list<std::string_view> parts) {
    std::string framed(STABLE_ID_DOMAIN);
    framed += '\0';
    framed += prefix;
    for (const auto part : parts) {
        framed += '\0';
        framed += part;
    }
    return fmt::format("zurirorer.{}.{}", prefix, talix::sha256_hex(framed));
}

Result<std::string> canonical_request_text(const RequestFields& f) {
    std::string out = "{";
    bool ok = true;
    const auto member = [&](std::string_view key, std::string_view value) {
        if (out.size() > 1) out += ',';
        ok = json::append_string_literal(out, key) && ok;
        out += ':';
        ok = json::append_string_literal(out, value) && ok;
    };
    member("schema", REQUEST_SCHEMA);
    member("ownerAccountRef", f.owner_account_ref);
    member("workId", f.work_id);
    member("idempotencyKey", f.idempotency_key);
    member("occurredAt", f.occurred_at.value_or(std::string_view()));
    member("authorityKind", wire_name(f.authority_kind));
    member("authorityId", f.authority_id);
    if (!ok) return fail(json::describe(json::WriteError::string_not_utf8));
    out += ",\"event\":";
    out += f.payload_json;
    out += '}';
    return out;
}

Result<std::string> request_hash(const RequestFields& fields) {
    return talix::sha256_hex(TRY(canonical_request_text(fields)));
}

Result<std::optional<TerminalReceipt>> make_terminal_receipt(const WorkEventBody& body, std::uint64_t redaction_count,
                                                             std::string_view event_id, std::string_view work_id,
                                                             std::int64_t local_sequence) {
    const auto* reported = std::get_if<body::TerminalReported>(&body.value);
    if (reported == nullptr) return std::optional<TerminalReceipt>();
    TerminalReceipt receipt;
    // The canonical text, the same bytes the proof has inside the stored body.
    receipt.proof_hash = talix::sha256_hex(TRY(json::canonical_json(reported->proof)));
    const std::string sequence = std::to_string(local_sequence);
    receipt.receipt_id = stable_id("terminal-receipt", {event_id, work_id, sequence, receipt.proof_hash});
    receipt.event_id = std::string(event_id);
    receipt.work_id = std::string(work_id);
    receipt.local_sequence = local_sequence;
    receipt.outcome = reported->outcome;
    receipt.summary = reported->summary;
    receipt.proof = reported->proof;
    receipt.redaction_count = redaction_count;
    return std::optional<TerminalReceipt>(std::move(receipt));
}

std::string received_at_now() {
    const auto now = std::chrono::system_clock::now();
    const auto since = now.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    gmtime_r(&whole, &utc);
    std::string fraction;
    if (nanos % 1'000'000'000 == 0) fraction = "";
    else if (nanos % 1'000'000 == 0) fraction = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) fraction = fmt::format(".{:06}", nanos / 1'000);
    else fraction = fmt::format(".{:09}", nanos);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

Result<AppendWorkEventOutcome> append_work_event(storage::Connection& db, std::string_view owner_account_ref,
                                                 const AppendWorkEventRequest& request,
                                                 EventAuthorityKind authority_kind, std::string_view authority_id) {
    // Checks, redaction and hashing run before the write lock is taken.
    TRY(common::validate_account_ref(owner_account_ref));
    const std::string work_id = TRY(validate_identifier("workId", request.work_id));
    const std::string key = TRY(validate_identifier("idempotencyKey", request.idempotency_key));
    TRY(check_body_texts(request.event));
    if (request.occurred_at && !common::parse_rfc3339_instant(*request.occurred_at))
        return fail(std::string(OCCURRED_AT_INVALID));
    std::uint64_t redactions = 0;
    const WorkEventBody body = redact_body(request.event, redactions);
    const std::string payload = TRY(write_body(body));
    const std::optional<std::string_view> occurred =
        request.occurred_at ? std::optional<std::string_view>(*request.occurred_at) : std::nullopt;
    const std::string hash = TRY(request_hash(
        RequestFields{owner_account_ref, work_id, key, occurred, authority_kind, authority_id, payload}));
    const std::string event_id = stable_id("event", {owner_account_ref, key});

    auto transaction = TRY(storage::Transaction::begin(db));
    if (auto stored = TRY(load_by_idempotency(db, owner_account_ref, key))) {
        if (stored->request_hash != hash) return fail(std::string(IDEMPOTENCY_CONFLICT));
        auto snapshot = TRY(replay_work_events(db, owner_account_ref, work_id));
        TRY(transaction.commit());
        return AppendWorkEventOutcome{false, std::move(stored->event), std::move(snapshot)};
    }

    WorkEvent event;
    event.received_at = received_at_now();
    const auto sequence = TRY(db.query_one_cached(
        ALLOCATE_SEQUENCE, [](const storage::Statement& row) { return row.column_int64(0); }, owner_account_ref,
        event.received_at));
    if (!sequence) return fail(std::string("zurirorer sequence allocation returned no row"));
    TALIX_FAILPOINT("zurirorer.sequence_allocated");
    event.owner_account_ref = std::string(owner_account_ref);
    event.work_id = work_id;
    event.event_id = event_id;
    event.idempotency_key = key;
    event.local_sequence = *sequence;
    event.occurred_at = request.occurred_at.value_or(event.received_at);
    event.authority_kind = authority_kind;
    event.authority_id = std::string(authority_id);
    event.redaction_count = redactions;
    event.terminal_receipt = TRY(make_terminal_receipt(body, redactions, event_id, work_id, event.local_sequence));
    std::optional<std::string> receipt_json;
    if (event.terminal_receipt) receipt_json = TRY(write_receipt(*event.terminal_receipt));
    event.event = body;

    TRY(db.execute_cached(INSERT_EVENT, event.owner_account_ref, event.work_id, event.event_id, event.idempotency_key,
                          event.local_sequence, event.occurred_at, event.received_at, std::string(body.kind()), payload,
                          std::string(wire_name(authority_kind)), event.authority_id, event.redaction_count, hash,
                          receipt_json));
    TALIX_FAILPOINT("zurirorer.event_inserted");
    auto snapshot = TRY(replay_work_events(db, owner_account_ref, work_id));
    TRY(transaction.commit());
    return AppendWorkEventOutcome{true, std::move(event), std::move(snapshot)};
}

}  // namespace talix::zurirorer
