#include "ondova/outbound/doorbell.h"

#include <array>
#include <atomic>
#include <mutex>

#include "accounts/service/corvantis_client.h"
#include "base/json.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "common/rfc3339.h"
#include "crypto/uuid.h"
#include "ondova/outbound/sync_threads.h"

namespace talix::ondova::outbound {
namespace {

constexpr std::array<std::string_view, 8> RECEIPT_MEMBERS = {
    "receipt_id", "client_doorbell_id", "status", "received_at",
    "duplicate",  "coalesced",          "dispatch_status", "delivery_acknowledged",
};

bool is_rfc3339(std::string_view text) { return common::parse_rfc3339_instant(text).has_value(); }

const std::string* text_member(const json::Value& object, std::string_view name) {
    auto found = object.find(std::string(name));
    if (found == object.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

std::optional<bool> bool_member(const json::Value& object, std::string_view name) {
    auto found = object.find(std::string(name));
    if (found == object.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

}  // namespace

std::string_view doorbell_reason_text(DoorbellReason reason) {
    switch (reason) {
        case DoorbellReason::MessageAvailable: return "message_available";
        case DoorbellReason::SyncRequested: return "sync_requested";
        case DoorbellReason::StateChanged: return "state_changed";
        case DoorbellReason::Wake: return "wake";
    }
    return "state_changed";
}

DoorbellReason doorbell_reason_for(PeerSyncTrigger trigger) {
    switch (trigger) {
        case PeerSyncTrigger::Startup: return DoorbellReason::Wake;
        case PeerSyncTrigger::SyncNow: return DoorbellReason::SyncRequested;
        case PeerSyncTrigger::OutboxEnqueued: return DoorbellReason::MessageAvailable;
        case PeerSyncTrigger::Background:
        case PeerSyncTrigger::CloseRequested:
        case PeerSyncTrigger::Exit:
        case PeerSyncTrigger::StateChanged: return DoorbellReason::StateChanged;
    }
    return DoorbellReason::StateChanged;
}

bool is_doorbell_safe_identifier(std::string_view text) {
    if (text.empty() || text.size() > DOORBELL_IDENTIFIER_MAX_BYTES) return false;
    for (const char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '.' && c != ':' && c != '_') return false;
    }
    return true;
}

std::string doorbell_invalid(std::string_view name) {
    return "continuity doorbell " + std::string(name) + " is invalid";
}

std::string doorbell_rejected(std::uint16_t status) {
    return "continuity doorbell was rejected (" + accounts::service::status_text(status) + ")";
}

PeerSyncNotice build_notice(std::string_view source_device_id, PeerSyncTrigger trigger,
                            const std::optional<std::string>& seed) {
    const std::string chosen = seed ? *seed : crypto::Uuid::random_v4().hyphenated();
    std::string input(DOORBELL_HASH_DOMAIN);
    input.push_back('\0');
    input.append(source_device_id);
    input.push_back('\0');
    input.append(chosen);
    PeerSyncNotice notice;
    notice.client_doorbell_id = std::string(DOORBELL_ID_PREFIX) + sha256_hex(input).substr(0, 40);
    notice.source_device_id = std::string(source_device_id);
    notice.reason = doorbell_reason_for(trigger);
    notice.occurred_at = now_rfc3339();
    return notice;
}

Result<std::string> notice_body(const PeerSyncNotice& notice) {
    // Written member by member: the service reads them in declared order,
    // not sorted.
    std::string out = "{\"client_doorbell_id\":";
    bool ok = json::append_string_literal(out, notice.client_doorbell_id);
    out += ",\"source_device_id\":";
    ok = ok && json::append_string_literal(out, notice.source_device_id);
    out += ",\"reason\":";
    ok = ok && json::append_string_literal(out, doorbell_reason_text(notice.reason));
    out += ",\"occurred_at\":";
    ok = ok && json::append_string_literal(out, notice.occurred_at);
    out += '}';
    if (!ok) return fail("continuity doorbell notice is not valid UTF-8 text");
    return out;
}

Result<PeerSyncReceipt> parse_peer_sync_receipt(std::string_view body) {
    const auto malformed = [] { return fail(std::string(DOORBELL_MALFORMED_RECEIPT)); };
    json::StrictOptions options;
    options.duplicate_keys = json::DuplicateKeys::reject;
    options.max_depth = 8;
    auto value = json::parse_strict(body, options);
    if (!value || !value->is_object() || value->size() != RECEIPT_MEMBERS.size()) return malformed();
    for (const auto& [name, member] : value->items()) {
        (void)member;
        bool known = false;
        for (auto expected : RECEIPT_MEMBERS) known = known || name == expected;
        if (!known) return malformed();
    }
    PeerSyncReceipt receipt;
    const std::string* receipt_id = text_member(*value, "receipt_id");
    const std::string* echo = text_member(*value, "client_doorbell_id");
    const std::string* status = text_member(*value, "status");
    const std::string* received_at = text_member(*value, "received_at");
    const std::string* dispatch_status = text_member(*value, "dispatch_status");
    const auto duplicate = bool_member(*value, "duplicate");
    const auto coalesced = bool_member(*value, "coalesced");
    const auto delivered = bool_member(*value, "delivery_acknowledged");
    if (!receipt_id || !echo || !status || !received_at || !dispatch_status || !duplicate || !coalesced || !delivered)
        return malformed();
    receipt.receipt_id = *receipt_id;
    receipt.client_doorbell_id = *echo;
    receipt.status = *status;
    receipt.received_at = *received_at;
    receipt.duplicate = *duplicate;
    receipt.coalesced = *coalesced;
    receipt.dispatch_status = *dispatch_status;
    receipt.delivery_acknowledged = *delivered;
    return receipt;
}

AuthenticatedPeerSyncDoorbell::AuthenticatedPeerSyncDoorbell(std::string endpoint, std::string source_device_id,
                                                             std::shared_ptr<DoorbellSessionProvider> sessions,
                                                             std::shared_ptr<DoorbellTransport> transport)
    : m_endpoint(std::move(endpoint)),
      m_source_device_id(std::move(source_device_id)),
      m_sessions(std::move(sessions)),
      m_transport(std::move(transport)) {}

Result<PeerSyncReceipt> AuthenticatedPeerSyncDoorbell::validate_receipt(std::string_view expected_doorbell_id,
                                                                        const DoorbellResponse& response) {
    if (response.status < 200 || response.status > 299) return fail(doorbell_rejected(response.status));
    PeerSyncReceipt receipt = TRY(parse_peer_sync_receipt(response.body));
    if (!is_doorbell_safe_identifier(receipt.receipt_id)) return fail(doorbell_invalid("receipt_id"));
    if (!is_doorbell_safe_identifier(receipt.client_doorbell_id)) return fail(doorbell_invalid("client_doorbell_id"));
    if (receipt.client_doorbell_id != expected_doorbell_id) return fail(std::string(DOORBELL_IDEMPOTENCY_MISMATCH));
    if (receipt.status != "received") return fail(std::string(DOORBELL_STATUS_NOT_RECEIVED));
    if (receipt.delivery_acknowledged) return fail(std::string(DOORBELL_FALSE_DELIVERY));
    if (!is_rfc3339(receipt.received_at)) return fail(std::string(DOORBELL_RECEIPT_TIME_INVALID));
    if (unicode::trim_whitespace(receipt.dispatch_status).empty() ||
        receipt.dispatch_status.size() > DISPATCH_STATUS_MAX_BYTES)
        return fail(std::string(DOORBELL_DISPATCH_STATUS_INVALID));
    return receipt;
}

Result<bool> AuthenticatedPeerSyncDoorbell::notify(const PeerSyncNotice& notice) {
    if (!is_doorbell_safe_identifier(notice.client_doorbell_id)) return fail(doorbell_invalid("client_doorbell_id"));
    if (!is_doorbell_safe_identifier(notice.source_device_id)) return fail(doorbell_invalid("source_device_id"));
    if (!is_rfc3339(notice.occurred_at)) return fail(std::string(DOORBELL_OCCURRED_AT_INVALID));
    if (notice.source_device_id != m_source_device_id) return fail(std::string(DOORBELL_SOURCE_CHANGED));

    SecretString token = TRY(m_sessions->access_token());
    // Once the process stops its sync threads the ring ends after the
    // attempt in flight, with what that attempt gave.
    for (int attempt = 1; attempt <= DOORBELL_ATTEMPTS; ++attempt) {
        if (attempt == 2) (void)sync_pause(DOORBELL_FIRST_PAUSE);
        if (attempt == 3) (void)sync_pause(DOORBELL_SECOND_PAUSE);
        auto response = m_transport->post(m_endpoint, token, notice.client_doorbell_id, notice);
        const bool last = attempt == DOORBELL_ATTEMPTS;
        const bool stopping = !last && sync_threads_stopping();
        if (!response) {
            if (last || stopping) return fail(std::move(response).error());
            continue;
        }
        const std::uint16_t status = response->status;
        if (status == 401) {
            if (stopping) return fail(std::string(DOORBELL_RETRY_EXHAUSTED));
            token = TRY(m_sessions->refresh_after_unauthorized(token));
            if (last) return fail(std::string(DOORBELL_RETRY_EXHAUSTED));
            continue;
        }
        if (status == 429 || (status >= 500 && status <= 599)) {
            if (last || stopping) return fail(std::string(DOORBELL_RETRY_EXHAUSTED));
            continue;
        }
        TRY(validate_receipt(notice.client_doorbell_id, *response));
        return true;
    }
    return fail(std::string(DOORBELL_RETRY_EXHAUSTED));
}

namespace {

// Written once under the mutex; readers copy the handle under it, so they
// see nothing or the final doorbell.
struct DoorbellSlot {
    std::mutex mutex;
    std::shared_ptr<PeerSyncDoorbell> doorbell;
};

// Never destroyed: a ring still under way at exit reads it.
DoorbellSlot& slot() {
    static auto* const instance = new DoorbellSlot();
    return *instance;
}

}  // namespace

Result<void> install_peer_sync_doorbell(std::shared_ptr<PeerSyncDoorbell> doorbell) {
    auto& cell = slot();
    std::lock_guard lock(cell.mutex);
    if (cell.doorbell) return fail(std::string(DOORBELL_ALREADY_INSTALLED));
    cell.doorbell = std::move(doorbell);
    return {};
}

std::shared_ptr<PeerSyncDoorbell> installed_peer_sync_doorbell() {
    auto& cell = slot();
    std::lock_guard lock(cell.mutex);
    return cell.doorbell;
}

}  // namespace talix::ondova::outbound
