#include "ondova/message_dispatch/pull.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/identity/signature.h"
#include "ondova/identity_key_store.h"
#include "ondova/link_summary/sync_summary.h"
#include "ondova/message_dispatch.h"
#include "ondova/message_dispatch/dispatch.h"
#include "ondova/message_dispatch/pull.h"
#include "ondova/messages/outbox.h"
#include "ondova/messages/records.h"
#include "storage/sqlite.h"

namespace talix::ondova::message_dispatch {

namespace {

struct PulledRow {
    std::string request_id;
    std::string message_event_id;
    std::string target_agent_id;
    std::optional<std::string> owner_device_id;
};

// Step 4: each receipt a transition 17 of a dispatch this phone holds.
Result<void> apply_receipts(storage::Connection& db, std::string_view account_ref, std::string_view device_id,
                            const DispatchPullBody& pull) {
    if (pull.receipts_refusal) return fail(*pull.receipts_refusal);
    for (const DispatchReceipt& receipt : pull.receipts) {
        DispatchUpdate update;
        update.transition = DispatchTransition::phone_receipt;
        update.request_id = receipt.request_id;
        update.device_id = std::string(device_id);
        update.reported_state = receipt.state;
        TRY(run_dispatch_transition(db, account_ref, update));
    }
    return {};
}

// Steps 5 and 6: the dispatches handed to the phone, in selection order.
Result<json::Value> hand_over(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                              const accounts::authority::ActiveAccountAuthority& authority,
                              std::string_view device_id, const std::set<std::string>& agents) {
    const auto rows = TRY(db.query_all_cached(
        "SELECT request_id, message_event_id, target_agent_id, owner_device_id FROM ondova_message_dispatch "
        "WHERE owner_account_ref = ?1 AND state IN ('pending', 'assigned', 'accepted') "
        "ORDER BY created_at ASC, rowid ASC LIMIT ?2",
        [](const storage::Statement& row) {
            return PulledRow{row.column_text(0), row.column_text(1), row.column_text(2), row.column_optional_text(3)};
        },
        authority.owner_account_ref, static_cast<std::int64_t>(PULL_MAX_READ)));
    const auto outbox = TRY(messages::load_ondova_messages_outbox_under_authority(db, keys, authority, std::nullopt));
    json::Value requests = json::Value::array();
    for (const PulledRow& row : rows) {
        if (requests.size() >= PULL_MAX_RETURNED) break;
        if (!agents.contains(row.target_agent_id)) continue;
        if (row.owner_device_id && *row.owner_device_id != device_id) continue;
        // Velmarr's dispatches run on this computer whatever the phone lists.
        if (row.target_agent_id == "velmarr" || row.target_agent_id == "agent.velmarr") continue;
        const messages::OndovaMessagesOutboxItem* item = nullptr;
        for (const auto& candidate : outbox)
            if (candidate.event.event_id == row.message_event_id) {
                item = &candidate;
                break;
            }
        if (item == nullptr) continue;
        const json::Value& message = item->event.payload.data;
        DispatchUpdate update;
        update.request_id = row.request_id;
        update.device_id = std::string(device_id);
        const auto attachments = message.is_object() ? message.find("attachmentIds") : message.end();
        if (attachments != message.end() && attachments->is_array() && !attachments->empty()) {
            update.transition = DispatchTransition::block_phone_attachments;
            TRY(run_dispatch_transition(db, authority.owner_account_ref, update));
            continue;
        }
        update.transition = DispatchTransition::hand_to_phone;
        TRY(run_dispatch_transition(db, authority.owner_account_ref, update));
        json::Value element = json::Value::object();
        element["agentId"] = row.target_agent_id;
        element["message"] = message;
        element["messageEventId"] = row.message_event_id;
        element["requestId"] = row.request_id;
        requests.push_back(std::move(element));
    }
    return requests;
}

// A receipt's refusal, none when it reads.
std::optional<std::string_view> receipt_refusal(const json::Value& receipt) {
    const auto request = receipt.is_object() ? receipt.find("requestId") : receipt.end();
    if (!receipt.is_object() || request == receipt.end() || !request->is_string()) return RECEIPT_LACKS_REQUEST;
    const auto state = receipt.find("state");
    if (state == receipt.end() || !state->is_string()) return RECEIPT_STATE_INVALID;
    const std::string& word = state->get_ref<const std::string&>();
    if (word != "accepted" && word != "completed" && word != "failed" && word != "blocked")
        return RECEIPT_STATE_INVALID;
    return std::nullopt;
}

}  // namespace

Result<DispatchPullBody> read_dispatch_pull_body(const json::Value& body, std::string_view account_ref) {
    const auto member = [&](const char* name) -> const json::Value* {
        if (!body.is_object()) return nullptr;
        const auto found = body.find(name);
        return found == body.end() ? nullptr : &*found;
    };
    const json::Value* protocol = member("protocolId");
    const json::Value* account = member("accountRef");
    if (protocol == nullptr || !protocol->is_string() || protocol->get_ref<const std::string&>() != DISPATCH_PROTOCOL_ID ||
        account == nullptr || !account->is_string() || account->get_ref<const std::string&>() != account_ref)
        return fail(std::string(PULL_PROTOCOL_MISMATCH));
    const json::Value* agents = member("agentIds");
    if (agents == nullptr || !agents->is_array() || agents->size() > PULL_MAX_AGENTS)
        return fail(std::string(PULL_AGENT_LIST_REQUIRED));
    DispatchPullBody pull;
    for (const auto& agent : *agents)
        if (agent.is_string()) pull.agents.insert(agent.get<std::string>());
    const json::Value* receipts = member("receipts");
    if (receipts == nullptr || !receipts->is_array()) return pull;
    if (receipts->size() > PULL_MAX_RECEIPTS) {
        pull.receipts_refusal = std::string(PULL_TOO_MANY_RECEIPTS);
        return pull;
    }
    for (const auto& receipt : *receipts) {
        if (const auto refusal = receipt_refusal(receipt)) {
            pull.receipts.clear();
            pull.receipts_refusal = std::string(*refusal);
            return pull;
        }
        pull.receipts.push_back(
            DispatchReceipt{receipt["requestId"].get<std::string>(), receipt["state"].get<std::string>()});
    }
    return pull;
}

Result<json::Value> pull_message_dispatch_for_authority(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                        const accounts::authority::ActiveAccountAuthority& authority,
                                                        std::string_view requesting_device_id, const json::Value& body) {
    const DispatchPullBody pull = TRY(read_dispatch_pull_body(body, authority.owner_account_ref));
    json::Value requests;
    {
        auto transaction = TRY(storage::Transaction::begin(db));
        TRY(accounts::authority::assert_unchanged(db, authority));
        TRY(apply_receipts(db, authority.owner_account_ref, requesting_device_id, pull));
        requests = TRY(hand_over(db, keys, authority, requesting_device_id, pull.agents));
        TRY(accounts::authority::assert_unchanged(db, authority));
        TRY(transaction.commit());
    }
    identity::OsOndovaSigningKeyStore signing_keys;
    const auto installation = TRY(identity::ensure_ondova_installation_identity_with_store(db, signing_keys));
    const auto key = TRY(identity::ondova_signing_key(installation, signing_keys));
    json::Value reply = json::Value::object();
    reply["accountRef"] = authority.owner_account_ref;
    reply["protocolId"] = DISPATCH_PROTOCOL_ID;
    const auto request_id = body.find("requestId");
    reply["requestId"] = request_id != body.end() ? *request_id : json::Value(nullptr);
    reply["requestingDeviceId"] = requesting_device_id;
    reply["requests"] = std::move(requests);
    reply["responderDeviceId"] = installation.device_id;
    reply["streamIds"] = TRY(communications::ondova_continuity_stream_ids(db, installation.device_id));
    reply["signature"] = TRY(identity::sign_ondova_value(reply, key, installation.public_key.key_id));
    return reply;
}

Result<json::Value> pull_message_dispatch_for_authority(storage::Connection& db,
                                                        const accounts::authority::ActiveAccountAuthority& authority,
                                                        std::string_view requesting_device_id, const json::Value& body) {
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    return pull_message_dispatch_for_authority(db, keys, authority, requesting_device_id, body);
}

}  // namespace talix::ondova::message_dispatch
